// The only code that asks git about changes: which files the commits since a diff base changed,
// per project, and each changed file's unified diff. git is always started from an argument
// vector, every path follows "--", pathspecs are literal, names are read NUL-separated and
// untrimmed, and a configured external diff or text filter never changes what is read. Output
// that is not UTF-8 is decoded lossily. git missing from PATH reads as "not a repository": no
// changed files and empty diffs, never an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "korvex_common/error.hpp"

namespace korvex_common::git_diff {

namespace fs = std::filesystem;

// One project's scope for change detection.
struct ChangedFilesProject {
  std::string name;                        // the key of its results
  std::string diff_base;                   // branch, tag or commit as configured; may be empty
  std::vector<std::string> path_prefixes;  // workspace-relative package directories, e.g. "crates/api/"
  fs::path git_dir;                        // where git is asked: the workspace root, or the project's own repository
  fs::path workspace_root;                 // every reported path is relative to it
  std::string prefix;                      // `git_dir` relative to the workspace root plus "/"; empty for the root's repository
  std::vector<ChangedFilesProject> sub_scopes;  // nested scopes; always empty here
  std::uint8_t mode = 0;                        // 0: committed changes since the fork point; the only mode
  bool operator==(const ChangedFilesProject&) const = default;
};

// Project name -> its changed paths: workspace-relative, "/"-separated, no leading "./", sorted in
// byte order without duplicates. A project without changed files has no entry.
using ChangedFiles = std::map<std::string, std::vector<std::string>>;

// The top level of the repository each directory lies in, asked of git once per directory: the
// projects of one run ask about the same few directories again and again. A directory below one
// already asked takes its answer without git when git's own search upwards would reach that one
// unchanged: no ".git" (nor a repository itself) in between, one file system, and no GIT_DIR,
// GIT_WORK_TREE, GIT_CEILING_DIRECTORIES or GIT_DISCOVERY_ACROSS_FILESYSTEM steering the search.
// So a run of hundreds of projects in one repository asks git once or twice.
class TopLevels {
 public:
  std::optional<fs::path> of(const fs::path& dir);

 private:
  // The answer for the canonical `dir` from a directory above it; none when git must be asked.
  std::optional<std::optional<fs::path>> known_above(const fs::path& dir) const;

