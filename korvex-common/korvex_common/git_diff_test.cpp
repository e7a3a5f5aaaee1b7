/*
 * Runs the change listing and the per-file diffs against real repositories built in a temporary
 * directory. The fixture builds a base commit on main with `feature` checked out, and each test
 * changes files and then checks two things: what `changes_by_project` lists per project, and what
 * `git_unified_diff_scoped` or `unified_diffs` return. Tests that count git's runs put a logging
 * git wrapper first on PATH. They read its log between calls, so each phase's runs can be told
 * apart.
 */
#include "korvex_common/git_diff.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"

namespace korvex_common::git_diff {
namespace {

using korvex_test::git_commit_all;
using korvex_test::git_init;
using korvex_test::git_ok;
using korvex_test::write_file;
using Names = std::vector<std::string>;

class GitDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    KORVEX_REQUIRE_TOOL("git");
    // Canonical, so that `ws_` equals the resolved paths git reports as a top level; nothing
    // creates `ws_` until a test writes into it.
    ws_ = fs::canonical(tmp_.path()) / "ws";
  }

  // A repository at `ws_` with a base commit on main and `feature` checked out.
  void base_repository() {
    git_init(ws_);
    // Fifteen numbered lines, so an edit on one line gives a hunk header whose numbers can be
    // checked exactly.
    write_file(ws_ / "api/src/lib.rs", numbered(1, 15));
    write_file(ws_ / "api/src/other.rs", "other\n");
    write_file(ws_ / "api/src/clean.rs", "clean\n");
    write_file(ws_ / "web/index.ts", "x\n");
    write_file(ws_ / "docs/readme.md", "docs\n");
    git_commit_all(ws_, "base");
    // main stays at the base commit, so whatever feature commits from here on is a change since
    // main.
    git_ok(ws_, {"checkout", "-q", "-b", "feature"});
  }

  // Fast-forwards main to feature: what feature committed so far is no longer a change.
  void base_catches_up() const {
    git_ok(ws_, {"checkout", "-q", "main"});
    // `--ff-only` moves main to feature's tip without a merge commit, so that tip becomes the fork
    // point; feature is checked out again so later commits land on it.
    git_ok(ws_, {"merge", "-q", "--ff-only", "feature"});
    git_ok(ws_, {"checkout", "-q", "feature"});
  }

  // For example, numbered(1, 3) is "1\n2\n3\n"; when `from` exceeds `to` the result is "".
  static std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += std::to_string(i) + "\n";
    return out;
  }

  // The workspace's own repository: git_dir is the workspace root and the prefix is empty; tests
  // that need another repository overwrite git_dir and prefix.
  ChangedFilesProject project(std::string name, std::string base, Names prefixes) const {
    ChangedFilesProject p;
    p.name = std::move(name);
    p.diff_base = std::move(base);
    p.path_prefixes = std::move(prefixes);
    p.git_dir = ws_;
    p.workspace_root = ws_;
    return p;
  }

  // The projects with changed files, by name.
  ChangedFiles changed(const std::vector<ChangedFilesProject>& projects) const {
    // A fresh TopLevels each call, so no top level is carried over between calls and each listing
    // asks git itself.
    TopLevels top_levels;
    auto result = changes_by_project(projects, top_levels);
    EXPECT_TRUE(result) << result.error().alternate();
    ChangedFiles listed;
    if (!result) return listed;
    for (auto& project : *result) {
      // `insert_or_assign` makes a later project of the same name replace an earlier one's list,
      // and skipping empty lists mirrors ChangedFiles, where a project without changes has no
      // entry.
      if (!project.files.empty()) listed.insert_or_assign(project.name, std::move(project.files));
    }
    return listed;
  }

  std::string diff(std::string_view file, std::string_view base = "main") const {
    // The workspace root serves as both the workspace and the repository, with no prefix and 5
    // lines of context.
    return git_unified_diff_scoped(ws_, ws_, "", file, base, 5);
  }

  // From now on, every git run leaves its arguments in a log, then the real git answers.
  void count_git_runs() {
    // The script appends "$*" to the log, then execs the git that `command -v` found before the
    // wrapper existed; substr cuts the trailing newline off that answer.
    const fs::path bin = tmp_ / "counting-bin";
    const std::string real_git = korvex_test::run_shell("command -v git").out;
    korvex_test::write_executable(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + git_log().string() + "'\nexec " +
                                                   real_git.substr(0, real_git.find('\n')) + " \"$@\"\n");
    // Kept in an optional member, so the PATH override lasts until the fixture is destroyed.
    counting_path_.emplace("PATH", korvex_test::path_with_first(bin));
  }
  fs::path git_log() const { return tmp_ / "git-runs.log"; }
  // No log file yet means git has not run since counting began.
  Names git_runs() const { return fs::exists(git_log()) ? korvex_test::lines_of(korvex_test::read_file(git_log())) : Names{}; }

  korvex_test::GitEnv git_env_;
  korvex_test::TempDir tmp_;
  fs::path ws_;
  std::optional<korvex_test::ScopedEnv> counting_path_;
};

