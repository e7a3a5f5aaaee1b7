// The Node side of the program: finding a working `node`, and the runner arguments of the Vitest
// and Playwright adapters.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvex::node_runtime {

// The request's arguments as the Vitest runner should get them: a leading `vitest` (or
// `exec vitest` followed by at least one more argument) is dropped, since the adapter names the
// runner's script itself. Everything else is kept as given.
std::vector<std::string> vitest_run_args(const std::vector<std::string>& args);

// The same for Playwright, with `playwright` in place of `vitest`.
std::vector<std::string> playwright_run_args(const std::vector<std::string>& args);

// The places tried after PATH, in order: `$NVM_BIN/node`; every entry of `$HOME/.nvm/versions/node`
// in descending byte order of its name (so v9.11.2 before v20.11.1) joined with `bin/node`; then
// the fixed paths (by default /opt/homebrew/bin/node and /usr/local/bin/node). Variables that are
// unset or not UTF-8, and a directory that cannot be listed, add nothing.
std::vector<std::filesystem::path> node_binary_candidates();
std::vector<std::filesystem::path> node_binary_candidates(const std::vector<std::filesystem::path>& fixed_paths);

// The first Node executable that exits 0 for `--version` (output discarded, no time limit):
// "node" when the one on PATH does, else the first candidate that does; none when nothing works.
std::optional<std::string> resolve_node_binary();
std::optional<std::string> resolve_node_binary(const std::vector<std::filesystem::path>& candidates);

}  // namespace korvex::node_runtime
