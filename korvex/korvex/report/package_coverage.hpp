// One package's coverage of a run, from its phase files' and its package file's tracefiles.
#pragma once

#include "korvex/tracefile.hpp"

namespace korvex::report {

// `unit` and `integration` are present when their phase files were written; `total` is the
// package file's figures, zero when there is none.
coverage::PackageCoverage package_coverage_of(const coverage::PackageTracefiles& tracefiles,
                                              const coverage::CoverageIgnore& ignore);

}  // namespace korvex::report
