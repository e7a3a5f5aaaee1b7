// Merging LCOV tracefiles: several files become one record per source file, with counts summed
// and totals recomputed, written out or only counted. A missing input is left out.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvex/coverage.hpp"

namespace korvex::coverage {

// Merges the inputs that exist into `output`, in order: none leaves `output` untouched, one is
// copied byte for byte, several become one record per source file (whatever their test names,
// a last record without end_of_record included) with counts summed and totals recomputed.
Status merge_lcov_files(const std::vector<fs::path>& inputs, const fs::path& output);

// The counters of several files taken together, as `merge_lcov_files` writes them: each source
// once, a line counted once however many records list it, covered when any record covered it.
// Files that do not exist are left out; none when no file exists. Error: a file that exists but
// cannot be read ("read {}").
Result<std::optional<CoverageSummary>> merged_summary(const std::vector<fs::path>& files, const CoverageIgnore& ignore);
// The same for the records of `sources` alone ("/"-separated source paths, as SourcePaths chooses
// them): the figures of a run's changed files, each source and line once however many packages
// measured it. Zero when no file exists.
Result<CoverageSummary> merged_summary_of(const std::vector<fs::path>& files, const std::set<std::string>& sources,
                                          const CoverageIgnore& ignore);

}  // namespace korvex::coverage
