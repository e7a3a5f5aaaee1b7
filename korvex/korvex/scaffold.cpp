#include "korvex/scaffold.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "korvex/adapters/builtins.hpp"
#include "korvex/init.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/log.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/config_yaml_read.hpp"
#include "korvex_core/skipped_dirs.hpp"
#include "korvex_core/yaml_scalar.hpp"

namespace korvex::scaffold {

namespace fs = std::filesystem;
namespace files = korvex_common::files;
namespace text = korvex_common::text;
using korvex_common::error::fail;
using korvex_common::error::Result;
using korvex_common::error::Status;
using korvex_common::error::with_context;
using korvex_common::paths::lossy_text;
using korvex_core::config::KorvexConfig;
using korvex_core::config::PackageConfig;
using korvex_core::config::PackageRuntime;
using korvex_core::config::ProjectConfig;
using korvex_core::config::ScopeConfig;
using korvex_core::config::ServiceConfig;
using korvex_core::config_node::Node;
using korvex_core::config_node::NodeKind;
using korvex_core::yaml_scalar::integer_bits;
using korvex_core::yaml_scalar::string_value;

namespace {

constexpr std::size_t MAX_DEPTH = 7;
// The configuration files that a test.yaml beside them would shadow (it is read first).
constexpr std::array<std::string_view, 3> SHADOWED_CONFIGS = {"test.yml", "test.toml", "korvex.toml"};
using files::is_dir;
using files::is_file;

fs::path relative_dir(const fs::path& root, const fs::path& dir) {
  return korvex_common::paths::strip_prefix(dir, root).value_or(dir);
}

std::string project_call_pattern() {
  const char* ws = text::RE2_WHITE_SPACE_CLASS;
  return fmt::format(R"re(\.project{0}*\({0}*"([^"]+)"{0}*\))re", ws);
}

namespace builtins = adapters::builtins;

// A package the search found, with what its adapter's finder says of it in the configuration.
struct Found {
  DiscoveredPackage package;
  PackageConfig config;
};

Found found_at(const builtins::Builtin& adapter, const builtins::SearchedDir& at, builtins::ScaffoldedPackage scaffolded) {
  PackageConfig config = std::move(scaffolded.config);
  // The integration tests of an adapter that boots the scopes its tests' attributes name are
  // those that carry the attribute.
  if (adapter.runs_cargo_tests && is_dir(at.dir / "tests") && walk_rs_for_marker(at.dir / "tests")) {
    config.kinds.emplace_back("integration");
  }
  DiscoveredPackage package;
  package.path = at.relative;
  package.project_id = infer_project_id(package.path, scaffolded.name);
  package.name = std::move(scaffolded.name);
  package.manifest = package.path / scaffolded.manifest;
  package.kinds = config.kinds;
  package.runtime = config.runtime;
  return {.package = std::move(package), .config = std::move(config)};
}

bool skipped_below_root(const fs::path& root, const fs::path& dir) {
  const std::string name = korvex_common::paths::own_name(dir);
  if (korvex_core::skipped_dirs::skipped_for_manifests(name)) return true;
  return lossy_text(relative_dir(root, dir)).starts_with("tools/korvex");
}

Status walk(const fs::path& root, const fs::path& dir, std::size_t depth, std::vector<Found>& packages,
            files::VisitedDirs& visited) {
  if (depth >= MAX_DEPTH) return {};
  if (depth >= 1 && skipped_below_root(root, dir)) return {};
  if (!visited.first_visit(dir)) return {};
  const fs::path relative = relative_dir(root, dir);
  const builtins::SearchedDir at{.root = root, .dir = dir, .relative = relative};
  std::optional<Found> fallback;
  static const std::vector<const builtins::Builtin*> finders = builtins::package_finders();
  for (const builtins::Builtin* adapter : finders) {
    KORVEX_TRY_ASSIGN(std::optional<builtins::ScaffoldedPackage> scaffolded, adapter->find_package(*adapter, at));
    if (!scaffolded) continue;
    const builtins::Below below = scaffolded->below;
    Found found = found_at(*adapter, at, std::move(*scaffolded));
    if (below == builtins::Below::Fallback) {
      fallback = std::move(found);
    } else {
      packages.push_back(std::move(found));
      if (below == builtins::Below::Nothing) return {};
    }
    break;
  }
  const std::size_t found_before = packages.size();
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> entries, files::list_dir(dir));
  for (const auto& entry : entries) {
    if (!is_dir(entry)) continue;
    KORVEX_TRY(walk(root, entry, depth + 1, packages, visited));
  }
  if (fallback && packages.size() == found_before) packages.push_back(std::move(*fallback));
  return {};
}

bool marker_below(const fs::path& dir, files::VisitedDirs& visited) {
  if (!visited.first_visit(dir)) return false;
  auto entries = files::list_dir(dir);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (is_dir(entry)) {
      if (marker_below(entry, visited)) return true;
    } else if (entry.extension() == ".rs" && files::is_file(entry)) {
      // Only regular files: a named pipe would wait for a writer that never comes.
      auto content = files::read_bytes(entry);
      if (content && content->find("#[korvex") != std::string::npos) return true;
    }
  }
  return false;
}

// A mapping's value under a string key; the first entry of that key counts.
const Node* member(const Node& mapping, std::string_view key) {
  if (mapping.kind != NodeKind::Mapping) return nullptr;
  for (const auto& entry : mapping.entries) {
    if (auto name = string_value(entry.key); name && *name == key) return &entry.value;
  }
  return nullptr;
}

// The path of a healthcheck's http:// address: from the first `/` after "http://" to the end.
std::optional<std::string> health_path(const Node& service) {
  const Node* healthcheck = member(service, "healthcheck");
  const Node* test = healthcheck ? member(*healthcheck, "test") : nullptr;
  if (!test || test->kind != NodeKind::Sequence) return std::nullopt;
  for (const auto& item : test->items) {
    auto element = string_value(item);
    if (!element) continue;
    const auto scheme = element->find("http://");
    if (scheme == std::string::npos) continue;
    const auto slash = element->find('/', scheme + 7);
    if (slash != std::string::npos) return element->substr(slash);
  }
  return std::nullopt;
}

// Reads the project's compose file, when it has one, into its `compose` and services.
Status compose_services(const fs::path& root, ProjectConfig& project) {
  const std::string path = project.path.value_or(".");
  const fs::path dir = root / path;
  std::string file_name;
  for (const char* candidate : {"docker-compose.test.yml", "docker-compose.yml"}) {
    if (is_file(dir / candidate)) {
      file_name = candidate;
      break;
    }
  }
  if (file_name.empty()) return {};
  project.compose = path == "." ? file_name : fmt::format("{}/{}", path, file_name);
  const fs::path compose = root / *project.compose;
  auto content = files::read_bytes(compose);
  if (!content) return std::unexpected(std::move(content.error()).context(fmt::format("read {}", lossy_text(compose))));
  KORVEX_TRY_ASSIGN(const auto document, korvex_core::config_yaml_read::parse_document(*content));
  const Node* services = document ? member(*document, "services") : nullptr;
  if (!services || services->kind != NodeKind::Mapping) return {};
  for (const auto& entry : services->entries) {
    auto key = string_value(entry.key);
    if (!key) continue;
    const Node* image = member(entry.value, "image");
    const std::string image_text = image ? string_value(*image).value_or("") : "";
    if (text::ascii_lower(image_text).find("postgres") != std::string::npos) {
      project.services["db"] = ServiceConfig{*key, 5432, std::nullopt, "postgres"};
    } else if (member(entry.value, "build")) {
      auto health = health_path(entry.value);
      auto port = extract_compose_port(entry.value);
      if (!port) continue;
      project.services["api"] = ServiceConfig{*key, *port, health.value_or("/health"), std::nullopt};
    }
  }
  return {};
}

// The longest common leading components of the paths, or "." when they share none.
std::string common_path(const std::vector<const DiscoveredPackage*>& packages) {
  std::vector<std::string> common = korvex_common::paths::components(packages.front()->path);
  for (const auto* package : packages) {
    const auto parts = korvex_common::paths::components(package->path);
    const auto end = std::mismatch(common.begin(), common.end(), parts.begin(), parts.end()).first;
    common.erase(end, common.end());
  }
  if (common.empty()) return ".";
  fs::path joined;
  for (const auto& part : common) joined /= part;
  return lossy_text(joined);
}

// Where the project calls of an attribute's test are looked for: from the attribute to the end of
// the file, starting at its `async fn` and then at the `{` after it when there are such.
std::string_view project_call_region(std::string_view source, std::uint64_t attribute_line) {
  std::size_t start = 0;
  for (std::uint64_t line = 1; line < attribute_line; ++line) start = source.find('\n', start) + 1;
  std::string_view region = source.substr(start);
  region.remove_prefix(std::min(region.find("#[korvex"), region.size()));
  if (const auto fn = region.find("async fn"); fn != std::string_view::npos) region.remove_prefix(fn);
  if (const auto brace = region.find('{'); brace != std::string_view::npos) region.remove_prefix(brace);
  return region;
}

}  // namespace