TEST_F(GitDiff, CommittedChangesSinceTheBaseUnderThePrefixes) {
  base_repository();
  write_file(ws_ / "api/src/lib.rs", "1\nTWO\n" + numbered(3, 15));
  write_file(ws_ / "api/src/new.rs", "new\n");
  write_file(ws_ / "docs/readme.md", "changed\n");
  fs::remove(ws_ / "web/index.ts");
  git_commit_all(ws_, "feature work");

  // docs/readme.md changed too but lies under neither prefix.
  const Names expected{"api/src/lib.rs", "api/src/new.rs", "web/index.ts"};
  EXPECT_EQ(changed({project("p", "main", {"api/", "web/"})}), (ChangedFiles{{"p", expected}}));
  // The empty base is main; a prefix without its slash matches the path itself.
  EXPECT_EQ(changed({project("p", "", {"api/src/new.rs/"})}), (ChangedFiles{{"p", {"api/src/new.rs"}}}));
  // No prefix matches: no entry. Two projects of one name: the later list wins.
  EXPECT_EQ(changed({project("p", "main", {"ops/"})}), ChangedFiles{});
  EXPECT_EQ(changed({project("p", "main", {"docs/"}), project("p", "main", {"web/"})}),
            (ChangedFiles{{"p", {"web/index.ts"}}}));

  EXPECT_NE(diff("api/src/lib.rs").find("@@ -1,7 +1,7 @@\n 1\n-2\n+TWO\n 3\n"), std::string::npos) << diff("api/src/lib.rs");
  // A deleted file is listed but has nothing left to diff.
  EXPECT_EQ(diff("web/index.ts"), "");
  // clean.rs is unchanged since main, so its diff is empty.
  EXPECT_EQ(diff("api/src/clean.rs"), "");
}

TEST_F(GitDiff, ABaseThatMovedOnCountsFromTheForkPoint) {
  base_repository();
  write_file(ws_ / "api/src/lib.rs", "1\nTWO\n" + numbered(3, 15));
  git_commit_all(ws_, "feature");
  git_ok(ws_, {"checkout", "-q", "main"});
  write_file(ws_ / "api/src/lib.rs", numbered(1, 13) + "FOURTEEN\n15\n");
  write_file(ws_ / "api/src/other.rs", "moved on\n");
  git_commit_all(ws_, "main moves on");
  git_ok(ws_, {"checkout", "-q", "feature"});

  // other.rs changed only on main, so measured from the fork point it is no change of feature's.
  EXPECT_EQ(changed({project("p", "main", {"api/"})}), (ChangedFiles{{"p", {"api/src/lib.rs"}}}));
  const std::string text = diff("api/src/lib.rs");
  EXPECT_NE(text.find("+TWO\n"), std::string::npos) << text;
  // Neither main's new line nor its removal of "14" may show: the diff is against the fork point,
  // not main's tip.
  EXPECT_EQ(text.find("FOURTEEN"), std::string::npos) << text;
  EXPECT_EQ(text.find("-14"), std::string::npos) << text;
  EXPECT_EQ(diff("api/src/other.rs"), "");
}

// A CI checkout of depth 1 holds the branch's tip and the base's tip, but no commit they share.
TEST_F(GitDiff, AShallowCloneWithoutAMergeBaseComparesWithTheBaseItself) {
  base_repository();
  write_file(ws_ / "api/src/lib.rs", "1\nTWO\n" + numbered(3, 15));
  git_commit_all(ws_, "feature");
  const fs::path clone = ws_.parent_path() / "clone";
  git_ok(ws_.parent_path(), {"clone", "-q", "--depth", "1", "--branch", "feature", "file://" + ws_.string(), clone.string()});
  // Only main's tip, at depth 1, stored as origin/main: the clone holds both tips but not the base
  // commit they share.
  git_ok(clone, {"fetch", "-q", "--depth", "1", "origin", "main:refs/remotes/origin/main"});
  auto in_clone = [&](std::string name, Names prefixes) {
    ChangedFilesProject p = project(std::move(name), "main", std::move(prefixes));
    p.git_dir = p.workspace_root = clone;
    return p;
  };

  // Standard error is captured across two projects and a per-file diff of one base, yet exactly
  // one warning line is expected.
  testing::internal::CaptureStderr();
  const ChangedFiles listed = changed({in_clone("api", {"api/"}), in_clone("web", {"web/"})});
  const std::string text = git_unified_diff_scoped(clone, clone, "", "api/src/lib.rs", "main", 5);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(listed, (ChangedFiles{{"api", {"api/src/lib.rs"}}}));
  // The clone has no local main branch, so the base resolves to origin/main.
  EXPECT_EQ(err, "warning: no merge base between origin/main and HEAD; comparing with origin/main directly\n");
  // origin/main's tip is the original base commit, so the hunk matches the one from the full
  // repository.
  EXPECT_NE(text.find("@@ -1,7 +1,7 @@\n 1\n-2\n+TWO\n 3\n"), std::string::npos) << text;
}

