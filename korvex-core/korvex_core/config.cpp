/*
 * Loads the repository's test configuration from the first existing file of config_file_names,
 * reading it as TOML when its extension is .toml and as YAML otherwise. Before the projects are
 * stored, legacy top-level packages move into the project whose directory holds their manifest,
 * and unset project paths default to the project name. Deprecated files and keys are warned about
 * on standard error. The remaining methods answer lookups over the loaded projects and packages,
 * where a package's own kinds and runners take precedence over its project's. write serializes the
 * configuration as YAML to the path it was loaded from.
 */
#include "korvex_core/config.hpp"

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/config_toml_read.hpp"
#include "korvex_core/config_yaml_read.hpp"
#include "korvex_core/config_yaml_write.hpp"

namespace korvex_core::config {

namespace files = korvex_common::files;

using korvex_common::error::Error;
using korvex_common::error::fail;
using korvex_common::error::with_context;
using korvex_common::paths::lossy_text;

std::string default_scope() { return "global"; }
std::string default_diff_base() { return "main"; }
fs::path default_runs_base() { return "target/korvex/runs"; }
fs::path default_report_dir() { return "target/korvex/reports"; }
fs::path default_coverage_ignore() { return ".coverageignore"; }

// Compared as paths through same_path, not as text.
bool is_default_report_dir(const fs::path& path) {
  return korvex_common::paths::same_path(path, default_report_dir());
}

const std::vector<std::string>& config_file_names() {
  // Searched in this order and the first that exists is used, so korvex.toml is read only when
  // none of the others is present.
  static const std::vector<std::string> names = {"test.yaml", "test.yml", "test.toml", "korvex.toml"};
  return names;
}

namespace {

// A warning line on standard error, whatever the log says.
void warn(const std::string& line) { korvex_common::files::write_stream(stderr, line + "\n"); }

Result<std::string> read_text(const fs::path& path) {
  return with_context(files::read_utf8(path), "read " + lossy_text(path));
}

// Whether a package name can be looked up in a directory listing: one plain component of ASCII
// bytes. Any other name is checked against every project directory on disk.
bool listable_name(std::string_view name) {
  // Empty names, "." and "..", and any name with a separator or a non-ASCII byte cannot be matched
  // reliably against a lower-cased listing.
  if (name.empty() || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return c != '/' && c != '\\' && static_cast<unsigned char>(c) < 0x80;
  });
}

// The project directories' entries by ASCII-lower-cased name, so that placing many legacy
// packages does not ask the file system about every package in every project. A listing only
// narrows down the candidates (lower-cased, so a file system that ignores case loses none);
// the manifests are still checked on disk.
class ProjectEntries {
 public:
  explicit ProjectEntries(std::vector<fs::path> dirs) : dirs_(std::move(dirs)) {}

  // The indices of the projects whose directory may hold `name`, ascending.
  std::vector<std::size_t> candidates(std::string_view name) {
    // Every project in index order: what a name that cannot be listed gets.
    std::vector<std::size_t> all(dirs_.size());
    std::iota(all.begin(), all.end(), std::size_t{0});
    if (!listable_name(name)) return all;
    // Listing happens once, on the first listable name, and is reused for every later package.
    if (!listed_) list_all();
    // Directories that exist but could not be listed are always candidates, since their entries
    // are unknown.
    std::vector<std::size_t> found = unlisted_;
    if (auto it = by_name_.find(korvex_common::text::ascii_lower(name)); it != by_name_.end()) {
      found.insert(found.end(), it->second.begin(), it->second.end());
    }
    // A directory holding both "Foo" and "foo" adds its index twice; sorting also keeps the
    // projects' name order, so the first project by name is tried first.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

 private:
  void list_all() {
    listed_ = true;
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
      auto entries = korvex_common::files::list_dir(dirs_[i]);
      if (!entries) {
        // A directory that is not there holds nothing; one that cannot be listed is asked directly.
        if (files::exists(dirs_[i])) unlisted_.push_back(i);
        continue;
      }
      // Each entry is filed under its lower-cased name: an entry "Pkg" answers a lookup of "pkg".
      for (const auto& entry : *entries) by_name_[korvex_common::text::ascii_lower(entry.filename().native())].push_back(i);
    }
  }

