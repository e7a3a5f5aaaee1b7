// The directories that the walks over a repository pass over, by name. Two rules, on purpose: the
// search for nested configuration roots passes over an exact list, while the searches for
// manifests and packages pass over every hidden directory and the build output folders.
#pragma once

#include <string_view>

namespace korvex_core::skipped_dirs {

// Never taken as a nested configuration root: exactly ".git", "dist", "test", ".idea", "build",
// "target", ".cursor" or "node_modules" (byte for byte); other hidden directories are examined.
bool skipped_for_config_roots(std::string_view name);

// Not searched for manifests or packages: a name starting with "." or exactly "dist", "build",
// "target" or "node_modules".
bool skipped_for_manifests(std::string_view name);

}  // namespace korvex_core::skipped_dirs
