/*
 * Turns configured projects into directory prefixes and git scopes for change detection, then
 * classifies paths against such prefixes. changes_by_project pairs each group's package_prefixes
 * with its resolved repository and diff base, and hands all groups to one combined diff.
 * module_path_for_file names a file's module by its longest matching prefix.
 * expand_changed_with_lcov_sources widens a changed list with covered sources under the given
 * prefixes.
 */
#include "korvex/git_diff.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::git_diff {
namespace {

namespace common = korvex_common::git_diff;
namespace text = korvex_common::text;

using korvex_common::paths::forward_slashes;

// A workspace-relative directory as a prefix: "" for the root itself ("", "." or "./"), else the
// directory with one "/" after it.
std::string directory_prefix(std::string_view dir) {
  while (text::starts_with(dir, "./")) dir.remove_prefix(2);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // After trimming, "./crates/api//" becomes "crates/api/", while "./" and "." collapse to the
  // empty root prefix.
  if (dir.empty() || dir == ".") return {};
  return fmt::format("{}/", dir);
}

const korvex_core::config::ProjectConfig* configured(const KorvexConfig& config, const ProjectGroup& group) {
  auto found = config.projects.find(group.id);
  return found == config.projects.end() ? nullptr : &found->second;
}

}  // namespace

fs::path project_root(const fs::path& root, const KorvexConfig& config, const ProjectGroup& group) {
  const auto* project = configured(config, group);
  if (project && project->path) return root / *project->path;
  return root / group.id;
}

std::vector<std::string> package_prefixes(const fs::path& /*root*/, const KorvexConfig& config,
                                          const ProjectGroup& group) {
  std::vector<std::string> prefixes;
  if (const auto* project = configured(config, group)) {
    // The configured path, else the id, is normalised once: project "svc" with package "api" gives
    // "svc/api/", and a path of "." gives just "api/".
    const std::string dir = directory_prefix(project->path.value_or(group.id));
    for (const auto& [key, package] : project->packages) prefixes.push_back(dir + key + "/");
  }
  for (const auto& member : group.members) {
    if (auto dir = member_directory_prefix(member)) prefixes.push_back(std::move(*dir));
    // The bare name is added for every member alongside its manifest directory; duplicates are
    // removed below.
    prefixes.push_back(member.name + "/");
  }
  // Reached only when the group has no members and its configured project, if any, lists no
  // packages.
  if (prefixes.empty()) prefixes.push_back(group.id + "/");
  std::sort(prefixes.begin(), prefixes.end());
  // Sorting first lets unique drop every duplicate, such as a manifest directory that equals
  // "{name}/".
  prefixes.erase(std::unique(prefixes.begin(), prefixes.end()), prefixes.end());
  return prefixes;
}

std::optional<std::string> member_directory_prefix(const korvex::discover::WorkspaceMember& member) {
  if (member.manifest.empty()) return std::nullopt;
  // A manifest in the root itself gives the empty prefix: the package is the whole project.
  return directory_prefix(forward_slashes(korvex_common::paths::lossy_text(member.manifest.parent_path())));
}

bool path_matches_prefix(std::string_view path, std::string_view prefix) { return common::path_matches_prefix(path, prefix); }

std::string module_path_for_file(std::string_view path, const std::vector<std::string>& prefixes) {
  // One leading "./" is dropped, matching the prefixes that directory_prefix stores without it.
  if (text::starts_with(path, "./")) path.remove_prefix(2);
  std::string_view best;
  for (const auto& prefix : prefixes) {
    std::string_view trimmed = prefix;
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    // The empty prefix of a root-level package names no module of its own.
    if (trimmed.empty() || trimmed.size() <= best.size() || !path_matches_prefix(path, prefix)) continue;
    // Requiring a strictly longer trim keeps the earlier prefix on ties; with "a/" and "a/b/" both
    // matching "a/b/c.rs", the result is "a/b".
    best = trimmed;
  }
  if (!best.empty()) return std::string(best);
  const std::size_t first = path.find('/');
  if (first == std::string_view::npos) return std::string(path);
  // With no second slash, substr to npos keeps the whole path, so "a/c.rs" stays "a/c.rs" and
  // "c.rs" was already returned whole above.
  const std::size_t second = path.find('/', first + 1);
  return std::string(path.substr(0, second));
}

korvex_common::error::Result<ChangesByProject> changes_by_project(const fs::path& root,
                                                                  const std::vector<ProjectGroup>& groups,
                                                                  const KorvexConfig& config) {
  // Every project shares the configuration's base as its workspace root, while its git scope is
  // resolved from its own project root.
  const fs::path workspace = config.config_base();
  common::TopLevels top_levels;
  std::vector<common::ChangedFilesProject> projects;
  projects.reserve(groups.size());
  for (const auto& group : groups) {
    // top_levels accumulates across the loop and is handed, whole, to the combined diff below.
    auto scope = common::resolve_project_git_scope(workspace, project_root(root, config, group), common::ScopeChoice::AskGit,
                                                   top_levels);
    common::ChangedFilesProject& project = projects.emplace_back();
    project.name = group.id;
    project.diff_base = config.diff_base_for_project(group.id);
    project.path_prefixes = package_prefixes(root, config, group);
    project.git_dir = std::move(scope.git_dir);
    project.workspace_root = workspace;
    project.prefix = std::move(scope.prefix);
  }
  KORVEX_TRY_ASSIGN(auto changes, common::changes_by_project(projects, top_levels));
  ChangesByProject by_id;
  for (auto& project : changes) by_id.insert_or_assign(project.name, std::move(project));
  return by_id;
}

bool is_instrumentable_source_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "package.json" || name == "Cargo.toml") return false;
  const std::size_t dot = path.rfind('.');
  // The dot is sought in the whole path, not the name, so "src.d/Makefile" yields "d/Makefile" and
  // is rejected; a path with no dot is compared whole.
  const std::string_view extension = dot == std::string_view::npos ? path : path.substr(dot + 1);
  static const std::set<std::string_view> SOURCES = {"rs", "ts", "js", "kt", "tsx", "jsx", "vue", "java"};
  return SOURCES.contains(extension);
}

std::vector<std::string> expand_changed_with_lcov_sources(std::vector<std::string> changed,
                                                          const std::vector<coverage::FileCoverage>& records,
                                                          const std::vector<std::string>& prefixes) {
  std::set<std::string> paths(std::make_move_iterator(changed.begin()), std::make_move_iterator(changed.end()));
  for (const auto& record : records) {
    // Records with no measured lines or with non-source paths, package.json and Cargo.toml
    // included, are skipped before any prefix test.
    if (record.lines_found == 0 || !is_instrumentable_source_path(record.path)) continue;
    // Backslashes become slashes before matching, so backslash-separated LCOV paths compare
    // against the slash-separated prefixes.
    std::string path = forward_slashes(record.path);
    if (std::any_of(prefixes.begin(), prefixes.end(),
                    [&](const std::string& prefix) { return path_matches_prefix(path, prefix); })) {
      paths.insert(std::move(path));
    }
  }
  return {std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end())};
}

}  // namespace korvex::git_diff
