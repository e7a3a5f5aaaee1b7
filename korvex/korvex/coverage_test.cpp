/*
 * Tests `summary_for_lcov` with and without ignore rules and on missing and unreadable input. It
 * also checks the `CoveragePaths` layout, the escaping of its keys and its directory creation, and
 * that `filter_file_coverage` keeps order.
 */
#include "korvex/coverage.hpp"

#include <gtest/gtest.h>

#include "korvex/tracefile.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvex::coverage;
using korvex_test::TempDir;
using korvex_test::write_file;

CoverageIgnore no_rules() { return CoverageIgnore{}; }
CoverageIgnore rules(std::vector<std::string> patterns) { return CoverageIgnore{std::move(patterns)}; }

TEST(SummaryTest, SumsSourcesNotIgnoredAndMissingIsZero) {
  TempDir tmp;
  // `src/a.rs` appears in two records, and the ignored "src/gen/b.rs" record carries only LH and
  // LF lines.
  write_file(tmp / "a.lcov",
             "SF:src/a.rs\nDA:1,1\nDA:2,0\nFN:1,f\nFNDA:1,f\nend_of_record\n"
             "SF:src/gen/b.rs\nLH:10\nLF:10\nend_of_record\n"
             "SF:src/a.rs\nDA:2,1\nDA:3,0\nFN:4,g\nend_of_record\n");
  auto sum = summary_for_lcov(tmp / "a.lcov", rules({"**/gen/**"}));
  ASSERT_TRUE(sum);
  // src/a.rs once: lines 1 to 3, two covered; functions f and g, one hit.
  EXPECT_EQ(*sum, (CoverageSummary{.lines_hit = 2, .lines_found = 3, .functions_hit = 1, .functions_found = 2}));
  // Without rules, the gen record's LH:10 and LF:10 are added: 2 + 10 = 12 lines hit and 3 + 10 =
  // 13 lines found, while the functions stay at 1 and 2.
  EXPECT_EQ(*summary_for_lcov(tmp / "a.lcov", no_rules()),
            (CoverageSummary{.lines_hit = 12, .lines_found = 13, .functions_hit = 1, .functions_found = 2}));

  // A missing file is a success with an all-zero summary, not an error.
  auto missing = summary_for_lcov(tmp / "none.lcov", no_rules());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, CoverageSummary{});
  // A source name that is not valid UTF-8 makes the read fail, unlike a missing file.
  write_file(tmp / "bad.lcov", "SF:\xFF\nLH:1\n");
  EXPECT_FALSE(summary_for_lcov(tmp / "bad.lcov", no_rules()));
}

TEST(CoveragePathsTest, LayoutUnderTheRun) {
  TempDir tmp;
  // The run is built by hand, with no directory created.
  korvex::run_dir::RunDir run{.id = "r", .dir = tmp / "run", .reports = tmp / "run/reports", .coverage = tmp / "run/coverage"};
  const CoveragePaths paths(run, "web");
  EXPECT_EQ(paths.targets, tmp / "run/targets/web");
  EXPECT_EQ(paths.coverage, tmp / "run/coverage/web");
  EXPECT_EQ(paths.lcov_file("ui-kit"), tmp / "run/coverage/web/ui-kit.lcov");
  EXPECT_EQ(paths.kind_lcov_file("ui-kit", korvex::config::TestKind::Integration),
            tmp / "run/coverage/web/integration/ui-kit.lcov");
  // Keys that hold a "/" (a scoped npm name) stay one file name each.
  const CoveragePaths scoped(run, "apps/web");
  // The "/" in the project key is escaped to "%2F", so "apps/web" stays one directory level.
  EXPECT_EQ(scoped.coverage, tmp / "run/coverage/apps%2Fweb");
  EXPECT_EQ(scoped.kind_lcov_file("@acme/web", korvex::config::TestKind::Unit),
            tmp / "run/coverage/apps%2Fweb/unit/@acme%2Fweb.lcov");
  // "%" itself becomes "%25", so an escaped key cannot collide with a key that already holds
  // "%2F".
  EXPECT_EQ(scoped.lcov_file("50%"), tmp / "run/coverage/apps%2Fweb/50%25.lcov");
  // Constructing the paths created nothing on disk.
  EXPECT_FALSE(fs::exists(paths.targets));
  ASSERT_TRUE(paths.ensure_dirs());
  EXPECT_TRUE(fs::is_directory(paths.targets));
  EXPECT_TRUE(fs::is_directory(paths.coverage));

  write_file(tmp / "file", "");
  // `dir` is a regular file, so no directory can be made below it.
  korvex::run_dir::RunDir blocked{.id = "r", .dir = tmp / "file", .reports = {}, .coverage = tmp / "file/coverage"};
  auto status = CoveragePaths(blocked, "web").ensure_dirs();
  ASSERT_FALSE(status);
  // `targets` is created first, so the error names its path and `coverage` is never attempted.
  EXPECT_EQ(status.error().message(), "create " + (tmp / "file/targets/web").string());
}

TEST(FileCoverageTest, FilterDropsIgnoredRecordsKeepingOrder) {
  const auto ignore = rules({"**/gen/**"});
  // The ignored record sits between the two kept ones, so both removal and order are checked.
  auto files = filter_file_coverage(
      {FileCoverage{.path = "b.rs"}, FileCoverage{.path = "src/gen/x.rs"}, FileCoverage{.path = "a.rs"}}, ignore);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, "b.rs");
  EXPECT_EQ(files[1].path, "a.rs");
}

}  // namespace