bool config_needs_scaffold(const KorvexConfig& config) { return config.projects.empty(); }

std::string infer_project_id(const fs::path& package_dir, std::string_view name) {
  const auto parts = korvex_common::paths::components(package_dir);
  if (parts.size() >= 2) return text::is_utf8(parts.front()) ? parts.front() : std::string(name);
  return std::string(name.substr(0, name.find('-')));
}

bool walk_rs_for_marker(const fs::path& dir) {
  files::VisitedDirs visited;
  return marker_below(dir, visited);
}

Status walk_packages(const fs::path& root, const fs::path& dir, std::size_t depth,
                     std::vector<DiscoveredPackage>& packages) {
  files::VisitedDirs visited;
  std::vector<Found> found;
  KORVEX_TRY(walk(root, dir, depth, found, visited));
  for (Found& each : found) packages.push_back(std::move(each.package));
  return {};
}

std::optional<std::uint16_t> extract_compose_port(const Node& service) {
  const Node* ports = member(service, "ports");
  if (!ports || ports->kind != NodeKind::Sequence) return std::nullopt;
  for (const auto& item : ports->items) {
    if (auto entry = string_value(item)) {
      const std::string_view before_colon = std::string_view(*entry).substr(0, entry->find(':'));
      if (auto port = text::parse_u16(text::trim(before_colon))) return port;
    } else if (auto bits = integer_bits(item)) {
      return static_cast<std::uint16_t>(*bits);
    }
  }
  return std::nullopt;
}

