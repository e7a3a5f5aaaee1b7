// The JVM builds: Maven and Gradle (their wrapper scripts when the project has them), reporting
// through JUnit XML and, with coverage, JaCoCo XML converted to LCOV.
#include <iterator>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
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
bool has_entry(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

Result<std::vector<TestResult>> junit_results(const fs::path& dir) {
  auto reports = formats::files(dir, "xml");
  if (!reports) return std::unexpected(reports.error());
  std::vector<TestResult> tests;
  for (const auto& report : *reports) {
    // Failsafe's run summary, not a test report.
    if (report.filename() == "failsafe-summary.xml") continue;
    auto text = read_report(report);
    if (!text) return std::unexpected(text.error());
    auto parsed = formats::junit(*text);
    if (!parsed) return std::unexpected(parsed.error());
    tests.insert(tests.end(), std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
  }
  return tests;
}

// Converts every JaCoCo report below the build directory into "{n}.lcov" in the output directory
// and lists it in the response; what covers no source file is left out with a diagnostic.
error::Status add_jacoco_coverage(const AdapterRequest& request, const fs::path& build, AdapterResponse& response) {
  const std::vector<fs::path> source_roots = {request.cwd / "src/main/java", request.cwd / "src/main/kotlin"};
  auto reports = formats::files(build, "xml");
  if (!reports) return std::unexpected(reports.error());
  for (const auto& report : *reports) {
    if (!report.filename().native().starts_with("jacoco")) continue;
    auto text = read_report(report);
    if (!text) return std::unexpected(text.error());
    auto converted = formats::jacoco(*text, source_roots);
    if (!converted) return std::unexpected(converted.error());
    response.diagnostics.insert(response.diagnostics.end(), converted->left_out.begin(), converted->left_out.end());
    if (converted->lcov.empty()) {
      response.diagnostics.push_back("JaCoCo report " + lossy_text(report) + " covers no source file; left out of coverage");
      continue;
    }
    fs::path target = request.output / fmt::format("{}.lcov", response.coverage.size());
    if (auto written = files::write_bytes(target, converted->lcov); !written) {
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

  const fs::path build = request.output / "build";
  std::string program;
  std::vector<std::string> args;
  // Builds stop at the first failing test, before the report: with coverage, a failed run gets
  // the report in a second invocation that runs no tests.
  std::vector<std::string> report_args;
  fs::path junit_dir;
  if (maven) {
    program = has_entry(request.cwd / "mvnw") ? "./mvnw" : "mvn";
    args = {"-B", "-ntp", unit ? "test" : "verify", "-Dkorvex.buildDirectory=" + lossy_text(build),
            "-Dkorvex.phase=" + request.phase};
    if (!unit) args.emplace_back("-DskipUnitTests=true");
    if (request.coverage) args.emplace_back("jacoco:report");
    report_args = {"-B", "-ntp", "jacoco:report", "-Dkorvex.buildDirectory=" + lossy_text(build),
                   "-Dkorvex.phase=" + request.phase};
    junit_dir = build / (unit ? "surefire-reports" : "failsafe-reports");
  } else {
    const std::string task = unit ? "test" : "integrationTest";
    const std::string report_task = unit ? "jacocoTestReport" : "jacocoIntegrationTestReport";
    program = has_entry(request.cwd / "gradlew") ? "./gradlew" : "gradle";
    args = {"--no-daemon", "--console=plain", task, "-PkorvexBuildDir=" + lossy_text(build)};
    if (request.coverage) args.push_back(report_task);
    report_args = {"--no-daemon", "--console=plain", report_task, "-x", task, "-PkorvexBuildDir=" + lossy_text(build)};
    junit_dir = build / "test-results" / task;
  }
  args.insert(args.end(), request.args.begin(), request.args.end());
  report_args.insert(report_args.end(), request.args.begin(), request.args.end());

  auto exited_ok = process::run(request, program, args, "tests");
  if (!exited_ok) return std::unexpected(exited_ok.error());
  std::vector<std::string> diagnostics;
  if (request.coverage && !*exited_ok) {
    auto reported = process::run(request, program, report_args, "coverage");
    if (!reported) return std::unexpected(reported.error());
    if (!*reported) {
      diagnostics.push_back("coverage report after the failed tests did not succeed; see " +
                            lossy_text(request.output / "coverage.stdout"));
    }
  }

  auto tests = junit_results(junit_dir);
  if (!tests) return std::unexpected(tests.error());

  AdapterResponse response;
  response.success = *exited_ok;
  response.tests = std::move(*tests);
  response.diagnostics = std::move(diagnostics);
  if (request.coverage) {
    if (auto added = add_jacoco_coverage(request, build, response); !added) return std::unexpected(added.error());
  }
  return response;
}

}  // namespace korvex::adapters::builtins
