// The directory of one run of a configuration root: its identifier from the UTC time, its
// `reports` and `coverage` directories, the variables that tell child processes where it is, and
// the `latest` link beside the runs directory. The paths of a run are computed here:
//
//   {runs}/{id}/reports/index.html, phases.html        the report pages
//   {runs}/{id}/reports/adapters/{project}/{package}/{phase}/
//                                                      an adapter's output and its saved result
//   {runs}/{id}/reports/unit/*.json                    Vitest's JSON reports (KORVEX_REPORT_DIR)
//   {runs}/{id}/coverage/merged.lcov                   the run's coverage in one file
//   {runs}/{id}/coverage/{project}/{package}.lcov      a package's coverage
//   {runs}/{id}/coverage/{project}/{phase}/{package}.lcov
//   {runs}/{id}/targets/{project}/
//   {runs}/../latest                                   a link to the newest run
//   {runs}/../builds/{project}/{package}/              a package's kept build directory
//
// Two places lie outside: the integration records, `reports/integration/*.json`, are read by
// korvex_core::report (below this library), and the adapters find the build directories, beside
// the runs directory so that it holds runs only, from KORVEX_RUN_DIR (korvex::adapters::build_dir).
//
// Under `adapters` the keys are joined as they are written, so "@acme/web" nests (initialisation
// refuses keys that would leave the directory); under `coverage` and `targets` each key is one
// file-name component (`paths::file_name_component`), so "@acme/web" names "@acme%2Fweb.lcov".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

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

  // The paths of the layout above; none of them touches the file system.
  fs::path adapter_dir(std::string_view project, std::string_view package, std::string_view phase) const;
  fs::path index_page() const;
  fs::path merged_lcov() const;
  fs::path project_targets(std::string_view project) const;
  fs::path project_coverage(std::string_view project) const;
};

// The parts of the layout below one directory, for code that is handed that directory alone: the
// reports directory (`reports`) or a project's coverage directory (`project_coverage`).
fs::path adapter_dir(const fs::path& reports, std::string_view project, std::string_view package,
                     std::string_view phase);
fs::path phases_page(const fs::path& reports);
fs::path unit_reports(const fs::path& reports);
fs::path package_lcov(const fs::path& project_coverage, std::string_view package);
fs::path phase_lcov(const fs::path& project_coverage, std::string_view package, std::string_view phase);

// The identifier of a run created at `time`; times before 1970 count as the epoch.
std::string run_id(std::chrono::system_clock::time_point time);

// `runs_base` when absolute, else below `root`. It holds runs only: `latest` and `builds` (the
// build directories that CMake, Maven and Gradle packages keep from one run to the next,
// korvex::adapters::build_dir) lie in its parent.
fs::path runs_dir(const fs::path& root, const fs::path& runs_base);

}  // namespace korvex::run_dir
