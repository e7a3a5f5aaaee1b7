/*
 * Finds a working Node by probing: PATH's `node` first, then a list of nvm and fixed locations,
 * each run with `--version` until one exits 0; also drops the runner's own word from Vitest and
 * Playwright arguments.
 */
#include "korvex/node_runtime.hpp"

#include <algorithm>
#include <string_view>

#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/process.hpp"

namespace korvex::node_runtime {

namespace fs = std::filesystem;

namespace {

// Built once on first use and returned by reference.
const std::vector<fs::path>& default_fixed_paths() {
  static const std::vector<fs::path> fixed = {"/opt/homebrew/bin/node", "/usr/local/bin/node"};
  return fixed;
}

// Whether the program starts and exits 0 for `--version`.
bool answers_version(const std::string& program) {
  korvex_common::process::Command command;
  command.argv = {program, "--version"};
  // Both output streams of the probe go to /dev/null; if that cannot be opened the probe counts as
  // failed.
  auto devnull = korvex_common::process::create_output_file("/dev/null");
  if (!devnull) return false;
  // A spawn that fails is a failed probe, not an error.
  auto child = korvex_common::process::spawn(command, devnull->get(), devnull->get());
  if (!child) return false;
  // Waits with no time limit, so a candidate that never exits holds up the search.
  auto exit = child->wait();
  return exit && exit->success();
}

std::vector<std::string> without_runner_word(const std::vector<std::string>& args, std::string_view runner) {
  // The exec form is checked first and needs three arguments: {exec, vitest, run} gives {run}, but
  // {exec, vitest} is kept whole.
  if (args.size() >= 3 && args[0] == "exec" && args[1] == runner) return {args.begin() + 2, args.end()};
  // Only the first argument counts: {run, vitest} is unchanged.
  if (!args.empty() && args[0] == runner) return {args.begin() + 1, args.end()};
  return args;
}

}  // namespace

std::vector<std::string> vitest_run_args(const std::vector<std::string>& args) {
  return without_runner_word(args, "vitest");
}

std::vector<std::string> playwright_run_args(const std::vector<std::string>& args) {
  return without_runner_word(args, "playwright");
}

std::vector<fs::path> node_binary_candidates() { return node_binary_candidates(default_fixed_paths()); }

std::vector<fs::path> node_binary_candidates(const std::vector<fs::path>& fixed_paths) {
  std::vector<fs::path> candidates;
  if (auto nvm_bin = korvex_common::env::var("NVM_BIN")) candidates.push_back(fs::path(*nvm_bin) / "node");
  if (auto home = korvex_common::env::var("HOME")) {
    if (auto versions = korvex_common::files::list_dir(fs::path(*home) / ".nvm/versions/node")) {
      // Comparing b before a sorts descending, so v9.11.2 comes before v20.11.1.
      std::sort(versions->begin(), versions->end(),
                [](const fs::path& a, const fs::path& b) { return korvex_common::paths::component_less(b, a); });
      for (const auto& version : *versions) candidates.push_back(version / "bin/node");
    }
  }
  candidates.insert(candidates.end(), fixed_paths.begin(), fixed_paths.end());
  return candidates;
}

std::optional<std::string> resolve_node_binary() { return resolve_node_binary(node_binary_candidates()); }

std::optional<std::string> resolve_node_binary(const std::vector<fs::path>& candidates) {
  // The bare name is returned, so PATH's node is used as found there; candidates are probed only
  // when it fails.
  if (answers_version("node")) return "node";
  for (const auto& candidate : candidates) {
    if (answers_version(candidate.native())) return candidate.native();
  }
  return std::nullopt;
}

}  // namespace korvex::node_runtime
