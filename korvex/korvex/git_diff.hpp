// Change detection tied to the configuration: which directories belong to a project (its package
// prefixes), where its repository is and which diff base applies, and the small path rules the
// reports apply to changed files (their module, whether a file is an instrumentable source, and
// widening a changed list with the sources that LCOV files name).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/coverage.hpp"
#include "korvex/discover.hpp"
#include "korvex_common/error.hpp"
#include "korvex_common/git_diff.hpp"
#include "korvex_core/config.hpp"

namespace korvex::git_diff {

namespace fs = std::filesystem;
using korvex_common::git_diff::ChangedFiles;
using korvex_core::config::KorvexConfig;
using korvex::discover::ProjectGroup;

// The root joined with the project's configured `path`, else with the group's id.
fs::path project_root(const fs::path& root, const KorvexConfig& config, const ProjectGroup& group);

// The project's package directories, workspace-relative, each ending in "/" (or "" for a package
// whose manifest is in the root itself, which covers the whole project), sorted and distinct:
// "{path}/{package}/" for each configured package, each member's manifest directory and "{name}/",
// or "{id}/" when neither gives one. `root` is the configuration root the manifests are relative to.
std::vector<std::string> package_prefixes(const fs::path& root, const KorvexConfig& config, const ProjectGroup& group);

// The directory of the member's manifest as a prefix: "crates/api/", or "" for a manifest in the
// root itself; none for a member without a manifest path.
std::optional<std::string> member_directory_prefix(const korvex::discover::WorkspaceMember& member);

// See korvex_common::git_diff::path_matches_prefix.
bool path_matches_prefix(std::string_view path, std::string_view prefix);

// The file's module: the longest matching non-empty prefix without its trailing "/" (the earlier
// one on equal lengths), else the path's first two components ("a/b/c.rs" -> "a/b").
std::string module_path_for_file(std::string_view path, const std::vector<std::string>& prefixes);

// The changed files of every group since its diff base, asked in the project's own repository when
// that is separate from the workspace's, with the scope each project's diffs are asked in (its
// package directories, its repository and its resolved base), by group id: git is asked once
// per repository and base for all the groups, and its answer split by package directory. Error: a
// git name listing that cannot be started.
using ChangesByProject = std::map<std::string, korvex_common::git_diff::ProjectChanges>;
korvex_common::error::Result<ChangesByProject> changes_by_project(const fs::path& root,
                                                                  const std::vector<ProjectGroup>& groups,
                                                                  const KorvexConfig& config);

// A source file coverage can measure: extension rs, ts, js, kt, tsx, jsx, vue or java (exact
// case), never package.json or Cargo.toml.
bool is_instrumentable_source_path(std::string_view path);

// The changed paths plus every instrumentable LCOV source with measured lines under one of the
// prefixes ("\" turned into "/", otherwise as the LCOV file writes it); sorted and distinct.
std::vector<std::string> expand_changed_with_lcov_sources(std::vector<std::string> changed,
                                                          const std::vector<coverage::FileCoverage>& records,
                                                          const std::vector<std::string>& prefixes);

}  // namespace korvex::git_diff
