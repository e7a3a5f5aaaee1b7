/*
 * Checks `package_coverage_of` on tracefiles parsed from LCOV text: which figures are present, how
 * ignore rules cut records, and that empty input gives a default result.
 */
#include "korvex/report/package_coverage.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex::coverage;
using korvex::report::package_coverage_of;

TEST(PackageCoverageTest, PhasesPresentOnlyWhenTheirFilesWereWritten) {
  PackageTracefiles tracefiles;
  // The gen/x.rs record has only LH/LF summary lines and no end_of_record, yet it still counts 5
  // of 5 lines whenever it is not ignored.
  tracefiles.package = parse_tracefile(
      "SF:a.rs\nFN:1,f\nFN:2,g\nFNDA:1,f\nDA:1,1\nDA:2,1\nDA:3,1\nDA:4,0\nend_of_record\nSF:gen/x.rs\nLH:5\nLF:5\n");
  const CoverageIgnore ignore{{"**/gen/**"}};
  EXPECT_EQ(package_coverage_of(tracefiles, ignore),
            (PackageCoverage{
                .unit = std::nullopt,
                .integration = std::nullopt,
                .total = CoverageSummary{.lines_hit = 3, .lines_found = 4, .functions_hit = 1, .functions_found = 2}}));
  // With no ignore rules the gen record's 5/5 adds to a.rs's 3/4 lines, giving 8/9.
  EXPECT_EQ(package_coverage_of(tracefiles, CoverageIgnore{}).total,
            (CoverageSummary{.lines_hit = 8, .lines_found = 9, .functions_hit = 1, .functions_found = 2}));

  tracefiles.phases["unit"] = parse_tracefile("SF:a.rs\nLH:1\nLF:4\n");
  // An empty phase tracefile still yields a present, all-zero figure.
  tracefiles.phases["integration"] = Tracefile{};
  // Only the unit and integration phases are read, so this one changes no figure.
  tracefiles.phases["ui"] = parse_tracefile("SF:a.rs\nLH:4\nLF:4\n");
  EXPECT_EQ(package_coverage_of(tracefiles, ignore),
            (PackageCoverage{
                .unit = CoverageSummary{.lines_hit = 1, .lines_found = 4, .functions_hit = 0, .functions_found = 0},
                .integration = CoverageSummary{},
                .total = CoverageSummary{.lines_hit = 3, .lines_found = 4, .functions_hit = 1, .functions_found = 2}}));
  EXPECT_EQ(package_coverage_of(PackageTracefiles{}, ignore), PackageCoverage{});
}

}  // namespace
