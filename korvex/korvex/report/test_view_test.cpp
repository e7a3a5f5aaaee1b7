/*
 * Tests the stats arithmetic, the grouping and ordering of the report, and the snippet window
 * around discovered tests. Small helpers build rows, bare cases and numbered source files. Each
 * test is checked against numbers traced by hand from the rules in the view code.
 */
#include "korvex/report/test_view.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

using namespace korvex::report::test_view;
using korvex::discover::DiscoveredTest;
using korvex::preflight::PreflightPlan;
using korvex::report::model::derive_tags;
using korvex::report::model::IntegrationRow;
using Tags = std::vector<std::string>;

namespace {

// The built `full_name` matches no discovered test, so these rows get no snippet unless a test
// overrides it. `http` copies the status.
IntegrationRow row(std::string project, std::string suite, std::string test, std::string status = "ok",
                   std::uint64_t ms = 0) {
  IntegrationRow r;
  r.project = std::move(project);
  r.suite = std::move(suite);
  r.test = std::move(test);
  r.full_name = r.project + "_project_" + r.suite + "_suite_" + r.test + "_test";
  r.scope = "none";
  r.target = "-";
  r.status = std::move(status);
  r.http = r.status;
  // The report's tag list expected below is the union of these derived tags over all rows.
  r.tags = derive_tags(r.project, r.suite, r.scope, r.test);
  r.elapsed_ms = ms;
  return r;
}

// Only the status and duration matter to `compute_stats`, so every other field is left empty.
TestCaseView case_of(std::string status, std::uint64_t ms) {
  TestCaseView c;
  c.status = std::move(status);
  c.elapsed_ms = ms;
  return c;
}

std::string numbered_lines(int count, const char* ending = "\n") {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + ending;
  return text;
}

}  // namespace

TEST(TestView, Statistics) {
  EXPECT_EQ(compute_stats({}), TestStats{});
  // Skipped cases are never timed, so durations of 5 and 9 leave all timings at zero and the
  // timing suffix is omitted.
  TestStats skipped = compute_stats({case_of("skipped", 5), case_of("skipped", 0), case_of("skipped", 9)});
  EXPECT_EQ(skipped, (TestStats{.run = 0, .ok = 0, .failed = 0, .skipped = 3,
                               .total_ms = 0, .avg_ms = 0, .fastest_ms = 0, .slowest_ms = 0}));
  EXPECT_EQ(format_timing_stats(skipped), "0 run · 0 ok · 0 fail · 3 skip");

  // "passed" counts as ok. The cases ran but none was timed, so the suffix appears with zeros.
  TestStats untimed = compute_stats({case_of("ok", 0), case_of("passed", 0)});
  EXPECT_EQ(format_timing_stats(untimed), "2 run · 2 ok · 0 fail · 0 skip · 0ms total · 0ms avg · 0ms fastest · 0ms slowest");

  // Traced: three cases ran (2 ok, 1 FAIL). Only the 2 ms and 1 ms cases were timed, which gives a
  // total of 3, a fastest of 1 and a slowest of 2. The skipped case's 100 ms is ignored.
  TestStats mixed = compute_stats({case_of("ok", 2), case_of("FAIL", 1), case_of("ok", 0), case_of("skipped", 100)});
  // The average 3/2 drops its remainder.
  EXPECT_EQ(mixed, (TestStats{.run = 3, .ok = 2, .failed = 1, .skipped = 1,
                              .total_ms = 3, .avg_ms = 1, .fastest_ms = 1, .slowest_ms = 2}));

  // UINT64_MAX plus 2 saturates the total, while the fastest is still the smaller of the two.
  TestStats huge = compute_stats({case_of("ok", UINT64_MAX), case_of("ok", 2)});
  EXPECT_EQ(huge.total_ms, UINT64_MAX);
  EXPECT_EQ(huge.slowest_ms, UINT64_MAX);
  EXPECT_EQ(huge.fastest_ms, 2u);
}

