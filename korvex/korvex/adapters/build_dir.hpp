// The build directory of a CMake, Maven or Gradle package: one per package, kept between runs so
// that a second run builds incrementally, with the results of the run before cleared first.
#pragma once

#include <filesystem>
#include <functional>

#include "korvex_common/adapter.hpp"
#include "korvex_common/error.hpp"

namespace korvex::adapters::build_dir {

namespace fs = std::filesystem;
using korvex_common::adapter::AdapterRequest;

// `builds/{project}/{package}` in the runs directory, the parent of the run directory that the
// request's KORVEX_RUN_DIR names. Without a run (an adapter started by hand), or for a project or
// package name that would lead elsewhere (".", ".."), `build` in the output directory.
fs::path for_package(const AdapterRequest& request);

// Removes every regular file below `dir` whose path relative to `dir` `stale` accepts. Links are
// neither followed nor removed; a `dir` that does not exist has nothing to remove.
korvex_common::error::Status remove_files(const fs::path& dir, const std::function<bool(const fs::path&)>& stale);

}  // namespace korvex::adapters::build_dir
