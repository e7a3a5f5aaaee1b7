/*
 * Builds the report snapshot of a finished run. Test rows are first read from the integration
 * records, the Vitest unit reports and the saved adapter results, then counted. Each package
 * result then gets its changed list from git, widened with its measured LCOV sources when its
 * project is a target, and its changed-file coverage. Those per-package reports feed the run-wide
 * and per-project changed figures and the diff view, and the package counts and pass status are
 * filled last. `read_run_results` supplies the build's `saved` argument, handing over what the
 * outcome already holds.
 */
#include "korvex/report/snapshot.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "korvex/adapters/invoke.hpp"
#include "korvex/coverage_ignore.hpp"
#include "korvex/tracefile.hpp"
#include "korvex/git_diff.hpp"
#include "korvex/vitest_report.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/report.hpp"
#include "korvex_core/scope.hpp"

namespace korvex::report::model {

namespace fs = std::filesystem;
namespace files = korvex_common::files;
namespace text = korvex_common::text;
using coverage::CoverageSummary;
using coverage::FileCoverage;
using korvex_common::error::Result;

namespace {

void print_warnings(const std::vector<std::string>& warnings) {
  // Control characters are stripped before writing, so a warning quoting input text cannot send
  // terminal escapes; each warning ends with its own line feed.
  for (const std::string& warning : warnings) files::write_stream(stderr, text::without_controls(warning) + "\n");
}

void add_rows(const std::vector<nlohmann::json>& values, std::vector<IntegrationRow>& rows) {
  for (const nlohmann::json& value : values) {
    // Values `row_from_value` turns down are dropped here without a warning; order is kept.
    if (auto row = row_from_value(value)) rows.push_back(std::move(*row));
  }
}

// Every test row of the run, in reading order; bad input is left out with a warning.
std::vector<IntegrationRow> read_rows(const run_dir::RunDir& run, const korvex_core::config::KorvexConfig& config,
                                      const std::vector<adapters::SavedResultRead>& saved,
                                      std::vector<IntegrationRow>& record_rows) {
  // `record_rows` receives only the integration records so that `target_projects` can read their
  // targets; `rows` starts as a copy and then grows with the unit and adapter rows.
  auto records = korvex_core::report::read_all_records(run.reports);
  print_warnings(records.warnings);
  add_rows(records.rows, record_rows);
  std::vector<IntegrationRow> rows = record_rows;

  std::vector<std::string> project_keys;
  // The configured project keys let `read_unit_rows` assign each unit report to a project.
  for (const auto& [key, project] : config.projects) project_keys.push_back(key);
  auto unit = vitest_report::read_unit_rows(run.reports, project_keys);
  print_warnings(unit.warnings);
  add_rows(unit.rows, rows);

  auto adapter = adapters::rows_of(saved);
  print_warnings(adapter.warnings);
  rows.reserve(rows.size() + adapter.rows.size());
  // Adapter rows are converted by `row_from_test_row` instead of `row_from_value`, and are
  // appended last.
  for (auto& row : adapter.rows) rows.push_back(row_from_test_row(std::move(row)));
  return rows;
}

// Projects whose changed lists take in every source their LCOV files measured: the targets of
// integration records, and the projects of the scopes that needed docker.
std::set<std::string> target_projects(const std::vector<IntegrationRow>& record_rows, const preflight::PreflightPlan& plan,
                                      const korvex_core::config::KorvexConfig& config) {
  std::set<std::string> targets;
  for (const IntegrationRow& row : record_rows) {
    // "-" marks a record without a target.
    if (row.target == "-") continue;
    // The project is the target up to its first dot, e.g. "api.db" gives "api"; a target with no
    // dot is taken whole.
    std::string project = row.target.substr(0, row.target.find('.'));
    // A target starting with a dot yields an empty project, which is skipped.
    if (!project.empty()) targets.insert(std::move(project));
  }
  for (const std::string& scope : plan.docker_scopes) {
    auto projects = korvex_core::scope::resolve_projects(config, scope);
    // A scope that resolves to no projects, such as one naming nothing configured, is passed over.
    if (projects) targets.insert(projects->begin(), projects->end());
  }
  return targets;
}

// The files of the result's project changed since its diff base, widened with the sources its
// package's LCOV file measured when the project is one of `targets`.
Result<std::vector<std::string>> changed_list_of(const ProjectRunResult& result,
                                                 const coverage::PackageTracefiles& tracefiles,
                                                 const git_diff::ChangesByProject& changed,
                                                 const std::set<std::string>& targets, const fs::path& root,
                                                 const std::vector<discover::ProjectGroup>& groups,
                                                 const korvex_core::config::KorvexConfig& config,
                                                 const coverage::CoverageIgnore& ignore) {
  std::vector<std::string> changed_list;
  // A project git reported no changes for starts with an empty list.
  if (auto found = changed.find(result.project); found != changed.end()) changed_list = found->second.files;
  auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == result.project; });
  // The group is looked up before the target check, so a result whose project has no group fails
  // the build even when it is not a target.
  if (group == groups.end()) return korvex_common::error::fail(fmt::format("unknown project {}", result.project));
  // Non-target projects keep exactly the files git reported.
  if (!targets.contains(result.project)) return changed_list;
  std::vector<FileCoverage> measured;
  // Without a package file nothing was measured, so the list is widened by nothing; ignored
  // sources are dropped before widening.
  if (tracefiles.package) measured = coverage::filter_file_coverage(coverage::file_coverage_of(*tracefiles.package), ignore);
  return git_diff::expand_changed_with_lcov_sources(std::move(changed_list), measured,
                                                    git_diff::package_prefixes(root, config, *group));
}

