#include "korvex_common/git_diff.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "korvex_common/background.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/process.hpp"
#include "korvex_common/text.hpp"

namespace korvex_common::git_diff {
namespace {

namespace text = korvex_common::text;
using korvex_common::paths::canonical_or_self;

// Settings that would change what we parse, fixed for every diff: names unquoted apart from
// control characters, '"' and '\'; empty context lines keep their blank.
const std::vector<std::string> DIFF_SETTINGS = {"-c", "core.quotePath=false", "-c", "diff.suppressBlankEmpty=false"};
// Options of every diff: no colour, no external tool or text filter, no renames (each file's own
// section), the top-level names with the a/ and b/ prefixes whatever the configuration says.
const std::vector<std::string> DIFF_OPTIONS = {"--no-color",  "--no-ext-diff",  "--no-textconv",  "--no-renames",
                                               "--no-relative", "--src-prefix=a/", "--dst-prefix=b/"};

// Files with local changes are named to git one by one up to this many, else by their directories.
constexpr std::size_t MAX_NAMED_FILES = 256;

std::vector<std::string> git_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "--literal-pathspecs"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Runs git in `dir`; none when it cannot be started.
std::optional<process::Output> run_git(const fs::path& dir, const std::vector<std::string>& args) {
  process::Command command;
  command.argv = git_argv(args);
  command.cwd = dir;
  auto output = process::output(command);
  if (!output) return std::nullopt;
  return std::move(*output);
}

std::string joined_args(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& arg : args) {
    if (!out.empty()) out += ' ';
    out += arg;
  }
  return out;
}

// A diff's standard output, or "" when git names a missing path or revision (or cannot start).
std::string diff_output(const fs::path& dir, const std::vector<std::string>& args) {
  auto output = run_git(dir, args);
  if (!output) return {};
  if (!output->exit.success()) {
    const std::string err = text::lossy_utf8(output->err);
    for (const char* missing : {"no such path", "does not exist", "bad revision"}) {
      if (err.find(missing) != std::string::npos) return {};
    }
  }
  return std::move(output->out);
}

// The NUL-separated names git prints, exact. A git that cannot start is an error; a failing one
// lists nothing.
error::Result<std::vector<std::string>> name_list(const fs::path& dir, const std::vector<std::string>& args) {
  auto output = run_git(dir, args);
  if (!output) return error::fail("git " + joined_args(args));
  std::vector<std::string> names;
  if (!output->exit.success()) return names;
  std::string_view rest = output->out;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    std::string_view name = rest.substr(0, nul);
    if (!name.empty()) names.emplace_back(name);
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return names;
}

bool rev_parse(const fs::path& dir, std::string_view revision) {
  auto output = run_git(dir, {"rev-parse", "--verify", std::string(revision)});
  return output && output->exit.success();
}

// git's one-line answer without its line end; none when git fails or prints nothing.
std::optional<std::string> one_line(const fs::path& dir, const std::vector<std::string>& args) {
  auto output = run_git(dir, args);
  if (!output || !output->exit.success()) return std::nullopt;
  std::string line = std::move(output->out);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The repository's top level; the line is taken as printed, since a directory name may end in a blank.
std::optional<fs::path> git_toplevel(const fs::path& dir) {
  auto line = one_line(dir, {"rev-parse", "--show-toplevel"});
  if (!line || text::trim(text::lossy_utf8(*line)).empty()) return std::nullopt;
  return fs::path(*line);
}

std::vector<std::string> diff_base_ref_candidates(std::string_view base, bool fallbacks) {
  std::vector<std::string> candidates;
  if (base.empty()) {
    candidates = {"main", "origin/main"};
  } else {
    candidates = {std::string(base), fmt::format("origin/{}", base)};
  }
  if (fallbacks) {
    for (const char* fallback : {"origin/master", "master", "origin/develop", "develop"}) {
      if (std::find(candidates.begin(), candidates.end(), fallback) == candidates.end()) candidates.emplace_back(fallback);
    }
  }
  return candidates;
}

// The first candidate that names a revision. No ref name begins with "-", so such a base (which
// git would read as an option) resolves to nothing.
std::optional<std::string> resolve_diff_base(const fs::path& dir, std::string_view base) {
  if (is_empty_tree_base(base)) return std::nullopt;
  for (auto& candidate : diff_base_ref_candidates(base, true)) {
    if (candidate.front() == '-') continue;
    if (rev_parse(dir, candidate)) return std::move(candidate);
  }
  return std::nullopt;
}

bool is_separate(const fs::path& git_dir, const fs::path& workspace_root) {
  return !paths::same_path(canonical_or_self(git_dir), canonical_or_self(workspace_root));
}

std::string_view without_dot_slash(std::string_view path) {
  if (text::starts_with(path, "./")) path.remove_prefix(2);
  return path;
}

std::string_view without_trailing_slash(std::string_view prefix) {
  if (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  return prefix;
}

// A repository-relative name as a workspace path: under the project's prefix.
std::string prefix_workspace_path(std::string_view prefix, std::string_view name) {
  name = without_dot_slash(name);
  if (prefix.empty()) return std::string(name);
  return fmt::format("{}/{}", without_trailing_slash(prefix), name);
}

// Where the commits since `base` are counted from: the fork point of `base` and HEAD; none when
// the repository holds no commit they share (a shallow clone, unrelated histories).
std::optional<std::string> fork_point(const fs::path& dir, const std::string& base) {
  auto fork = one_line(dir, {"merge-base", base, "HEAD"});
  if (!fork || fork->empty()) return std::nullopt;
  return fork;
}

// What a repository's HEAD and the project's base resolve to.
struct Revisions {
  bool head = false;                // HEAD names a commit
  std::optional<std::string> base;  // the first candidate that names a revision
  std::optional<std::string> fork;  // the fork point of the base and HEAD
};

Revisions resolve_revisions(const fs::path& dir, std::string_view diff_base) {
  Revisions revisions;
  if (is_empty_tree_base(diff_base)) return revisions;
  // Mostly the first candidate exists and shares history with HEAD: one question answers all three.
  const std::string first = diff_base_ref_candidates(diff_base, false).front();
  if (first.front() != '-') {
    if (auto fork = fork_point(dir, first)) return {true, first, std::move(fork)};
  }
  const bool first_asked = first.front() != '-';
  revisions.head = rev_parse(dir, "HEAD");
  revisions.base = resolve_diff_base(dir, diff_base);
  // A first candidate asked above shares no history with HEAD: asking again gives the same.
  const bool asked = first_asked && revisions.base == first;
  if (revisions.head && revisions.base && !asked) revisions.fork = fork_point(dir, *revisions.base);
  return revisions;
}

// `git_dir` below the repository's top level: "" or ending in "/"; none when it is not below it.
std::optional<std::string> git_dir_in_repo(const fs::path& git_dir, const fs::path& toplevel) {
  auto below = paths::strip_prefix(canonical_or_self(git_dir), canonical_or_self(toplevel));
  if (!below) return std::nullopt;
  return below->native().empty() ? std::string() : below->native() + "/";
}

// The bases already warned about in one listing, by repository.
using Warned = std::set<std::pair<std::string, std::string>>;

// The names git lists as changed since a revision, by repository and revision: one listing
// answers every project of that repository.
using Listings = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

// The names of `project`'s commits since the fork point, as workspace paths. Without a fork point
// (a CI checkout of depth 1) the base itself is compared with, and said so once per repository
// and base.
error::Result<std::vector<std::string>> changed_names(const ChangedFilesProject& project, const fs::path& toplevel,
                                                      const Revisions& revisions,
                                                      const std::vector<std::string>& separate_prefixes, Warned& warned,
                                                      Listings& listings) {
  std::vector<std::string> kept;
  if (!revisions.base || !revisions.head) return kept;
  const std::string& base = *revisions.base;
  if (!revisions.fork && warned.emplace(toplevel.native(), base).second) {
    files::write_stream(stderr, fmt::format("warning: no merge base between {0} and HEAD; comparing with {0} directly\n",
                                            text::lossy_utf8(base)));
  }
  const std::string& since = revisions.fork.value_or(base);
  auto listed = listings.find({toplevel.native(), since});
  if (listed == listings.end()) {
    // Renames found, so a moved file is listed under its new name alone.
    KORVEX_TRY_ASSIGN(std::vector<std::string> asked,
                      name_list(toplevel, {"diff", "--name-only", "-z", "--no-ext-diff", "--no-textconv",
                                           "--find-renames", since, "HEAD"}));
    listed = listings.emplace(std::pair{toplevel.native(), since}, std::move(asked)).first;
  }
  const std::vector<std::string>& names = listed->second;

  // git names paths from the top level; keep those below `git_dir`, relative to it. Compared as
  // text: git's names are plain ("a/b/c"), and a changed symbolic link stays the link.
  const auto below = git_dir_in_repo(project.git_dir, toplevel);
  if (!below) return kept;
  const bool separate = is_separate(project.git_dir, project.workspace_root);
  for (const auto& name : names) {
    if (!text::starts_with(name, *below)) continue;
    std::string path = prefix_workspace_path(
        project.prefix, without_dot_slash(text::lossy_utf8(std::string_view(name).substr(below->size()))));
    const bool in_project = std::any_of(project.path_prefixes.begin(), project.path_prefixes.end(),
                                        [&](const std::string& prefix) { return path_matches_prefix(path, prefix); });
    if (!in_project) continue;
    // A file of a nested separate repository belongs to that repository's project.
    const bool nested = !separate && std::any_of(separate_prefixes.begin(), separate_prefixes.end(),
                                                 [&](const std::string& prefix) { return text::starts_with(path, prefix); });
    if (!nested) kept.push_back(std::move(path));
  }
  std::sort(kept.begin(), kept.end());
  kept.erase(std::unique(kept.begin(), kept.end()), kept.end());
  return kept;
}

// The scope a project's diffs are asked in, from the answers the listing had.
DiffScope diff_scope_of(const fs::path& workspace_root, const fs::path& git_dir, std::string_view prefix,
                        std::string_view diff_base, const std::optional<fs::path>& toplevel, const Revisions& revisions) {
  DiffScope scope;
  scope.workspace_root = workspace_root;
  scope.git_dir = git_dir;
  scope.prefix = prefix;
  if (!toplevel || is_empty_tree_base(diff_base) || !revisions.head) return scope;
  scope.against = DiffScope::Against::Revision;
  scope.toplevel = *toplevel;
  scope.revision = revisions.base ? revisions.fork.value_or(*revisions.base) : "HEAD";
  auto below = git_dir_in_repo(git_dir, *toplevel);
  scope.repo_prefix = below ? std::move(*below) : one_line(git_dir, {"rev-parse", "--show-prefix"}).value_or("");
  return scope;
}

// `file` relative to the scope's git directory as clean "/"-separated components, "" for the git
// directory itself; none when it lies outside (absolute, or "..").
// `real_workspace` and `real_git_dir` are the scope's directories made canonical.
std::optional<std::string> relative_in_git_dir(const DiffScope& scope, const fs::path& real_workspace,
                                               const fs::path& real_git_dir, std::string_view file) {
  std::string relative;
  if (scope.prefix.empty()) {
    auto stripped = paths::strip_prefix(real_workspace / fs::path(std::string(file)), real_git_dir);
    relative = stripped ? stripped->native() : std::string(file);
  } else {
    std::string_view path = without_dot_slash(file);
    std::string_view dir = without_trailing_slash(scope.prefix);
    if (path == dir) {
      path = {};
    } else if (text::starts_with(path, dir) && path.size() > dir.size() && path[dir.size()] == '/') {
      path.remove_prefix(dir.size() + 1);
    }
    relative = path;
  }
  if (!relative.empty() && relative.front() == '/') return std::nullopt;
  std::string clean;
  std::string_view rest = relative;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!clean.empty()) clean += '/';
      clean += part;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return clean;
}

// The same for a file: none also when nothing is left.
std::optional<std::string> path_in_git_dir(const DiffScope& scope, const fs::path& real_workspace,
                                           const fs::path& real_git_dir, std::string_view file) {
  auto relative = relative_in_git_dir(scope, real_workspace, real_git_dir, file);
  if (!relative || relative->empty()) return std::nullopt;
  return relative;
}

std::vector<std::string> with_settings(std::vector<std::string> args) {
  args.insert(args.begin(), DIFF_SETTINGS.begin(), DIFF_SETTINGS.end());
  return args;
}

std::string whole_file_diff(const fs::path& dir, const std::string& path, std::uint32_t context_lines) {
  std::vector<std::string> args = with_settings({"diff", fmt::format("-U{}", context_lines)});
  args.insert(args.end(), DIFF_OPTIONS.begin(), DIFF_OPTIONS.end());
  args.insert(args.end(), {"--no-index", "--", "/dev/null", path});
  return diff_output(dir, args);
}

std::vector<std::string> with_pathspecs(std::vector<std::string> args, const std::vector<std::string>& specs) {
  args.emplace_back("--");
  args.insert(args.end(), specs.begin(), specs.end());
  return args;
}

// Top-level new name -> the top-level name it was renamed from.
using Renames = std::unordered_map<std::string, std::string>;

// The files renamed between `revision` and the working tree.
Renames renames_since(const fs::path& dir, const std::string& revision) {
  Renames renames;
  auto names = name_list(dir, {"diff", "--name-status", "-z", "--find-renames", "--diff-filter=R", "--no-ext-diff",
                               "--no-textconv", "--no-relative", revision, "--"});
  if (!names) return renames;
  // Each rename is its status ("R" and a score), the old name and the new name.
  for (std::size_t i = 0; i + 2 < names->size(); i += 3) {
    if (!text::starts_with((*names)[i], "R")) break;
    renames.emplace((*names)[i + 2], (*names)[i + 1]);
  }
  return renames;
}

// One C-quoted name as git writes it (the opening '"' at `at`), moving `at` past the closing one.
std::optional<std::string> unquote(std::string_view line, std::size_t& at) {
  if (at >= line.size() || line[at] != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = at + 1; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      at = i + 1;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= line.size()) return std::nullopt;
    const char e = line[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: {
        if (e < '0' || e > '3' || i + 2 >= line.size()) return std::nullopt;
        int value = 0;
        for (std::size_t k = i; k < i + 3; ++k) {
          if (line[k] < '0' || line[k] > '7') return std::nullopt;
          value = value * 8 + (line[k] - '0');
        }
        out += static_cast<char>(value);
        i += 2;
      }
    }
  }
  return std::nullopt;
}

// One side of a "diff --git" line, "a/N" or "b/N", quoted or not; `plain_end` bounds an unquoted one.
std::optional<std::string> header_side(std::string_view rest, std::size_t& at, std::size_t plain_end, std::string_view side) {
  std::string name;
  if (at < rest.size() && rest[at] == '"') {
    auto unquoted = unquote(rest, at);
    if (!unquoted) return std::nullopt;
    name = std::move(*unquoted);
  } else {
    name = std::string(rest.substr(at, plain_end - at));
    at = plain_end;
  }
  if (!text::starts_with(name, side)) return std::nullopt;
  return name.substr(side.size());
}

// The top-level (new) name of a "diff --git a/OLD b/NEW" line: the same name on both sides, or a
// rename the diff was asked about. An unquoted side may hold blanks, so every place where " b/"
// could begin the new side is tried against the names expected.
std::optional<std::string> diff_header_name(std::string_view line, const Renames& renames) {
  constexpr std::string_view HEADER = "diff --git ";
  const std::string_view rest = line.substr(HEADER.size());
  auto expected = [&](const std::string& old_name, const std::string& new_name) {
    if (old_name == new_name) return true;
    auto found = renames.find(new_name);
    return found != renames.end() && found->second == old_name;
  };
  auto try_split = [&](std::size_t old_end, std::size_t new_start) -> std::optional<std::string> {
    std::size_t at = 0;
    auto old_name = header_side(rest, at, old_end, "a/");
    if (!old_name || at != old_end) return std::nullopt;
    at = new_start;
    auto new_name = header_side(rest, at, rest.size(), "b/");
    if (!new_name || at != rest.size() || !expected(*old_name, *new_name)) return std::nullopt;
    return new_name;
  };
  if (!rest.empty() && rest.front() == '"') {
    std::size_t at = 0;
    if (!unquote(rest, at) || at >= rest.size() || rest[at] != ' ') return std::nullopt;
    return try_split(at, at + 1);
  }
  for (std::size_t blank = rest.find(' '); blank != std::string_view::npos; blank = rest.find(' ', blank + 1)) {
    if (auto name = try_split(blank, blank + 1)) return name;
  }
  return std::nullopt;
}

// Hands each file's section of a diff of several files to `on_section(name, text)`.
template <class F>
void for_each_file_section(std::string_view output, const Renames& renames, F&& on_section) {
  constexpr std::string_view HEADER = "diff --git ";
  std::optional<std::string> name;
  std::size_t section_start = 0;
  std::size_t at = 0;
  auto close = [&](std::size_t end) {
    if (name) on_section(*name, output.substr(section_start, end - section_start));
  };
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? output.size() : end + 1;
    std::string_view line = output.substr(at, next - at);
    if (text::starts_with(line, HEADER)) {
      close(at);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
      name = diff_header_name(line, renames);
      section_start = at;
    }
    at = next;
  }
  close(output.size());
}