  std::vector<fs::path> dirs_;
  bool listed_ = false;
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
  std::vector<std::size_t> unlisted_;
};

// Moves each legacy top-level package into the first project (by name) whose directory holds it.
void fold_legacy_packages(const fs::path& root, std::map<std::string, PackageConfig>& legacy,
                          std::map<std::string, ProjectConfig>& projects) {
  if (legacy.empty()) return;
  std::set<std::string> listed;  // every package a project lists itself
  // in_order and dirs share indices, both following the projects map's name order.
  std::vector<ProjectConfig*> in_order;
  std::vector<fs::path> dirs;
  for (auto& [project_name, project] : projects) {
    for (const auto& [name, package] : project.packages) listed.insert(name);
    in_order.push_back(&project);
    // The same default as project_path: the project's name when it has no path.
    dirs.push_back(root / (project.path ? fs::path(*project.path) : fs::path(project_name)));
  }
  ProjectEntries entries(dirs);
  for (auto& [name, package] : legacy) {
    if (listed.contains(name)) continue;  // the project's own entry wins
    bool placed = false;
    for (std::size_t i : entries.candidates(name)) {
      fs::path dir = dirs[i] / name;
      // A directory counts only with a Cargo.toml or package.json manifest; a bare directory of
      // that name does not place the package.
      if (files::exists(dir / "Cargo.toml") || files::exists(dir / "package.json")) {
        // The package is moved out, and the break keeps it from being placed in a second project.
        in_order[i]->packages.emplace(name, std::move(package));
        placed = true;
        break;
      }
    }
    // Dropping it silently would make its tests vanish without a trace.
    if (!placed) warn(fmt::format("warning: package `{}` is in no project directory; it is not run", name));
  }
  // Placed packages were moved and unplaced ones warned about, so the top-level map is emptied
  // either way.
  legacy.clear();
}

const ProjectConfig* find_project(const std::map<std::string, ProjectConfig>& projects, std::string_view name) {
  auto found = projects.find(std::string(name));
  return found == projects.end() ? nullptr : &found->second;
}

const PackageConfig* find_package(const ProjectConfig* project, std::string_view name) {
  if (!project) return nullptr;
  auto found = project->packages.find(std::string(name));
  return found == project->packages.end() ? nullptr : &found->second;
}

Error unknown_project(std::string_view name) { return Error(fmt::format("unknown korvex project `{}` in test.yaml", korvex_common::text::excerpt(name))); }

}  // namespace

Result<RawConfig> parse_raw_config(std::string_view text, config_node::Format format) {
  // Every format other than Toml is read as YAML.
  if (format == config_node::Format::Toml) return config_toml_read::read_raw_config(text);
  return config_yaml_read::read_raw_config(text);
}

Result<std::string> to_yaml(const RawConfig& raw) { return config_yaml_write::write_raw_config(raw); }

Result<KorvexConfig> KorvexConfig::load(const fs::path& root) {
  KorvexConfig config;
  config.root = root;
  std::optional<std::string> found_name;
  for (const auto& name : config_file_names()) {
    if (files::exists(root / name)) {
      found_name = name;
      break;
    }
  }
  // With no file, the result has only root set; its empty config_path makes config_base fall back
  // to root.
  if (!found_name) return config;
  fs::path path = root / *found_name;
  // The deprecated file is still loaded; only a warning is printed.
  if (*found_name == "korvex.toml") warn(fmt::format("warning: {} is deprecated; migrate to test.yaml", *found_name));

  KORVEX_TRY_ASSIGN(const std::string text, read_text(path));
  // The extension is lower-cased, so ".TOML" also means TOML; any other extension means YAML.
  const config_node::Format format = korvex_common::text::ascii_lower(path.extension().native()) == ".toml"
                                         ? config_node::Format::Toml
                                         : config_node::Format::Yaml;
  KORVEX_TRY_ASSIGN(RawConfig raw, with_context(parse_raw_config(text, format), "parse " + lossy_text(path)));

  // Runs before project paths are filled in; the fold computes the same name default itself.
  fold_legacy_packages(root, raw.packages, raw.projects);
  for (auto& [name, project] : raw.projects) {
    // From here on every loaded project has a path, so the name fallback in project_path matters
    // only for configurations built in other ways.
    if (!project.path) project.path = name;
  }
  // A plain text search over the file in the YAML ("report_dir:") and TOML ("report_dir =")
  // spellings, so the key also matches inside comments or values.
  if (text.find("report_dir:") != std::string::npos || text.find("report_dir =") != std::string::npos) {
    warn("warning: defaults.report_dir is deprecated; use defaults.runs_base and per-run directories under "
         "{runs_base}/{run-id}/");
  }

  config.config_path = std::move(path);
  config.defaults = std::move(raw.defaults);
  config.adapters = std::move(raw.adapters);
  config.auth = std::move(raw.auth);
  config.projects = std::move(raw.projects);
  config.scopes = std::move(raw.scopes);
  return config;
}

