/*
 * Resolves a member's package directory under the root, and shortens a file path to its
 * root-relative form when the file lies below the root.
 */
#include "korvex/discover.hpp"

#include "korvex_common/paths.hpp"

namespace korvex::discover {

namespace fs = std::filesystem;

fs::path package_dir(const fs::path& root, const WorkspaceMember& member) {
  fs::path parent = member.manifest.parent_path();
  // A manifest with no directory part ("Cargo.toml") yields root/".".
  return root / (parent.empty() ? fs::path(".") : parent);
}

fs::path relative_to_root(const fs::path& root, const fs::path& file) {
  if (auto rest = korvex_common::paths::strip_prefix(file, root)) return *rest;
  return file;
}

}  // namespace korvex::discover