// A package's row: the coverage of its changed files in each of its three files (a missing file
// has no records), file by file when coverage was measured.
ProjectReport project_report(const ProjectRunResult& result, const coverage::PackageTracefiles& tracefiles,
                             const std::vector<std::string>& changed_list, const coverage::CoverageIgnore& ignore,
                             bool coverage_on) {
  ProjectReport report;
  // An empty tracefile stands in for a missing file, so a missing phase gives a present, all-zero
  // figure rather than none.
  const coverage::Tracefile none;
  const coverage::Tracefile* unit = tracefiles.phase("unit");
  const coverage::Tracefile* integration = tracefiles.phase("integration");
  const coverage::Tracefile* package = tracefiles.package ? &*tracefiles.package : nullptr;
  // With no changed files the three changed figures stay unset, which `add_changed_figures` reads
  // as the project having no figure of that kind.
  if (!changed_list.empty()) {
    report.changed_unit = coverage::summary_for_files(unit ? *unit : none, changed_list, ignore);
    report.changed_integration = coverage::summary_for_files(integration ? *integration : none, changed_list, ignore);
    report.changed_total = coverage::summary_for_files(package ? *package : none, changed_list, ignore);
  }
  if (coverage_on) {
    // Missing files are passed as null pointers here, not as `none`.
    report.changed_files = coverage::file_coverage_for_records(unit, integration, package, changed_list, ignore);
  } else {
    for (const std::string& path : changed_list) {
      // Without coverage each changed path is still listed, with no phase figures and a zero
      // total.
      report.changed_files.push_back({.unit = std::nullopt, .integration = std::nullopt, .path = path, .total = {}});
    }
  }
  report.project = result.project;
  report.package = result.package;
  report.passed = result.passed;
  return report;
}

// Each project's package tracefiles, in the runner's order.
coverage::TracefilesByProject package_tracefiles_by_project(const runner::RunOutcome& outcome,
                                                            const std::vector<coverage::PackageTracefiles>& tracefiles) {
  coverage::TracefilesByProject by_project;
  // `tracefiles` is indexed by result, so it must have one entry per result; the caller ensures
  // this with its `no_coverage` fallback.
  for (std::size_t r = 0; r < outcome.results.size(); ++r) {
    // Every project gets an entry, empty when none of its packages wrote a package file.
    auto& of_project = by_project[outcome.results[r].project];
    if (tracefiles[r].package) of_project.push_back(&*tracefiles[r].package);
  }
  return by_project;
}