// A file moved with `git mv` and edited on one line: only that line is new.
TEST_F(GitDiff, ARenamedFileShowsOnlyItsChangedLines) {
  base_repository();
  git_ok(ws_, {"mv", "api/src/lib.rs", "api/src/core.rs"});
  write_file(ws_ / "api/src/core.rs", "1\nTWO\n" + numbered(3, 15));
  git_commit_all(ws_, "rename with one edit");
  // Renamed in the working tree only, unchanged, into a directory whose name holds a blank.
  fs::create_directories(ws_ / "api/src/b c");
  // `git mv` stages this rename in the index only; nothing is committed.
  git_ok(ws_, {"mv", "api/src/other.rs", "api/src/b c/other.rs"});

  // The listing holds committed changes only, named by their new names: lib.rs is absent and the
  // uncommitted move of other.rs does not show.
  EXPECT_EQ(changed({project("p", "main", {"api/"})}), (ChangedFiles{{"p", {"api/src/core.rs"}}}));
  const std::string text = diff("api/src/core.rs");
  EXPECT_NE(text.find("rename from api/src/lib.rs\n"), std::string::npos) << text;
  EXPECT_NE(text.find("@@ -1,7 +1,7 @@\n 1\n-2\n+TWO\n 3\n"), std::string::npos) << text;
  // A whole-file addition would include "+15"; its absence shows the diff is taken against the old
  // name.
  EXPECT_EQ(text.find("+15\n"), std::string::npos) << text;

  const DiffScope scope = resolve_diff_scope(ws_, ws_, "", "main");
  const auto all = unified_diffs(scope, {"api/src/b c/other.rs", "api/src/core.rs", "api/src/clean.rs"}, 5);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_NE(all[0].find("rename to api/src/b c/other.rs\n"), std::string::npos) << all[0];
  // The rename header shows, but no content lines, since the moved file is unchanged.
  EXPECT_EQ(all[0].find("+other"), std::string::npos) << all[0];
  // The batch answer for a file equals its single-file diff.
  EXPECT_EQ(all[1], text);
  EXPECT_EQ(all[2], "");
}

TEST_F(GitDiff, LocalChangesShowTheWorkingTreeAgainstTheForkPoint) {
  base_repository();
  write_file(ws_ / "api/src/lib.rs", "1\nTWO\n" + numbered(3, 15));
  git_commit_all(ws_, "feature");
  // Committed, then changed again without staging: both show.
  write_file(ws_ / "api/src/lib.rs", "1\nTWO\n" + numbered(3, 14) + "FIFTEEN\n");
  // Partly staged: the line numbers are the working tree's (B is line 3, not the index's 2).
  write_file(ws_ / "api/src/other.rs", "a\nb\nc\n");
  // other.rs is committed with three lines on feature; main still has "other".
  git_commit_all(ws_, "three lines");
  write_file(ws_ / "api/src/other.rs", "a\nB\nc\n");
  git_ok(ws_, {"add", "api/src/other.rs"});
  write_file(ws_ / "api/src/other.rs", "top\na\nB\nc\n");
  // Only staged, on a file the branch never committed.
  write_file(ws_ / "api/src/clean.rs", "clean\nstaged\n");
  git_ok(ws_, {"add", "api/src/clean.rs"});
  // Untracked: the whole file as added.
  write_file(ws_ / "api/src/untracked.rs", "u1\nu2\n");

  const std::string lib = diff("api/src/lib.rs");
  EXPECT_NE(lib.find("+TWO\n"), std::string::npos) << lib;
  EXPECT_NE(lib.find("+FIFTEEN\n"), std::string::npos) << lib;
  const std::string other = diff("api/src/other.rs");
  // One old line against four working-tree lines: "-1 +1,4", not numbered after the index's
  // content.
  EXPECT_NE(other.find("@@ -1 +1,4 @@\n-other\n+top\n+a\n+B\n+c\n"), std::string::npos) << other;
  // Staged but never committed: the diff still reads the working tree.
  EXPECT_NE(diff("api/src/clean.rs").find("@@ -1 +1,2 @@\n clean\n+staged\n"), std::string::npos);
  const std::string untracked = diff("api/src/untracked.rs");
  EXPECT_NE(untracked.find("--- /dev/null\n"), std::string::npos) << untracked;
  EXPECT_NE(untracked.find("@@ -0,0 +1,2 @@\n+u1\n+u2\n"), std::string::npos) << untracked;

  // The batch answers each file in input order, a repeated file twice.
  const DiffScope scope = resolve_diff_scope(ws_, ws_, "", "main");
  // gone.rs does not exist, so its entry is "".
  const auto all = unified_diffs(scope, {"api/src/untracked.rs", "api/src/other.rs", "gone.rs", "api/src/other.rs"}, 5);
  EXPECT_EQ(all, (Names{untracked, other, "", other}));
}

