/*
 * Reads a directory's package.json and answers what scaffolding asks of a Node package: whether a
 * tool is named in the manifest or has a config file, which package manager should exec it, and
 * whether and under what name the manifest becomes a package. read_manifest produces the JSON that
 * names and package_of take, while has_config and tool_runner look only at the filesystem.
 */
#include "korvex/adapters/node_package.hpp"

#include <algorithm>

#include "korvex_common/files.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/log.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::adapters::node_package {

namespace files = korvex_common::files;
using korvex_common::json_reader::string_member;
using korvex_core::config::ExternalRunner;

namespace {

// Any "workspaces" member counts, whatever its value; pnpm-workspace.yaml must be a regular file
// here.
bool workspace_root(const fs::path& dir, const nlohmann::json& manifest) {
  return files::is_file(dir / "pnpm-workspace.yaml") || (manifest.is_object() && manifest.contains("workspaces"));
}

// Uses exists rather than is_file, so either name counts even when it is not a regular file.
bool pnpm_in(const fs::path& dir) { return files::exists(dir / "pnpm-lock.yaml") || files::exists(dir / "pnpm-workspace.yaml"); }

}  // namespace

Result<std::optional<nlohmann::json>> read_manifest(const fs::path& dir) {
  const fs::path manifest = dir / "package.json";
  // A missing package.json, or one that is not a regular file, gives none rather than an error.
  if (!files::is_file(manifest)) return std::nullopt;
  KORVEX_TRY_ASSIGN(const std::string content, files::read_utf8(manifest));
  KORVEX_TRY_ASSIGN(nlohmann::json json, korvex_common::json_reader::parse_json(content));
  return json;
}

bool names(const nlohmann::json& manifest, std::string_view tool) {
  if (!manifest.is_object()) return false;
  const std::string key(tool);
  for (const char* section : {"devDependencies", "dependencies"}) {
    // string_member only matches an entry whose value is a string, so a version given as an object
    // or a number does not count.
    if (const auto found = manifest.find(section); found != manifest.end() && string_member(*found, key.c_str())) {
      return true;
    }
  }
  const auto scripts = manifest.find("scripts");
  if (scripts == manifest.end() || !scripts->is_object()) return false;
  // Plain substring match over each script's text: tool "vitest" matches "pnpm vitest run
  // --coverage"; scripts that are not strings are skipped.
  return std::any_of(scripts->begin(), scripts->end(), [&](const nlohmann::json& script) {
    return script.is_string() && script.get_ref<const std::string&>().find(tool) != std::string::npos;
  });
}

bool has_config(const fs::path& dir, std::string_view tool) {
  auto entries = files::list_dir(dir, files::Unreadable::Skip);
  // A directory that cannot be listed answers false instead of failing.
  if (!entries) return false;
  const std::string prefix = std::string(tool) + ".config.";
  return std::any_of(entries->begin(), entries->end(), [&](const fs::path& entry) {
    // For tool "vitest" the prefix is "vitest.config.", so vitest.config.ts counts but
    // vitest.workspace.ts does not, nor does a directory with a matching name.
    return entry.filename().native().starts_with(prefix) && files::is_file(entry);
  });
}

ExternalRunner tool_runner(const builtins::SearchedDir& at, std::vector<std::string> args) {
  ExternalRunner runner;
  runner.cwd = at.relative;
  const auto parts = korvex_common::paths::components(at.relative);
  // pnpm files are looked for at the search root and one level down: for relative "apps/web" that
  // means root and root/apps, never root/apps/web itself.
  if (pnpm_in(at.root) || (!parts.empty() && pnpm_in(at.root / parts.front()))) {
    runner.command = "pnpm";
    // exec goes first, so the command reads "pnpm exec vitest run ..."; npx takes the arguments
    // unchanged.
    args.insert(args.begin(), "exec");
  } else {
    runner.command = "npx";
  }
  runner.args = std::move(args);
  return runner;
}

Result<std::optional<builtins::ScaffoldedPackage>> package_of(const builtins::SearchedDir& at,
                                                              const nlohmann::json& manifest,
                                                              korvex_core::config::PackageConfig config) {
  config.runtime = korvex_core::config::PackageRuntime::Node;
  const bool root_of_workspace = workspace_root(at.dir, manifest);
  const std::optional<std::string> name = string_member(manifest, "name");
  if (!name) {
    // Only a package of ours needs its name; any other package.json is none of ours, and nor is
    // a workspace root, which often has none (its members are the packages).
    if (!config.kinds.empty() && !root_of_workspace) return korvex_common::error::fail("package.json missing name");
    korvex_common::log::debug("korvex::scaffold", "package.json without a name passed over",
                              {{"path", korvex_common::paths::lossy_text(at.dir / "package.json")}});
    return std::nullopt;
  }
  // A named manifest that the settings give no kind is skipped without error or log.
  if (config.kinds.empty()) return std::nullopt;
  return builtins::ScaffoldedPackage{.name = *name,
                                     .manifest = "package.json",
                                     .config = std::move(config),
                                     .below = root_of_workspace ? builtins::Below::Fallback : builtins::Below::Nothing};
}

}  // namespace korvex::adapters::node_package
