/*
 * Checks the Vitest report reader: the exact row made for one assertion, and how titles, statuses,
 * durations and failure messages map to row fields. It also covers how the project comes from the
 * file stem and configured keys, which files of the unit directory are read, the warnings for
 * broken ones, a real sample, and where this reader differs from the adapter's. report() wraps
 * assertion objects in a one-file document, so each case spells out only its assertions.
 */
#include "korvex/vitest_report.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "korvex/adapters/formats.hpp"

#include "test_support.hpp"

using korvex::vitest_report::parse_vitest_json;
using korvex::vitest_report::project_for_stem;
using korvex::vitest_report::read_unit_rows;
using korvex_test::TempDir;
using korvex_test::write_file;
using nlohmann::json;

namespace {

// The given text goes in verbatim as the assertionResults array's items, so several
// comma-separated objects make several assertions.
std::string report(const std::string& assertions) {
  return R"({"testResults":[{"name":"/r/a.test.ts","assertionResults":[)" + assertions + "]}]}";
}

}  // namespace

TEST(VitestReport, RowHasTheTwelveKeys) {
  // The stem "demo-web" gives the project "demo", and a duration of 2.5 rounds to 3.
  auto rows = parse_vitest_json(report(R"({"title":"Adds two numbers!","status":"passed","duration":2.5})"), "demo-web");
  ASSERT_TRUE(rows) << rows.error().alternate();
  ASSERT_EQ(rows->size(), 1u);
  // nlohmann::json keeps object keys sorted by default, so dump() lists the twelve keys
  // alphabetically.
  EXPECT_EQ((*rows)[0].dump(),
            R"({"elapsed_ms":3,"full_name":"demo_project_unit_suite_adds_two_numbers_test","method":"","project":"demo",)"
            R"("reason":null,"scope":"none","status":"ok","suite":"unit","target_project":"","target_service":"",)"
            R"("test":"adds_two_numbers","url":""})");
}

TEST(VitestReport, AssertionTable) {
  struct Case {
    const char* assertion;
    const char* test;
    const char* status;
    json reason;
    std::uint64_t elapsed;
  };
  const Case cases[] = {
      {R"({"title":"Größe prüfen","status":"passed","duration":2.4})", "gr_e_pr_fen", "ok", nullptr, 2},
      {R"({"title":"?!","status":"passed","duration":-5})", "unnamed", "ok", nullptr, 0},
      {R"({"title":"","status":"pending"})", "unnamed", "skipped", "skipped", 0},
      {R"({"status":"todo","duration":"9"})", "unnamed", "skipped", "skipped", 0},
      {R"({"title":"__a__b__","status":"skipped","duration":1e300})", "a_b", "skipped", "skipped", UINT64_MAX},
      {R"({"title":"x","status":"failed","failureMessages":["first","second"]})", "x", "FAIL", "first", 0},
      {R"({"title":"x","status":"failed","failureMessages":[]})", "x", "FAIL", nullptr, 0},
      {R"({"title":"x","status":"failed","failureMessages":[3,"later"]})", "x", "FAIL", nullptr, 0},
      {R"({"title":"x","status":7})", "x", "FAIL", nullptr, 0},
      {R"({"title":"x"})", "x", "FAIL", nullptr, 0},
      {R"({"title":"Route /api/v2 OK","status":"passed","duration":0.5})", "route_api_v2_ok", "ok", nullptr, 1},
      {R"(5)", "unnamed", "FAIL", nullptr, 0},
  };
  for (const auto& c : cases) {
    auto rows = parse_vitest_json(report(c.assertion), "demo");
    ASSERT_TRUE(rows) << c.assertion << ": " << rows.error().alternate();
    ASSERT_EQ(rows->size(), 1u) << c.assertion;
    const json& row = (*rows)[0];
    EXPECT_EQ(row["test"], c.test) << c.assertion;
    EXPECT_EQ(row["full_name"], std::string("demo_project_unit_suite_") + c.test + "_test") << c.assertion;
    EXPECT_EQ(row["status"], c.status) << c.assertion;
    // A json nullptr compares equal only to a null reason, so these cases expect null rather than
    // a missing key.
    EXPECT_EQ(row["reason"], c.reason) << c.assertion;
    EXPECT_EQ(row["elapsed_ms"], c.elapsed) << c.assertion;
  }
}

