// The report snapshot of one configuration root's run: a self-contained value holding everything
// the terminal report and the HTML report show, built once after the runner has finished. The
// views only read it. (Its records live in the model namespace with the rows they hold.)
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvex/adapters/invoke.hpp"
#include "korvex/coverage.hpp"
#include "korvex/discover.hpp"
#include "korvex/git_diff.hpp"
#include "korvex/preflight.hpp"
#include "korvex/report/diff_view.hpp"
#include "korvex/report/model.hpp"
#include "korvex/report/test_view.hpp"
#include "korvex/run_dir.hpp"
#include "korvex/runner.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex::report::model {

struct ReportSnapshot {
  coverage::PackageCoverage totals;  // the run totals the driver computed
  // The run's changed-file figures, each changed source and line counted once however many
  // packages measured it; the optional ones are present when at least one package has one.
  std::optional<coverage::CoverageSummary> changed_unit;
  std::optional<coverage::CoverageSummary> changed_integration;
  coverage::CoverageSummary changed_total;
  // The same total for each project's own changed sources, keyed by project.
  std::map<std::string, coverage::CoverageSummary> changed_by_project;
  std::string run_id;
  std::vector<ProjectReport> projects;  // one per package result, in the runner's order
  std::vector<diff_view::ProjectDiffSection> diff;  // the changed lines of every project
  std::vector<IntegrationRow> integration;  // every test row: records, then unit reports, then adapter results
  test_view::TestsReport tests;
  std::filesystem::path html_path;  // index.html in the run's reports directory
  std::filesystem::path root;       // the configuration root the run tested
  std::uint64_t packages_passed = 0;
  std::uint64_t packages_total = 0;
  std::uint64_t packages_failed = 0;  // total - passed
  std::uint64_t tests_run = 0;
  std::uint64_t tests_skipped = 0;
  std::uint64_t tests_failed = 0;
  // Whether the root passed: the runner did not fail and no test row failed (a failing integration
  // record fails the root even when its package passed). The driver clears it when writing the
  // HTML report failed (the root fails then too), before the terminal report.
  bool ok = false;
  bool coverage_on = false;  // whether coverage was measured in this run
};

// The saved adapter results of the outcome's packages (`adapters::saved_result_dirs`, in path
// order) for the test rows and the phases page: those the runner holds as saved, taken over from
// the outcome, the others read once.
std::vector<adapters::SavedResultRead> read_run_results(const run_dir::RunDir& run, runner::RunOutcome& outcome);

// Builds the snapshot of a finished root from the run's figures and its changes since the diff
// bases (`git_diff::changes_by_project`), asked of `totals` and then `changes` once the test rows
// are read, so that both can be made meanwhile (the figures may still change the outcome's
// tracefiles until `totals` answers), what git answered of their repositories (`repo_diffs`, which
// `diff_view::ask_ahead` may have filled) and its saved results (`read_run_results`):
// - rows: the integration records, then the Vitest unit reports (each file under the longest
//   configured project key its name starts with), then the saved adapter results, all converted by
//   `row_from_value` (the adapter rows by its equal `row_from_test_row`); a bad record line, a
//   broken unit report or an unreadable file is left out with a warning on standard error, and the
//   other rows stand;
// - counts of the rows (with no rows, the plan's skipped tests count as skipped);
// - per result, the coverage of the package's files changed since the project's diff base, its
//   changed list widened with the sources its LCOV file measured when the project is the target
//   of an integration record (`target_project`) or named by a docker scope of the plan;
// - the diff view of those changed files, and the tests view, with source snippets of the plan's
//   discovered tests.
// `plan` is the preflight plan whose skipped tests the report should count; `ignore` the root's
// coverage ignore rules, read once for the run. Errors (the run ends with them): those of `totals` and `changes`,
// an LCOV file that exists but cannot be read, a result whose project has no group ("unknown project {}"), and the diff view's errors.
korvex_common::error::Result<ReportSnapshot> build_report_snapshot(
    const std::filesystem::path& root, const run_dir::RunDir& run, const std::vector<discover::ProjectGroup>& groups,
    const runner::RunOutcome& outcome, const preflight::PreflightPlan& plan,
    const std::function<korvex_common::error::Result<coverage::PackageCoverage>()>& totals,
    const korvex_core::config::KorvexConfig& config, const coverage::CoverageIgnore& ignore, bool coverage_on,
    const std::function<korvex_common::error::Result<git_diff::ChangesByProject>()>& changes,
    korvex_common::git_diff::RepoDiffs& repo_diffs, const std::vector<adapters::SavedResultRead>& saved);

}  // namespace korvex::report::model
