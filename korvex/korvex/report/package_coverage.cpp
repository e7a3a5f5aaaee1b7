/*
 * Summarises one package's tracefiles into its figures: the unit and integration phase files and
 * the package file each go through `coverage::summary_of` under the same ignore rules, an absent
 * phase leaves its figure unset and an absent package file leaves `total` at its default.
 */
#include "korvex/report/package_coverage.hpp"

namespace korvex::report {

coverage::PackageCoverage package_coverage_of(const coverage::PackageTracefiles& tracefiles,
                                              const coverage::CoverageIgnore& ignore) {
  coverage::PackageCoverage result;
  if (const auto* unit = tracefiles.phase("unit")) result.unit = coverage::summary_of(*unit, ignore);
  if (const auto* integration = tracefiles.phase("integration")) {
    result.integration = coverage::summary_of(*integration, ignore);
  }
  if (tracefiles.package) result.total = coverage::summary_of(*tracefiles.package, ignore);
  return result;
}

}  // namespace korvex::report
