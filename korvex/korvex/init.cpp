#include "korvex/init.hpp"

#include <algorithm>
#include <cstdio>
#include <ranges>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "korvex/adapters/builtins.hpp"
#include "korvex/test_kind.hpp"
#include "korvex/filter.hpp"
#include "korvex/node_runtime.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/process.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/scope.hpp"

namespace korvex::init {

namespace fs = std::filesystem;
using discover::ProjectGroup;
using discover::WorkspaceMember;
using korvex_common::error::fail;
using korvex_common::error::Result;
using korvex_common::text::excerpt;
using korvex_common::paths::lossy_text;
using korvex_core::config::KorvexConfig;
using korvex_core::config::PackageRuntime;

namespace {

// The members of the workspace, from `cargo metadata` (members only, so it works offline and
// leaves the lock file alone). Any failure of cargo or of its output means "cannot tell".
std::optional<CargoWorkspace> metadata_members(const fs::path& manifest) {
  korvex_common::process::Command command;
  command.argv = {"cargo", "metadata", "--format-version", "1", "--no-deps", "--manifest-path", manifest.native()};
  auto output = korvex_common::process::output(command);
  if (!output || !output->exit.success()) return std::nullopt;
  const auto metadata = nlohmann::json::parse(output->out, nullptr, false);
  if (!metadata.is_object()) return std::nullopt;
  const auto members = metadata.find("workspace_members");
  const auto packages = metadata.find("packages");
  if (members == metadata.end() || !members->is_array() || packages == metadata.end() || !packages->is_array()) {
    return std::nullopt;
  }
  std::set<std::string> ids;
  for (const auto& id : *members) {
    if (id.is_string()) ids.insert(id.get<std::string>());
  }
  CargoWorkspace workspace;
  for (const auto& package : *packages) {
    if (!package.is_object()) continue;
    const auto id = package.find("id");
    const auto name = package.find("name");
    if (id == package.end() || name == package.end() || !id->is_string() || !name->is_string()) continue;
    if (!ids.contains(id->get<std::string>())) continue;
    workspace.names.insert(name->get<std::string>());
    if (const auto path = package.find("manifest_path"); path != package.end() && path->is_string()) {
      workspace.manifests.insert(korvex_common::paths::canonical_or_self(path->get<std::string>()));
    }
  }
  if (workspace.names.empty()) return std::nullopt;
  return workspace;
}

fs::path project_dir(const fs::path& root, const std::string& key, const korvex_core::config::ProjectConfig& project) {
  return root / (project.path ? fs::path(*project.path) : fs::path(key));
}

// A key names a coverage file once encoded and, as it is, the package's directories under the
// run's adapter reports ("@acme/web" nests). Every `/`-separated part must be a plain name, so no
// key names a directory above those, or outside the run directory ("a/../../x", "/tmp/x"). A NUL
// would cut every path made from the key short ("a\0b" writing into package `a`'s files).
bool usable_as_file_name(std::string_view key) {
  if (key.empty() || key.find('\0') != std::string_view::npos) return false;
  for (auto part : std::views::split(key, '/')) {
    const std::string_view name(part.begin(), part.end());
    if (name.empty() || name == "." || name == "..") return false;
  }
  return true;
}

// A configuration that no longer matches the repository is the user's to mend; a run never
// replaces it, so the error says how to have it written afresh.
std::string regenerate_hint(const KorvexConfig& config) {
  const std::string file = config.config_path.empty() ? "test.yaml" : lossy_text(config.config_path.filename());
  return fmt::format("; correct {} or run `korvex --force-init` to regenerate it", file);
}

Result<std::vector<ProjectGroup>> build_groups(const fs::path& root, const KorvexConfig& config,
                                               const std::optional<std::set<std::string>>& members) {
  std::vector<ProjectGroup> groups;
  for (const auto& [key, project] : config.projects) {
    if (!usable_as_file_name(key)) return fail(fmt::format("project key `{}` cannot name a file", excerpt(key)));
    const fs::path dir = project_dir(root, key, project);
    if (!korvex_common::files::is_dir(dir)) {
      return fail(fmt::format("project `{}` path `{}` does not exist{}", excerpt(key), excerpt(lossy_text(dir)), regenerate_hint(config)));
    }
    if (project.packages.empty()) return fail(fmt::format("project `{}` has no packages configured", excerpt(key)));
    for (const auto& [name, package] : project.packages) {
      if (!usable_as_file_name(name)) {
        return fail(fmt::format("package key `{}` in project `{}` cannot name a file", excerpt(name), excerpt(key)));
      }
    }
    ProjectGroup group{key, {}};
    for (const auto& [name, package] : project.packages) {
      const bool node = package.runtime == PackageRuntime::Node;
      if (members && !node && !package.adapter && !members->contains(name)) {
        return fail(fmt::format("package `{}` in project `{}` is not a workspace member", excerpt(name), excerpt(key)));
      }
      fs::path manifest;
      if (package.manifest) {
        manifest = *package.manifest;
      } else {
        manifest = fs::path(project.path ? *project.path : key) / name / (node ? "package.json" : "Cargo.toml");
      }
      if (!manifest.is_absolute()) manifest = root / manifest;
      if (!korvex_common::files::exists(manifest)) {
        return fail(fmt::format("manifest for `{}` not found at {}{}", excerpt(name), excerpt(lossy_text(manifest)), regenerate_hint(config)));
      }
      fs::path stored = korvex_common::paths::strip_prefix(manifest, root).value_or(manifest);
      group.members.push_back(WorkspaceMember{name, std::move(stored), key, node});
    }
    std::stable_sort(group.members.begin(), group.members.end(),
                     [](const WorkspaceMember& a, const WorkspaceMember& b) { return a.name < b.name; });
    groups.push_back(std::move(group));
  }
  return groups;
}

// Checks, for the first node member only, that some node works.
void check_node(const std::vector<ProjectGroup>& groups, const KorvexConfig& config) {
  for (const auto& group : groups) {
    for (const auto& member : group.members) {
      if (config.package_runtime(member.name, group.id) != PackageRuntime::Node) continue;
      korvex_common::process::Command command;
      command.argv = {"node", "--version"};
      auto output = korvex_common::process::output(command);
      if ((!output || !output->exit.success()) && !node_runtime::resolve_node_binary()) {
        korvex_common::files::write_stream(stderr, "warning: node not found; node packages may fail\n");
      }
      return;
    }
  }
}

// Whether the membership check can only pass: every package it concerns (not on Node, no adapter
// of its own) is named as the root manifest's own package, which is always a member of the
// workspace that manifest declares. Then cargo need not be asked, which costs a small crate's run
// a good part of its time. A root manifest that is missing or cannot be read takes the usual way.
bool membership_is_certain(const fs::path& root, const KorvexConfig& config) {
  if (!korvex_common::files::exists(root / "Cargo.toml")) return false;
  auto manifest = korvex_common::files::read_utf8(root / "Cargo.toml");
  if (!manifest) return false;
  std::optional<std::optional<std::string>> root_name;
  for (const auto& [key, project] : config.projects) {
    for (const auto& [name, package] : project.packages) {
      if (package.runtime == PackageRuntime::Node || package.adapter) continue;
      if (!root_name) root_name = adapters::builtins::cargo_package_name(*manifest);
      if (*root_name != name) return false;
    }
  }
  return true;
}

}  // namespace

Result<std::optional<CargoWorkspace>> cargo_workspace(const fs::path& root) {
  const fs::path manifest = root / "Cargo.toml";
  if (!korvex_common::files::exists(manifest)) return std::optional<CargoWorkspace>{};
  KORVEX_TRY_ASSIGN(const std::string text, korvex_common::files::read_utf8(manifest));
  if (text.find("[workspace]") == std::string::npos) return std::optional<CargoWorkspace>{};
  return metadata_members(manifest);
}

Result<std::optional<std::set<std::string>>> cargo_workspace_members(const fs::path& root) {
  KORVEX_TRY_ASSIGN(std::optional<CargoWorkspace> workspace, cargo_workspace(root));
  if (!workspace) return std::optional<std::set<std::string>>{};
  return std::optional{std::move(workspace->names)};
}

std::string init_summary(const std::vector<ProjectGroup>& groups, const KorvexConfig& config,
                         const std::vector<discover::DiscoveredTest>& tests) {
  std::size_t members = 0;
  for (const auto& group : groups) members += group.members.size();
  const auto unit = static_cast<std::size_t>(
      std::count_if(tests.begin(), tests.end(), [](const auto& test) { return test.suite == "unit"; }));
  const auto scoped = static_cast<std::size_t>(std::count_if(
      tests.begin(), tests.end(), [](const auto& test) { return korvex_core::scope::needs_docker(test.scope); }));
  std::string out = fmt::format("korvex init: {} projects, {} packages, {} test(s) ({} unit, {} integration, {} scoped)\n",
                                groups.size(), members, tests.size(), unit, tests.size() - unit, scoped);
  for (const auto& group : groups) {
    for (const auto& member : group.members) {
      std::vector<std::string_view> kinds;
      for (const auto& written : config.package_kinds(member.name, group.id)) {
        if (auto kind = config::TestKind::parse(written)) kinds.push_back(kind->as_str());
      }
      std::size_t member_unit = 0;
      std::size_t member_other = 0;
      for (const auto& test : tests) {
        if (test.package != member.name) continue;
        ++(test.suite == "unit" ? member_unit : member_other);
      }
      out += fmt::format("  {}/{} \u2014 {}", group.id, member.name, fmt::join(kinds, ", "));
      if (member_unit > 0) out += fmt::format(" ({} unit test(s))", member_unit);
      if (member_other > 0) out += fmt::format(" ({} integration test(s))", member_other);
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

Result<TestPlan> initialize_with_config(const fs::path& root, KorvexConfig config,
                                        const std::optional<std::string>& filter, progress::Mode progress) {
  if (config.projects.empty()) {
    return fail(fmt::format("no projects configured; add projects to {}", lossy_text(config.config_path)));
  }
  std::optional<std::set<std::string>> members;
  if (!membership_is_certain(root, config)) {
    KORVEX_TRY_ASSIGN(members, cargo_workspace_members(root));
  }
  KORVEX_TRY_ASSIGN(std::vector<ProjectGroup> groups, build_groups(root, config, members));
  KORVEX_TRY_ASSIGN(std::vector<ProjectGroup> filtered, filter::apply_filter(std::move(groups), filter));
  if (filtered.empty()) return fail(korvex_common::error::Kind::NothingToRun, "no testable workspace members found");
  KORVEX_TRY_ASSIGN(preflight::PreflightPlan preflight_plan, preflight::build_preflight_plan(root, filtered, config, progress));
  if (progress == progress::Mode::Shown) {
    check_node(filtered, config);
    korvex_common::files::write_stream(stdout, init_summary(filtered, config, preflight_plan.tests));
  }
  TestPlan plan{std::move(config), std::move(filtered), preflight_plan.tests, std::move(preflight_plan)};
  return plan;
}

}  // namespace korvex::init
