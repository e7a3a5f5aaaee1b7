// Writing a root's `test.yaml` from what the repository holds: packages found by their build
// manifests, grouped into projects, the Node test commands (Vitest, and Playwright where the
// package has its config), each project's docker compose services, and the scopes the Rust
// integration tests' `korvex` attributes name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/preflight.hpp"
#include "korvex/progress.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"
#include "korvex_core/config_node.hpp"

namespace korvex::scaffold {

// One package found by the manifest search.
struct DiscoveredPackage {
  std::string name;                // from its manifest
  std::string project_id;          // see infer_project_id
  std::filesystem::path manifest;  // `path` joined with the manifest's file name
  std::filesystem::path path;      // the package directory relative to the root ("" for the root)
  std::vector<std::string> kinds;  // "unit", "unit" and "integration", or for Node "unit" and/or "ui"
  korvex_core::config::PackageRuntime runtime = korvex_core::config::PackageRuntime::Rust;
  bool operator==(const DiscoveredPackage&) const = default;
};

// Whether the loaded configuration is to be written from the repository: it declares no project
// (there is no file, or the file names none). A configuration that declares projects is never
// replaced on its own, even one whose directories or manifests are gone.
bool config_needs_scaffold(const korvex_core::config::KorvexConfig& config);

// Scaffolds the root's configuration and writes it to `root`/test.yaml, then (unless `Mode::Quiet`)
// names on standard error each Cargo manifest left out because the root's Cargo workspace does
// not build it ("korvex: left out {manifest} (not a member of the Cargo workspace of the root)")
// and prints "korvex: created {path} ({n} projects, {m} packages)" on standard output. Nothing
// hand-written is lost or hidden: an existing test.yaml that differs from the new one is first
// copied to test.yaml.bak, and a test.yml, test.toml or korvex.toml that the new file would
// shadow is renamed to `<name>.bak` once test.yaml is written; an earlier backup is never
// overwritten (the file goes to `<name>.bak.1`, `.bak.2`, ..., unless one of them holds the same
// bytes already). Each backup is named on standard error ("korvex: previous {name} kept as
// {backup}") unless `Mode::Quiet`. Returns the configuration written, for the caller to use in place of
// the loaded one. A scaffolding error leaves every file as it was.
korvex_common::error::Result<korvex_core::config::KorvexConfig> scaffold_and_write(const std::filesystem::path& root,
                                                                                   progress::Mode progress);

// The configuration the repository under `root` implies (config_path = `root`/test.yaml, default
// settings, no adapters or auth profiles). When `root`/Cargo.toml declares a workspace that cargo
// can describe, the Cargo packages that are not its members are left out. Errors: "no supported
// test packages found under {}", the manifest errors of walk_packages, "read {compose file}" over
// the system error, a compose file's YAML error, or infer_scopes' error.
korvex_common::error::Result<korvex_core::config::KorvexConfig> scaffold_config(const std::filesystem::path& root);

// The manifest search from `dir` at `depth` (0 for the root; directories down to depth 6 are
// examined), appending what it finds. Skips below the root: node_modules, target, dist, build,
// hidden directories and anything under tools/korvex. A directory that yields a package is not
// entered, unless it is the root of a workspace: a Cargo package whose manifest also declares
// `[workspace] members` is a package and so are those below it; a Node workspace root (a
// package.json with `workspaces`, or one beside a pnpm-workspace.yaml) is a package only when
// nothing below it is. Links are followed and each directory is entered once. Errors: an unreadable
// directory or manifest, a package.json that is no JSON, "package.json missing name" (a Vitest
// package without a string name), "parse Maven manifest" over the XML error, "Maven artifactId
// missing", "CMake project name missing".
korvex_common::error::Status walk_packages(const std::filesystem::path& root, const std::filesystem::path& dir,
                                           std::size_t depth, std::vector<DiscoveredPackage>& packages);

// The project of a package: the first component of its directory when that has two or more,
// else the package name up to its first `-`.
std::string infer_project_id(const std::filesystem::path& package_dir, std::string_view name);

// Whether some `.rs` file below the directory contains "#[korvex"; unreadable places count as not.
bool walk_rs_for_marker(const std::filesystem::path& dir);

// The same listing as the preflight's: one walk of Rust sources for both.
using preflight::walk_rs_files;

// The port of one compose service: the first element of its `ports` list that is a string whose
// text before any `:` is a decimal port, or an integer (modulo 65536).
std::optional<std::uint16_t> extract_compose_port(const korvex_core::config_node::Node& service);

// The scopes that the attributed integration tests of the Rust packages name (read as the
// preflight reads them; "none" left out), each with the projects its tests' `.project("...")`
// calls name, those that are no configured project dropped, or every project when none is left.
korvex_common::error::Result<std::map<std::string, korvex_core::config::ScopeConfig>> infer_scopes(
    const std::filesystem::path& root, const std::vector<DiscoveredPackage>& packages,
    const std::map<std::string, korvex_core::config::ProjectConfig>& projects);

}  // namespace korvex::scaffold