// The run's and each project's changed figures: each changed source once, with the lines any
// package covered, as the run's totals count them: a source two packages measured is not counted
// twice.
void add_changed_figures(ReportSnapshot& snapshot, const runner::RunOutcome& outcome,
                         const std::vector<coverage::PackageTracefiles>& tracefiles_of_results,
                         const std::map<std::string, std::set<std::string>>& changed_sources,
                         const coverage::CoverageIgnore& ignore) {
  // A kind has a changed figure for the run when a project has one for it.
  auto any_project_has = [&](std::optional<CoverageSummary> ProjectReport::*figure) {
    // Called after `snapshot.projects` is filled, since it reads the per-package reports.
    return std::any_of(snapshot.projects.begin(), snapshot.projects.end(),
                       [&](const ProjectReport& report) { return (report.*figure).has_value(); });
  };
  std::vector<const coverage::Tracefile*> unit, integration, packages;
  std::map<std::string, std::vector<const coverage::Tracefile*>> packages_by_project;
  for (std::size_t r = 0; r < outcome.results.size(); ++r) {
    const coverage::PackageTracefiles& tracefiles = tracefiles_of_results[r];
    if (const auto* phase = tracefiles.phase("unit")) unit.push_back(phase);
    if (const auto* phase = tracefiles.phase("integration")) integration.push_back(phase);
    // Creating the entry even without a package file gives every result's project a key in
    // `changed_by_project`.
    auto& of_project = packages_by_project[outcome.results[r].project];
    if (tracefiles.package) {
      packages.push_back(&*tracefiles.package);
      of_project.push_back(&*tracefiles.package);
    }
  }
  // The run's figures are taken over the union of all projects' changed sources.
  std::set<std::string> all_changed_sources;
  for (const auto& [project, sources_of_project] : changed_sources) {
    all_changed_sources.insert(sources_of_project.begin(), sources_of_project.end());
  }
  // The run-wide unit figure stays unset unless some package has a changed unit figure; the
  // integration figure below follows the same rule.
  if (any_project_has(&ProjectReport::changed_unit)) {
    snapshot.changed_unit = coverage::merged_summary(unit, ignore, &all_changed_sources);
  }
  if (any_project_has(&ProjectReport::changed_integration)) {
    snapshot.changed_integration = coverage::merged_summary(integration, ignore, &all_changed_sources);
  }
  // The run's changed total is always set, zero when nothing was measured or changed.
  snapshot.changed_total = coverage::merged_summary(packages, ignore, &all_changed_sources);
  // A project with no changed sources is summarised over this empty set rather than over
  // everything it measured.
  static const std::set<std::string> none;
  for (const auto& [project, project_files] : packages_by_project) {
    const auto found = changed_sources.find(project);
    snapshot.changed_by_project[project] =
        coverage::merged_summary(project_files, ignore, found == changed_sources.end() ? &none : &found->second);
  }
}

}  // namespace

std::vector<adapters::SavedResultRead> read_run_results(const run_dir::RunDir& run, runner::RunOutcome& outcome) {
  std::vector<adapters::RunPackage> packages;
  for (const ProjectRunResult& result : outcome.results) {
    // One entry per result, in the runner's order, naming where its saved results lie.
    packages.push_back({.project = result.project, .package = result.package});
  }
  // The outcome's already-saved results are moved in, so `outcome.saved` must not be read
  // afterwards; only the remaining packages' results are read from disk.
  return adapters::read_saved_results(adapters::saved_result_dirs(run.reports, packages), std::move(outcome.saved));
}

