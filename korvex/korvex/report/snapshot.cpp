#include "korvex/report/snapshot.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "korvex/adapters/invoke.hpp"
#include "korvex/coverage_ignore.hpp"
#include "korvex/git_diff.hpp"
#include "korvex/report/terminal.hpp"
#include "korvex/vitest_report.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/report.hpp"
#include "korvex_core/scope.hpp"

namespace korvex::report::model {

namespace fs = std::filesystem;
using coverage::CoverageSummary;
using coverage::FileCoverage;
using korvex_common::error::Result;

namespace {

void print_warnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings) std::fprintf(stderr, "%s\n", korvex_common::text::without_controls(warning).c_str());
}

void add_rows(const std::vector<nlohmann::json>& values, std::vector<IntegrationRow>& rows) {
  for (const nlohmann::json& value : values) {
    if (auto row = row_from_value(value)) rows.push_back(std::move(*row));
  }
}

// Every test row of the run, in reading order; bad input is left out with a warning.
std::vector<IntegrationRow> read_rows(const run_dir::RunDir& run, const korvex_core::config::KorvexConfig& config,
                                      const std::vector<adapters::SavedResultRead>& saved,
                                      std::vector<IntegrationRow>& record_rows) {
  auto records = korvex_core::report::read_all_records(run.reports);
  print_warnings(records.warnings);
  add_rows(records.rows, record_rows);
  std::vector<IntegrationRow> rows = record_rows;

  std::vector<std::string> project_keys;
  for (const auto& [key, project] : config.projects) project_keys.push_back(key);
  auto unit = vitest_report::read_unit_rows(run.reports, project_keys);
  print_warnings(unit.warnings);
  add_rows(unit.rows, rows);

  auto adapter = adapters::rows_of(saved);
  print_warnings(adapter.warnings);
  add_rows(adapter.rows, rows);
  return rows;
}

// Projects whose changed lists take in every source their LCOV files measured: the targets of
// integration records, and the projects of the scopes that needed docker.
std::set<std::string> target_projects(const std::vector<IntegrationRow>& record_rows, const preflight::PreflightPlan& plan,
                                      const korvex_core::config::KorvexConfig& config) {
  std::set<std::string> targets;
  for (const IntegrationRow& row : record_rows) {
    if (row.target == "-") continue;
    std::string project = row.target.substr(0, row.target.find('.'));
    if (!project.empty()) targets.insert(std::move(project));
  }
  for (const std::string& scope : plan.docker_scopes) {
    auto projects = korvex_core::scope::resolve_projects(config, scope);
    if (projects) targets.insert(projects->begin(), projects->end());
  }
  return targets;
}

// The records of an LCOV file that exists, without ignored sources; none for a missing file.
Result<std::optional<std::vector<FileCoverage>>> records_of(const fs::path& file, const coverage::CoverageIgnore& ignore) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::optional<std::vector<FileCoverage>>{};
  auto records = coverage::parse_lcov_files(file);
  if (!records) return std::unexpected(records.error());
  return std::optional{ignore.filter_file_coverage(std::move(*records))};
}

void add_optional(std::optional<CoverageSummary>& sum, const std::optional<CoverageSummary>& part) {
  if (!part) return;
  if (!sum) sum = CoverageSummary{};
  *sum += *part;
}

}  // namespace

