// The orchestrator's side of the adapter protocol: starting an adapter (configured or built in)
// on a request, validating its response against the request, saving it as `result.json` and
// reading the saved results back as report rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/adapters/process.hpp"
#include "korvex_common/adapter.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/report.hpp"

namespace korvex::adapters {

namespace fs = std::filesystem;
using korvex_common::adapter::AdapterConfig;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::error::Result;
using korvex_common::error::Status;

// The largest adapter response that is read (32 MiB), and the error for a larger one: the
// orchestrator's limit on an adapter's standard output, and the command adapter's on the
// result.json of its program.
inline constexpr std::uint64_t MAX_RESPONSE_BYTES = 33'554'432;
inline constexpr std::string_view RESPONSE_TOO_LARGE = "adapter response exceeds 32 MiB";
// The limit of a built-in adapter run without a configured one: a minute beyond the limit of each
// toolchain command inside it, so that the toolchain's own time-out, whose message names its
// log, is the one that fires.
inline constexpr std::uint64_t BUILTIN_ADAPTER_LIMIT_SECS = process::TOOLCHAIN_LIMIT_SECS + 60;

// Writes `request.json` into the request's output directory, starts the adapter in a process
// group of its own with that file as standard input and the root as working directory (a
// configured one as `command args... run`, a built-in one as this program's `adapter NAME run`),
// waits for it under its limit, and reads, validates and returns its response. A non-zero exit
// only makes the response unsuccessful. In container execution, an adapter killed at its limit or
// by an interrupt leaves its container running: it is removed before the call returns, and an
// interrupt meanwhile is only noted (korvex_common::interrupt), for the caller to end the program.
Result<AdapterResponse> invoke(std::string_view name, const std::optional<AdapterConfig>& config,
                               const AdapterRequest& request);
// The same with the built-in adapters served by `program` in place of the running executable
// (a test program is not korvex).
Result<AdapterResponse> invoke_served_by(const fs::path& program, std::string_view name,
                                         const std::optional<AdapterConfig>& config, const AdapterRequest& request);

// Checks the response against the request and completes it in place: resolves its paths (as the
// built-in adapters' `source_path` does), lowers `success` for failed (and, when strict, skipped)
// tests, and in strict mode appends the zero-tests and missing-coverage diagnostics. Fails on a
// wrong protocol, a blank or repeated test name, an existing source outside the root, and an
// attachment or coverage file outside the output directory, not a regular file or (coverage)
// empty.
Status validate(const AdapterRequest& request, AdapterResponse& response);

// The artifact, made canonical, must be a regular file below the canonical output directory.
Status confined(const fs::path& output, const fs::path& artifact);

// A saved result as read back: the keys `save` stored it under and the response.
struct SavedResult {
  std::string project;
  std::string package;
  std::string phase;
  AdapterResponse response;
  bool operator==(const SavedResult&) const = default;
};

// A result as `save` wrote it: its adapter directory and what reading its `result.json` back
// gives (texts that are not UTF-8 made lossy, as the file holds them).
struct StoredResult {
  fs::path dir;
  SavedResult saved;
  bool operator==(const StoredResult&) const = default;
};

// Writes `result.json` to the package's adapter directory of the phase (`run_dir::adapter_dir`);
// an unsuccessful response without a failed test first gets a failed "runner" test carrying its
// diagnostics. Whatever the adapter left under that name (a file, a link, a named pipe) is
// replaced, never written through. Returns the result as stored.
Result<StoredResult> save(const AdapterRequest& request, AdapterResponse response, const fs::path& reports);

// A package of a run: its project and its name.
struct RunPackage {
  std::string project;
  std::string package;
};

// The saved results of a run's packages: for each package and phase, its adapter directory when
// something named `result.json` is there, in path order. Nothing else below `<reports>/adapters`
// is a saved result: an adapter's output may hold files of those names that a build copied there.
std::vector<fs::path> saved_result_dirs(const fs::path& reports, const std::vector<RunPackage>& packages);

// One saved result directory and what its `result.json` holds, or why it cannot be had: "read
// {file}" over the system's error, or "parse {file}" over what is wrong with the text.
struct SavedResultRead {
  fs::path dir;
  korvex_common::error::Result<SavedResult> result;
};

// The `result.json` of each of the saved result directories, read once for every report that
// shows them, in their order; a directory of one of the `stored` results (the run's own, still
// held) is not read again but takes that result over. Never fails: each keeps its own error.
std::vector<SavedResultRead> read_saved_results(const std::vector<fs::path>& saved,
                                                std::vector<StoredResult> stored = {});

// One report row per test of each saved result, in their order, and one warning line per result
// left out: a result that could not be read or is not a saved response is left out with a warning
// naming it, and the others still give their rows.
struct SavedRows {
  std::vector<korvex_core::report::TestRow> rows;
  std::vector<std::string> warnings;
};
SavedRows rows_of(const std::vector<SavedResultRead>& saved);

}  // namespace korvex::adapters