TEST_F(GitDiff, PartlyStagedLinesAreNumberedAsInTheWorkingTree) {
  base_repository();
  write_file(ws_ / "api/src/other.rs", "a\nb\nc\n");
  git_commit_all(ws_, "three lines");
  // The three-line version becomes the fork point, so only the local edits remain.
  base_catches_up();
  write_file(ws_ / "api/src/other.rs", "a\nB\nc\n");
  git_ok(ws_, {"add", "api/src/other.rs"});
  write_file(ws_ / "api/src/other.rs", "top\na\nB\nc\n");
  EXPECT_NE(diff("api/src/other.rs").find("@@ -1,3 +1,4 @@\n+top\n a\n-b\n+B\n c\n"), std::string::npos)
      << diff("api/src/other.rs");
}

TEST_F(GitDiff, NamesStayExact) {
  base_repository();
  // A file the pattern [id] would match, unchanged since main.
  write_file(ws_ / "api/d/page.tsx", "d\n");
  git_commit_all(ws_, "d");
  base_catches_up();
  // A leading dash, brackets, a quote and a backslash, a tab, non-ASCII UTF-8 bytes and a blank:
  // each is misread unless names are passed literally after "--" and read NUL-separated.
  Names names{"-x.rs", "api/[id]/page.tsx", "api/q\"uote\\d.rs", "api/t\tab.rs", "api/\xC3\xA9t\xC3\xA9 space.rs"};
  for (const auto& name : names) write_file(ws_ / name, "line of " + name + "\n");
  git_commit_all(ws_, "odd names");

  // Sorted, since listed paths come in byte order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(changed({project("p", "main", {""})}), (ChangedFiles{{"p", names}}));
  for (const auto& name : names) {
    const std::string text = diff(name);
    // Each file is new since main, so its diff adds its single line.
    EXPECT_NE(text.find("@@ -0,0 +1 @@\n+line of " + name + "\n"), std::string::npos) << name << ":\n" << text;
  }
  // Empty, which would fail if "api/[id]/page.tsx" had been read as a pattern matching this file.
  EXPECT_EQ(diff("api/d/page.tsx"), "");
}

TEST_F(GitDiff, TextThatIsNotUtf8IsReadLossily) {
  base_repository();
  write_file(ws_ / "api/src/latin.rs", "caf\xE9\n");
  // The lone byte 0xE9 is not valid UTF-8, both in the file name and in the text.
  write_file(ws_ / "api/caf\xE9.rs", "x\n");
  git_commit_all(ws_, "Latin-1 name and text");
  // The invalid byte becomes U+FFFD, encoded EF BF BD; "caf" sorts before "src".
  EXPECT_EQ(changed({project("p", "main", {"api/"})}),
            (ChangedFiles{{"p", {"api/caf\xEF\xBF\xBD.rs", "api/src/latin.rs"}}}));
  const std::string text = diff("api/src/latin.rs");
  EXPECT_NE(text.find("@@ -0,0 +1 @@\n+caf\xEF\xBF\xBD\n"), std::string::npos) << text;
}

