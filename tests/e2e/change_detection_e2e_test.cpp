// Change detection in a whole run, seen from outside: a repository of many projects is asked
// about as a whole, so git runs as often for six projects as for two, and each project still
// shows its own committed, local and renamed changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::contains;
using korvex_test::fixtures_dir;
using korvex_test::git_commit_all;
using korvex_test::git_ok;
using korvex_test::read_file;
using korvex_test::shell_quoted;
using korvex_test::TempDir;
using korvex_test::write_file;

// The line of the file that holds `old_text`, with `new_text` in its place.
void edit(const fs::path& file, const std::string& old_text, const std::string& new_text) {
  std::string content = read_file(file);
  const std::size_t at = content.find(old_text);
  ASSERT_NE(at, std::string::npos) << file;
  write_file(file, content.replace(at, old_text.size(), new_text));
}

struct KorvexRun {
  std::vector<std::string> git_runs;  // the arguments of every git run korvex started
  std::string index;                  // the report's index page
};

// `projects` projects p0, p1, ..., each one `command` package (the command fixture), on a branch
// that changed each project since main: a committed line in src/calc.sh and one more left
// unstaged, a committed line in src/notes.sh, and a renamed source with one line changed. korvex
// runs with a git on PATH that logs its arguments before the real git answers.
KorvexRun run_on_projects(int projects) {
  korvex_test::GitEnv git_env;
  TempDir tmp;
  const fs::path root = tmp / "repo";
  std::string yaml = "defaults:\n  diff_base: main\nprojects:\n";
  for (int p = 0; p < projects; ++p) {
    const std::string id = "p" + std::to_string(p);
    fs::create_directories(root / id);
    fs::copy(fixtures_dir() / "command", root / id / "calc", fs::copy_options::recursive);
    write_file(root / id / "calc/src/notes.sh", "# notes\nnote() { :; }\n");
    write_file(root / id / "calc/src/old.sh", "# to be moved\nmoved() {\n  echo one\n  echo two\n  echo three\n"
                                               "  echo four\n  echo five\n  echo moved\n}\n");
    yaml += "  " + id + ":\n    packages:\n      calc:\n        adapter: command\n        manifest: " + id +
            "/calc/run-checks\n        kinds: [unit]\n        options:\n          command: ./run-checks\n";
  }
  write_file(root / "test.yaml", yaml);
  write_file(root / ".gitignore", "target/\n");
  korvex_test::git_init(root);
  git_commit_all(root, "base");
  git_ok(root, {"checkout", "-q", "-b", "feature"});
  for (int p = 0; p < projects; ++p) {
    const fs::path src = root / ("p" + std::to_string(p)) / "calc/src";
    const std::string id = "p" + std::to_string(p);
    edit(src / "calc.sh", "echo $(($1 + $2))", "echo $(($1 + $2)) # committed in " + id);
    edit(src / "notes.sh", "note() { :; }", "note() { :; } # noted in " + id);
    git_ok(root, {"mv", (src / "old.sh").string(), (src / "moved.sh").string()});
    edit(src / "moved.sh", "echo moved", "echo moved # renamed in " + id);
  }
  git_commit_all(root, "feature work");
  for (int p = 0; p < projects; ++p) {
    const std::string id = "p" + std::to_string(p);
    edit(root / id / "calc/src/calc.sh", "echo $(($1 - $2))", "echo $(($1 - $2)) # local in " + id);
  }

  const fs::path bin = tmp / "counting-bin";
  const fs::path log = tmp / "git-runs.log";
  const std::string real_git = korvex_test::run_shell("command -v git").out;
  korvex_test::write_executable(bin / "git", "#!/bin/sh\necho \"$*\" >> " + shell_quoted(log.string()) + "\nexec " +
                                                 real_git.substr(0, real_git.find('\n')) + " \"$@\"\n");
  const auto result = korvex_test::run_shell(
      "cd " + shell_quoted(root.string()) + " && env -u KORVEX_WORKSPACE_ROOT KORVEX_NO_OPEN=1 KORVEX_FIXTURE_GREEN=1 PATH=" +
      shell_quoted(korvex_test::path_with_first(bin)) + " " + shell_quoted(korvex_test::korvex_exe().string()));
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  KorvexRun run;
  if (fs::exists(log)) run.git_runs = korvex_test::lines_of(read_file(log));
  const fs::path index = korvex_test::latest_run(root) / "reports/index.html";
  if (fs::exists(index)) run.index = read_file(index);
  return run;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

TEST(ChangeDetectionE2e, GitRunsAsOftenForSixProjectsAsForTwo) {
  KORVEX_REQUIRE_TOOL("git");
  const KorvexRun two = run_on_projects(2);
  const KorvexRun six = run_on_projects(6);
  EXPECT_EQ(six.git_runs.size(), two.git_runs.size()) << "two projects:\n" << joined(two.git_runs)
                                                      << "six projects:\n" << joined(six.git_runs);
  for (int p = 0; p < 6; ++p) {
    const std::string id = "p" + std::to_string(p);
    SCOPED_TRACE(id);
    for (const std::string& line : {"committed in " + id, "noted in " + id, "renamed in " + id, "local in " + id}) {
      EXPECT_TRUE(contains(six.index, line)) << line;
    }
  }
}

}  // namespace