// There is no legacy package map to fill; those packages were folded into projects on load.
RawConfig KorvexConfig::to_raw() const {
  RawConfig raw;
  raw.adapters = adapters;
  raw.defaults = defaults;
  raw.auth = auth;
  raw.projects = projects;
  raw.scopes = scopes;
  return raw;
}

// Always serialized as YAML, replacing config_path whatever format it was read from.
Status KorvexConfig::write() const {
  KORVEX_TRY_ASSIGN(const std::string text, with_context(to_yaml(to_raw()), "serialize test.yaml"));
  return with_context(files::replace(config_path, text), "write " + lossy_text(config_path));
}

// An empty parent, as with a configuration that loaded no file, falls back to root.
fs::path KorvexConfig::config_base() const {
  fs::path parent = config_path.parent_path();
  return parent.empty() ? root : parent;
}

Result<const AuthProfileConfig*> KorvexConfig::auth_profile(std::string_view name) const {
  auto found = auth.find(std::string(name));
  // An unknown name fails, with the name shortened by excerpt.
  if (found == auth.end()) return fail(fmt::format("unknown auth profile `{}` in test.yaml", korvex_common::text::excerpt(name)));
  return &found->second;
}

Result<fs::path> KorvexConfig::project_path(std::string_view project) const {
  const ProjectConfig* found = find_project(projects, project);
  if (!found) return fail(unknown_project(project));
  // root joined with the project's path, or with its name when that is unset.
  return root / (found->path ? fs::path(*found->path) : fs::path(std::string(project)));
}

const PackageConfig* KorvexConfig::package(std::string_view project, std::string_view name) const {
  return find_package(find_project(projects, project), name);
}

PackageRecord KorvexConfig::package_record(std::string_view project, std::string_view name) const {
  const ProjectConfig* found_project = find_project(projects, project);
  return {found_project, find_package(found_project, name)};
}

std::vector<std::string> PackageRecord::kinds() const {
  // Without a known project all four kinds are returned; a package's own nonempty kinds list wins;
  // otherwise "unit" and "integration", plus "functional" and "ui" when the project has those
  // runners. A project with only a ui runner gives unit, integration, ui.
  if (!project) return {"unit", "integration", "functional", "ui"};
  if (package && !package->kinds.empty()) return package->kinds;
  std::vector<std::string> derived = {"unit", "integration"};
  if (project->functional) derived.emplace_back("functional");
  if (project->ui) derived.emplace_back("ui");
  return derived;
}

const ExternalRunner* PackageRecord::functional_runner() const {
  // The package's runner first, then the project's, else null.
  if (package && package->functional) return &*package->functional;
  if (project && project->functional) return &*project->functional;
  return nullptr;
}

const ExternalRunner* PackageRecord::ui_runner() const {
  if (package && package->ui) return &*package->ui;
  if (project && project->ui) return &*project->ui;
  return nullptr;
}

std::vector<std::string> KorvexConfig::package_kinds(std::string_view package, std::string_view project) const {
  return package_record(project, package).kinds();
}

PackageRuntime KorvexConfig::package_runtime(std::string_view package, std::string_view project) const {
  const PackageConfig* found = this->package(project, package);
  // A package not in the configuration counts as Rust.
  return found ? found->runtime : PackageRuntime::Rust;
}

const ExternalRunner* KorvexConfig::functional_runner(std::string_view package, std::string_view project) const {
  return package_record(project, package).functional_runner();
}

const ExternalRunner* KorvexConfig::ui_runner(std::string_view package, std::string_view project) const {
  return package_record(project, package).ui_runner();
}

std::string KorvexConfig::diff_base_for_project(std::string_view project) const {
  const ProjectConfig* found = find_project(projects, project);
  // The project's own diff_base, else the default one.
  if (found && found->diff_base) return *found->diff_base;
  return defaults.diff_base;
}

Result<std::vector<fs::path>> KorvexConfig::compose_files_for_projects(const std::vector<std::string>& names) const {
  std::vector<fs::path> files;
  // No names gives an empty list rather than an error. An unknown name fails at once, projects
  // without compose are skipped, and an error follows only if none of the named projects has one.
  if (names.empty()) return files;
  for (const auto& name : names) {
    const ProjectConfig* found = find_project(projects, name);
    if (!found) return fail(unknown_project(name));
    if (found->compose) files.push_back(root / *found->compose);
  }
  if (files.empty()) return fail("no compose files for scope projects");
  return files;
}

}  // namespace korvex_core::config
