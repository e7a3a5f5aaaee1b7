#include "korvex_common/git_diff.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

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

// Keeps each git argument list well below the system's limit on one command line.
constexpr std::size_t MAX_PATH_ARGUMENT_BYTES = 128 * 1024;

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

// The bases already warned about in one listing, by repository.
using Warned = std::set<std::pair<std::string, std::string>>;

// The names of `project`'s commits since the fork point, as workspace paths. Without a fork point
// (a CI checkout of depth 1) the base itself is compared with, and said so once per repository
// and base.
error::Status add_changed_files(const ChangedFilesProject& project, const std::vector<std::string>& separate_prefixes,
                                Warned& warned, ChangedFiles& result) {
  auto toplevel = git_toplevel(project.git_dir);
  if (!toplevel) return {};
  auto base = resolve_diff_base(*toplevel, project.diff_base);
  if (!base || !rev_parse(*toplevel, "HEAD")) return {};
  auto fork = fork_point(*toplevel, *base);
  if (!fork && warned.emplace(toplevel->native(), *base).second) {
    files::write_stream(stderr, fmt::format("warning: no merge base between {0} and HEAD; comparing with {0} directly\n",
                                            text::lossy_utf8(*base)));
  }
  // Renames found, so a moved file is listed under its new name alone.
  auto names = name_list(*toplevel, {"diff", "--name-only", "-z", "--no-ext-diff", "--no-textconv", "--find-renames",
                                     fork.value_or(*base), "HEAD"});
  if (!names) return std::unexpected(std::move(names.error()));

  // git names paths from the top level; keep those below `git_dir`, relative to it. Compared as
  // text: git's names are plain ("a/b/c"), and a changed symbolic link stays the link.
  auto below = paths::strip_prefix(canonical_or_self(project.git_dir), canonical_or_self(*toplevel));
  if (!below) return {};
  const std::string git_dir_in_repo = below->native().empty() ? std::string() : below->native() + "/";
  const bool separate = is_separate(project.git_dir, project.workspace_root);

  std::vector<std::string> kept;
  for (const auto& name : *names) {
    if (!text::starts_with(name, git_dir_in_repo)) continue;
    std::string path = prefix_workspace_path(
        project.prefix, without_dot_slash(text::lossy_utf8(std::string_view(name).substr(git_dir_in_repo.size()))));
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
  if (!kept.empty()) result.insert_or_assign(project.name, std::move(kept));
  return {};
}

// `file` relative to the scope's git directory as clean "/"-separated components; none when it
// lies outside (absolute, "..", or nothing left).
// `real_workspace` and `real_git_dir` are the scope's directories made canonical.
std::optional<std::string> path_in_git_dir(const DiffScope& scope, const fs::path& real_workspace,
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
  if (clean.empty()) return std::nullopt;
  return clean;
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

// Splits `units` into runs whose argument bytes stay under the limit; the paths of one unit (a
// renamed file's new and old name) stay in one run.
template <class F>
void for_each_chunk(const std::vector<std::vector<std::string>>& units, F&& on_chunk) {
  std::vector<std::string> chunk;
  std::size_t bytes = 0;
  for (const auto& unit : units) {
    std::size_t unit_bytes = 0;
    for (const auto& path : unit) unit_bytes += path.size() + 1;
    if (!chunk.empty() && bytes + unit_bytes > MAX_PATH_ARGUMENT_BYTES) {
      on_chunk(chunk);
      chunk.clear();
      bytes = 0;
    }
    chunk.insert(chunk.end(), unit.begin(), unit.end());
    bytes += unit_bytes;
  }
  if (!chunk.empty()) on_chunk(chunk);
}

template <class F>
void for_each_chunk(const std::vector<std::string>& paths, F&& on_chunk) {
  std::vector<std::vector<std::string>> units;
  units.reserve(paths.size());
  for (const auto& path : paths) units.push_back({path});
  for_each_chunk(units, on_chunk);
}

// The names of `paths` that are in the index, as given.
std::set<std::string> tracked_names(const fs::path& dir, const std::vector<std::string>& paths) {
  std::set<std::string> tracked;
  for_each_chunk(paths, [&](const std::vector<std::string>& chunk) {
    std::vector<std::string> args{"ls-files", "-z", "--"};
    args.insert(args.end(), chunk.begin(), chunk.end());
    auto names = name_list(dir, args);
    if (names) tracked.insert(names->begin(), names->end());
  });
  return tracked;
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

// A top-level name as a pathspec from the scope's git directory (`repo_prefix` below the top).
std::string relative_to_git_dir(std::string_view repo_prefix, const std::string& name) {
  if (text::starts_with(name, repo_prefix)) return name.substr(repo_prefix.size());
  std::string up;
  for (char c : repo_prefix) {
    if (c == '/') up += "../";
  }
  return up + name;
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

}  // namespace

error::Result<ChangedFiles> changed_files_by_project(const std::vector<ChangedFilesProject>& projects) {
  std::vector<std::string> separate_prefixes;
  for (const auto& project : projects) {
    if (!project.prefix.empty() && is_separate(project.git_dir, project.workspace_root)) {
      separate_prefixes.push_back(project.prefix);
    }
  }
  std::sort(separate_prefixes.begin(), separate_prefixes.end());
  separate_prefixes.erase(std::unique(separate_prefixes.begin(), separate_prefixes.end()), separate_prefixes.end());

  ChangedFiles result;
  Warned warned;
  for (const auto& project : projects) {
    if (auto added = add_changed_files(project, separate_prefixes, warned, result); !added) {
      return std::unexpected(std::move(added.error()));
    }
  }
  return result;
}

GitScope resolve_project_git_scope(const fs::path& workspace_root, const fs::path& project_dir, ScopeChoice choice) {
  bool separate = choice == ScopeChoice::Always;
  if (choice == ScopeChoice::AskGit) {
    auto project_top = git_toplevel(project_dir);
    if (project_top) {
      // A workspace outside any repository (a folder of separately cloned projects) counts too.
      auto workspace_top = git_toplevel(workspace_root);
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
  DiffScope scope;
  scope.workspace_root = workspace_root;
  scope.git_dir = git_dir;
  scope.prefix = prefix;
  if (!git_toplevel(git_dir) || is_empty_tree_base(diff_base) || !rev_parse(git_dir, "HEAD")) return scope;
  scope.against = DiffScope::Against::Revision;
  scope.revision = "HEAD";
  if (auto base = resolve_diff_base(git_dir, diff_base)) scope.revision = fork_point(git_dir, *base).value_or(*base);
  scope.repo_prefix = one_line(git_dir, {"rev-parse", "--show-prefix"}).value_or("");
  return scope;
}

std::vector<std::string> unified_diffs(const DiffScope& scope, const std::vector<std::string>& files,
                                       std::uint32_t context_lines) {
  std::vector<std::string> diffs(files.size());
  // Tracked candidates by their top-level name; several inputs may name one file.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  std::vector<std::string> candidates;
  std::vector<std::pair<std::size_t, std::string>> whole_files;
  const fs::path real_workspace = canonical_or_self(scope.workspace_root);
  const fs::path real_git_dir = canonical_or_self(scope.git_dir);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path on_disk = scope.workspace_root / fs::path(files[i]);
    if (!korvex_common::files::exists(on_disk)) continue;
    auto relative = path_in_git_dir(scope, real_workspace, real_git_dir, files[i]);
    if (!relative) {
      whole_files.emplace_back(i, on_disk.native());
    } else if (scope.against == DiffScope::Against::WholeFile) {
      whole_files.emplace_back(i, *relative);
    } else {
      auto [it, fresh] = by_name.try_emplace(scope.repo_prefix + *relative);
      if (fresh) candidates.push_back(*relative);
      it->second.push_back(i);
    }
  }

  if (!candidates.empty()) {
    const std::set<std::string> tracked = tracked_names(scope.git_dir, candidates);
    std::vector<std::string> in_index;
    for (const auto& relative : candidates) {
      if (tracked.contains(relative)) {
        in_index.push_back(relative);
      } else {
        for (std::size_t i : by_name[scope.repo_prefix + relative]) whole_files.emplace_back(i, relative);
      }
    }
    // A renamed file is diffed with the name it had, so only its changed lines show as added.
    const Renames renames = in_index.empty() ? Renames{} : renames_since(scope.git_dir, scope.revision);
    Renames asked;
    std::vector<std::vector<std::string>> units;
    for (const auto& relative : in_index) {
      auto found = renames.find(scope.repo_prefix + relative);
      if (found == renames.end()) {
        units.push_back({relative});
      } else {
        units.push_back({relative, relative_to_git_dir(scope.repo_prefix, found->second)});
        asked.insert(*found);
      }
    }
    std::vector<std::string> options = DIFF_OPTIONS;
    if (!asked.empty()) std::replace(options.begin(), options.end(), std::string("--no-renames"), std::string("--find-renames"));
    for_each_chunk(units, [&](const std::vector<std::string>& chunk) {
      std::vector<std::string> args = with_settings({"diff", fmt::format("-U{}", context_lines)});
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(scope.revision);
      args.emplace_back("--");
      args.insert(args.end(), chunk.begin(), chunk.end());
      const std::string output = diff_output(scope.git_dir, args);
      for_each_file_section(output, asked, [&](const std::string& name, std::string_view section) {
        auto it = by_name.find(name);
        if (it == by_name.end()) return;
        for (std::size_t i : it->second) diffs[i] = text::lossy_utf8(section);
      });
    });
  }

  for (const auto& [i, path] : whole_files) diffs[i] = text::lossy_utf8(whole_file_diff(scope.git_dir, path, context_lines));
  return diffs;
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
