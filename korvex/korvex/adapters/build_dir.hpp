// The build directory of a CMake, Maven or Gradle package: one per package, kept between runs so
// that a second run builds incrementally, with the results of the run before cleared first. A run
// holds it alone (a lock file in it) while its adapter uses it, and korvex creates and walks it
// without following a symbolic link: what lies behind a link there is not korvex's.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "korvex_common/adapter.hpp"
#include "korvex_common/error.hpp"
#include "korvex_common/files.hpp"

namespace korvex::adapters::build_dir {

namespace fs = std::filesystem;
using korvex_common::adapter::AdapterRequest;
using korvex_common::error::Result;
using korvex_common::error::Status;

// The file in the build directory whose lock a run holds.
inline constexpr const char* LOCK_NAME = ".korvex.lock";

// Creates the package's build directory, following no symbolic link below the directory that
// holds `builds` (or below the output directory): a link there fails with "{path} is a symbolic
// link; korvex keeps its build directories itself", and nothing behind it is touched. Returns
// the directory: `builds/{project}/{package}` beside the runs directory (in the parent of the runs
// directory, the parent of the run directory that the request's KORVEX_RUN_DIR names), so that
// the runs directory holds runs only. Without a run (an adapter started by hand), or for a project
// or package name that would lead elsewhere (".", ".."), `build` in the output directory.
Result<fs::path> create(const AdapterRequest& request);

// Creates the package's build directory (as `create` does) and takes the lock of its LOCK_NAME,
// which the returned descriptor holds until it is closed. While another korvex run holds it,
// `waiting` is given the line "waiting for the build directory of {project}/{package}, in use by
// another korvex run" once, and the lock is waited for up to `limit_secs`; not had by then, that
// line is the error.
Result<korvex_common::files::OwnedFd> hold(const AdapterRequest& request, std::uint64_t limit_secs,
                                            const std::function<void(const std::string&)>& waiting);

// Removes every regular file below `dir` whose path relative to `dir` `stale` accepts. Links are
// neither followed nor removed; a `dir` that does not exist has nothing to remove.
Status remove_files(const fs::path& dir, const std::function<bool(const fs::path&)>& stale);

// Removes everything in `dir` but its lock file, for a build that must start afresh; links are
// removed, not followed.
Status clear(const fs::path& dir);

// Copies the reports read from below the build directory into the output directory, each at its
// path relative to the build directory, so that the run keeps them after the next phase or run
// has cleared the build directory. Nothing is copied for a build kept in the output directory.
Status keep(const fs::path& build, const std::vector<fs::path>& reports, const fs::path& output);

}  // namespace korvex::adapters::build_dir
