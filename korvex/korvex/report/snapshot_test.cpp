#include "korvex/report/snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "korvex/report/terminal.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace korvex::report;
using korvex::coverage::CoverageSummary;
using korvex::discover::ProjectGroup;
using korvex::discover::WorkspaceMember;
using korvex_core::config::KorvexConfig;

namespace {

constexpr const char* RUN_ID = "20260101-120000-abcdef";
// The report path in the golden files: the real one lies in a temporary directory.
constexpr const char* MASKED_HTML = "<tmp>/runs/20260101-120000-abcdef/reports/index.html";

// The fixture's workspace as a repository whose branch changed one line in each project since
// main, and its run directory. Everything else a snapshot needs is derived by `Inputs`.
void prepare(const fs::path& dir) {
  const fs::path fixture = korvex_test::fixtures_dir() / "report";
  fs::copy(fixture / "workspace", dir / "ws", fs::copy_options::recursive);
  fs::create_directories(dir / "runs");
  fs::copy(fixture / "run", dir / "runs" / RUN_ID, fs::copy_options::recursive);
  korvex_test::git_init(dir / "ws");
  korvex_test::git_commit_all(dir / "ws", "base");
  korvex_test::git_ok(dir / "ws", {"checkout", "-q", "-b", "feature"});
  for (const char* file : {"ws/api/core/src/lib.rs", "ws/web/ui/src/app.js"}) {
    korvex_test::write_file(dir / file, korvex_test::read_file(dir / file) + "// changed\n");
  }
  korvex_test::git_commit_all(dir / "ws", "change");
}

// The snapshot as the driver builds it: with the changes git gives and the results the run saved.
korvex_common::error::Result<model::ReportSnapshot> build(const fs::path& root, const korvex::run_dir::RunDir& run,
                                                          const std::vector<ProjectGroup>& groups,
                                                          const korvex::runner::RunOutcome& outcome,
                                                          const korvex::preflight::PreflightPlan& plan,
                                                          const korvex::coverage::PackageCoverage& totals,
                                                          const KorvexConfig& config,
                                                          const korvex::coverage::CoverageIgnore& ignore, bool coverage_on) {
  korvex_common::git_diff::RepoDiffs repo_diffs;
  korvex::runner::RunOutcome held = outcome;
  return model::build_report_snapshot(
      root, run, groups, outcome, plan, [&] { return totals; }, config, ignore, coverage_on,
      [&] { return korvex::git_diff::changes_by_project(root, groups, config); }, repo_diffs,
      model::read_run_results(run, held));
}

struct Inputs {
  fs::path root;
  korvex::run_dir::RunDir run;
  KorvexConfig config;
  std::vector<ProjectGroup> groups;
  korvex::runner::RunOutcome outcome;
  korvex::preflight::PreflightPlan plan;
  korvex::coverage::PackageCoverage totals;

  explicit Inputs(const fs::path& dir) : root(dir / "ws") {
    run.id = RUN_ID;
    run.dir = dir / "runs" / RUN_ID;
    run.reports = run.dir / "reports";
    run.coverage = run.dir / "coverage";
    config = KorvexConfig::load(root).value();
    groups = {ProjectGroup{"api", {WorkspaceMember{"core", "api/core/Cargo.toml", "api", false}}},
              ProjectGroup{"web", {WorkspaceMember{"ui", "web/ui/package.json", "web", true}}}};
    outcome.results = {{.coverage = {}, .project = "api", .package = "core", .passed = true},
                       {.coverage = {}, .project = "web", .package = "ui", .passed = false}};
    outcome.failed = true;
    totals.unit = CoverageSummary{.lines_hit = 5, .lines_found = 12, .functions_hit = 2, .functions_found = 3};
    totals.total = CoverageSummary{.lines_hit = 6, .lines_found = 15, .functions_hit = 2, .functions_found = 3};
  }

  // The outcome with its packages' tracefiles as the runner hands them on: read from the run's files.
  korvex::runner::RunOutcome outcome_with_coverage() const {
    korvex::runner::RunOutcome read = outcome;
    read.coverage.clear();
    for (const auto& result : outcome.results) {
      const korvex::coverage::CoveragePaths paths(run, result.project);
      korvex::coverage::PackageTracefiles tracefiles;
      for (korvex::config::TestKind kind : {korvex::config::TestKind::Unit, korvex::config::TestKind::Integration}) {
        auto phase = korvex::coverage::read_tracefile(paths.kind_lcov_file(result.package, kind)).value();
        if (phase) tracefiles.phases.emplace(kind.as_str(), std::move(*phase));
      }
      tracefiles.package = korvex::coverage::read_tracefile(paths.lcov_file(result.package)).value();
      read.coverage.push_back(std::move(tracefiles));
    }
    return read;
  }

