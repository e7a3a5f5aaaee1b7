/*
 * Decides which directories are the configuration roots of a run, trying in order an explicit
 * root, the KORVEX_WORKSPACE_ROOT variable, the current directory and its ancestors, and finally
 * the Cargo workspace and its direct subdirectories. Each step returns as soon as it yields a
 * root, so the external cargo process runs only when no earlier step found one.
 * find_nested_config_dirs and has_config_file supply the subdirectory scan, and resolve_repo_root
 * keeps just the first root of resolve_config_roots.
 */
#include "korvex_core/repo_root.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/process.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/config.hpp"
#include "korvex_core/skipped_dirs.hpp"

namespace korvex_core::repo_root {

using korvex_common::error::fail;
using korvex_common::error::Result;
using korvex_common::error::with_context;
using korvex_common::paths::lossy_text;
namespace files = korvex_common::files;
namespace text = korvex_common::text;

namespace {

// The directory of the Cargo workspace manifest, when cargo can tell; every failure means unknown.
std::optional<fs::path> cargo_workspace_root() {
  // Cargo prints the workspace manifest path; failing to start, a non-zero exit or non-UTF-8
  // output all count as no workspace, never as an error.
  korvex_common::process::Command command;
  command.argv = {"cargo", "locate-project", "--workspace", "--message-format=plain"};
  auto result = korvex_common::process::output(command);
  if (!result || !result->exit.success() || !text::is_utf8(result->out)) return std::nullopt;
  // trim drops the newline that ends the printed path.
  fs::path manifest(std::string(text::trim(result->out)));
  fs::path parent = manifest.parent_path();
  // An empty path, e.g. from blank output, has no parent and so means no workspace.
  if (parent.empty()) return std::nullopt;
  return parent;
}

}  // namespace

bool has_config_file(const fs::path& dir) {
  const auto& names = korvex_core::config::config_file_names();
  // Stops at the first name that exists; existence alone counts, so a directory with a
  // configuration file name also qualifies.
  return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return files::exists(dir / name); });
}

std::vector<fs::path> find_nested_config_dirs(const fs::path& dir) {
  std::vector<fs::path> found;
  auto entries = files::list_dir(dir, files::Unreadable::Skip);
  // A missing directory or a plain file cannot be listed and yields an empty result, not an error.
  if (!entries) return found;
  for (const auto& path : *entries) {
    // The skip check runs on the bare name before any stat, so a skipped directory never counts
    // even when it holds a configuration file.
    if (korvex_core::skipped_dirs::skipped_for_config_roots(path.filename().native())) continue;
    if (files::is_dir(path) && has_config_file(path)) found.push_back(path);
  }
  // Byte order puts "." before upper case before lower case, e.g. ".hidden", "Target", "Zeta",
  // "api".
  std::sort(found.begin(), found.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  return found;
}

Result<std::vector<fs::path>> resolve_config_roots(const std::optional<fs::path>& explicit_root,
                                                   const std::optional<std::string>& filter) {
  if (explicit_root) {
    // canonical fails for a path that does not exist, and the context names the path as given.
    KORVEX_TRY_ASSIGN(fs::path canonical,
                      with_context(files::canonical(*explicit_root),
                                   fmt::format("resolve repo root {}", lossy_text(*explicit_root))));
    // Canonicalizing first follows links, so a link to a file is reported under the file's real
    // path.
    if (!files::is_dir(canonical)) return fail(fmt::format("repo root `{}` is not a directory", lossy_text(canonical)));
    return std::vector<fs::path>{canonical};
  }

  // An empty or unset variable, or one naming no directory, falls through to the next step instead
  // of failing.
  if (auto value = korvex_common::env::var("KORVEX_WORKSPACE_ROOT"); value && !value->empty()) {
    // Made absolute so a later change of directory cannot move the root.
    fs::path root = korvex_common::paths::absolute(*value);
    if (files::is_dir(root)) return std::vector<fs::path>{root};
  }

  KORVEX_TRY_ASSIGN(const fs::path cwd, with_context(files::current_dir(), "current directory"));
  // The walk ends at the filesystem root, where the parent equals the path, or when no parent is
  // left; the roots returned here keep the current directory's form and are not canonical.
  for (fs::path dir = cwd;; dir = dir.parent_path()) {
    if (has_config_file(dir)) return std::vector<fs::path>{dir};
    if (dir.parent_path() == dir || dir.parent_path().empty()) break;
  }

  auto workspace = cargo_workspace_root();
  if (!workspace) {
    // Outside any workspace the root is the canonical current directory, even though no
    // configuration file was found.
    KORVEX_TRY_ASSIGN(fs::path canonical,
                      with_context(files::canonical(cwd), fmt::format("resolve repo root {}", lossy_text(cwd))));
    return std::vector<fs::path>{canonical};
  }
  // A configuration file at the workspace root makes it the only root, ahead of any configured
  // member.
  if (has_config_file(*workspace)) return std::vector<fs::path>{*workspace};

  auto nested = find_nested_config_dirs(*workspace);
  // A workspace with no configured subdirectory is itself the single root.
  if (nested.empty()) return std::vector<fs::path>{*workspace};
  if (filter) {
    for (const auto& dir : nested) {
      std::string name = dir.filename().native();
      // The filter must match a collected name exactly and byte for byte; a skipped directory was
      // never collected and so cannot match, and a filter matching nothing keeps every nested
      // root.
      if (text::is_utf8(name) && name == *filter) return std::vector<fs::path>{dir};
    }
  }
  return nested;
}

Result<fs::path> resolve_repo_root(const std::optional<fs::path>& explicit_root) {
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> roots, resolve_config_roots(explicit_root, std::nullopt));
  // front is safe because every successful branch of resolve_config_roots returns at least one
  // path.
  return roots.front();
}

}  // namespace korvex_core::repo_root
