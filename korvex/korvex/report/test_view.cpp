/*
 * Turns a run's integration rows into the tests view and formats its counts and timings. Each row
 * becomes a case that carries a source snippet when the plan's discovered tests hold its full
 * name. Cases are grouped in ordered maps, first by project and then by suite. Each suite's cases
 * are sorted by test name and summed twice: alone for the suite's stats, and into a running sum
 * for the project, so the project figures come from the same cases without a second pass. Tags of
 * every row are gathered into a set, which yields the sorted distinct list.
 */
#include "korvex/report/test_view.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "korvex_common/files.hpp"
#include "korvex_common/text.hpp"

namespace korvex::report::test_view {

namespace fs = std::filesystem;
namespace text = korvex_common::text;

namespace {

// Lines of source shown either side of a test's own line.
constexpr std::uint64_t SNIPPET_CONTEXT = 20;

// Joining to `root` leaves an absolute `test.file` as it is, since std::filesystem's `/` replaces
// the left side with an absolute right side. A failed read returns no snippet.
std::vector<SnippetLine> snippet_for(const discover::DiscoveredTest& test, const fs::path& root) {
  auto content = korvex_common::files::read_utf8(root / test.file);
  if (!content) return {};
  const std::vector<std::string_view> lines = text::lines(*content);
  const std::uint64_t line = test.line;
  const std::uint64_t count = lines.size();
  // Lines are 1-based, so 0 and anything past the last line give no snippet rather than an
  // out-of-range index.
  if (line == 0 || line > count) return {};
  const std::uint64_t first = line > SNIPPET_CONTEXT ? line - SNIPPET_CONTEXT : 1;
  const std::uint64_t last = std::min(count, text::saturating_add(line, SNIPPET_CONTEXT));
  std::vector<SnippetLine> snippet;
  // `lines` is 0-based, hence `no - 1`. Only the test's own line is highlighted.
  for (std::uint64_t no = first; no <= last; ++no) snippet.push_back({.text = std::string(lines[no - 1]), .no = no, .highlight = no == line});
  return snippet;
}

// Stats gathered a case at a time, so that a project's are taken over its suites' cases in place.
struct StatsSum {
  TestStats stats;
  // Counts only the cases with a non-zero duration, and the average divides by this rather than by
  // `run`.
  std::uint64_t timed = 0;

  void add(const std::vector<TestCaseView>& cases) {
    for (const TestCaseView& c : cases) add(c);
  }
  void add(const TestCaseView& c) {
    // A skipped case is counted and left before the run counts and timings, so its duration is
    // ignored even when non-zero.
    if (c.status == model::STATUS_SKIPPED) {
      ++stats.skipped;
      return;
    }
    ++stats.run;
    // Only the exact word FAIL counts as failed. Every other status that is not skipped, such as
    // "passed", counts as ok.
    if (c.status == model::STATUS_FAIL) {
      ++stats.failed;
    } else {
      ++stats.ok;
    }
    if (c.elapsed_ms == 0) return;
    // The first timed case sets `fastest_ms` directly, because a min against its initial 0 would
    // keep 0.
    stats.fastest_ms = timed == 0 ? c.elapsed_ms : std::min(stats.fastest_ms, c.elapsed_ms);
    stats.slowest_ms = std::max(stats.slowest_ms, c.elapsed_ms);
    // Saturates instead of wrapping: UINT64_MAX plus 2 stays UINT64_MAX.
    stats.total_ms = text::saturating_add(stats.total_ms, c.elapsed_ms);
    ++timed;
  }
  TestStats done() const {
    TestStats out = stats;
    // Integer division drops the remainder: 3 ms over 2 timed cases gives 1.
    if (timed != 0) out.avg_ms = out.total_ms / timed;
    return out;
  }
};

// The cases by test name, stable. Their order is found on indices and each case then moved once:
// a case is a large record, and a suite can hold tens of thousands.
std::vector<TestCaseView> sorted_by_test(std::vector<TestCaseView>&& cases) {
  std::vector<std::size_t> order(cases.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable, so cases with equal test names keep the order their rows came in.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return cases[a].test < cases[b].test; });
  std::vector<TestCaseView> sorted;
  sorted.reserve(cases.size());
  // Each element of `cases` is left moved-from, which is why the vector is taken as an rvalue.
  for (std::size_t i : order) sorted.push_back(std::move(cases[i]));
  return sorted;
}

}  // namespace

TestStats compute_stats(const std::vector<TestCaseView>& cases) {
  StatsSum sum;
  sum.add(cases);
  return sum.done();
}

TestsReport build_tests_report(const std::vector<model::IntegrationRow>& rows, const preflight::PreflightPlan& plan,
                               const fs::path& root) {
  std::unordered_map<std::string, const discover::DiscoveredTest*> discovered;
  // Later tests overwrite earlier ones with the same name, so the last one wins. The stored
  // pointers into `plan.tests` are used only within this call.
  for (const discover::DiscoveredTest& test : plan.tests) discovered[test.name] = &test;

  std::set<std::string> all_tags;
  // std::map orders its string keys byte by byte, so "Web" sorts before "web".
  std::map<std::string, std::map<std::string, std::vector<TestCaseView>>> grouped;
  for (const model::IntegrationRow& row : rows) {
    TestCaseView c{.project = row.project,
                   .suite = row.suite,
                   .test = row.test,
                   .full_name = row.full_name,
                   .scope = row.scope,
                   .target = row.target,
                   .status = row.status,
                   .http = row.http,
                   .method = row.method,
                   .url = row.url,
                   .tags = row.tags,
                   .snippet = {},
                   .reason = row.reason,
                   .elapsed_ms = row.elapsed_ms};
    // Only an exact match of `full_name` against a discovered name gets a snippet.
    if (auto found = discovered.find(row.full_name); found != discovered.end()) c.snippet = snippet_for(*found->second, root);
    all_tags.insert(row.tags.begin(), row.tags.end());
    grouped[row.project][row.suite].push_back(std::move(c));
  }

  TestsReport report;
  for (auto& [project, suites] : grouped) {
    ProjectTestView project_view{.name = project, .suites = {}, .stats = {}};
    StatsSum project_sum;
    for (auto& [suite, cases] : suites) {
      // Moves the cases out of the map, which is not read again after this loop.
      std::vector<TestCaseView> sorted = sorted_by_test(std::move(cases));
      // The project sum takes the cases themselves, so its average is over all timed cases rather
      // than an average of the suites' averages.
      project_sum.add(sorted);
      TestStats stats = compute_stats(sorted);
      project_view.suites.push_back({.name = suite, .cases = std::move(sorted), .stats = stats});
    }
    project_view.stats = project_sum.done();
    report.projects.push_back(std::move(project_view));
  }
  // The set already holds each tag once, in sorted order.
  report.tags.assign(all_tags.begin(), all_tags.end());
  return report;
}

std::string format_timing_stats(const TestStats& s) {
  std::string timing;
  // The timing part is added whenever anything ran, even if nothing was timed. It then shows four
  // zeros.
  if (s.run != 0) {
    timing = fmt::format(" · {}ms total · {}ms avg · {}ms fastest · {}ms slowest", s.total_ms, s.avg_ms, s.fastest_ms,
                         s.slowest_ms);
  }
  return fmt::format("{} run · {} ok · {} fail · {} skip{}", s.run, s.ok, s.failed, s.skipped, timing);
}

}  // namespace korvex::report::test_view
