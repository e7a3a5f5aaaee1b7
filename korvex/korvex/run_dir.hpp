// The directory of one run of a configuration root: its identifier from the UTC time, its
// `reports` and `coverage` directories, the variables that tell child processes where it is, and
// the `latest` link beside the runs directory.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "korvex_common/error.hpp"

namespace korvex::run_dir {

namespace fs = std::filesystem;
using korvex_common::error::Result;
using korvex_common::error::Status;

// Where `create` reads the time; tests pin it.
using Clock = std::function<std::chrono::system_clock::time_point()>;

struct RunDir {
  std::string id;    // YYYYMMDD-HHMMSS-xxxxxx
  fs::path dir;      // the runs directory joined with `id`
  fs::path reports;  // dir/reports
  fs::path coverage; // dir/coverage

  // Reads the clock once and creates `reports` and `coverage` with their parents.
  static Result<RunDir> create(const fs::path& root, const fs::path& runs_base);
  static Result<RunDir> create(const fs::path& root, const fs::path& runs_base, const Clock& clock);

  // Sets KORVEX_RUN_DIR and KORVEX_REPORT_DIR for this process and every child started later.
  void export_env() const;

  // Points `latest` in the parent of the runs directory at this run, replacing an old link; a
  // `latest` that is not a symbolic link is left alone and makes this fail.
  Status update_latest_symlink(const fs::path& root, const fs::path& runs_base) const;
};

// The identifier of a run created at `time`; times before 1970 count as the epoch.
std::string run_id(std::chrono::system_clock::time_point time);

// `runs_base` when absolute, else below `root`. Beside the runs it holds `builds`, the build
// directories that CMake, Maven and Gradle packages keep from one run to the next
// (korvex::adapters::build_dir).
fs::path runs_dir(const fs::path& root, const fs::path& runs_base);

}  // namespace korvex::run_dir