// Whether a file's section of a diff shows it as new (a renamed file does, when renames are not
// looked for): its extended header, the lines after "diff --git" up to the first "---" or hunk,
// says "new file mode".
bool is_new_file(std::string_view section) {
  std::size_t at = section.find('\n');
  while (at != std::string_view::npos && at + 1 < section.size()) {
    const std::string_view rest = section.substr(at + 1);
    if (text::starts_with(rest, "new file mode ")) return true;
    if (text::starts_with(rest, "--- ") || text::starts_with(rest, "@@") || text::starts_with(rest, "Binary files ")) {
      return false;
    }
    at = section.find('\n', at + 1);
  }
  return false;
}

// One call of `unified_diffs`: the inputs sorted by how each is diffed.
struct DiffRun {
  const DiffScope& scope;
  std::uint32_t context_lines;
  fs::path real_workspace;  // the scope's directories made canonical
  fs::path real_git_dir;
  std::vector<std::string> diffs;  // one per input, "" until a step gives it one
  // Candidates (files that may be tracked) by their top-level name; several inputs may name one file.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name{};
  std::vector<std::string> candidates{};                           // relative to the git directory, each once
  std::vector<std::pair<std::size_t, std::string>> whole_files{};  // an input and the path compared with /dev/null
};

// A file that no longer exists keeps its empty diff. One outside the git directory, and every one
// when the scope compares whole files, is compared with /dev/null; the others are candidates.
void sort_inputs(DiffRun& run, const std::vector<std::string>& files) {
  const DiffScope& scope = run.scope;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path on_disk = scope.workspace_root / fs::path(files[i]);
    if (!korvex_common::files::exists(on_disk)) continue;
    auto relative = path_in_git_dir(scope, run.real_workspace, run.real_git_dir, files[i]);
    if (!relative) {
      run.whole_files.emplace_back(i, on_disk.native());
    } else if (scope.against == DiffScope::Against::WholeFile) {
      run.whole_files.emplace_back(i, *relative);
    } else {
      auto [it, fresh] = run.by_name.try_emplace(scope.repo_prefix + *relative);
      if (fresh) run.candidates.push_back(*relative);
      it->second.push_back(i);
    }
  }
}