Result<ReportSnapshot> build_report_snapshot(const fs::path& root, const run_dir::RunDir& run,
                                             const std::vector<discover::ProjectGroup>& groups,
                                             const runner::RunOutcome& outcome, const preflight::PreflightPlan& plan,
                                             const std::function<Result<coverage::PackageCoverage>()>& totals,
                                             const korvex_core::config::KorvexConfig& config,
                                             const coverage::CoverageIgnore& ignore, bool coverage_on,
                                             const std::function<Result<git_diff::ChangesByProject>()>& changes,
                                             korvex_common::git_diff::RepoDiffs& repo_diffs,
                                             const std::vector<adapters::SavedResultRead>& saved) {
  ReportSnapshot snapshot;
  std::vector<IntegrationRow> record_rows;
  // `read_rows` also fills `record_rows` with the integration records alone, for `target_projects`
  // below.
  snapshot.integration = read_rows(run, config, saved, record_rows);
  // The plan's skipped-test count is passed so that a run with no rows still counts those tests as
  // skipped.
  const TestCounts counts = count_rows(snapshot.integration, plan.skipped.size());
  snapshot.tests_run = counts.run;
  snapshot.tests_skipped = counts.skipped;
  snapshot.tests_failed = counts.failed;
  snapshot.tests = test_view::build_tests_report(snapshot.integration, plan, root);
  // Targets depend only on the records and the plan, so they are settled before `totals` and
  // `changes` are asked.
  const std::set<std::string> targets = target_projects(record_rows, plan, config);
  // Asked only now: what comes before needs neither the figures nor git.
  KORVEX_TRY_ASSIGN(snapshot.totals, totals());
  KORVEX_TRY_ASSIGN(const git_diff::ChangesByProject changed, changes());

  // The sources of each project's changed files, for the run's and the projects' figures.
  std::map<std::string, std::set<std::string>> changed_sources;
  // An outcome without tracefiles (none imported) measured nothing.
  const std::vector<coverage::PackageTracefiles> no_coverage(outcome.results.size());
  // Coverage is used only when it has one entry per result; otherwise every package is treated as
  // having no tracefiles, keeping the index `r` valid in the loops below.
  const std::vector<coverage::PackageTracefiles>& tracefiles =
      outcome.coverage.size() == outcome.results.size() ? outcome.coverage : no_coverage;
  for (std::size_t r = 0; r < outcome.results.size(); ++r) {
    const ProjectRunResult& result = outcome.results[r];
    // An error here, an unknown project or an unreadable LCOV source, ends the whole build.
    KORVEX_TRY_ASSIGN(const std::vector<std::string> changed_list,
                      changed_list_of(result, tracefiles[r], changed, targets, root, groups, config, ignore));
    for (const std::string& path : changed_list) {
      // Ignored paths stay in the package's changed list but are kept out of the sources the run's
      // and projects' figures count.
      if (!ignore.is_ignored(path)) changed_sources[result.project].insert(path);
    }
    snapshot.projects.push_back(project_report(result, tracefiles[r], changed_list, ignore, coverage_on));
  }
  // Must follow the loop, since it reads every project report and the collected changed sources.
  add_changed_figures(snapshot, outcome, tracefiles, changed_sources, ignore);

  KORVEX_TRY_ASSIGN(snapshot.diff, diff_view::build_project_diff_sections(root, config, groups, snapshot.projects,
                                                                          package_tracefiles_by_project(outcome, tracefiles),
                                                                          ignore, changed, repo_diffs));

  snapshot.packages_total = outcome.results.size();
  for (const ProjectRunResult& result : outcome.results) snapshot.packages_passed += result.passed ? 1 : 0;
  // `packages_passed` counts results, so it never exceeds `packages_total` and the subtraction
  // cannot wrap.
  snapshot.packages_failed = snapshot.packages_total - snapshot.packages_passed;
  snapshot.run_id = run.id;
  // A failing test row fails the root even when every package passed, as does a failed runner
  // outcome.
  snapshot.ok = !outcome.failed && snapshot.tests_failed == 0;
  snapshot.html_path = run.index_page();
  snapshot.root = root;
  snapshot.coverage_on = coverage_on;
  return snapshot;
}

}  // namespace korvex::report::model