  std::map<fs::path, std::optional<fs::path>> known_;
};

// Where a project's changes are asked.
struct GitScope {
  fs::path git_dir;
  std::string prefix;  // see ChangedFilesProject::prefix
  bool operator==(const GitScope&) const = default;
};

enum class ScopeChoice : std::uint8_t { Never = 0, Always = 1, AskGit = 2 };

// The project's own repository when it is separate (AskGit: the project directory is in a
// repository and the workspace root is in none or in another one), else the workspace root's.
GitScope resolve_project_git_scope(const fs::path& workspace_root, const fs::path& project_dir, ScopeChoice choice);
GitScope resolve_project_git_scope(const fs::path& workspace_root, const fs::path& project_dir, ScopeChoice choice,
                                   TopLevels& top_levels);

// What a project's per-file diffs compare the working tree against, resolved once per project.
struct DiffScope {
  fs::path workspace_root;
  fs::path git_dir;
  std::string prefix;
  fs::path toplevel;  // the repository's top level, where its diffs are asked; empty under WholeFile
  enum class Against : std::uint8_t {
    WholeFile,  // no repository, an empty-tree base, or no commit: every file shows as added
    Revision,   // tracked files against `revision`, untracked ones as added
  };
  Against against = Against::WholeFile;
  // The fork point of the resolved base and HEAD, the base itself when they share no commit the
  // repository holds, or "HEAD" when no base resolves (then only local changes show).
  std::string revision;
  // `git_dir` relative to the repository's top level, "" or ending in "/": git's names are
  // relative to the top level.
  std::string repo_prefix;
};

// Resolves the base like `changes_by_project` does, so both answer for the same revision.
DiffScope resolve_diff_scope(const fs::path& workspace_root, const fs::path& git_dir, std::string_view prefix,
                             std::string_view diff_base);

// One project's changed files (as in ChangedFiles, possibly none) and the scope its diffs are
// asked in.
struct ProjectChanges {
  std::string name;
  std::vector<std::string> files;
  DiffScope scope;
};

// For each project in order, one entry each, also for a project without changed files: the files
// that `git diff {base}...HEAD` names in its repository (renames found, so a moved file is listed
// by its new name), the base resolved with the fallbacks (the base, origin/base, then
// origin/master, master, origin/develop, develop); when the repository holds no commit the base
// and HEAD share (a shallow clone), the base itself is compared with HEAD, and "warning: no merge
// base between {base} and HEAD; comparing with {base} directly" goes to standard error once per
// repository and base. The names are rebased onto the workspace, kept when under one of the
// project's prefixes, and, for a project of the workspace's own repository, not inside a nested
// separate repository of another project. A project outside any repository, without a resolvable
// base, with an empty-tree base or without commits has no changed files. Error: only a name listing that
// cannot be started ("git {args}"). Each project comes with its diff scope, resolved from the
// same answers of git. A repository's base and its listing are asked once for all its projects
// of that base, and split by their prefixes here.
error::Result<std::vector<ProjectChanges>> changes_by_project(const std::vector<ChangedFilesProject>& projects,
                                                              TopLevels& top_levels);

// What git said of one repository's changes since one revision, kept for every project of a run
// that asks about that repository and revision: the projects' diffs are split from one set of
// whole-repository answers, so git's runs do not grow with the number of projects.
class RepoDiffs {
 public:
  struct Answers;
  RepoDiffs();
  ~RepoDiffs();
  RepoDiffs(const RepoDiffs&) = delete;
  RepoDiffs& operator=(const RepoDiffs&) = delete;
  // The answers for the scope's repository and revision, made on the first call.
  Answers& of(const DiffScope& scope, std::uint32_t context_lines);
  // Asks git now what the diffs of the scope's tracked files take from the whole repository (the
  // index, the local changes, the diff of the commits and that of the local changes), so that it
  // can be asked while the caller does other work; `unified_diffs` then finds it. A scope that is
  // not compared with a revision asks nothing.
  void ask(const DiffScope& scope, std::uint32_t context_lines);

 private:
  std::map<std::tuple<fs::path, std::string, std::uint32_t>, std::unique_ptr<Answers>> known_;
};

// The unified diff of each workspace-relative file (one entry per input, in order; "" for no
// change). A file that no longer exists has an empty diff; an untracked one (or every one under
// WholeFile) is compared with /dev/null; a tracked one is its working tree against the scope's
// revision, so "+" line numbers are the lines coverage was measured on. A file renamed since the
// revision is compared with its old name, so only its changed lines are added. git is asked about
// the whole repository, once for all the scopes `repos` serves: one `git ls-files`, one listing of
// the files with local changes, one diff of the commits since the revision and one of the local
// changes against the working tree (renamed files take a listing of the renames and one more
// diff), split by file in korvex; each untracked file takes a run of its own. Never fails.
std::vector<std::string> unified_diffs(const DiffScope& scope, const std::vector<std::string>& files,
                                       std::uint32_t context_lines, RepoDiffs& repos);
// The same for one scope alone.
std::vector<std::string> unified_diffs(const DiffScope& scope, const std::vector<std::string>& files,
                                       std::uint32_t context_lines);

// The diff of one file: `resolve_diff_scope`, then `unified_diffs`.
std::string git_unified_diff_scoped(const fs::path& workspace_root, const fs::path& git_dir, std::string_view prefix,
                                    std::string_view file, std::string_view diff_base, std::uint32_t context_lines);

// The path starts with the prefix, or with "./" and the prefix, or the path with "/" appended
// starts with it (the prefix "app/" matches "app"). The empty prefix matches every path.
bool path_matches_prefix(std::string_view path, std::string_view prefix);

// "root", "empty-tree" or "empty", ASCII case and surrounding blanks ignored; "" is not one.
bool is_empty_tree_base(std::string_view base);

}  // namespace korvex_common::git_diff
