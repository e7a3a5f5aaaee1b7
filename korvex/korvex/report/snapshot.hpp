// The report snapshot of one configuration root's run: a self-contained value holding everything
// the terminal report and the HTML report show, built once after the runner has finished. The
// views only read it. (Its records live in the model namespace with the rows they hold.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "korvex/coverage.hpp"
#include "korvex/report/model.hpp"
#include "korvex/report/test_view.hpp"

namespace korvex::report::model {

struct ReportSnapshot {
  coverage::PackageCoverage totals;  // the run totals the driver computed
  // Sums of the packages' changed-file summaries; the optional ones are present when at least one
  // package has one.
  std::optional<coverage::CoverageSummary> changed_unit;
  std::optional<coverage::CoverageSummary> changed_integration;
  coverage::CoverageSummary changed_total;
  std::string run_id;
  std::vector<ProjectReport> projects;  // one per package result, in the runner's order
  std::vector<IntegrationRow> integration;  // every test row: records, then unit reports, then adapter results
  test_view::TestsReport tests;
  std::filesystem::path html_path;  // index.html in the run's reports directory
  std::uint64_t packages_passed = 0;
  std::uint64_t packages_total = 0;
  std::uint64_t packages_failed = 0;  // total - passed
  std::uint64_t tests_run = 0;
  std::uint64_t tests_skipped = 0;
  std::uint64_t tests_failed = 0;
  // Whether the root passed. Built as the negation of the runner's failed flag; the driver clears
  // it when writing the HTML report failed (the root fails then too), before the terminal report.
  bool ok = false;
  bool coverage_on = false;  // whether coverage was measured in this run
};

// The status row of the terminal report cut to `width` bytes: unchanged when it fits; otherwise,
// for a width above 3, its first width - 3 bytes (moved back to the start of a character) and
// "..."; for a width of 3 or less, the first `width` characters of "...".
std::string format_status_line(const ReportSnapshot& snapshot, std::size_t width);

}  // namespace korvex::report::model
