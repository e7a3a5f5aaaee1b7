// The tests view: every test row of a run grouped by project and suite (both in byte order), each
// group with its counts and timings, each case with its tags and, where the preflight found the
// test in the sources, up to 20 lines of source either side of its definition. Plain data owning
// copies of its texts; built once per report snapshot and rendered by the HTML report.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/preflight.hpp"
#include "korvex/report/model.hpp"

namespace korvex::report::test_view {

struct SnippetLine {
  std::string text;  // without its line ending
  std::uint64_t no = 0;  // 1-based
  bool highlight = false;  // the line the test is defined on
  bool operator==(const SnippetLine&) const = default;
};

struct TestCaseView {
  std::string project;
  std::string suite;
  std::string test;
  std::string full_name;
  std::string scope;
  std::string target;
  std::string status;
  std::string http;
  std::string method;
  std::string url;
  std::vector<std::string> tags;
  std::vector<SnippetLine> snippet;  // empty when no source is shown
  std::optional<std::string> reason;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const TestCaseView&) const = default;
};

// Counts by status word and the timings of the cases that ran with a non-zero duration
// (skipped cases are never timed). All zero for no cases; the four timings zero when nothing was
// timed. `avg_ms` drops the remainder; sums saturate.
struct TestStats {
  std::uint64_t run = 0;      // FAIL plus any status other than FAIL and skipped
  std::uint64_t ok = 0;       // any status other than FAIL and skipped
  std::uint64_t failed = 0;   // FAIL
  std::uint64_t skipped = 0;  // skipped
  std::uint64_t total_ms = 0;
  std::uint64_t avg_ms = 0;
  std::uint64_t fastest_ms = 0;
  std::uint64_t slowest_ms = 0;
  bool operator==(const TestStats&) const = default;
};

struct SuiteTestView {
  std::string name;
  std::vector<TestCaseView> cases;  // by test name, stable: equal names keep their row order
  TestStats stats;
  bool operator==(const SuiteTestView&) const = default;
};

struct ProjectTestView {
  std::string name;
  std::vector<SuiteTestView> suites;  // by name
  TestStats stats;                    // over every case of every suite
  bool operator==(const ProjectTestView&) const = default;
};

struct TestsReport {
  std::vector<ProjectTestView> projects;  // by name
  std::vector<std::string> tags;          // every distinct tag of every case, sorted
  bool operator==(const TestsReport&) const = default;
};

TestStats compute_stats(const std::vector<TestCaseView>& cases);

// The view of the rows (in reading order). A row whose `full_name` names a discovered test of the
// plan (the last one of that name wins) gets the snippet of that test's `file` (joined to `root`
// when relative) around its `line`; a source that cannot be read, is not UTF-8, or is shorter than
// the line gives no snippet. Never fails.
TestsReport build_tests_report(const std::vector<model::IntegrationRow>& rows, const preflight::PreflightPlan& plan,
                               const std::filesystem::path& root);

// "{run} run · {ok} ok · {failed} fail · {skipped} skip", followed when something ran by
// " · {total}ms total · {avg}ms avg · {fastest}ms fastest · {slowest}ms slowest".
std::string format_timing_stats(const TestStats& stats);

}  // namespace korvex::report::test_view