  model::ReportSnapshot snapshot(bool coverage_on = true) const {
    const auto ignore = korvex::coverage::CoverageIgnore::load(root, config);
    const korvex::runner::RunOutcome outcome = outcome_with_coverage();
    auto built = build(root, run, groups, outcome, plan, totals, config, ignore, coverage_on);
    EXPECT_TRUE(built) << built.error().alternate();
    return built.value_or(model::ReportSnapshot{});
  }
};

// Started by the terminal tests under `script` with KORVEX_TEST_PRINT_REPORT naming a prepared
// fixture directory: the program prints that run's terminal report and exits before any test.
const bool printed_for_a_terminal = [] {
  const char* dir = std::getenv("KORVEX_TEST_PRINT_REPORT");
  if (dir == nullptr) return false;
  model::ReportSnapshot snapshot = Inputs(dir).snapshot();
  snapshot.html_path = MASKED_HTML;
  print_aggregate_report(snapshot, std::getenv("KORVEX_TEST_PRINT_QUIET") == nullptr);
  std::exit(0);
}();

const model::ProjectReport& report_of(const model::ReportSnapshot& s, const std::string& project) {
  for (const auto& r : s.projects) {
    if (r.project == project) return r;
  }
  static const model::ProjectReport none;
  ADD_FAILURE() << "no report of " << project;
  return none;
}

std::vector<std::string> changed_paths(const model::ProjectReport& report) {
  std::vector<std::string> paths;
  for (const auto& file : report.changed_files) paths.push_back(file.path);
  return paths;
}

// Runs this test program under `script`, so that its standard output is a terminal (its warnings
// on standard error are dropped: the terminal would mix them in).
std::string print_on_a_terminal(const fs::path& dir, const std::string& env) {
  auto result = korvex_test::run_shell(env + " KORVEX_TEST_PRINT_REPORT='" + dir.string() + "' script -qec \"'" +
                                       fs::read_symlink("/proc/self/exe").string() + "' 2>/dev/null\" /dev/null < /dev/null");
  EXPECT_EQ(result.status, 0) << result.err;
  std::string out;
  for (char c : result.out) {
    if (c != '\r') out += c;  // the terminal turns each line feed into a carriage return and a line feed
  }
  return out;
}

std::string escapes_shown(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\x1b' ? std::string("\\e") : std::string(1, c);
  return out;
}

}  // namespace

