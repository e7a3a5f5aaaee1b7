#include "korvex/coverage.hpp"

#include <gtest/gtest.h>


#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvex::coverage;
using korvex_test::TempDir;
using korvex_test::write_file;

CoverageIgnore no_rules() { return CoverageIgnore{}; }
CoverageIgnore rules(std::vector<std::string> patterns) { return CoverageIgnore{std::move(patterns)}; }

TEST(LcovLinesTest, ReadsDaLinesIntoMaps) {
  struct Row {
    const char* name;
    std::string content;
    LineMap want;
  };
  const std::vector<Row> rows = {
      {"count 0 and 3", "SF:a\nDA:12,0\nDA:13,3\n", {{12, false}, {13, true}}},
      {"checksum field", "SF:a\nDA:12,3,abcdef\n", {{12, true}}},
      {"no comma or bad line number skipped", "SF:a\nDA:12\nDA:x,1\nDA:-1,1\nDA:4294967296,1\nDA:7,1\n", {{7, true}}},
      {"unreadable count is not covered", "SF:a\nDA:1,\nDA:2,-3\nDA:3,x\nDA:4, +2 \n",
       {{1, false}, {2, false}, {3, false}, {4, true}}},
      {"later line replaces earlier", "SF:a\nDA:12,3\nDA:12,0\n", {{12, false}}},
      {"out of order, a later line still replacing", "SF:a\nDA:9,1\nDA:2,0\nDA:9,0\nDA:5,1\nDA:2,4\n",
       {{2, true}, {5, true}, {9, false}}},
      {"blanks around fields", "SF:a\nDA: 5 , 1 \n", {{5, true}}},
      {"CRLF", "SF:a\r\nDA:5,1\r\nend_of_record\r\n", {{5, true}}},
      {"summary lines do not count", "SF:a\nLH:3\nLF:3\n", {}},
  };
  for (const auto& row : rows) {
    auto records = parse_lcov_line_lists(row.content);
    ASSERT_EQ(records.size(), 1u) << row.name;
    EXPECT_EQ(records[0].path, "a") << row.name;
    // In ascending order, each line once.
    EXPECT_EQ(records[0].lines, LineList(row.want.begin(), row.want.end())) << row.name;
  }
  auto two = parse_lcov_line_lists("DA:1,1\nSF:a\nDA:1,1\nend_of_record\nDA:2,1\nSF:b\nDA:3,0");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (FileLineList{"a", {{1, true}}}));
  EXPECT_EQ(two[1], (FileLineList{"b", {{3, false}}}));
}

TEST(SummaryTest, SumsSourcesNotIgnoredAndMissingIsZero) {
  TempDir tmp;
  write_file(tmp / "a.lcov",
             "SF:src/a.rs\nDA:1,1\nDA:2,0\nFN:1,f\nFNDA:1,f\nend_of_record\n"
             "SF:src/gen/b.rs\nLH:10\nLF:10\nend_of_record\n"
             "SF:src/a.rs\nDA:2,1\nDA:3,0\nFN:4,g\nend_of_record\n");
  auto sum = summary_for_lcov(tmp / "a.lcov", rules({"**/gen/**"}));
  ASSERT_TRUE(sum);
  // src/a.rs once: lines 1 to 3, two covered; functions f and g, one hit.
  EXPECT_EQ(*sum, (CoverageSummary{2, 3, 1, 2}));
  EXPECT_EQ(*summary_for_lcov(tmp / "a.lcov", no_rules()), (CoverageSummary{12, 13, 1, 2}));

  auto missing = summary_for_lcov(tmp / "none.lcov", no_rules());
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, CoverageSummary{});
  write_file(tmp / "bad.lcov", "SF:\xFF\nLH:1\n");
  EXPECT_FALSE(summary_for_lcov(tmp / "bad.lcov", no_rules()));
}

TEST(LineMapTest, MergesMapsWithCoveredWinning) {
  EXPECT_EQ(merge_line_lists({{1, false}, {2, true}, {3, false}}, {{1, true}, {2, false}, {4, false}}),
            (LineList{{1, true}, {2, true}, {3, false}, {4, false}}));
  EXPECT_EQ(merge_line_lists({}, {{5, true}}), (LineList{{5, true}}));
}

TEST(CoveragePathsTest, LayoutUnderTheRun) {
  TempDir tmp;
  korvex::run_dir::RunDir run{.id = "r", .dir = tmp / "run", .reports = tmp / "run/reports", .coverage = tmp / "run/coverage"};
  const CoveragePaths paths(run, "web");
  EXPECT_EQ(paths.targets, tmp / "run/targets/web");
  EXPECT_EQ(paths.coverage, tmp / "run/coverage/web");
  EXPECT_EQ(paths.lcov_file("ui-kit"), tmp / "run/coverage/web/ui-kit.lcov");
  EXPECT_EQ(paths.kind_lcov_file("ui-kit", korvex::config::TestKind::Integration),
            tmp / "run/coverage/web/integration/ui-kit.lcov");
  // Keys that hold a "/" (a scoped npm name) stay one file name each.
  const CoveragePaths scoped(run, "apps/web");
  EXPECT_EQ(scoped.coverage, tmp / "run/coverage/apps%2Fweb");
  EXPECT_EQ(scoped.kind_lcov_file("@acme/web", korvex::config::TestKind::Unit),
            tmp / "run/coverage/apps%2Fweb/unit/@acme%2Fweb.lcov");
  EXPECT_EQ(scoped.lcov_file("50%"), tmp / "run/coverage/apps%2Fweb/50%25.lcov");
  EXPECT_FALSE(fs::exists(paths.targets));
  ASSERT_TRUE(paths.ensure_dirs());
  EXPECT_TRUE(fs::is_directory(paths.targets));
  EXPECT_TRUE(fs::is_directory(paths.coverage));

  write_file(tmp / "file", "");
  korvex::run_dir::RunDir blocked{.id = "r", .dir = tmp / "file", .reports = {}, .coverage = tmp / "file/coverage"};
  auto status = CoveragePaths(blocked, "web").ensure_dirs();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "create " + (tmp / "file/targets/web").string());
}

}  // namespace
