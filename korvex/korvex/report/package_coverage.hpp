// One package's coverage of a run, gathered from its phase files and its package file.
#pragma once

#include <string_view>

#include "korvex/coverage.hpp"

namespace korvex::report {

// `unit` and `integration` are present when their phase files exist (zero when unreadable);
// `total` is the package file's summary, zero when it is missing or unreadable. Never fails.
coverage::PackageCoverage package_coverage_from_paths(const coverage::CoveragePaths& paths, std::string_view package,
                                                      const coverage::CoverageIgnore& ignore);

}  // namespace korvex::report