Result<std::map<std::string, ScopeConfig>> infer_scopes(const fs::path& root,
                                                        const std::vector<DiscoveredPackage>& packages,
                                                        const std::map<std::string, ProjectConfig>& projects) {
  const RE2 project_call(project_call_pattern());
  std::map<std::string, std::set<std::string>> named;
  for (const auto& package : packages) {
    if (package.runtime != PackageRuntime::Rust) continue;
    const fs::path tests = root / package.path / "tests";
    if (!is_dir(tests)) continue;
    KORVEX_TRY_ASSIGN(const std::vector<fs::path> sources, walk_rs_files(tests));
    for (const auto& source : sources) {
      auto content = files::read_utf8(source);
      if (!content) {
        // As in the preflight: a source it cannot read (or a pipe) plans no test, so it names no scope.
        korvex_common::log::debug("korvex::scaffold", "test source passed over",
                                  {{"file", lossy_text(source)}, {"error", content.error().alternate()}});
        continue;
      }
      for (const auto& function : preflight::scan_korvex_attributes(*content)) {
        if (!function.scope_attr || function.scope_attr->empty() || text::ascii_iequals(*function.scope_attr, "none")) {
          continue;
        }
        auto& names = named[*function.scope_attr];
        re2::StringPiece region(project_call_region(*content, function.attribute_line));
        std::string project;
        while (RE2::FindAndConsume(&region, project_call, &project)) names.insert(project);
      }
    }
  }
  std::map<std::string, ScopeConfig> scopes;
  for (const auto& [scope, names] : named) {
    ScopeConfig config;
    for (const auto& name : names) {
      if (projects.contains(name)) config.projects.push_back(name);
    }
    // No project left: the scope stands for every project, so it can always boot.
    if (config.projects.empty()) {
      for (const auto& [key, project] : projects) config.projects.push_back(key);
    }
    scopes.emplace(scope, std::move(config));
  }
  return scopes;
}

namespace {

// The configuration built, and the manifests left out of it.
struct Scaffold {
  KorvexConfig config;
  std::vector<fs::path> left_out;  // Cargo manifests the root's workspace does not build, sorted
};

// Leaves out the Cargo packages that the root's Cargo workspace does not build (a fuzz crate with
// a workspace of its own, an excluded or vendored crate): every run would refuse them as not
// members. Returns their manifests.
Result<std::vector<fs::path>> leave_out_non_members(const fs::path& root, std::vector<Found>& packages) {
  KORVEX_TRY_ASSIGN(const std::optional<init::CargoWorkspace> workspace, init::cargo_workspace(root));
  std::vector<fs::path> left_out;
  if (!workspace) return left_out;
  // By name too: initialisation checks the package key against the members' names.
  auto member = [&](const DiscoveredPackage& package) {
    if (!workspace->names.contains(package.name)) return false;
    const auto& manifests = workspace->manifests;
    return manifests.empty() || manifests.contains(korvex_common::paths::canonical_or_self(root / package.manifest));
  };
  // The packages initialisation checks: neither on Node nor with an adapter of their own.
  std::erase_if(packages, [&](const Found& found) {
    if (found.config.runtime == PackageRuntime::Node || found.config.adapter || member(found.package)) return false;
    left_out.push_back(found.package.manifest);
    return true;
  });
  std::sort(left_out.begin(), left_out.end());
  return left_out;
}

Result<Scaffold> scaffold(const fs::path& root) {
  std::vector<Found> found;
  files::VisitedDirs visited;
  KORVEX_TRY(walk(root, root, 0, found, visited));
  KORVEX_TRY_ASSIGN(std::vector<fs::path> left_out, leave_out_non_members(root, found));
  if (found.empty()) return fail(fmt::format("no supported test packages found under {}", lossy_text(root)));
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.package.name < b.package.name; });
  std::map<std::string, std::vector<const Found*>> grouped;
  for (const auto& each : found) grouped[each.package.project_id].push_back(&each);

  KorvexConfig config;
  config.root = root;
  config.config_path = root / "test.yaml";
  for (const auto& [id, members] : grouped) {
    ProjectConfig project;
    std::vector<const DiscoveredPackage*> packages;
    for (const Found* member : members) packages.push_back(&member->package);
    project.path = common_path(packages);
    project.diff_base = "main";
    for (const Found* member : members) {
      PackageConfig entry = member->config;
      entry.manifest = member->package.manifest;
      project.packages[member->package.name] = std::move(entry);
    }
    config.projects.emplace(id, std::move(project));
  }
  for (auto& [id, project] : config.projects) {
    KORVEX_TRY(compose_services(root, project));
  }
  std::vector<DiscoveredPackage> packages;
  for (const Found& each : found) packages.push_back(each.package);
  KORVEX_TRY_ASSIGN(config.scopes, infer_scopes(root, packages, config.projects));
  return Scaffold{std::move(config), std::move(left_out)};
}

