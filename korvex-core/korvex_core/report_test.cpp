/*
 * Tests for read_all_records against a temporary reports directory: each test writes files under
 * its `integration` subdirectory, calls the reader once and checks the rows it returns and the
 * warnings it gives for what it left out.
 */
#include "korvex_core/report.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support.hpp"

using korvex_core::report::read_all_records;

TEST(IntegrationRecords, NoDirectoryGivesNothing) {
  korvex_test::TempDir reports;
  auto read = read_all_records(reports.path());
  EXPECT_TRUE(read.rows.empty());
  EXPECT_TRUE(read.warnings.empty());
}

// api.json shows what a line may hold: a CRLF ending, blank and space-only lines skipped, blanks
// around a value, and any JSON value, arrays and strings too; its last line has no newline and is
// still read. The .txt file, the upper-case .JSON file, the nested file and the directory named
// dir.json give no rows and no warnings.
TEST(IntegrationRecords, ReadsEveryLineOfEveryJsonFile) {
  korvex_test::TempDir reports;
  korvex_test::write_file(reports / "integration/api.json",
                          "{\"project\":\"api\",\"n\":1}\r\n\n   \n  {\"n\":2}  \n[3]\n\"text\"\n{\"n\":4}");
  korvex_test::write_file(reports / "integration/notes.txt", "{\"n\":99}\n");
  korvex_test::write_file(reports / "integration/upper.JSON", "{\"n\":99}\n");
  korvex_test::write_file(reports / "integration/nested/deep.json", "{\"n\":99}\n");
  std::filesystem::create_directories(reports / "integration/dir.json");

  auto read = read_all_records(reports.path());
  EXPECT_TRUE(read.warnings.empty());
  ASSERT_EQ(read.rows.size(), 5u);
  EXPECT_EQ(read.rows[0], nlohmann::json::parse(R"({"project":"api","n":1})"));
  EXPECT_EQ(read.rows[1]["n"], 2);
  EXPECT_EQ(read.rows[2], nlohmann::json::parse("[3]"));
  EXPECT_EQ(read.rows[3], "text");
  EXPECT_EQ(read.rows[4]["n"], 4);
}

TEST(IntegrationRecords, BadLinesAndFilesAreLeftOutWithAWarning) {
  korvex_test::TempDir reports;
  korvex_test::write_file(reports / "integration/a.json",
                          "{\"n\":1}\n{\"n\":\n{\"n\":3} trailing\n\xFF\xFE\n{\"n\":5}\n");
  korvex_test::write_file(reports / "integration/b.json", "{\"n\":6}\n");
  korvex_test::write_file(reports / "integration/c.json", "{\"n\":7}\n");
  ASSERT_EQ(::chmod((reports / "integration/c.json").c_str(), 0), 0);
  bool unreadable = ::access((reports / "integration/c.json").c_str(), R_OK) != 0;  // root reads anything

  auto read = read_all_records(reports.path());
  // Rows and warnings are sorted before comparing because files come in directory listing order.
  std::vector<int> numbers;
  for (const auto& row : read.rows) numbers.push_back(row["n"].get<int>());
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(numbers, unreadable ? (std::vector<int>{1, 5, 6}) : (std::vector<int>{1, 5, 6, 7}));

  // After sorting, the "integration record left out" lines come before the "integration records"
  // line, since a space sorts below "s", which is why the permission warning is appended last.
  std::sort(read.warnings.begin(), read.warnings.end());
  const std::string a = (reports / "integration/a.json").string();
  std::vector<std::string> expected{
      "warning: integration record left out: " + a + ":2:5: EOF while parsing a value",
      "warning: integration record left out: " + a + ":3:9: trailing characters",
      "warning: integration record left out: " + a + ":4: not valid UTF-8",
  };
  if (unreadable) {
    expected.push_back("warning: integration records " + (reports / "integration/c.json").string() +
                       " left out: Permission denied (os error 13)");
  }
  EXPECT_EQ(read.warnings, expected);
}