TEST(ReportSnapshot, RowsCountsAndChangedFileCoverage) {
  korvex_test::GitEnv git_env;
  korvex_test::TempDir dir;
  prepare(dir.path());
  Inputs inputs(dir.path());

  testing::internal::CaptureStderr();
  model::ReportSnapshot s = inputs.snapshot();
  std::string warnings = testing::internal::GetCapturedStderr();

  // A record line that is not JSON and a broken unit report are left out, named in a warning.
  const std::string reports = inputs.run.reports.string();
  EXPECT_NE(warnings.find("warning: integration record left out: " + reports + "/integration/api.json:2:"), std::string::npos)
      << warnings;
  EXPECT_NE(warnings.find("warning: unit report " + reports + "/unit/broken.json left out: "), std::string::npos) << warnings;

  // Records first, then unit rows, then adapter rows in path order.
  std::vector<std::string> rows;
  for (const auto& row : s.integration) rows.push_back(row.project + "/" + row.suite + "/" + row.test + "=" + row.status);
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "api/http/get_user=ok", "api/http/delete_user=FAIL", "api/http/list_users=skipped",
                      "web/unit/renders_the_greeting=ok", "web/unit/shows_the_old_version=skipped",
                      "api/unit/core: tests::adds=ok", "api/unit/core: tests::subtracts=ok",
                      "web/unit/ui: app greets\x1b[2J=FAIL", "web/unit/ui: app waits=skipped"}));
  EXPECT_EQ(s.integration[1].reason, "HTTP 500: internal error");
  EXPECT_EQ(s.integration[1].target, "api.db");
  EXPECT_EQ(s.tests_run, 6u);
  EXPECT_EQ(s.tests_skipped, 3u);
  EXPECT_EQ(s.tests_failed, 2u);
  EXPECT_EQ(s.packages_total, 2u);
  EXPECT_EQ(s.packages_passed, 1u);
  EXPECT_EQ(s.packages_failed, 1u);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.run_id, RUN_ID);
  EXPECT_EQ(s.html_path, inputs.run.reports / "index.html");
  ASSERT_EQ(s.tests.projects.size(), 2u);

  // The record targets api, so api's changed list takes in every source its LCOV file measured.
  // The adapter rows name every project as their own target: web's list stays the changed file.
  const model::ProjectReport& api = report_of(s, "api");
  EXPECT_EQ(changed_paths(api), (std::vector<std::string>{"api/core/src/lib.rs", "api/core/src/untouched.rs"}));
  EXPECT_EQ(api.changed_total,
            (CoverageSummary{.lines_hit = 5, .lines_found = 11, .functions_hit = 0, .functions_found = 0}));
  EXPECT_EQ(api.changed_unit,
            (CoverageSummary{.lines_hit = 4, .lines_found = 11, .functions_hit = 0, .functions_found = 0}));
  EXPECT_EQ(api.changed_integration,
            (CoverageSummary{.lines_hit = 2, .lines_found = 8, .functions_hit = 0, .functions_found = 0}));
  EXPECT_TRUE(api.passed);
  const model::ProjectReport& web = report_of(s, "web");
  EXPECT_EQ(changed_paths(web), std::vector<std::string>{"web/ui/src/app.js"});
  EXPECT_EQ(web.changed_total,
            (CoverageSummary{.lines_hit = 1, .lines_found = 3, .functions_hit = 0, .functions_found = 0}));
  EXPECT_EQ(web.changed_integration,
            (CoverageSummary{.lines_hit = 0, .lines_found = 0, .functions_hit = 0, .functions_found = 0}));  // no file: zero, yet present
  EXPECT_FALSE(web.passed);
  EXPECT_EQ(s.changed_total,
            (CoverageSummary{.lines_hit = 6, .lines_found = 14, .functions_hit = 0, .functions_found = 0}));
  EXPECT_EQ(s.changed_unit,
            (CoverageSummary{.lines_hit = 5, .lines_found = 14, .functions_hit = 0, .functions_found = 0}));

  // The diff view shows both projects' changed files.
  ASSERT_EQ(s.diff.size(), 2u);
  EXPECT_EQ(s.diff[0].name, "api");
  EXPECT_EQ(s.diff[0].file_count, 2u);
  EXPECT_FALSE(s.diff[1].all_passed);

  // Without coverage the changed paths are listed with zero totals.
  testing::internal::CaptureStderr();
  model::ReportSnapshot off = inputs.snapshot(false);
  testing::internal::GetCapturedStderr();
  const model::ProjectReport& web_off = report_of(off, "web");
  ASSERT_EQ(web_off.changed_files.size(), 1u);
  EXPECT_EQ(web_off.changed_files[0].total, CoverageSummary{});
  EXPECT_FALSE(web_off.changed_files[0].unit);
}

TEST(ReportSnapshot, AnotherPackagesFileOfTheSameNameLendsNothing) {
  korvex_test::GitEnv git_env;
  korvex_test::TempDir dir;
  prepare(dir.path());
  // A second package of web whose LCOV holds only its own app.js, every line hit: within that
  // file alone it is the one candidate for the changed web/ui/src/app.js, which ui's files name.
  korvex_test::write_file(dir / "runs" / RUN_ID / "coverage/web/lib.lcov",
                          "SF:/ci/web/lib/src/app.js\nDA:1,1\nDA:2,1\nDA:3,1\nDA:4,1\nLF:4\nLH:4\nend_of_record\n");
  Inputs inputs(dir.path());
  inputs.groups[1].members.push_back(WorkspaceMember{"lib", "web/lib/package.json", "web", true});
  inputs.outcome.results.push_back({.coverage = {}, .project = "web", .package = "lib", .passed = true});
  testing::internal::CaptureStderr();
  model::ReportSnapshot s = inputs.snapshot();
  testing::internal::GetCapturedStderr();

  auto lib = std::find_if(s.projects.begin(), s.projects.end(), [](const auto& r) { return r.package == "lib"; });
  ASSERT_NE(lib, s.projects.end());
  EXPECT_EQ(lib->changed_total, CoverageSummary{});
  ASSERT_EQ(lib->changed_files.size(), 1u);
  EXPECT_EQ(lib->changed_files[0].total, CoverageSummary{});
  EXPECT_EQ(report_of(s, "web").changed_total,
            (CoverageSummary{.lines_hit = 1, .lines_found = 3, .functions_hit = 0, .functions_found = 0}));
  EXPECT_EQ(s.changed_total,
            (CoverageSummary{.lines_hit = 6, .lines_found = 14, .functions_hit = 0, .functions_found = 0}));

  // The added line 4 is measured by no record of ui's app.js: the diff view leaves it unmeasured.
  ASSERT_EQ(s.diff.size(), 2u);
  std::vector<diff_view::LineState> added;
  for (const auto& module : s.diff[1].modules) {
    for (const auto& file : module.files) {
      for (const auto& hunk : file.hunks) {
        for (const auto& row : hunk.rows) {
          if (row.kind == diff_view::RowKind::Added) added.push_back(row.coverage);
        }
      }
    }
  }
  EXPECT_EQ(added, std::vector<diff_view::LineState>{diff_view::LineState::NotMeasured});
}

