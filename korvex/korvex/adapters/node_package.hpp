// What scaffolding reads of a Node package for the rows of the Node test runners: its
// package.json, the tools it uses, and the package manager that runs a tool in it. A runner's
// finder reads the manifest, fills in the kinds and runners it serves, and leaves naming the
// package to `package_of`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/adapters/builtins.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex::adapters::node_package {

namespace fs = std::filesystem;
using korvex_common::error::Result;

// The directory's package.json, parsed; none when it holds none. An unreadable file or one that
// is no JSON is the error.
Result<std::optional<nlohmann::json>> read_manifest(const fs::path& dir);

// Whether the package.json names the tool: `devDependencies` or `dependencies` names it with a
// string, or one of its string `scripts` mentions it.
bool names(const nlohmann::json& manifest, std::string_view tool);

// Whether the directory holds the tool's config: a file whose name starts with "{tool}.config."
// (.ts, .js, .mjs, ...).
bool has_config(const fs::path& dir, std::string_view tool);

// The runner of a tool (`vitest run --coverage`, `playwright test`) in the package, through the
// package manager's exec: `pnpm exec` when pnpm-lock.yaml or pnpm-workspace.yaml lies in the root
// or in the root's directory that the package's first component names, else `npx`.
korvex_core::config::ExternalRunner tool_runner(const builtins::SearchedDir& at, std::vector<std::string> args);

// The package of the manifest with these settings (runtime node): none when they give it no kind.
// Named by the manifest's `name`; without one it is an error ("package.json missing name"), unless
// the directory is a workspace root (the manifest names `workspaces`, or pnpm-workspace.yaml lies
// beside it), whose members are the packages: that one is none. A workspace root with a name is
// the package only when none below it is.
Result<std::optional<builtins::ScaffoldedPackage>> package_of(const builtins::SearchedDir& at,
                                                              const nlohmann::json& manifest,
                                                              korvex_core::config::PackageConfig config);

}  // namespace korvex::adapters::node_package
