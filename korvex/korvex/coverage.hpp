// LCOV tracefiles read: where a run keeps them, reading them into per-file counters or per-line
// lists, summing counters, and relating LCOV source paths to changed files. Merging several files
// into one is `coverage_merge`, the text form of each line `lcov_text`, the llvm-cov probe
// `coverage_probe`. Every figure honours the coverage ignore rules. A missing LCOV file is never
// an error: it reads as no records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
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

// One LCOV record read for its counters.
struct FileCoverage {
  std::string path;
  std::uint64_t lines_hit = 0;
  std::uint64_t lines_found = 0;
  std::uint64_t functions_hit = 0;
  std::uint64_t functions_found = 0;
  bool operator==(const FileCoverage&) const = default;
  CoverageSummary summary() const { return {lines_hit, lines_found, functions_hit, functions_found}; }
};

// Line number to "executed at least once".
using LineMap = std::map<std::uint32_t, bool>;

// One LCOV record read for its DA lines: (line, executed at least once) pairs in ascending order,
// each line once (the last DA line of a number wins).
using LineList = std::vector<std::pair<std::uint32_t, bool>>;
struct FileLineList {
  std::string path;
  LineList lines;
  bool operator==(const FileLineList&) const = default;
};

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

// The records of one file for their LH/LF/FNH/FNF counters, in file order. A record that states
// no LF (or no LH) gets it from its DA lines: the lines listed (or those with a count above 0).
Result<std::vector<FileCoverage>> parse_lcov_files(const fs::path& path);
std::vector<FileCoverage> parse_lcov_content(std::string_view content);
// The records of an LCOV text for their DA lines, in file order.
std::vector<FileLineList> parse_lcov_line_lists(std::string_view content);
// The union of two lists; a line covered in either is covered.
LineList merge_line_lists(const LineList& a, const LineList& b);

// The counters of every record of the file that the rules do not ignore, summed.
Result<CoverageSummary> summary_for_lcov(const fs::path& path, const CoverageIgnore& ignore);

// The LCOV source paths that one lookup weighs together. A path is named by the one source path
// that names it best among all of them (equal, else the longest "/"-suffix of either); by none
// when nothing matches or different source paths match equally well, so a file never takes the
// figures of another file of the same name. The lookups over several LCOV files (a package's
// phase and package files, all of a project's packages) choose among the sources of every one of
// those files: a file that holds only another crate's "src/lib.rs" must not lend it to a changed
// "crates/a/src/lib.rs" that another file names.
class SourcePaths {
 public:
  SourcePaths() = default;
  template <class Record>
  explicit SourcePaths(const std::vector<Record>& records) {
    add(records);
  }
  template <class Record>
  void add(const std::vector<Record>& records) {
    for (const auto& record : records) add_path(record.path);
  }
  void add_path(std::string_view source);
  // The chosen source path, with "/" separators.
  std::optional<std::string> best_for(std::string_view path) const;

 private:
  // Last component to the distinct source paths of that name, "/" separators.
  std::unordered_map<std::string, std::set<std::string>> by_name_;
};

// The counters of the records that name any changed path not ignored by the rules, each once;
// the source for each path is chosen among `sources` (which hold the records' own paths), or
// among the records alone.
CoverageSummary summary_for_files(const std::vector<FileCoverage>& records, const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore);
CoverageSummary summary_for_files(const std::vector<FileCoverage>& records, const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore, const SourcePaths& sources);
// Per changed file (not ignored), its unit, integration and total coverage, sorted by path: the
// counters of the first record of its source in each of the records read from those files (a
// missing file is no records; the caller leaves ignored records out). Each changed path's source
// is chosen among the three files' records together, or among `sources` (which hold them, and
// maybe other packages' records too).
std::vector<ChangedFileCoverage> file_coverage_for_records(const std::vector<FileCoverage>& unit,
                                                           const std::vector<FileCoverage>& integration,
                                                           const std::vector<FileCoverage>& total,
                                                           const std::vector<std::string>& changed,
                                                           const CoverageIgnore& ignore);
std::vector<ChangedFileCoverage> file_coverage_for_records(const std::vector<FileCoverage>& unit,
                                                           const std::vector<FileCoverage>& integration,
                                                           const std::vector<FileCoverage>& total,
                                                           const std::vector<std::string>& changed,
                                                           const CoverageIgnore& ignore, const SourcePaths& sources);

// LCOV line records grouped by the last component of their source path ("\\" read as "/"). Every
// record that can name a path shares its last component, so a lookup reads only the records of
// that name: many lookups stay linear in the records.
struct LineCoverageIndex {
  std::unordered_map<std::string, std::vector<FileLineList>> by_file_name;
};

// The line records of a project's packages: each package's unit phase file and package file (the
// package file holds its integration lines too), each read once, without ignored records.
struct ProjectLineCoverage {
  std::vector<LineCoverageIndex> files;
  SourcePaths sources;  // of every file
};
Result<ProjectLineCoverage> load_project_line_coverage(const run_dir::RunDir& run, std::string_view project,
                                                       const std::vector<std::string>& packages,
                                                       const CoverageIgnore& ignore);
// The same with the lines of those records only that could name one of `paths` (those of the same
// file name): a report that wants the lines of its changed files holds no other source's lines.
// Every record's source path still takes part in choosing each path's source.
Result<ProjectLineCoverage> load_project_line_coverage(const run_dir::RunDir& run, std::string_view project,
                                                       const std::vector<std::string>& packages,
                                                       const CoverageIgnore& ignore,
                                                       const std::vector<std::string>& paths);
// The lines of `path` over all those files: every record of the source chosen for it among all
// their records, merged (a line covered in any of them is covered). None without a source.
LineMap line_coverage_for_path(const ProjectLineCoverage& coverage, std::string_view path);

}  // namespace korvex::coverage
