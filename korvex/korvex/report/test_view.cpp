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

std::vector<SnippetLine> snippet_for(const discover::DiscoveredTest& test, const fs::path& root) {
  auto content = korvex_common::files::read_utf8(root / test.file);
  if (!content) return {};
  const std::vector<std::string_view> lines = text::lines(*content);
  const std::uint64_t line = test.line;
  const std::uint64_t count = lines.size();
  if (line == 0 || line > count) return {};
  const std::uint64_t first = line > SNIPPET_CONTEXT ? line - SNIPPET_CONTEXT : 1;
  const std::uint64_t last = std::min(count, text::saturating_add(line, SNIPPET_CONTEXT));
  std::vector<SnippetLine> snippet;
  for (std::uint64_t no = first; no <= last; ++no) snippet.push_back({.text = std::string(lines[no - 1]), .no = no, .highlight = no == line});
  return snippet;
}

}  // namespace

TestStats compute_stats(const std::vector<TestCaseView>& cases) {
  TestStats stats;
  std::uint64_t timed = 0;
  for (const TestCaseView& c : cases) {
    if (c.status == model::STATUS_SKIPPED) {
      ++stats.skipped;
      continue;
    }
    ++stats.run;
    if (c.status == model::STATUS_FAIL) {
      ++stats.failed;
    } else {
      ++stats.ok;
    }
    if (c.elapsed_ms == 0) continue;
    stats.fastest_ms = timed == 0 ? c.elapsed_ms : std::min(stats.fastest_ms, c.elapsed_ms);
    stats.slowest_ms = std::max(stats.slowest_ms, c.elapsed_ms);
    stats.total_ms = text::saturating_add(stats.total_ms, c.elapsed_ms);
    ++timed;
  }
  if (timed != 0) stats.avg_ms = stats.total_ms / timed;
  return stats;
}

TestsReport build_tests_report(const std::vector<model::IntegrationRow>& rows, const preflight::PreflightPlan& plan,
                               const fs::path& root) {
  std::unordered_map<std::string, const discover::DiscoveredTest*> discovered;
  for (const discover::DiscoveredTest& test : plan.tests) discovered[test.name] = &test;

  std::set<std::string> all_tags;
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
    if (auto found = discovered.find(row.full_name); found != discovered.end()) c.snippet = snippet_for(*found->second, root);
    all_tags.insert(row.tags.begin(), row.tags.end());
    grouped[row.project][row.suite].push_back(std::move(c));
  }

  TestsReport report;
  for (auto& [project, suites] : grouped) {
    ProjectTestView project_view{.name = project, .suites = {}, .stats = {}};
    std::vector<TestCaseView> project_cases;
    for (auto& [suite, cases] : suites) {
      std::stable_sort(cases.begin(), cases.end(), [](const TestCaseView& a, const TestCaseView& b) { return a.test < b.test; });
      project_cases.insert(project_cases.end(), cases.begin(), cases.end());
      TestStats stats = compute_stats(cases);
      project_view.suites.push_back({.name = suite, .cases = std::move(cases), .stats = stats});
    }
    project_view.stats = compute_stats(project_cases);
    report.projects.push_back(std::move(project_view));
  }
  report.tags.assign(all_tags.begin(), all_tags.end());
  return report;
}

std::string format_timing_stats(const TestStats& s) {
  std::string timing;
  if (s.run != 0) {
    timing = fmt::format(" · {}ms total · {}ms avg · {}ms fastest · {}ms slowest", s.total_ms, s.avg_ms, s.fastest_ms,
                         s.slowest_ms);
  }
  return fmt::format("{} run · {} ok · {} fail · {} skip{}", s.run, s.ok, s.failed, s.skipped, timing);
}

}  // namespace korvex::report::test_view
