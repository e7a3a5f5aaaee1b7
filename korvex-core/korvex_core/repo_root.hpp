// Which directories are the configuration roots of a run, decided before anything is loaded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvex_common/error.hpp"

namespace korvex_core::repo_root {

namespace fs = std::filesystem;

// True when the directory joined with one of the configuration file names exists (links followed).
bool has_config_file(const fs::path& dir);
// The direct subdirectories holding a configuration file, by name in byte order; never ".git",
// "dist", "test", ".idea", "build", "target", ".cursor" or "node_modules". Empty when the directory
// cannot be read.
std::vector<fs::path> find_nested_config_dirs(const fs::path& dir);
// The roots, in the order to handle them; never empty. Tried in turn: the explicit root (made
// canonical), KORVEX_WORKSPACE_ROOT (made absolute), the current directory or an ancestor holding a
// configuration file, then the Cargo workspace root or its configured subdirectories (narrowed to
// the one named exactly by `filter`), and the canonical current directory outside any workspace.
korvex_common::error::Result<std::vector<fs::path>> resolve_config_roots(const std::optional<fs::path>& explicit_root,
                                                                         const std::optional<std::string>& filter);
// The first root without a filter.
korvex_common::error::Result<fs::path> resolve_repo_root(const std::optional<fs::path>& explicit_root);

}  // namespace korvex_core::repo_root