// git weighs every path it is given against every file it knows: naming the changed files one by
// one made its cost grow with their product. The repository is asked about as a whole, once for
// every project of a run: a run of hundreds of projects asked git five times each.
TEST_F(GitDiff, GitIsAskedAboutTheWholeRepositoryOnceForEveryProject) {
  base_repository();
  Names files;
  // Forty files, so naming files one by one would show up as dozens of logged runs.
  for (int i = 0; i < 40; ++i) {
    files.push_back("api/src/f" + std::to_string(i) + ".rs");
    write_file(ws_ / files.back(), "a\n");
  }
  git_commit_all(ws_, "forty files");
  base_catches_up();
  for (const auto& file : files) write_file(ws_ / file, "a\nb\n");
  write_file(ws_ / "web/index.ts", "x\ny\n");
  git_commit_all(ws_, "each file changed");
  // A committed change plus an uncommitted line on the same file.
  write_file(ws_ / "web/index.ts", "x\ny\nlocal\n");
  for (const char* untracked : {"api/u1.rs", "api/u2.rs"}) {
    write_file(ws_ / untracked, "u\n");
    // The two untracked files end up at indexes 40 and 41 of `files`.
    files.emplace_back(untracked);
  }

  // Counting starts after the setup, so only the module's own runs are logged.
  count_git_runs();
  // The untracked files are not listed: the listing holds committed changes only.
  Names api(files.begin(), files.begin() + 40);
  std::sort(api.begin(), api.end());
  EXPECT_EQ(changed({project("api", "main", {"api/"}), project("web", "main", {"web/"})}),
            (ChangedFiles{{"api", api}, {"web", {"web/index.ts"}}}));
  const std::size_t listing_runs = git_runs().size();
  const DiffScope scope = resolve_diff_scope(ws_, ws_, "", "main");
  const std::size_t before_diffs = git_runs().size();
  RepoDiffs repos;
  const auto diffs = unified_diffs(scope, files, 5, repos);
  const std::size_t after_first = git_runs().size();
  // Same RepoDiffs, scope and context lines, so the cached whole-repository answers serve this
  // call.
  const auto web = unified_diffs(scope, {"web/index.ts", "api/src/f3.rs"}, 5, repos);
  const Names all_runs = git_runs();

  ASSERT_EQ(diffs.size(), files.size());
  // Each of the forty went from "a" to "a\nb", hence "-1 +1,2".
  for (std::size_t i = 0; i < 40; ++i) EXPECT_NE(diffs[i].find("@@ -1 +1,2 @@\n a\n+b\n"), std::string::npos) << files[i];
  EXPECT_NE(diffs[40].find("+u\n"), std::string::npos);
  // The committed "y" and the local line together against the fork point's single "x".
  EXPECT_NE(web[0].find("@@ -1 +1,3 @@\n x\n+y\n+local\n"), std::string::npos) << web[0];
  EXPECT_EQ(web[1], diffs[3]);
  // Without a shared RepoDiffs the answers must be the same.
  EXPECT_EQ(web, unified_diffs(scope, {"web/index.ts", "api/src/f3.rs"}, 5));

  // The listing: the top level, the base and the changed files, once for both projects.
  EXPECT_LE(listing_runs, 4u);
  // The first project's diffs: a listing of the index and one of the local changes, the diff of
  // the commits and the one of the local changes, then one run per untracked file; the second
  // project's diffs were answered by the same runs.
  const Names diff_runs(all_runs.begin() + static_cast<std::ptrdiff_t>(before_diffs),
                        all_runs.begin() + static_cast<std::ptrdiff_t>(after_first));
  // Four whole-repository runs plus one run per untracked file: 4 + 2.
  EXPECT_EQ(diff_runs.size(), 4u + 2u);
  // The second call ran git not even once.
  EXPECT_EQ(all_runs.size(), after_first);
  for (const auto& run : diff_runs) {
    // No run names a single changed file; "f1.rs" is not part of "f10.rs" and the like.
    EXPECT_EQ(run.find("f1.rs"), std::string::npos) << run;
    if (run.find("--no-index") != std::string::npos) {
      EXPECT_NE(run.find("/dev/null api/u"), std::string::npos) << run;
    } else if (run.find("HEAD") != std::string::npos && run.find(" diff ") != std::string::npos) {
      // A diff naming HEAD ends at "--" with no paths after it, so it covers the whole repository.
      EXPECT_TRUE(run.ends_with(" --")) << "not the whole repository: " << run;
    }
  }
}

// The whole-repository answers can be asked before the files are known (on another thread, while
// the run reads its results): the diffs then take them and ask git only about untracked files.
TEST_F(GitDiff, DiffsAskedAheadAreTheSameAndLeaveGitOnlyTheUntrackedFiles) {
  base_repository();
  write_file(ws_ / "api/src/a.rs", "a\n");
  git_commit_all(ws_, "a file");
  base_catches_up();
  write_file(ws_ / "api/src/a.rs", "a\nb\n");
  git_commit_all(ws_, "changed");
  write_file(ws_ / "api/src/a.rs", "a\nb\nlocal\n");
  write_file(ws_ / "api/u.rs", "u\n");
  const Names files = {"api/src/a.rs", "api/u.rs"};
  // Resolved before counting begins, so its runs are not logged.
  const DiffScope scope = resolve_diff_scope(ws_, ws_, "", "main");

  count_git_runs();
  RepoDiffs repos;
  // Asks for the whole-repository answers before any file is named.
  repos.ask(scope, 5);
  const std::size_t asked = git_runs().size();
  const auto diffs = unified_diffs(scope, files, 5, repos);
  const Names runs = git_runs();

  EXPECT_EQ(diffs, unified_diffs(scope, files, 5));
  EXPECT_NE(diffs[0].find("+b\n+local\n"), std::string::npos) << diffs[0];
  // After `ask`, the only run left is the untracked file's comparison with /dev/null.
  ASSERT_EQ(runs.size(), asked + 1);
  EXPECT_NE(runs.back().find("/dev/null api/u.rs"), std::string::npos) << runs.back();
}

