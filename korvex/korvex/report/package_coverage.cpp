#include "korvex/report/package_coverage.hpp"

#include "korvex_common/files.hpp"

namespace korvex::report {
namespace {

coverage::CoverageSummary summary_or_zero(const std::filesystem::path& file, const coverage::CoverageIgnore& ignore) {
  return coverage::summary_for_lcov(file, ignore).value_or(coverage::CoverageSummary{});
}

}  // namespace

coverage::PackageCoverage package_coverage_from_paths(const coverage::CoveragePaths& paths, std::string_view package,
                                                      const coverage::CoverageIgnore& ignore) {
  coverage::PackageCoverage result;
  const auto unit_file = paths.kind_lcov_file(package, config::TestKind::Unit);
  if (korvex_common::files::exists(unit_file)) result.unit = summary_or_zero(unit_file, ignore);
  const auto integration_file = paths.kind_lcov_file(package, config::TestKind::Integration);
  if (korvex_common::files::exists(integration_file)) result.integration = summary_or_zero(integration_file, ignore);
  result.total = summary_or_zero(paths.lcov_file(package), ignore);
  return result;
}

}  // namespace korvex::report
