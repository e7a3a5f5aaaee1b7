/*
 * Two exact-name tables decide which directory names the repository walks pass over.
 */
#include "korvex_core/skipped_dirs.hpp"

#include <algorithm>
#include <array>

namespace korvex_core::skipped_dirs {
namespace {

constexpr std::array<std::string_view, 8> NOT_CONFIG_ROOTS = {".git",  "dist",   "test",    ".idea",
                                                              "build", "target", ".cursor", "node_modules"};
constexpr std::array<std::string_view, 4> BUILD_OUTPUTS = {"dist", "build", "target", "node_modules"};

// Byte-for-byte comparison, so "Build" or "buildx" is never listed.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

bool skipped_for_config_roots(std::string_view name) { return listed(NOT_CONFIG_ROOTS, name); }

// Any hidden name counts here, while "test" is left for the manifest search; an empty name is
// neither.
bool skipped_for_manifests(std::string_view name) { return name.starts_with('.') || listed(BUILD_OUTPUTS, name); }

}  // namespace korvex_core::skipped_dirs