// Where a configuration file is kept: "{name}.bak", else "{name}.bak.1", ..., the first name that
// is free or already holds the file's bytes (`content`, its reading). An earlier backup is never
// overwritten, so no sequence of regenerations loses a hand-written file.
fs::path backup_name(const fs::path& root, std::string_view name, const Result<std::string>& content) {
  for (std::size_t n = 0;; ++n) {
    const fs::path candidate = root / (n == 0 ? fmt::format("{}.bak", name) : fmt::format("{}.bak.{}", name, n));
    // A link, even a dangling one, is no free name: copying onto it would write where it points.
    if (!files::exists(candidate) && !files::is_symlink(candidate)) return candidate;
    if (!content) continue;
    if (auto held = files::read_bytes(candidate); held && *held == *content) return candidate;
  }
}

}  // namespace

Result<KorvexConfig> scaffold_config(const fs::path& root) {
  KORVEX_TRY_ASSIGN(Scaffold built, scaffold(root));
  return std::move(built.config);
}

Result<KorvexConfig> scaffold_and_write(const fs::path& root, progress::Mode progress) {
  KORVEX_TRY_ASSIGN(Scaffold built, scaffold(root));
  KorvexConfig& config = built.config;
  KORVEX_TRY_ASSIGN(const std::string text,
                    with_context(korvex_core::config::to_yaml(config.to_raw()), "serialize test.yaml"));
  std::vector<std::pair<std::string, fs::path>> kept;  // file name, its backup
  if (files::exists(config.config_path)) {
    // The same bytes as the new file: nothing would be lost.
    const auto previous = files::read_bytes(config.config_path);
    if (!previous || *previous != text) {
      const fs::path backup = backup_name(root, "test.yaml", previous);
      if (!files::exists(backup)) {
        KORVEX_TRY(with_context(files::copy_file(config.config_path, backup), fmt::format("write {}", lossy_text(backup))));
      }
      kept.emplace_back("test.yaml", backup);
    }
  }
  KORVEX_TRY(with_context(files::replace(config.config_path, text), "write " + lossy_text(config.config_path)));
  for (auto name : SHADOWED_CONFIGS) {
    const fs::path shadowed = root / name;
    if (!files::exists(shadowed)) continue;
    const fs::path backup = backup_name(root, name, files::read_bytes(shadowed));
    // A backup that holds the same bytes already keeps it.
    const Status moved = files::exists(backup) ? files::remove(shadowed) : files::rename(shadowed, backup);
    KORVEX_TRY(with_context(moved, fmt::format("rename {}", lossy_text(shadowed))));
    kept.emplace_back(name, backup);
  }
  if (progress == progress::Mode::Shown) {
    for (const auto& manifest : built.left_out) {
      files::write_stream(stderr, fmt::format("korvex: left out {} (not a member of the Cargo workspace of the root)\n",
                                              lossy_text(manifest)));
    }
    for (const auto& [name, backup] : kept) {
      files::write_stream(stderr, fmt::format("korvex: previous {} kept as {}\n", name, lossy_text(backup.filename())));
    }
    std::size_t package_count = 0;
    for (const auto& [id, project] : config.projects) package_count += project.packages.size();
    files::write_stream(stdout, fmt::format("korvex: created {} ({} projects, {} packages)\n", lossy_text(config.config_path),
                                     config.projects.size(), package_count));
  }
  return std::move(config);
}

}  // namespace korvex::scaffold