// A changed source that two packages measured counts once in the run's changed figures, with the
// lines either covered: the same figures whether one package measured it or several.
TEST(ReportSnapshot, AChangedSourceMeasuredByTwoPackagesCountsOnce) {
  korvex_test::GitEnv git_env;
  korvex_test::TempDir dir;
  prepare(dir.path());
  const fs::path shared = dir / "runs" / RUN_ID / "coverage/web/shared.lcov";
  Inputs inputs(dir.path());
  inputs.groups[1].members.push_back(WorkspaceMember{"shared", "web/shared/package.json", "web", true});
  inputs.outcome.results.push_back({.coverage = {}, .project = "web", .package = "shared", .passed = true});
  auto snapshot = [&] {
    testing::internal::CaptureStderr();
    model::ReportSnapshot s = inputs.snapshot();
    testing::internal::GetCapturedStderr();
    return s;
  };

  // Measured by shared as by ui: the figures of ui alone (RowsCountsAndChangedFileCoverage).
  korvex_test::write_file(shared, "SF:web/ui/src/app.js\nDA:1,1\nDA:2,0\nDA:3,0\nLF:3\nLH:1\nend_of_record\n");
  model::ReportSnapshot s = snapshot();
  EXPECT_EQ(s.changed_total,
            (CoverageSummary{.lines_hit = 6, .lines_found = 14, .functions_hit = 0, .functions_found = 0}));
  EXPECT_EQ(s.changed_unit,
            (CoverageSummary{.lines_hit = 5, .lines_found = 14, .functions_hit = 0, .functions_found = 0}));
  EXPECT_EQ(s.changed_integration,
            (CoverageSummary{.lines_hit = 2, .lines_found = 8, .functions_hit = 0, .functions_found = 0}));
  // Each package's own row keeps its own figures.
  auto row = std::find_if(s.projects.begin(), s.projects.end(), [](const auto& r) { return r.package == "shared"; });
  ASSERT_NE(row, s.projects.end());
  EXPECT_EQ(row->changed_total,
            (CoverageSummary{.lines_hit = 1, .lines_found = 3, .functions_hit = 0, .functions_found = 0}));
  // And so does the project's figure on the changes section.
  EXPECT_EQ(s.changed_by_project.at("web"),
            (CoverageSummary{.lines_hit = 1, .lines_found = 3, .functions_hit = 0, .functions_found = 0}));

  // shared covers line 2, which ui did not: three lines, two of them covered.
  korvex_test::write_file(shared, "SF:web/ui/src/app.js\nDA:1,0\nDA:2,1\nDA:3,0\nLF:3\nLH:1\nend_of_record\n");
  EXPECT_EQ(snapshot().changed_total,
            (CoverageSummary{.lines_hit = 7, .lines_found = 14, .functions_hit = 0, .functions_found = 0}));
}

TEST(ReportSnapshot, ResultOfAnUnknownProjectEndsTheBuild) {
  korvex_test::GitEnv git_env;
  korvex_test::TempDir dir;
  prepare(dir.path());
  Inputs inputs(dir.path());
  inputs.outcome.results.push_back({.coverage = {}, .project = "ghost", .package = "x", .passed = true});
  testing::internal::CaptureStderr();
  auto built = build(inputs.root, inputs.run, inputs.groups, inputs.outcome, inputs.plan, inputs.totals, inputs.config,
                     {}, true);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().alternate(), "unknown project ghost");
}

