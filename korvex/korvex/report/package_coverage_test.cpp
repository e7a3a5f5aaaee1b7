#include "korvex/report/package_coverage.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

using namespace korvex::coverage;
using korvex::config::TestKind;
using korvex::report::package_coverage_from_paths;
using korvex_test::TempDir;
using korvex_test::write_file;

struct Fixture {
  TempDir tmp;
  korvex::run_dir::RunDir run{.id = "r", .dir = tmp.path(), .reports = tmp / "reports", .coverage = tmp / "coverage"};
  CoveragePaths paths{run, "proj"};
};

TEST(PackageCoverageTest, PhasesPresentOnlyWhenTheirFilesExist) {
  Fixture f;
  write_file(f.paths.lcov_file("core"), "SF:a.rs\nLH:3\nLF:4\nFNH:1\nFNF:2\nend_of_record\nSF:gen/x.rs\nLH:5\nLF:5\n");
  const CoverageIgnore ignore{{"**/gen/**"}};
  EXPECT_EQ(package_coverage_from_paths(f.paths, "core", ignore),
            (PackageCoverage{std::nullopt, std::nullopt, CoverageSummary{3, 4, 1, 2}}));

  write_file(f.paths.kind_lcov_file("core", TestKind::Unit), "SF:a.rs\nLH:1\nLF:4\n");
  write_file(f.paths.kind_lcov_file("core", TestKind::Integration), "SF:a.rs\nLH:2\nLF:4\n");
  EXPECT_EQ(package_coverage_from_paths(f.paths, "core", ignore),
            (PackageCoverage{CoverageSummary{1, 4, 0, 0}, CoverageSummary{2, 4, 0, 0}, CoverageSummary{3, 4, 1, 2}}));
}

TEST(PackageCoverageTest, FailuresGiveZeroNeverAnError) {
  Fixture f;
  EXPECT_EQ(package_coverage_from_paths(f.paths, "none", CoverageIgnore{}), PackageCoverage{});

  write_file(f.paths.kind_lcov_file("core", TestKind::Unit), "SF:\xFF\nLH:1\n");  // exists, not UTF-8
  write_file(f.paths.lcov_file("core"), "\xFF");
  EXPECT_EQ(package_coverage_from_paths(f.paths, "core", CoverageIgnore{}),
            (PackageCoverage{CoverageSummary{}, std::nullopt, CoverageSummary{}}));
}

}  // namespace