TEST(TestView, GroupsAndOrders) {
  // No rows give an empty report even though the root does not exist.
  EXPECT_EQ(build_tests_report({}, {}, "/nonexistent"), TestsReport{});

  IntegrationRow first = row("web", "ui", "beta", "ok", 4);
  IntegrationRow second = row("web", "ui", "beta", "FAIL", 6);
  second.reason = "boom";
  // Traced: "Web" sorts before "web", and "api" before "ui". In web/ui the cases are alpha, then
  // beta (ok, 4 ms), then beta (FAIL, 6 ms), then gamma. Timing comes from two cases only, so the
  // total is 10 and the average 5.
  std::vector<IntegrationRow> rows{row("web", "ui", "gamma"), first, row("web", "api", "alpha"), second,
                                   row("Web", "ui", "alpha", "skipped"), row("web", "ui", "alpha")};
  TestsReport report = build_tests_report(rows, {}, "/nonexistent");

  ASSERT_EQ(report.projects.size(), 2u);
  EXPECT_EQ(report.projects[0].name, "Web");
  const ProjectTestView& web = report.projects[1];
  ASSERT_EQ(web.suites.size(), 2u);
  EXPECT_EQ(web.suites[0].name, "api");
  const SuiteTestView& ui = web.suites[1];
  ASSERT_EQ(ui.cases.size(), 4u);
  EXPECT_EQ(ui.cases[0].test, "alpha");
  // Equal test names keep their row order.
  EXPECT_EQ(ui.cases[1].status, "ok");
  EXPECT_EQ(ui.cases[2].status, "FAIL");
  EXPECT_EQ(ui.cases[2].reason, "boom");
  EXPECT_EQ(ui.cases[3].test, "gamma");
  EXPECT_EQ(ui.stats, (TestStats{.run = 4, .ok = 3, .failed = 1, .skipped = 0,
                                 .total_ms = 10, .avg_ms = 5, .fastest_ms = 4, .slowest_ms = 6}));
  EXPECT_EQ(web.stats.run, 5u);
  // Over the cases of every suite: the average is of the timed cases of all of them.
  EXPECT_EQ(web.stats, (TestStats{5, 4, 1, 0, 10, 5, 4, 6}));
  // The tags are in byte order, so the uppercase "Web" comes first.
  EXPECT_EQ(report.tags, (Tags{"Web", "alpha", "api", "beta", "gamma", "none", "ui", "web"}));
}

TEST(TestView, Snippets) {
  korvex_test::TempDir root;
  korvex_test::write_file(root / "src/long.rs", numbered_lines(100));
  korvex_test::write_file(root / "src/tail.rs", numbered_lines(110, "\r\n"));
  korvex_test::write_file(root / "src/exact.rs", numbered_lines(30));
  // The byte 0xFF is never valid UTF-8, so this file's read fails.
  korvex_test::write_file(root / "src/bad.rs", "line 1\n\xFF\n");

  PreflightPlan plan;
  auto discover = [&](std::string name, std::filesystem::path file, std::uint64_t line) {
    DiscoveredTest t;
    t.name = std::move(name);
    t.file = std::move(file);
    t.line = line;
    plan.tests.push_back(t);
  };
  discover("start", "src/long.rs", 5);
  discover("end", "src/tail.rs", 100);
  discover("last", "src/exact.rs", 30);
  discover("zero", "src/long.rs", 0);
  discover("past", "src/exact.rs", 31);
  discover("missing", "src/gone.rs", 1);
  discover("binary", "src/bad.rs", 1);
  discover("absolute", root / "src/exact.rs", 1);
  discover("twice", "src/long.rs", 1);
  discover("twice", "src/exact.rs", 2);  // the later one wins

  auto snippet = [&](const std::string& name) {
    IntegrationRow r = row("p", "s", name);
    // Sets the full name to the discovered name so the lookup can match. "unknown" below matches
    // nothing.
    r.full_name = name;
    TestsReport report = build_tests_report({r}, plan, root.path());
    return report.projects.at(0).suites.at(0).cases.at(0).snippet;
  };

  auto start = snippet("start");
  ASSERT_EQ(start.size(), 25u);
  EXPECT_EQ(start.front(), (SnippetLine{.text = "line 1", .no = 1, .highlight = false}));
  EXPECT_EQ(start[4], (SnippetLine{.text = "line 5", .no = 5, .highlight = true}));
  EXPECT_EQ(start.back().no, 25u);

  auto end = snippet("end");
  ASSERT_EQ(end.size(), 31u);
  EXPECT_EQ(end.front().no, 80u);
  // The file ends lines with "\r\n", and the snippet text must hold no carriage return.
  EXPECT_EQ(end.back(), (SnippetLine{.text = "line 110", .no = 110, .highlight = false}));  // no carriage return left
  EXPECT_EQ(end[20], (SnippetLine{.text = "line 100", .no = 100, .highlight = true}));

  auto last = snippet("last");  // a final line feed adds no empty line
  ASSERT_EQ(last.size(), 21u);
  EXPECT_EQ(last.front().no, 10u);
  EXPECT_EQ(last.back(), (SnippetLine{.text = "line 30", .no = 30, .highlight = true}));

  for (const char* none : {"zero", "past", "missing", "binary", "unknown"}) EXPECT_TRUE(snippet(none).empty()) << none;
  EXPECT_EQ(snippet("absolute").size(), 21u);
  EXPECT_EQ(snippet("twice").at(1), (SnippetLine{.text = "line 2", .no = 2, .highlight = true}));
  EXPECT_EQ(snippet("twice").size(), 22u);
}
