// The JVM builds: Maven and Gradle (their wrapper scripts when the project has them), reporting
// through JUnit XML and, with coverage, JaCoCo XML converted to LCOV.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "korvex/adapters/build_dir.hpp"
#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
#include "korvex/adapters/log_tail.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::adapters::builtins {
namespace {

namespace error = korvex_common::error;

namespace files = korvex_common::files;
using korvex_common::paths::lossy_text;

Result<std::string> read_report(const fs::path& path) {
  return error::with_context(files::read_bytes(path), "read " + lossy_text(path));
}

// Any entry counts, as a wrapper may be a symbolic link.
bool has_entry(const fs::path& path) { return files::entry_type(path).has_value(); }

// The JUnit reports of one test task or goal: every XML file below its directory but Failsafe's
// run summary.
Result<std::vector<fs::path>> junit_reports(const fs::path& dir) {
  auto files = formats::files(dir, "xml");
  if (files) std::erase_if(*files, [](const fs::path& file) { return file.filename() == "failsafe-summary.xml"; });
  return files;
}

Result<std::vector<TestResult>> junit_results(const std::vector<fs::path>& reports) {
  std::vector<TestResult> tests;
  for (const auto& report : reports) {
    KORVEX_TRY_ASSIGN(const std::string text, read_report(report));
    KORVEX_TRY_ASSIGN(std::vector<TestResult> parsed, formats::junit(text));
    tests.insert(tests.end(), std::make_move_iterator(parsed.begin()), std::make_move_iterator(parsed.end()));
  }
  return tests;
}

// What a build leaves that the next run must not read as its own: JUnit and JaCoCo XML and
// JaCoCo's execution data, which the agent appends to rather than replaces.
bool last_runs_result(const fs::path& relative) {
  if (relative.extension() == ".exec") return true;
  if (relative.extension() != ".xml") return false;
  if (relative.filename().native().starts_with("jacoco")) return true;
  for (const auto& part : relative) {
    if (part == "surefire-reports" || part == "failsafe-reports" || part == "test-results") return true;
  }
  return false;
}

// How many JUnit reports below `dir` were written since `since`.
std::size_t reports_written_since(const fs::path& dir, fs::file_time_type since) {
  auto reports = junit_reports(dir);
  if (!reports) return 0;
  return std::ranges::count_if(*reports, [&](const fs::path& report) {
    const auto written = files::modified_time(report);
    return written && *written >= since;
  });
}

// The diagnostic of a build that left no JUnit report where the adapter looks: the directory, the
// property the build must honour, and whether the build's own default directory got reports
// during this run, which is where they went.
std::string no_report_diagnostic(const fs::path& searched, std::string_view property, const fs::path& own_dir,
                                 std::size_t own_reports) {
  std::string text = fmt::format(
      "no JUnit report in {}: the build must write its reports below the directory that {} names (see \"Preparing a "
      "project\" in the korvex README)",
      lossy_text(searched), property);
  if (own_reports > 0) {
    text += fmt::format("; {} holds {} JUnit report{} written during this run", lossy_text(own_dir), own_reports,
                        own_reports == 1 ? "" : "s");
  }
  return text;
}

// Converts every JaCoCo report below the build directory into "{n}.lcov" in the output directory
// and lists it in the response; what covers no source file is left out with a diagnostic.
error::Status add_jacoco_coverage(const AdapterRequest& request, const fs::path& build, AdapterResponse& response) {
  const std::vector<fs::path> source_roots = {request.cwd / "src/main/java", request.cwd / "src/main/kotlin"};
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> reports, formats::files(build, "xml"));
  for (const auto& report : reports) {
    if (!report.filename().native().starts_with("jacoco")) continue;
    KORVEX_TRY(build_dir::keep(build, {report}, request.output));
    KORVEX_TRY_ASSIGN(const std::string text, read_report(report));
    KORVEX_TRY_ASSIGN(const formats::JacocoLcov converted, formats::jacoco(text, source_roots));
    response.diagnostics.insert(response.diagnostics.end(), converted.left_out.begin(), converted.left_out.end());
    if (converted.lcov.empty()) {
      response.diagnostics.push_back("JaCoCo report " + lossy_text(report) + " covers no source file; left out of coverage");
      continue;
    }
    fs::path target = request.output / fmt::format("{}.lcov", response.coverage.size());
    if (auto written = files::write_bytes(target, converted.lcov); !written) {
      return std::unexpected(std::move(written.error()).context("write " + lossy_text(target)));
    }
    response.coverage.push_back(std::move(target));
  }
  return {};
}

}  // namespace