TEST(VitestReport, ProjectFromStemAndMissingKeys) {
  // With no keys, "demo-e2e-x" takes the text before its first "-".
  EXPECT_EQ((*parse_vitest_json(report(R"({"title":"t"})"), "demo-e2e-x"))[0]["project"], "demo");
  EXPECT_EQ((*parse_vitest_json(report(R"({"title":"t"})"), "-x"))[0]["project"], "");
  EXPECT_EQ((*parse_vitest_json(report(R"({"title":"t"})"), "solo"))[0]["full_name"], "solo_project_unit_suite_t_test");
  // A document without testResults, file entries without an assertion array, and a top-level array
  // all give zero rows rather than an error.
  EXPECT_TRUE(parse_vitest_json("{}", "demo")->empty());
  EXPECT_TRUE(parse_vitest_json(R"({"testResults":[{"assertionResults":{}},3]})", "demo")->empty());
  EXPECT_TRUE(parse_vitest_json("[1]", "demo")->empty());
  auto broken = parse_vitest_json("{nope", "demo");
  ASSERT_FALSE(broken);
  // The message comes from the JSON parser, with the position where parsing stopped.
  EXPECT_EQ(broken.error().alternate(), "key must be a string at line 1 column 2");
}

TEST(VitestReport, ReadsEveryJsonFileOfTheUnitDirectory) {
  TempDir dir;
  // With no unit directory at all, there are no rows.
  EXPECT_TRUE(read_unit_rows(dir.path(), {}).rows.empty());
  write_file(dir / "unit/demo-web.json", report(R"({"title":"one","status":"passed"},{"title":"two","status":"failed"})"));
  write_file(dir / "unit/other.json", report(R"({"title":"three","status":"skipped"})"));
  write_file(dir / "unit/notes.txt", "not json");
  write_file(dir / "unit/upper.JSON", "not json");
  write_file(dir / "unit/nested/deep.json", "not json");  // not recursive
  auto read = read_unit_rows(dir.path(), {});
  // No warnings proves that notes.txt, upper.JSON and nested/deep.json were never read, since each
  // holds text that is not JSON. The extension match is case-sensitive and the listing is not
  // recursive.
  EXPECT_TRUE(read.warnings.empty());
  // Files come in directory order; the rows of one file keep their order.
  std::vector<std::string> got;
  for (const auto& row : read.rows) got.push_back(row["project"].get<std::string>() + "/" + row["test"].get<std::string>());
  // Directory order is unspecified, so only the adjacency within demo-web.json is checked, and
  // then the sorted set.
  auto one = std::find(got.begin(), got.end(), "demo/one");
  ASSERT_NE(one, got.end());
  ASSERT_NE(one + 1, got.end());
  EXPECT_EQ(*(one + 1), "demo/two");
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"demo/one", "demo/two", "other/three"}));
}

TEST(VitestReport, BrokenOrUnreadableFilesAreLeftOutWithAWarning) {
  TempDir dir;
  write_file(dir / "unit/good.json", report(R"({"title":"one"})"));
  write_file(dir / "unit/broken.json", "{");
  // A directory named dir.json matches the extension but cannot be read, so it gives an OS error
  // warning.
  std::filesystem::create_directories(dir / "unit/dir.json");
  auto read = read_unit_rows(dir.path(), {});
  ASSERT_EQ(read.rows.size(), 1u);
  EXPECT_EQ(read.rows[0]["test"], "one");
  // Sorted because the files, and so their warnings, come in directory order.
  std::sort(read.warnings.begin(), read.warnings.end());
  EXPECT_EQ(read.warnings,
            (std::vector<std::string>{
                "warning: unit report " + (dir / "unit/broken.json").string() +
                    " left out: EOF while parsing an object at line 1 column 1",
                "warning: unit report " + (dir / "unit/dir.json").string() + " left out: Is a directory (os error 21)"}));

  TempDir plain;
  // With "unit" as a plain file, the listing itself fails: one warning for that path, and no rows.
  write_file(plain / "unit", "a file, not a directory");
  auto unlisted = read_unit_rows(plain.path(), {});
  EXPECT_TRUE(unlisted.rows.empty());
  EXPECT_EQ(unlisted.warnings,
            std::vector<std::string>{"warning: unit report " + (plain / "unit").string() + " left out: Not a directory (os error 20)"});
}

