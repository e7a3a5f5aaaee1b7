#include "korvex/report/package_coverage.hpp"

#include <gtest/gtest.h>

namespace {

using namespace korvex::coverage;
using korvex::report::package_coverage_of;

TEST(PackageCoverageTest, PhasesPresentOnlyWhenTheirFilesWereWritten) {
  PackageTracefiles tracefiles;
  tracefiles.package = parse_tracefile(
      "SF:a.rs\nFN:1,f\nFN:2,g\nFNDA:1,f\nDA:1,1\nDA:2,1\nDA:3,1\nDA:4,0\nend_of_record\nSF:gen/x.rs\nLH:5\nLF:5\n");
  const CoverageIgnore ignore{{"**/gen/**"}};
  EXPECT_EQ(package_coverage_of(tracefiles, ignore),
            (PackageCoverage{std::nullopt, std::nullopt, CoverageSummary{3, 4, 1, 2}}));
  EXPECT_EQ(package_coverage_of(tracefiles, CoverageIgnore{}).total, (CoverageSummary{8, 9, 1, 2}));

  tracefiles.phases["unit"] = parse_tracefile("SF:a.rs\nLH:1\nLF:4\n");
  tracefiles.phases["integration"] = Tracefile{};
  tracefiles.phases["ui"] = parse_tracefile("SF:a.rs\nLH:4\nLF:4\n");
  EXPECT_EQ(package_coverage_of(tracefiles, ignore),
            (PackageCoverage{CoverageSummary{1, 4, 0, 0}, CoverageSummary{}, CoverageSummary{3, 4, 1, 2}}));
  EXPECT_EQ(package_coverage_of(PackageTracefiles{}, ignore), PackageCoverage{});
}

}  // namespace