Result<ReportSnapshot> build_report_snapshot(const fs::path& root, const run_dir::RunDir& run,
                                             const std::vector<discover::ProjectGroup>& groups,
                                             const runner::RunOutcome& outcome, const preflight::PreflightPlan& plan,
                                             const coverage::PackageCoverage& totals,
                                             const korvex_core::config::KorvexConfig& config, bool coverage_on) {
  auto changed = git_diff::changes_by_project(root, groups, config);
  if (!changed) return std::unexpected(changed.error());
  const coverage::CoverageIgnore ignore = coverage::CoverageIgnore::load(root, config);

  ReportSnapshot snapshot;
  std::vector<adapters::RunPackage> packages;
  for (const ProjectRunResult& result : outcome.results) packages.push_back({result.project, result.package});
  snapshot.saved_results = adapters::read_saved_results(adapters::saved_result_dirs(run.reports, packages));
  std::vector<IntegrationRow> record_rows;
  snapshot.integration = read_rows(run, config, snapshot.saved_results, record_rows);
  const TestCounts counts = count_rows(snapshot.integration, plan.skipped.size());
  snapshot.tests_run = counts.run;
  snapshot.tests_skipped = counts.skipped;
  snapshot.tests_failed = counts.failed;
  const std::set<std::string> targets = target_projects(record_rows, plan, config);

  // Every package's three files first: a changed path's source is chosen among the records of
  // all the project's packages, so one package's file of the same name lends it nothing.
  struct PackageRecords {
    std::optional<std::vector<FileCoverage>> unit, integration, package;
  };
  std::vector<PackageRecords> read;
  std::map<std::string, coverage::SourcePaths> sources;
  for (const ProjectRunResult& result : outcome.results) {
    const coverage::CoveragePaths paths(run, result.project);
    PackageRecords records;
    for (auto [file, into] : {std::pair{paths.kind_lcov_file(result.package, config::TestKind::Unit), &records.unit},
                              std::pair{paths.kind_lcov_file(result.package, config::TestKind::Integration), &records.integration},
                              std::pair{paths.lcov_file(result.package), &records.package}}) {
      auto loaded = records_of(file, ignore);
      if (!loaded) return std::unexpected(loaded.error());
      *into = std::move(*loaded);
      if (*into) sources[result.project].add(**into);
    }
    read.push_back(std::move(records));
  }

  // The sources of each project's changed files, for the run's and the projects' figures.
  std::map<std::string, std::set<std::string>> changed_sources;
  for (std::size_t r = 0; r < outcome.results.size(); ++r) {
    const ProjectRunResult& result = outcome.results[r];
    const PackageRecords& records = read[r];
    std::vector<std::string> changed_list;
    if (auto found = changed->find(result.project); found != changed->end()) changed_list = found->second.files;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.id == result.project; });
    if (group == groups.end()) return korvex_common::error::fail(fmt::format("unknown project {}", result.project));
    const std::vector<std::string> prefixes = git_diff::package_prefixes(root, config, *group);

    if (targets.contains(result.project)) {
      changed_list = git_diff::expand_changed_with_lcov_sources(std::move(changed_list),
                                                                records.package.value_or(std::vector<FileCoverage>{}), prefixes);
    }

    ProjectReport report;
    // A missing file reads as no records.
    const std::vector<FileCoverage> none;
    const std::vector<FileCoverage>& unit_records = records.unit ? *records.unit : none;
    const std::vector<FileCoverage>& integration_records = records.integration ? *records.integration : none;
    const std::vector<FileCoverage>& package_records = records.package ? *records.package : none;
    const coverage::SourcePaths& project_sources = sources[result.project];
    for (const std::string& path : changed_list) {
      if (auto source = project_sources.best_for(path); source && !ignore.is_ignored(path)) {
        changed_sources[result.project].insert(*source);
      }
    }
    if (!changed_list.empty()) {
      report.changed_unit = coverage::summary_for_files(unit_records, changed_list, ignore, project_sources);
      report.changed_integration = coverage::summary_for_files(integration_records, changed_list, ignore, project_sources);
      report.changed_total = coverage::summary_for_files(package_records, changed_list, ignore, project_sources);
    }
    if (coverage_on) {
      report.changed_files = coverage::file_coverage_for_records(unit_records, integration_records, package_records,
                                                                 changed_list, ignore, project_sources);
    } else {
      for (const std::string& path : changed_list) report.changed_files.push_back({std::nullopt, std::nullopt, path, {}});
    }
    report.project = result.project;
    report.package = result.package;
    report.passed = result.passed;
    snapshot.projects.push_back(std::move(report));
  }

  // The run's changed figures take each changed source once, with the lines any package covered,
  // as the run's totals do: a source two packages measured is not counted twice.
  for (const ProjectReport& report : snapshot.projects) {
    add_optional(snapshot.changed_unit, report.changed_unit);
    add_optional(snapshot.changed_integration, report.changed_integration);
  }
  std::vector<fs::path> unit_files, integration_files, package_files;
  std::map<std::string, std::vector<fs::path>> package_files_by_project;
  std::set<std::string> all_changed_sources;
  for (const auto& [project, sources_of_project] : changed_sources) all_changed_sources.insert(sources_of_project.begin(), sources_of_project.end());
  for (const ProjectRunResult& result : outcome.results) {
    const coverage::CoveragePaths paths(run, result.project);
    unit_files.push_back(paths.kind_lcov_file(result.package, config::TestKind::Unit));
    integration_files.push_back(paths.kind_lcov_file(result.package, config::TestKind::Integration));
    package_files.push_back(paths.lcov_file(result.package));
    package_files_by_project[result.project].push_back(paths.lcov_file(result.package));
  }
  for (auto [files, into] : {std::pair{&unit_files, &snapshot.changed_unit},
                             std::pair{&integration_files, &snapshot.changed_integration}}) {
    if (!*into) continue;
    auto merged = coverage::merged_summary_of(*files, all_changed_sources, ignore);
    if (!merged) return std::unexpected(merged.error());
    *into = *merged;
  }
  auto merged_total = coverage::merged_summary_of(package_files, all_changed_sources, ignore);
  if (!merged_total) return std::unexpected(merged_total.error());
  snapshot.changed_total = *merged_total;
  for (const auto& [project, files] : package_files_by_project) {
    auto merged = coverage::merged_summary_of(files, changed_sources[project], ignore);
    if (!merged) return std::unexpected(merged.error());
    snapshot.changed_by_project[project] = *merged;
  }

  auto diff = diff_view::build_project_diff_sections(root, run, config, groups, snapshot.projects, ignore, *changed);
  if (!diff) return std::unexpected(diff.error());
  snapshot.diff = std::move(*diff);

  snapshot.packages_total = outcome.results.size();
  for (const ProjectRunResult& result : outcome.results) snapshot.packages_passed += result.passed ? 1 : 0;
  snapshot.packages_failed = snapshot.packages_total - snapshot.packages_passed;
  snapshot.tests = test_view::build_tests_report(snapshot.integration, plan, root);
  snapshot.run_id = run.id;
  snapshot.ok = !outcome.failed && snapshot.tests_failed == 0;
  snapshot.totals = totals;
  snapshot.html_path = run.index_page();
  snapshot.root = root;
  snapshot.coverage_on = coverage_on;
  return snapshot;
}

std::string format_status_line(const ReportSnapshot& snapshot, std::size_t width) {
  std::string row = terminal::format_status_row(snapshot);
  if (row.size() <= width) return row;
  if (width <= 3) return std::string(width, '.');
  return row.substr(0, korvex_common::text::char_floor(row, width - 3)) + "...";
}

}  // namespace korvex::report::model