TEST(VitestReport, RowsGoToTheLongestConfiguredProjectTheStemNames) {
  const std::vector<std::string> keys{"web", "web-app", "api", "web-app-admin-x"};
  EXPECT_EQ(project_for_stem("web-app", keys), "web-app");
  EXPECT_EQ(project_for_stem("web-app-e2e", keys), "web-app");
  EXPECT_EQ(project_for_stem("web-e2e", keys), "web");
  EXPECT_EQ(project_for_stem("webapp", keys), "webapp");  // no key followed by "-": the stem up to "-"
  EXPECT_EQ(project_for_stem("api", keys), "api");
  // "api" is followed by "s" here, not "-", so the fallback gives "apis".
  EXPECT_EQ(project_for_stem("apis-x", keys), "apis");
  EXPECT_EQ(project_for_stem("demo-web", {}), "demo");

  TempDir dir;
  // "web-app-unit" goes to "web-app" over "web", and the hyphen stays in full_name.
  write_file(dir / "unit/web-app-unit.json", report(R"({"title":"t"})"));
  auto read = read_unit_rows(dir.path(), keys);
  ASSERT_EQ(read.rows.size(), 1u);
  EXPECT_EQ(read.rows[0]["project"], "web-app");
  EXPECT_EQ(read.rows[0]["full_name"], "web-app_project_unit_suite_t_test");
}

TEST(VitestReport, RealReport) {
  TempDir dir;
  // The stem "fixture-vitest" gives the project "fixture" through the fallback rule.
  write_file(dir / "unit/fixture-vitest.json", korvex_test::read_file(korvex_test::fixtures_dir() / "samples/vitest-report.json"));
  auto read = read_unit_rows(dir.path(), {});
  ASSERT_TRUE(read.warnings.empty());
  const auto* rows = &read.rows;
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0]["full_name"], "fixture_project_unit_suite_adds_two_numbers_test");
  EXPECT_EQ((*rows)[0]["status"], "ok");
  EXPECT_EQ((*rows)[0]["elapsed_ms"], 4);
  EXPECT_EQ((*rows)[1]["status"], "FAIL");
  EXPECT_TRUE((*rows)[1]["reason"].get<std::string>().starts_with("AssertionError"));
  EXPECT_EQ((*rows)[2]["status"], "skipped");
  EXPECT_EQ((*rows)[2]["reason"], "skipped");
}

// The adapter's reader and this one share the status words but keep their own duration rule and
// their own answer to a report without results.
TEST(VitestReport, TheAdaptersReaderTruncatesAndFailsWhereThisOneRoundsAndGivesNoRows) {
  // The 12.5 case is rounded to 13 by this reader and truncated to 12 by the adapter; both read
  // 12.4 as 12.
  const std::string text = report(R"({"title":"t","fullName":"t","status":"pending","duration":12.5},)"
                                  R"({"title":"u","fullName":"u","status":"passed","duration":12.4})");
  auto rows = parse_vitest_json(text, "demo");
  auto results = korvex::adapters::formats::vitest(text);
  ASSERT_TRUE(rows) << rows.error().alternate();
  ASSERT_TRUE(results) << results.error().alternate();
  ASSERT_EQ(rows->size(), 2u);
  ASSERT_EQ(results->size(), 2u);
  EXPECT_EQ((*rows)[0]["elapsed_ms"], 13);
  EXPECT_EQ((*results)[0].duration_ms, 12u);
  EXPECT_EQ((*rows)[1]["elapsed_ms"], 12);
  EXPECT_EQ((*results)[1].duration_ms, 12u);
  EXPECT_EQ((*rows)[0]["status"], "skipped");
  EXPECT_EQ((*results)[0].status, korvex_common::adapter::TestStatus::Skipped);

  // Without a testResults array, this reader returns no rows where the adapter's reports an error.
  for (const char* without : {R"({})", R"({"testResults":{}})"}) {
    auto none = parse_vitest_json(without, "demo");
    ASSERT_TRUE(none) << none.error().alternate();
    EXPECT_TRUE(none->empty()) << without;
    auto failed = korvex::adapters::formats::vitest(without);
    ASSERT_FALSE(failed) << without;
    EXPECT_EQ(failed.error().alternate(), "Vitest testResults missing");
  }
}