std::vector<std::string> diff_args(const std::vector<std::string>& options, const std::vector<std::string>& revisions,
                                   const std::vector<std::string>& pathspecs, std::uint32_t context_lines) {
  std::vector<std::string> args = with_settings({"diff", fmt::format("-U{}", context_lines)});
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), revisions.begin(), revisions.end());
  return with_pathspecs(std::move(args), pathspecs);
}

// A few files by name; many, or none, by the whole repository (no pathspec), so that git's cost
// stays linear: it weighs every path it is given against every file it knows.
std::vector<std::string> named_or_whole(std::vector<std::string> names) {
  if (names.size() > MAX_NAMED_FILES) return {};
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// git's answers about one repository since one revision, asked step by step as the scopes need
// them, each step once. Names are top-level; every git run starts in the top level.
struct RepoDiffs::Answers {
  fs::path toplevel;
  std::string revision;
  std::uint32_t context_lines = 0;
  bool listed = false;         // `tracked` and `local` asked
  bool diffed = false;         // the commits and the local changes diffed
  bool renames_asked = false;  // the renamed new files diffed
  std::unordered_set<std::string> tracked{};  // the files git tracks
  std::unordered_set<std::string> local{};    // those of them with local changes, staged or not
  // git's diffs, which `sections` point into: each is written once and never moved.
  std::string committed{}, worktree{}, renamed{};
  std::unordered_map<std::string, std::string_view> sections{};  // a tracked file's section of them
  std::unordered_set<std::string> new_files{};                   // those a section shows as new
};

RepoDiffs::RepoDiffs() = default;
RepoDiffs::~RepoDiffs() = default;

RepoDiffs::Answers& RepoDiffs::of(const DiffScope& scope, std::uint32_t context_lines) {
  auto [it, fresh] = known_.try_emplace({scope.toplevel, scope.revision, context_lines});
  if (fresh) it->second = std::make_unique<Answers>(Answers{scope.toplevel, scope.revision, context_lines});
  return *it->second;
}

namespace {

using Answers = RepoDiffs::Answers;

// The index says which files git tracks; of them, the local changes are those that differ from HEAD.
void list_index(Answers& answers) {
  if (answers.listed) return;
  answers.listed = true;
  if (auto names = name_list(answers.toplevel, {"ls-files", "-z", "--"})) {
    answers.tracked.insert(std::make_move_iterator(names->begin()), std::make_move_iterator(names->end()));
  }
  if (answers.tracked.empty()) return;
  auto names = name_list(answers.toplevel,
                         {"diff", "--name-only", "-z", "--no-renames", "--no-relative", "--no-ext-diff", "HEAD", "--"});
  if (!names) return;
  for (auto& name : *names) {
    if (answers.tracked.contains(name)) answers.local.insert(std::move(name));
  }
}

// What one diff of the tracked files compares: the commits since the revision, or the working tree.
enum class DiffOf : std::uint8_t { Commits, WorkingTree };

// Each file from one diff in its own section. A renamed file shows as new here.
void take_sections(Answers& answers, std::string_view output, DiffOf diff_of) {
  const bool worktree = diff_of == DiffOf::WorkingTree;
  for_each_file_section(output, Renames{}, [&](const std::string& name, std::string_view section) {
    if (!answers.tracked.contains(name) || answers.local.contains(name) != worktree) return;
    if (is_new_file(section)) answers.new_files.insert(name);
    answers.sections.insert_or_assign(name, section);
  });
}

// The tracked files without local changes show what the commits since the revision did, and git
// answers that from its objects alone (`{revision} HEAD`); only those with local changes are
// diffed against the working tree. A working-tree diff of every file made git stat, open and map
// each of them: most of its time when 40,000 files changed.
// The diff of the commits since the revision, none when it is HEAD itself.
std::future<std::string> start_commits_diff(const Answers& answers) {
  if (answers.revision == "HEAD") return {};
  return background::start([&answers] {
    return diff_output(answers.toplevel, diff_args(DIFF_OPTIONS, {answers.revision, "HEAD"}, {}, answers.context_lines));
  });
}

// The diff of the commits is git's longest answer and needs nothing of the working tree: it is
// made on a thread of its own (`committed`, when the caller started it already) while the local
// changes are diffed.
void diff_repository(Answers& answers, std::future<std::string> committed = {}) {
  if (answers.diffed) return;
  answers.diffed = true;
  if (!committed.valid()) committed = start_commits_diff(answers);
  if (!answers.local.empty()) {
    const std::vector<std::string> specs =
        named_or_whole(std::vector<std::string>(answers.local.begin(), answers.local.end()));
    answers.worktree =
        diff_output(answers.toplevel, diff_args(DIFF_OPTIONS, {answers.revision}, specs, answers.context_lines));
  }
  if (committed.valid()) {
    answers.committed = committed.get();
    take_sections(answers, answers.committed, DiffOf::Commits);
  }
  if (!answers.local.empty()) take_sections(answers, answers.worktree, DiffOf::WorkingTree);
}

// A new file that git finds renamed since the revision is diffed with the name it had, so only its
// changed lines show as added.
void diff_renamed_files(Answers& answers) {
  if (answers.renames_asked || answers.new_files.empty()) return;
  answers.renames_asked = true;
  Renames asked;
  for (auto& [new_name, old_name] : renames_since(answers.toplevel, answers.revision)) {
    if (answers.new_files.contains(new_name)) asked.emplace(new_name, std::move(old_name));
  }
  if (asked.empty()) return;
  std::vector<std::string> pair_names;
  for (const auto& [new_name, old_name] : asked) {
    pair_names.push_back(new_name);
    pair_names.push_back(old_name);
  }
  std::vector<std::string> options = DIFF_OPTIONS;
  std::replace(options.begin(), options.end(), std::string("--no-renames"), std::string("--find-renames"));
  answers.renamed = diff_output(
      answers.toplevel, diff_args(options, {answers.revision}, named_or_whole(std::move(pair_names)), answers.context_lines));
  for_each_file_section(answers.renamed, asked, [&](const std::string& name, std::string_view section) {
    if (asked.contains(name)) answers.sections.insert_or_assign(name, section);
  });
}

// Each tracked candidate's section of the repository's diffs; an untracked one is compared as a
// whole file.
void take_repository_sections(DiffRun& run, Answers& answers) {
  list_index(answers);
  std::vector<std::string> tracked;  // top-level names
  for (const auto& relative : run.candidates) {
    std::string name = run.scope.repo_prefix + relative;
    if (answers.tracked.contains(name)) {
      tracked.push_back(std::move(name));
    } else {
      for (std::size_t i : run.by_name[name]) run.whole_files.emplace_back(i, relative);
    }
  }
  if (tracked.empty()) return;
  diff_repository(answers);
  if (std::any_of(tracked.begin(), tracked.end(), [&](const std::string& name) { return answers.new_files.contains(name); })) {
    diff_renamed_files(answers);
  }
  for (const auto& name : tracked) {
    auto section = answers.sections.find(name);
    if (section == answers.sections.end()) continue;
    for (std::size_t i : run.by_name[name]) run.diffs[i] = text::lossy_utf8(section->second);
  }
}

void diff_whole_files(DiffRun& run) {
  for (const auto& [i, path] : run.whole_files) {
    run.diffs[i] = text::lossy_utf8(whole_file_diff(run.scope.git_dir, path, run.context_lines));
  }
}

}  // namespace

void RepoDiffs::ask(const DiffScope& scope, std::uint32_t context_lines) {
  if (scope.against != DiffScope::Against::Revision) return;
  Answers& answers = of(scope, context_lines);
  if (answers.diffed) return;
  // Made while the index is listed too.
  std::future<std::string> committed = start_commits_diff(answers);
  list_index(answers);
  if (!answers.tracked.empty()) diff_repository(answers, std::move(committed));
}

std::optional<fs::path> TopLevels::of(const fs::path& dir) {
  // By the directory itself: a project at "." asks about the workspace root once more.
  const fs::path real = canonical_or_self(dir);
  if (auto found = known_.find(real); found != known_.end()) return found->second;
  auto above = known_above(real);
  std::optional<fs::path> toplevel = above ? std::move(*above) : git_toplevel(dir);
  known_.emplace(real, toplevel);
  return toplevel;
}

std::optional<std::optional<fs::path>> TopLevels::known_above(const fs::path& dir) const {
  for (const char* steering : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"}) {
    // Set at all, whatever its bytes: git reads it.
    if (std::getenv(steering) != nullptr) return std::nullopt;
  }
  const auto device = files::device_of(dir);
  if (!device) return std::nullopt;
  for (fs::path at = dir;;) {
    // git stops its search at a ".git" (a directory or a file that points to one) and at a
    // directory that is a repository itself.
    if (files::entry_type(at / ".git") || (files::exists(at / "HEAD") && files::is_dir(at / "objects"))) {
      return std::nullopt;
    }
    fs::path parent = at.parent_path();
    if (parent == at || files::device_of(parent) != device) return std::nullopt;
    if (auto found = known_.find(parent); found != known_.end()) return found->second;
    at = std::move(parent);
  }
}

error::Result<std::vector<ProjectChanges>> changes_by_project(const std::vector<ChangedFilesProject>& projects,
                                                              TopLevels& top_levels) {
  std::vector<std::string> separate_prefixes;
  for (const auto& project : projects) {
    if (!project.prefix.empty() && is_separate(project.git_dir, project.workspace_root)) {
      separate_prefixes.push_back(project.prefix);
    }
  }
  std::sort(separate_prefixes.begin(), separate_prefixes.end());
  separate_prefixes.erase(std::unique(separate_prefixes.begin(), separate_prefixes.end()), separate_prefixes.end());

  std::vector<ProjectChanges> changes;
  Warned warned;
  Listings listings;
  // Projects of one repository mostly share their base: it is resolved once for each pair.
  std::map<std::pair<std::string, std::string>, Revisions> resolved;
  for (const auto& project : projects) {
    ProjectChanges& out = changes.emplace_back();
    out.name = project.name;
    const auto toplevel = top_levels.of(project.git_dir);
    Revisions revisions;
    if (toplevel) {
      auto [known, fresh] = resolved.try_emplace({toplevel->native(), project.diff_base});
      if (fresh) known->second = resolve_revisions(*toplevel, project.diff_base);
      revisions = known->second;
    }
    if (toplevel) {
      KORVEX_TRY_ASSIGN(out.files, changed_names(project, *toplevel, revisions, separate_prefixes, warned, listings));
    }
    out.scope = diff_scope_of(project.workspace_root, project.git_dir, project.prefix, project.diff_base, toplevel,
                              revisions);
  }
  return changes;
}

GitScope resolve_project_git_scope(const fs::path& workspace_root, const fs::path& project_dir, ScopeChoice choice) {
  TopLevels top_levels;
  return resolve_project_git_scope(workspace_root, project_dir, choice, top_levels);
}

GitScope resolve_project_git_scope(const fs::path& workspace_root, const fs::path& project_dir, ScopeChoice choice,
                                   TopLevels& top_levels) {
  bool separate = choice == ScopeChoice::Always;
  if (choice == ScopeChoice::AskGit) {
    auto project_top = top_levels.of(project_dir);
    if (project_top) {
      // A workspace outside any repository (a folder of separately cloned projects) counts too.
      auto workspace_top = top_levels.of(workspace_root);
      separate = !workspace_top || !paths::same_path(*workspace_top, *project_top);
    }
  }
  if (!separate) return {workspace_root, ""};
  std::string prefix;
  if (auto below = paths::strip_prefix(canonical_or_self(project_dir), canonical_or_self(workspace_root));
      below && !below->empty()) {
    prefix = paths::lossy_text(*below) + "/";
  }
  return {project_dir, std::move(prefix)};
}

DiffScope resolve_diff_scope(const fs::path& workspace_root, const fs::path& git_dir, std::string_view prefix,
                             std::string_view diff_base) {
  const auto toplevel = git_toplevel(git_dir);
  const Revisions revisions = toplevel ? resolve_revisions(git_dir, diff_base) : Revisions{};
  return diff_scope_of(workspace_root, git_dir, prefix, diff_base, toplevel, revisions);
}

std::vector<std::string> unified_diffs(const DiffScope& scope, const std::vector<std::string>& files,
                                       std::uint32_t context_lines, RepoDiffs& repos) {
  DiffRun run{scope, context_lines, canonical_or_self(scope.workspace_root), canonical_or_self(scope.git_dir),
              std::vector<std::string>(files.size())};
  sort_inputs(run, files);
  if (!run.candidates.empty()) take_repository_sections(run, repos.of(scope, context_lines));
  diff_whole_files(run);
  return std::move(run.diffs);
}

std::vector<std::string> unified_diffs(const DiffScope& scope, const std::vector<std::string>& files,
                                       std::uint32_t context_lines) {
  RepoDiffs repos;
  return unified_diffs(scope, files, context_lines, repos);
}

std::string git_unified_diff_scoped(const fs::path& workspace_root, const fs::path& git_dir, std::string_view prefix,
                                    std::string_view file, std::string_view diff_base, std::uint32_t context_lines) {
  const DiffScope scope = resolve_diff_scope(workspace_root, git_dir, prefix, diff_base);
  return std::move(unified_diffs(scope, {std::string(file)}, context_lines).front());
}

bool path_matches_prefix(std::string_view path, std::string_view prefix) {
  return text::starts_with(path, prefix) || (text::starts_with(path, "./") && text::starts_with(path.substr(2), prefix)) ||
         text::starts_with(fmt::format("{}/", path), prefix);
}

bool is_empty_tree_base(std::string_view base) {
  const std::string word = text::ascii_lower(text::trim(base));
  return word == "root" || word == "empty-tree" || word == "empty";
}

}  // namespace korvex_common::git_diff
