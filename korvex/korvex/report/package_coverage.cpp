#include "korvex/report/package_coverage.hpp"

#include <sys/stat.h>

namespace korvex::report {
namespace {

bool metadata_ok(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

coverage::CoverageSummary summary_or_zero(const std::filesystem::path& file, const coverage::CoverageIgnore& ignore) {
  return coverage::summary_for_lcov(file, ignore).value_or(coverage::CoverageSummary{});
}

}  // namespace

coverage::PackageCoverage package_coverage_from_paths(const coverage::CoveragePaths& paths, std::string_view package,
                                                      const coverage::CoverageIgnore& ignore) {
  coverage::PackageCoverage result;
  const auto unit_file = paths.kind_lcov_file(package, config::TestKind::Unit);
  if (metadata_ok(unit_file)) result.unit = summary_or_zero(unit_file, ignore);
  const auto integration_file = paths.kind_lcov_file(package, config::TestKind::Integration);
  if (metadata_ok(integration_file)) result.integration = summary_or_zero(integration_file, ignore);
  result.total = summary_or_zero(paths.lcov_file(package), ignore);
  return result;
}

}  // namespace korvex::report