Result<AdapterResponse> jvm(std::string_view name, AdapterRequest request) {
  const bool maven = name == "maven";
  if (!maven && name != "gradle") return error::fail("unknown bundled adapter " + std::string(name));
  const bool unit = request.phase == "unit";
  if (!unit && request.phase != "integration") return error::fail("JVM adapters support unit and integration phases");

  KORVEX_TRY_ASSIGN(const fs::path build, build_dir::create(request));
  KORVEX_TRY(build_dir::remove_files(build, last_runs_result));
  std::string program;
  std::vector<std::string> args;
  // Builds stop at the first failing test, before the report: with coverage, a failed run gets
  // the report in a second invocation that runs no tests.
  std::vector<std::string> report_args;
  fs::path junit_dir;
  // Where the build puts its reports when it ignores the build directory it is given.
  fs::path own_junit_dir;
  std::string_view property;
  if (maven) {
    program = has_entry(request.cwd / "mvnw") ? "./mvnw" : "mvn";
    args = {"-B", "-ntp", unit ? "test" : "verify", "-Dkorvex.buildDirectory=" + lossy_text(build),
            "-Dkorvex.phase=" + request.phase};
    if (!unit) args.emplace_back("-DskipUnitTests=true");
    if (request.coverage) args.emplace_back("jacoco:report");
    report_args = {"-B", "-ntp", "jacoco:report", "-Dkorvex.buildDirectory=" + lossy_text(build),
                   "-Dkorvex.phase=" + request.phase};
    const char* reports = unit ? "surefire-reports" : "failsafe-reports";
    junit_dir = build / reports;
    own_junit_dir = request.cwd / "target" / reports;
    property = "the property korvex.buildDirectory";
  } else {
    const std::string task = unit ? "test" : "integrationTest";
    const std::string report_task = unit ? "jacocoTestReport" : "jacocoIntegrationTestReport";
    program = has_entry(request.cwd / "gradlew") ? "./gradlew" : "gradle";
    args = {"--no-daemon", "--console=plain", task, "-PkorvexBuildDir=" + lossy_text(build)};
    if (request.coverage) args.push_back(report_task);
    report_args = {"--no-daemon", "--console=plain", report_task, "-x", task, "-PkorvexBuildDir=" + lossy_text(build)};
    junit_dir = build / "test-results" / task;
    own_junit_dir = request.cwd / "build" / "test-results" / task;
    property = "the project property korvexBuildDir";
  }
  args.insert(args.end(), request.args.begin(), request.args.end());
  report_args.insert(report_args.end(), request.args.begin(), request.args.end());

  // Whole seconds, for file systems that keep coarse times.
  const auto started = std::chrono::floor<std::chrono::seconds>(fs::file_time_type::clock::now());
  KORVEX_TRY_ASSIGN(const bool exited_ok, process::run(request, program, args, "tests"));
  std::optional<std::string> report_failure;
  if (request.coverage && !exited_ok) {
    KORVEX_TRY_ASSIGN(const bool reported, process::run(request, program, report_args, "coverage"));
    if (!reported) {
      report_failure = "coverage report after the failed tests did not succeed; see " +
                       lossy_text(request.output / "coverage.stdout");
    }
  }

  KORVEX_TRY_ASSIGN(const std::vector<fs::path> reports, junit_reports(junit_dir));
  KORVEX_TRY(build_dir::keep(build, reports, request.output));
  KORVEX_TRY_ASSIGN(std::vector<TestResult> tests, junit_results(reports));

  AdapterResponse response;
  response.success = exited_ok;
  // The reason no test says comes first: what the build printed, then where its reports are not.
  if (!exited_ok && !any_failed(tests)) {
    response.diagnostics.push_back(log_tail::failed_without_failed_test(request.output, "tests", program));
  }
  if (reports.empty()) {
    const std::size_t own_reports = reports_written_since(own_junit_dir, started);
    if (exited_ok || own_reports > 0) {
      response.success = false;
      response.diagnostics.push_back(no_report_diagnostic(junit_dir, property, own_junit_dir, own_reports));
    }
  }
  if (report_failure) response.diagnostics.push_back(std::move(*report_failure));
  response.tests = std::move(tests);
  if (request.coverage) KORVEX_TRY(add_jacoco_coverage(request, build, response));
  return response;
}

}  // namespace korvex::adapters::builtins
