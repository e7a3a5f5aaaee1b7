// The `adapter NAME [OPERATION]` subcommand: the adapter side of the protocol for the seven
// built-in adapters. Standard output carries nothing but one compact JSON value.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/cli.hpp"
#include "korvex_common/error.hpp"

namespace korvex::adapters {

namespace fs = std::filesystem;
using korvex_common::error::Result;
using korvex_common::error::Status;

// Answers one call: `describe`, `discover` (reads {"root": ...} on standard input) or `run` (reads
// an AdapterRequest). Returns the exit status, 0; an error is for the entry point to print.
Result<int> cli(const korvex::cli::AdapterCli& args);

// The JSON text `cli` prints for the given standard input (read only by `discover` and `run`).
Result<std::string> answer(const korvex::cli::AdapterCli& args, std::string_view input);

// Appends the manifests found in `dir` and below it (relative to `root`) to `found`. `depth` is 0
// for the root; nothing at depth 7 or deeper is scanned. Dot directories, dist, build, target and
// node_modules are skipped, as are symbolic links to directories.
Status discover(const fs::path& root, const fs::path& dir, const std::vector<std::string>& names, int depth,
                std::vector<std::string>& found);

}  // namespace korvex::adapters