// The top levels of a run's project directories: one below a directory already asked is answered
// without git, unless git's own search would end elsewhere.
TEST_F(GitDiff, TopLevelsBelowAKnownDirectoryAreAnsweredAsGitWould) {
  base_repository();
  const fs::path nested = ws_ / "nested";
  // A separate repository inside `ws_`: its subdirectories must not take `ws_`'s answer.
  git_init(nested);
  fs::create_directories(nested / "deep/er");
  fs::create_directories(ws_ / "api/src/b c");
  // A repository of its own (bare), below the known directory: git is asked.
  git_ok(ws_, {"init", "-q", "--bare", "api/bare"});

  count_git_runs();
  TopLevels top_levels;
  // The first directory always runs git.
  EXPECT_EQ(top_levels.of(ws_), ws_);
  const std::size_t asked = git_runs().size();
  EXPECT_EQ(top_levels.of(ws_ / "api/src/b c"), ws_);
  EXPECT_EQ(top_levels.of(ws_ / "web"), ws_);
  // api/src/b c and web have no ".git" between them and `ws_`, so the cache answers both.
  EXPECT_EQ(git_runs().size(), asked);
  EXPECT_EQ(top_levels.of(nested / "deep"), nested);
  // nested/deep needs git because nested/.git lies between it and `ws_`; nested/deep/er is then
  // answered from nested/deep.
  EXPECT_EQ(top_levels.of(nested / "deep/er"), nested);
  EXPECT_EQ(top_levels.of(ws_ / "api/bare"), std::nullopt);
  // Two more runs: nested/deep and api/bare.
  EXPECT_EQ(git_runs().size(), asked + 2);

  // A ceiling stops git's search below the known directory.
  korvex_test::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", ws_.string());
  // A fresh TopLevels, so answers cached without the ceiling are not reused.
  TopLevels with_ceiling;
  EXPECT_EQ(with_ceiling.of(ws_), ws_);
  // git's upward search from `ws_`/api stops at the ceiling, so there is no top level, though
  // `ws_` itself still has one.
  EXPECT_EQ(with_ceiling.of(ws_ / "api"), std::nullopt);
}

TEST_F(GitDiff, RepositorySettingsDoNotChangeWhatIsRead) {
  base_repository();
  write_file(ws_ / "api/src/blank.rs", "a\n\nb\n");
  git_commit_all(ws_, "blank line");
  base_catches_up();
  write_file(ws_ / "api/src/blank.rs", "a\n\nb\nc\n");
  git_commit_all(ws_, "one more line");
  // An untracked attributes file that routes *.rs through a text filter that upper-cases.
  write_file(ws_ / ".gitattributes", "*.rs diff=upper\n");
  // Each setting would alter git's output if honoured: an external diff, changed or missing a/ b/
  // prefixes, relative names, colour codes, a dropped blank on empty context lines, or quoted
  // paths.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"diff.external", "false"}, {"diff.upper.textconv", "tr a-z A-Z"}, {"diff.noprefix", "true"},
           {"diff.mnemonicPrefix", "true"}, {"diff.relative", "true"}, {"color.diff", "always"},
           {"color.ui", "always"}, {"diff.suppressBlankEmpty", "true"}, {"core.quotePath", "true"}}) {
    git_ok(ws_, {"config", key, value});
  }
  const std::string text = diff("api/src/blank.rs");
  // Lower case and an unchanged empty context line " ": neither the text filter nor the settings
  // took effect.
  EXPECT_NE(text.find("@@ -1,3 +1,4 @@\n a\n \n b\n+c\n"), std::string::npos) << text;
  EXPECT_EQ(changed({project("p", "main", {"api/"})}), (ChangedFiles{{"p", {"api/src/blank.rs"}}}));
}