TEST(ReportSnapshot, NoRowsCountThePlansSkippedTests) {
  korvex_test::GitEnv git_env;
  korvex_test::TempDir dir;
  prepare(dir.path());
  fs::remove_all(dir / "runs" / RUN_ID / "reports");
  Inputs inputs(dir.path());
  inputs.plan.skipped.resize(2);
  model::ReportSnapshot s = inputs.snapshot();
  EXPECT_TRUE(s.integration.empty());
  EXPECT_EQ(s.tests_run, 0u);
  EXPECT_EQ(s.tests_failed, 0u);
  EXPECT_EQ(s.tests_skipped, 2u);
}

TEST(ReportSnapshot, PackageWithoutChangedFiles) {
  korvex_test::GitEnv git_env;
  korvex_test::TempDir dir;
  prepare(dir.path());
  korvex_test::git_ok(dir / "ws", {"checkout", "-q", "main"});
  Inputs inputs(dir.path());
  testing::internal::CaptureStderr();
  model::ReportSnapshot s = inputs.snapshot();
  testing::internal::GetCapturedStderr();

  // Nothing changed since main. web is no record's target, so no measured source widens its list.
  const model::ProjectReport& web = report_of(s, "web");
  EXPECT_FALSE(web.changed_unit);
  EXPECT_FALSE(web.changed_integration);
  EXPECT_EQ(web.changed_total, CoverageSummary{});
  EXPECT_TRUE(web.changed_files.empty());
  // api is a record's target: its measured sources are its changed list.
  EXPECT_EQ(changed_paths(report_of(s, "api")),
            (std::vector<std::string>{"api/core/src/lib.rs", "api/core/src/untouched.rs"}));
  ASSERT_EQ(s.diff.size(), 1u);
  EXPECT_EQ(s.diff[0].name, "api");

  // A scope that needed docker widens its projects' lists; one that names nothing is passed over.
  inputs.plan.docker_scopes = {"nowhere", "web"};
  testing::internal::CaptureStderr();
  s = inputs.snapshot();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(changed_paths(report_of(s, "web")), (std::vector<std::string>{"web/ui/src/app.js", "web/ui/src/old.js"}));
  EXPECT_EQ(report_of(s, "web").changed_total,
            (CoverageSummary{.lines_hit = 2, .lines_found = 4, .functions_hit = 0, .functions_found = 0}));
}

TEST(TerminalReport, GoldenTablesAndColoursOnlyOnATerminal) {
  korvex_test::GitEnv git_env;
  korvex_test::TempDir dir;
  prepare(dir.path());
  testing::internal::CaptureStderr();
  model::ReportSnapshot snapshot = Inputs(dir.path()).snapshot();
  testing::internal::GetCapturedStderr();
  snapshot.html_path = MASKED_HTML;

  // Piped (the test's own output): no colour, whatever is allowed.
  testing::internal::CaptureStdout();
  print_aggregate_report(snapshot, true);
  const std::string plain = testing::internal::GetCapturedStdout();
  EXPECT_EQ(plain, korvex_test::golden_text("report/terminal.golden", plain));
  // The tables are exactly the line width; the status line, never cut, is at least that.
  const std::vector<std::string> lines = korvex_test::lines_of(plain);
  ASSERT_GT(lines.size(), 1u);
  EXPECT_GT(terminal::visible_width(lines[1]), terminal::LINE_WIDTH) << lines[1];
  for (std::size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty() || line == "projects" || line == "integration") continue;
    EXPECT_EQ(terminal::visible_width(line), terminal::LINE_WIDTH) << line;
  }

  // On a terminal the same tables, coloured.
  const std::string coloured = print_on_a_terminal(dir.path(), "env -u NO_COLOR -u KORVEX_TEST_PRINT_QUIET");
  const std::string shown = escapes_shown(coloured);
  EXPECT_EQ(shown, korvex_test::golden_text("report/terminal-colour.golden", shown));
  // NO_COLOR set, even empty, and a quiet run print no colour on a terminal either.
  EXPECT_EQ(print_on_a_terminal(dir.path(), "env -u KORVEX_TEST_PRINT_QUIET NO_COLOR="), plain);
  EXPECT_EQ(print_on_a_terminal(dir.path(), "env -u NO_COLOR KORVEX_TEST_PRINT_QUIET=1"), plain);
}
