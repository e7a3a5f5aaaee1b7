// The JVM builds: Maven and Gradle (their wrapper scripts when the project has them), reporting
// through JUnit XML and, with coverage, JaCoCo XML converted to LCOV.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <re2/re2.h>

#include "korvex/adapters/build_dir.hpp"
#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
#include "korvex/adapters/log_tail.hpp"
#include "korvex/adapters/maven_pom.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::adapters::builtins {
namespace {

enum class JvmTool { Gradle, Maven };

namespace error = korvex_common::error;

namespace files = korvex_common::files;
using korvex_common::paths::lossy_text;

Result<std::string> read_report(const fs::path& path) {
  return error::with_context(files::read_bytes(path), "read " + lossy_text(path));
}

// Any entry counts, as a wrapper may be a symbolic link.
bool has_entry(const fs::path& path) { return files::entry_type(path).has_value(); }

// Surefire and Failsafe write their JUnit reports as TEST-*.xml at the top of their directory;
// TestNG adds copies below it (`junitreports/`) and XML of its own beside them
// (`testng-results.xml`, `testng-failed.xml` with a document type), none of which is read.
bool surefire_report(const fs::path& file) {
  const std::string name = file.filename().native();
  return name.starts_with("TEST-") && name.ends_with(".xml") && files::entry_type(file) == fs::file_type::regular;
}

// The JUnit reports of one reports directory, in path order: Surefire's or Failsafe's TEST-*.xml
// files (Maven), or every XML file below a Gradle task's directory. A missing directory has none.
Result<std::vector<fs::path>> junit_reports(const fs::path& dir, bool maven) {
  if (!maven) {
    auto found = formats::files(dir, "xml");
    if (found) std::erase_if(*found, [](const fs::path& file) { return file.filename() == "failsafe-summary.xml"; });
    return found;
  }
  if (files::entry_type(dir) != fs::file_type::directory) return std::vector<fs::path>{};
  KORVEX_TRY_ASSIGN(std::vector<fs::path> entries, files::list_dir(dir));
  std::erase_if(entries, [](const fs::path& entry) { return !surefire_report(entry); });
  std::sort(entries.begin(), entries.end());
  return entries;
}

// Every directory named `name` at or below `dir`, in path order; a found one is not searched
// further, links are not followed. A reactor's modules each have one below the build directory.
Result<std::vector<fs::path>> dirs_named(const fs::path& dir, const std::string& name) {
  if (files::entry_type(dir) != fs::file_type::directory) return std::vector<fs::path>{};
  if (dir.filename() == name) return std::vector<fs::path>{dir};
  KORVEX_TRY_ASSIGN(std::vector<fs::path> entries, files::list_dir(dir));
  std::sort(entries.begin(), entries.end());
  std::vector<fs::path> found;
  for (const auto& entry : entries) {
    KORVEX_TRY_ASSIGN(std::vector<fs::path> below, dirs_named(entry, name));
    found.insert(found.end(), below.begin(), below.end());
  }
  return found;
}

// Where one phase's JUnit reports are looked for, and where the toolchain puts them by default,
// which is where they are when the build ignored the directory it was given.
struct ReportPlaces {
  std::vector<fs::path> dirs;
  std::vector<fs::path> default_dirs;
};

// Maven: the Surefire or Failsafe directory of every module below the build directory, and the
// `target` of the project and of each reactor module for the default.
Result<ReportPlaces> maven_report_places(const fs::path& cwd, const fs::path& build,
                                         const std::vector<maven_pom::Module>& modules, const std::string& reports) {
  ReportPlaces places;
  KORVEX_TRY_ASSIGN(places.dirs, dirs_named(build, reports));
  places.default_dirs.push_back(cwd / "target" / reports);
  for (const auto& module : modules) {
    if (module.dir != cwd) places.default_dirs.push_back(module.dir / "target" / reports);
  }
  return places;
}

// The JUnit reports of all the directories, in order, and what became of those that could not be
// read: a diagnostic naming each, while the others still count.
struct JunitRead {
  std::vector<fs::path> reports;
  std::vector<TestResult> tests;
  std::vector<std::string> unreadable;
};

Result<JunitRead> read_junit_reports(const std::vector<fs::path>& dirs, bool maven) {
  JunitRead read;
  for (const auto& dir : dirs) {
    KORVEX_TRY_ASSIGN(const std::vector<fs::path> reports, junit_reports(dir, maven));
    read.reports.insert(read.reports.end(), reports.begin(), reports.end());
  }
  for (const auto& report : read.reports) {
    auto text = files::read_bytes(report);
    auto parsed = text ? formats::junit(*text) : Result<std::vector<TestResult>>(std::unexpected(text.error()));
    if (!parsed) {
      read.unreadable.push_back("JUnit report " + lossy_text(report) + " left out: " + parsed.error().alternate());
      continue;
    }
    read.tests.insert(read.tests.end(), std::make_move_iterator(parsed->begin()), std::make_move_iterator(parsed->end()));
  }
  return read;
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

// How many JUnit reports in `dir` were written since `since`.
std::size_t reports_written_since(const fs::path& dir, bool maven, fs::file_time_type since) {
  auto reports = junit_reports(dir, maven);
  if (!reports) return 0;
  return std::ranges::count_if(*reports, [&](const fs::path& report) {
    const auto written = files::modified_time(report);
    return written && *written >= since;
  });
}

// The diagnostic of a build that wrote its JUnit reports during this run to the toolchain's
// default directories rather than below the build directory it was given, or nothing when it
// wrote none there: a build without tests writes no report anywhere, and passes with none.
std::optional<std::string> ignored_build_dir(const std::string& searched, std::string_view property,
                                             const ReportPlaces& places, bool maven, fs::file_time_type since) {
  std::string found;
  for (const auto& dir : places.default_dirs) {
    const std::size_t count = reports_written_since(dir, maven, since);
    if (count == 0) continue;
    found += fmt::format("; {} holds {} JUnit report{} written during this run", lossy_text(dir), count,
                         count == 1 ? "" : "s");
  }
  if (found.empty()) return std::nullopt;
  return fmt::format(
             "no JUnit report in {}: the build must write its reports below the directory that {} names (see "
             "\"Preparing a project\" in the korvex README)",
             searched, property) +
         found;
}

// The source roots a JaCoCo report's classes resolve against: those of the reactor module whose
// directory below the build directory (named after its artifactId) holds the report, else the
// package's own.
std::vector<fs::path> jacoco_source_roots(const AdapterRequest& request, const fs::path& build,
                                          const std::vector<maven_pom::Module>& modules, const fs::path& report) {
  fs::path dir = request.cwd;
  const fs::path relative = report.lexically_relative(build);
  if (!relative.empty()) {
    const std::string first = relative.begin()->native();
    for (const auto& module : modules) {
      if (module.artifact_id == first) {
        dir = module.dir;
        break;
      }
    }
  }
  return {dir / "src/main/java", dir / "src/main/kotlin"};
}

// Converts every JaCoCo report below the build directory into "{n}.lcov" in the output directory
// and lists it in the response; what covers no source file is left out with a diagnostic.
error::Status add_jacoco_coverage(const AdapterRequest& request, const fs::path& build,
                                  const std::vector<maven_pom::Module>& modules, AdapterResponse& response) {
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> reports, formats::files(build, "xml"));
  for (const auto& report : reports) {
    if (!report.filename().native().starts_with("jacoco")) continue;
    KORVEX_TRY(build_dir::keep(build, {report}, request.output));
    KORVEX_TRY_ASSIGN(const std::string text, read_report(report));
    KORVEX_TRY_ASSIGN(const formats::JacocoLcov converted,
                      formats::jacoco(text, jacoco_source_roots(request, build, modules, report)));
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

Result<std::string> maven_package_name(const fs::path&, const std::string& manifest) {
  return maven_pom::artifact_id(manifest);
}

Result<std::string> gradle_package_name(const fs::path& dir, const std::string&) {
  std::string settings;
  for (const char* settings_file : {"settings.gradle.kts", "settings.gradle"}) {
    if (!files::is_file(dir / settings_file)) continue;
    KORVEX_TRY_ASSIGN(settings, files::read_utf8(dir / settings_file));
    break;
  }
  static const RE2 root_project_name(
      fmt::format(R"(rootProject\.name{0}*={0}*['"]([^'"]+)['"])", korvex_common::text::RE2_WHITE_SPACE_CLASS));
  std::string name;
  if (!RE2::PartialMatch(settings, root_project_name, &name)) name = korvex_common::paths::own_name(dir);
  if (!korvex_common::text::is_utf8(name)) name.clear();
  return name;
}

namespace {

Result<AdapterResponse> jvm(JvmTool tool, AdapterRequest request) {
  const bool maven = tool == JvmTool::Maven;
  const bool unit = request.phase == "unit";
  if (!unit && request.phase != "integration") return error::fail("JVM adapters support unit and integration phases");

  KORVEX_TRY_ASSIGN(const fs::path build, build_dir::create(request));
  KORVEX_TRY(build_dir::remove_files(build, last_runs_result));
  std::string program;
  std::vector<std::string> args;
  // Builds stop at the first failing test, before the report: with coverage, a failed run gets
  // the report in a second invocation that runs no tests.
  std::vector<std::string> report_args;
  std::string reports_dir;
  std::string_view property;
  if (maven) {
    program = has_entry(request.cwd / "mvnw") ? "./mvnw" : "mvn";
    args = {"-B", "-ntp", unit ? "test" : "verify", "-Dkorvex.buildDirectory=" + lossy_text(build),
            "-Dkorvex.phase=" + request.phase};
    if (!unit) args.emplace_back("-DskipUnitTests=true");
    if (request.coverage) args.emplace_back("jacoco:report");
    report_args = {"-B", "-ntp", "jacoco:report", "-Dkorvex.buildDirectory=" + lossy_text(build),
                   "-Dkorvex.phase=" + request.phase};
    reports_dir = unit ? "surefire-reports" : "failsafe-reports";
    property = "the property korvex.buildDirectory";
  } else {
    const std::string task = unit ? "test" : "integrationTest";
    const std::string report_task = unit ? "jacocoTestReport" : "jacocoIntegrationTestReport";
    program = has_entry(request.cwd / "gradlew") ? "./gradlew" : "gradle";
    args = {"--no-daemon", "--console=plain", task, "-PkorvexBuildDir=" + lossy_text(build)};
    if (request.coverage) args.push_back(report_task);
    report_args = {"--no-daemon", "--console=plain", report_task, "-x", task, "-PkorvexBuildDir=" + lossy_text(build)};
    reports_dir = "test-results/" + task;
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

  // A reactor's modules each build below the build directory; Gradle reads one task's directory.
  const std::vector<maven_pom::Module> modules = maven ? maven_pom::reactor_modules(request.cwd)
                                                       : std::vector<maven_pom::Module>{};
  ReportPlaces places;
  std::string searched;
  if (maven) {
    KORVEX_TRY_ASSIGN(places, maven_report_places(request.cwd, build, modules, reports_dir));
    searched = "a " + reports_dir + " directory below " + lossy_text(build);
  } else {
    places = {{build / reports_dir}, {request.cwd / "build" / reports_dir}};
    searched = lossy_text(build / reports_dir);
  }
  KORVEX_TRY_ASSIGN(JunitRead read, read_junit_reports(places.dirs, maven));
  std::vector<TestResult> tests = std::move(read.tests);
  KORVEX_TRY(build_dir::keep(build, read.reports, request.output));

  AdapterResponse response;
  response.success = exited_ok;
  // The reason no test says comes first: what the build printed, then where its reports are not.
  if (!exited_ok && !any_failed(tests)) {
    response.diagnostics.push_back(log_tail::failed_without_failed_test(request.output, "tests", program));
  }
  if (read.reports.empty()) {
    if (auto ignored = ignored_build_dir(searched, property, places, maven, started)) {
      response.success = false;
      response.diagnostics.push_back(std::move(*ignored));
    }
  }
  // A report left out loses its tests: the package cannot pass on the others alone.
  if (!read.unreadable.empty()) response.success = false;
  response.diagnostics.insert(response.diagnostics.end(), read.unreadable.begin(), read.unreadable.end());
  if (report_failure) response.diagnostics.push_back(std::move(*report_failure));
  response.tests = std::move(tests);
  if (request.coverage) KORVEX_TRY(add_jacoco_coverage(request, build, modules, response));
  return response;
}

}  // namespace

Result<AdapterResponse> gradle(AdapterRequest request) { return jvm(JvmTool::Gradle, std::move(request)); }
Result<AdapterResponse> maven(AdapterRequest request) { return jvm(JvmTool::Maven, std::move(request)); }

}  // namespace korvex::adapters::builtins