TEST_F(GitDiff, NestedSeparateRepositoryBelongsToItsOwnProject) {
  base_repository();
  write_file(ws_ / "api/a.rs", "a\n");
  // The outer repository commits a nested/x.rs of its own on feature.
  write_file(ws_ / "nested/x.rs", "outer copy\n");
  git_commit_all(ws_, "outer feature");
  const fs::path nested = ws_ / "nested";
  // From here on nested is a separate repository inside the workspace.
  git_init(nested);
  write_file(nested / "x.rs", "x\n");
  git_commit_all(nested, "nested base");
  git_ok(nested, {"checkout", "-q", "-b", "feature"});
  write_file(nested / "x.rs", "x\ny\n");
  git_commit_all(nested, "nested feature");

  // api's top level is the workspace root's, so it stays in the workspace scope.
  const GitScope outer_scope = resolve_project_git_scope(ws_, ws_ / "api", ScopeChoice::AskGit);
  EXPECT_EQ(outer_scope, (GitScope{ws_, ""}));
  const GitScope inner_scope = resolve_project_git_scope(ws_, nested, ScopeChoice::AskGit);
  EXPECT_EQ(inner_scope, (GitScope{nested, "nested/"}));
  // Always takes the project directory without asking git; Never keeps the workspace's.
  EXPECT_EQ(resolve_project_git_scope(ws_, ws_ / "api", ScopeChoice::Always), (GitScope{ws_ / "api", "api/"}));
  EXPECT_EQ(resolve_project_git_scope(ws_, nested, ScopeChoice::Never), (GitScope{ws_, ""}));

  ChangedFilesProject inner = project("inner", "main", {"nested/"});
  inner.git_dir = inner_scope.git_dir;
  inner.prefix = inner_scope.prefix;
  // outer's empty prefix covers nested/x.rs, yet the file is excluded because it lies in inner's
  // separate repository.
  EXPECT_EQ(changed({project("outer", "main", {""}), inner}),
            (ChangedFiles{{"inner", {"nested/x.rs"}}, {"outer", {"api/a.rs"}}}));
  // The prefix "nested/" maps the workspace path onto the repository's own name x.rs.
  const std::string text = git_unified_diff_scoped(ws_, nested, "nested/", "nested/x.rs", "main", 5);
  EXPECT_NE(text.find("@@ -1 +1,2 @@\n x\n+y\n"), std::string::npos) << text;
}

TEST_F(GitDiff, ProjectsClonedSideBySideOutsideAnyRepository) {
  // `ws_` is in no repository; the project is a repository inside it.
  const fs::path clone = ws_ / "svc";
  git_init(clone);
  write_file(clone / "src/a.rs", "a\n");
  git_commit_all(clone, "base");
  git_ok(clone, {"checkout", "-q", "-b", "feature"});
  write_file(clone / "src/a.rs", "a\nb\n");
  git_commit_all(clone, "feature");

  const GitScope scope = resolve_project_git_scope(ws_, clone, ScopeChoice::AskGit);
  EXPECT_EQ(scope, (GitScope{clone, "svc/"}));
  ChangedFilesProject svc = project("svc", "main", {"svc/"});
  svc.git_dir = scope.git_dir;
  svc.prefix = scope.prefix;
  // The repository's name src/a.rs is rebased onto the workspace as svc/src/a.rs.
  EXPECT_EQ(changed({svc}), (ChangedFiles{{"svc", {"svc/src/a.rs"}}}));
  EXPECT_NE(git_unified_diff_scoped(ws_, clone, "svc/", "svc/src/a.rs", "main", 5).find("+b\n"), std::string::npos);
}

TEST_F(GitDiff, BaseFallbacks) {
  git_init(ws_);
  // The default branch is master, so the base main does not exist.
  git_ok(ws_, {"symbolic-ref", "HEAD", "refs/heads/master"});
  write_file(ws_ / "src/a.rs", "a\n");
  git_commit_all(ws_, "base");
  git_ok(ws_, {"checkout", "-q", "-b", "feature"});
  write_file(ws_ / "src/a.rs", "a\nb\n");
  git_commit_all(ws_, "feature");
  // develop exists only as origin/develop, at feature's first commit.
  git_ok(ws_, {"update-ref", "refs/remotes/origin/develop", "HEAD"});
  write_file(ws_ / "src/c.rs", "c\n");
  git_commit_all(ws_, "after develop");

  // develop exists only as origin/develop; main and names that match nothing fall back to master.
  EXPECT_EQ(changed({project("p", "develop", {"src/"})}), (ChangedFiles{{"p", {"src/c.rs"}}}));
  EXPECT_EQ(diff("src/a.rs", "develop"), "");
  const ChangedFiles since_master{{"p", {"src/a.rs", "src/c.rs"}}};
  // An empty base, main and an unknown name all fall through the fallbacks to master.
  for (const char* base : {"main", "", "nothing-like-it"}) {
    EXPECT_EQ(changed({project("p", base, {"src/"})}), since_master) << base;
    // The per-file diff compares with the same revision as the list.
    EXPECT_NE(diff("src/a.rs", base).find("+b\n"), std::string::npos) << base;
  }
  // A base read as an option names nothing; master still answers.
  EXPECT_EQ(changed({project("p", "--output=x", {"src/"})}), since_master);
  // Had git read the base as an option, it would have written a file named x.
  EXPECT_FALSE(fs::exists(ws_ / "x"));
}

