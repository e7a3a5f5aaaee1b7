// LCOV coverage of a run: its figures, where a run keeps its tracefiles, and reading a file's DA
// lines per record. A tracefile read into records per source, with every figure taken from it, is
// `tracefile`; merging several files into one `coverage_merge`, the text form of each line
// `lcov_text`, the llvm-cov probe `coverage_probe`. Every figure honours the coverage ignore rules.
// A missing LCOV file is never an error: it reads as no records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/test_kind.hpp"
#include "korvex/coverage_ignore.hpp"
#include "korvex/run_dir.hpp"
#include "korvex_common/error.hpp"

namespace korvex::coverage {

namespace fs = std::filesystem;
using korvex::coverage_ignore::CoverageIgnore;
using korvex_common::error::Result;
using korvex_common::error::Status;

// The LCOV counters: LH, LF, FNH, FNF.
struct CoverageSummary {
  std::uint64_t lines_hit = 0;
  std::uint64_t lines_found = 0;
  std::uint64_t functions_hit = 0;
  std::uint64_t functions_found = 0;
  bool operator==(const CoverageSummary&) const = default;
  // Field by field, saturating.
  CoverageSummary& operator+=(const CoverageSummary& other);
};

// One package's coverage in a run.
struct PackageCoverage {
  std::optional<CoverageSummary> unit;         // present when the unit phase file exists
  std::optional<CoverageSummary> integration;  // present when the integration phase file exists
  CoverageSummary total;                       // of the package file; zero when it is missing
  bool operator==(const PackageCoverage&) const = default;
};

// One source of a tracefile with its figures.
struct FileCoverage {
  std::string path;
  std::uint64_t lines_hit = 0;
  std::uint64_t lines_found = 0;
  std::uint64_t functions_hit = 0;
  std::uint64_t functions_found = 0;
  bool operator==(const FileCoverage&) const = default;
  CoverageSummary summary() const {
    return {.lines_hit = lines_hit, .lines_found = lines_found, .functions_hit = functions_hit, .functions_found = functions_found};
  }
};

// Line number to "executed at least once".
using LineMap = std::map<std::uint32_t, bool>;

// The coverage of one changed file.
struct ChangedFileCoverage {
  std::optional<CoverageSummary> unit;
  std::optional<CoverageSummary> integration;
  std::string path;  // the changed path as given
  CoverageSummary total;
  bool operator==(const ChangedFileCoverage&) const = default;
};

// One project's coverage locations in a run. Project and package keys become one file-name
// component each (`paths::file_name_component`), so "@acme/web" names "@acme%2Fweb.lcov". The
// phase files lie in a directory per phase, so no package's own file can take one: package `app`'s
// ui file is "ui/app.lcov", package `app-ui`'s file "app-ui.lcov".
struct CoveragePaths {
  fs::path targets;   // {run}/targets/{project}, created empty
  fs::path coverage;  // {run}/coverage/{project}, holds the package files and the phase directories

  // No file system access.
  CoveragePaths(const run_dir::RunDir& run, std::string_view project);

  // Creates `targets`, then `coverage`, with their parents.
  Status ensure_dirs() const;
  // The package file: "{package}.lcov".
  fs::path lcov_file(std::string_view package) const;
  // The phase file: "{kind}/{package}.lcov"; its directory is made by whoever writes it.
  fs::path kind_lcov_file(std::string_view package, config::TestKind kind) const;
};

// The records whose path the rules do not ignore, order kept.
std::vector<FileCoverage> filter_file_coverage(std::vector<FileCoverage> records, const CoverageIgnore& ignore);

}  // namespace korvex::coverage