TEST_F(GitDiff, WithoutAnyBaseOnlyLocalChangesShow) {
  git_init(ws_);
  // Branch trunk: none of the fallback names exist.
  git_ok(ws_, {"symbolic-ref", "HEAD", "refs/heads/trunk"});
  write_file(ws_ / "src/a.rs", "a\n");
  write_file(ws_ / "src/b.rs", "b\n");
  git_commit_all(ws_, "base");
  write_file(ws_ / "src/a.rs", "a\nlocal\n");
  // No base resolves, so nothing is listed, while the diff against HEAD still shows the local
  // line.
  EXPECT_EQ(changed({project("p", "main", {"src/"})}), ChangedFiles{});
  EXPECT_NE(diff("src/a.rs").find("+local\n"), std::string::npos);
  EXPECT_EQ(diff("src/b.rs"), "");

  // main known only as origin/main.
  git_ok(ws_, {"update-ref", "refs/remotes/origin/main", "HEAD"});
  git_commit_all(ws_, "local commit");
  EXPECT_EQ(changed({project("p", "main", {"src/"})}), (ChangedFiles{{"p", {"src/a.rs"}}}));
  EXPECT_NE(diff("src/a.rs").find("+local\n"), std::string::npos);
}

TEST_F(GitDiff, EmptyTreeBaseListsNothingAndDiffsWholeFiles) {
  base_repository();
  // Case and surrounding blanks are ignored.
  for (const char* base : {"Root", "  empty ", "EMPTY-TREE"}) {
    EXPECT_EQ(changed({project("p", base, {""})}), ChangedFiles{}) << base;
    // Under an empty-tree base even an unchanged file is compared with /dev/null.
    EXPECT_NE(diff("api/src/clean.rs", base).find("--- /dev/null\n"), std::string::npos) << base;
    EXPECT_NE(diff("api/src/clean.rs", base).find("@@ -0,0 +1 @@\n+clean\n"), std::string::npos) << base;
  }
  EXPECT_FALSE(is_empty_tree_base(""));
  EXPECT_FALSE(is_empty_tree_base("rooted"));
}

TEST_F(GitDiff, RepositoryWithoutCommits) {
  git_init(ws_);
  write_file(ws_ / "src/staged.rs", "s1\ns2\n");
  git_ok(ws_, {"add", "src/staged.rs"});
  write_file(ws_ / "src/untracked.rs", "u\n");
  // No commit, so nothing is listed; staged and untracked files alike diff as whole files.
  EXPECT_EQ(changed({project("p", "main", {""})}), ChangedFiles{});
  EXPECT_NE(diff("src/staged.rs").find("@@ -0,0 +1,2 @@\n+s1\n+s2\n"), std::string::npos) << diff("src/staged.rs");
  EXPECT_NE(diff("src/untracked.rs").find("@@ -0,0 +1 @@\n+u\n"), std::string::npos);
}

TEST_F(GitDiff, OutsideAnyRepositoryNothingIsListed) {
  write_file(ws_ / "src/a.rs", "a\n");
  EXPECT_EQ(changed({project("p", "main", {""})}), ChangedFiles{});
  // With no repository to ask about, AskGit keeps the workspace scope.
  EXPECT_EQ(resolve_project_git_scope(ws_, ws_ / "src", ScopeChoice::AskGit), (GitScope{ws_, ""}));
}

TEST_F(GitDiff, WithoutGitOnPathNothingChangesAndNothingFails) {
  base_repository();
  write_file(ws_ / "api/src/lib.rs", "changed\n");
  git_commit_all(ws_, "feature");
  fs::create_directories(tmp_ / "empty-bin");
  // PATH holds only an empty directory, so git cannot be found.
  korvex_test::ScopedEnv path("PATH", (tmp_ / "empty-bin").string());
  EXPECT_EQ(changed({project("p", "main", {""})}), ChangedFiles{});
  EXPECT_EQ(diff("api/src/lib.rs"), "");
}

TEST(GitDiffPrefix, PathMatchesPrefix) {
  struct Case {
    const char* path;
    const char* prefix;
    bool matches;
  };
  const Case cases[] = {
      {"crates/api/src/lib.rs", "crates/api/", true}, {"./crates/api/x.rs", "crates/api/", true},
      {"crates/api", "crates/api/", true},            {"crates/apix/y.rs", "crates/api/", false},
      {"anything/at/all.rs", "", true},               {"crates/api/x.rs", "/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_matches_prefix(c.path, c.prefix), c.matches) << c.path << " " << c.prefix;
}

}  // namespace
}  // namespace korvex_common::git_diff
