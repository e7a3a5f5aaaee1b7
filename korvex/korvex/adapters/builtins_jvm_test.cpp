// The Maven and Gradle adapters against recording stand-ins (on PATH, or as the project's wrapper):
// the exact argument lists, and which report files become tests and LCOV.
#include <gtest/gtest.h>

#include "korvex/adapters/builtins.hpp"
#include "adapter_test_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace builtins = korvex::adapters::builtins;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::TestStatus;
using korvex_test::lines_of;
using korvex_test::recorder;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::write_file;
using Args = std::vector<std::string>;

namespace {

// Collects the test names in the order the response lists them, so the comparisons below check the
// adapter's reading order as well as the set of tests.
std::vector<std::string> names(const std::vector<korvex_common::adapter::TestResult>& tests) {
  std::vector<std::string> out;
  for (const auto& t : tests) out.push_back(t.name);
  return out;
}

// Builds a minimal JUnit report with no escaping, so suite and case names must be plain text; for
// example junit_report("A", {"a1"}) gives `<testsuite name="A"><testcase classname="A"
// name="a1"/></testsuite>`, which the adapter reports as the single test "A::a1".
std::string junit_report(const std::string& suite, const std::vector<std::string>& cases) {
  std::string xml = "<testsuite name=\"" + suite + "\">";
  for (const auto& c : cases) xml += "<testcase classname=\"" + suite + "\" name=\"" + c + "\"/>";
  return xml + "</testsuite>";
}

// A temp dir with recording `mvn` and `gradle` first on PATH, a project and an output directory.
class JvmAdapter : public testing::Test {
 protected:
  // path_ is built from dir_ in the initializer list, which works only because dir_ is declared
  // before path_; reordering the two fields would read a TempDir that is not yet constructed.
  JvmAdapter() : path_("PATH", korvex_test::path_with_first(dir_ / "bin")) {
    fs::create_directories(dir_ / "bin");
    // Both tool names link to the same recorder; the recorded program path (checked in
    // ArgumentTable) is what tells a `mvn` call from a `gradle` one.
    fs::create_symlink(recorder(), dir_ / "bin/mvn");
    fs::create_symlink(recorder(), dir_ / "bin/gradle");
    fs::create_directories(project());
    fs::create_directories(staged());
  }

  // The request after the common start of `run`. The stand-in build leaves in the build
  // directory whatever `leave` staged: the adapter clears the last run's reports before it starts.
  AdapterRequest request(const std::string& phase, bool coverage, Args args = {}) {
    // Without KORVEX_RUN_DIR in env, the adapter's build directory is out()/build, which is where
    // leaves_staged copies the staged files.
    AdapterRequest r;
    r.project = "jvm";
    r.package = "calc";
    r.phase = phase;
    r.root = dir_.path();
    r.manifest = project() / "pom.xml";
    r.cwd = project();
    r.output = out();
    r.coverage = coverage;
    r.args = std::move(args);
    r.env["KORVEX_RECORD_DIR"] = record().string();
    r.env["KORVEX_RECORD_THEN"] = leaves_staged();
    return r;
  }

  // A file the stand-in build writes below its build directory.
  void leave(const std::string& relative, const std::string& content) { write_file(staged() / relative, content); }
  std::string leaves_staged() const {
    return "mkdir -p '" + build().string() + "' && cp -R '" + staged().string() + "/.' '" + build().string() + "'";
  }

  fs::path project() const { return dir_ / "project"; }
  fs::path staged() const { return dir_ / "staged"; }
  fs::path record() const { return dir_ / "record"; }
  fs::path out() const { return dir_ / "out"; }
  fs::path build() const { return out() / "build"; }
  Args recorded_argv() const { return lines_of(korvex_test::read_file(record() / "argv")); }
  // Every invocation's arguments, in order.
  std::vector<Args> recorded_calls() const {
    // Starts with one empty call, opens a new one at each `---`, and drops the empty call left
    // after the last separator. For example, the lines a, ---, b, --- give [[a], [b], []] and then
    // [[a], [b]]; an empty file gives [[]] and then [].
    std::vector<Args> calls(1);
    for (auto& line : lines_of(korvex_test::read_file(record() / "calls"))) {
      if (line == "---") {
        calls.emplace_back();
      } else {
        calls.back().push_back(std::move(line));
      }
    }
    calls.pop_back();
    return calls;
  }
  std::string recorded_program() const { return korvex_test::read_file(record() / "program"); }

  TempDir dir_;
  ScopedEnv path_;
};

// Checks the exact command line for each adapter, phase, coverage setting and wrapper choice; user
// arguments always come last, after any coverage goal or task.
TEST_F(JvmAdapter, ArgumentTable) {
  const std::string b = build().string();
  struct Case {
    std::string adapter;
    std::string phase;
    bool coverage;
    bool wrapper;
    Args args;
    Args expected;
  };
  // Maven runs `test` for unit and `verify` with -DskipUnitTests=true for integration, and appends
  // jacoco:report when coverage is on; Gradle runs the `test` or `integrationTest` task and
  // appends jacocoTestReport or jacocoIntegrationTestReport.
  const Case cases[] = {
      {"maven", "unit", false, false, {}, {"-B", "-ntp", "test", "-Dkorvex.buildDirectory=" + b, "-Dkorvex.phase=unit"}},
      {"maven", "unit", true, false, {"-o", "-q"},
       {"-B", "-ntp", "test", "-Dkorvex.buildDirectory=" + b, "-Dkorvex.phase=unit", "jacoco:report", "-o", "-q"}},
      {"maven", "integration", false, false, {},
       {"-B", "-ntp", "verify", "-Dkorvex.buildDirectory=" + b, "-Dkorvex.phase=integration", "-DskipUnitTests=true"}},
      {"maven", "integration", true, true, {"-o"},
       {"-B", "-ntp", "verify", "-Dkorvex.buildDirectory=" + b, "-Dkorvex.phase=integration", "-DskipUnitTests=true",
        "jacoco:report", "-o"}},
      {"gradle", "unit", false, false, {}, {"--no-daemon", "--console=plain", "test", "-PkorvexBuildDir=" + b}},
      {"gradle", "unit", true, true, {"--offline"},
       {"--no-daemon", "--console=plain", "test", "-PkorvexBuildDir=" + b, "jacocoTestReport", "--offline"}},
      {"gradle", "integration", false, true, {},
       {"--no-daemon", "--console=plain", "integrationTest", "-PkorvexBuildDir=" + b}},
      {"gradle", "integration", true, false, {"-q"},
       {"--no-daemon", "--console=plain", "integrationTest", "-PkorvexBuildDir=" + b, "jacocoIntegrationTestReport",
        "-q"}},
  };
  // A report is staged in every place any adapter or phase reads, so each case finds one; a run
  // with no report where it looks would be reported as unsuccessful (see
  // NoReportWhereTheContractPutsItFailsSayingWhere).
  for (const char* reports : {"surefire-reports", "failsafe-reports", "test-results/test", "test-results/integrationTest"}) {
    leave(std::string(reports) + "/TEST-A.xml", junit_report("A", {"a1"}));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter + " " + c.phase + (c.coverage ? " coverage" : "") + (c.wrapper ? " wrapper" : ""));
    const std::string wrapper_name = c.adapter == "maven" ? "mvnw" : "gradlew";
    // Removes the wrapper a previous case may have left (fs::remove does nothing if it is absent),
    // so only this case's wrapper flag decides the program.
    fs::remove(project() / wrapper_name);
    if (c.wrapper) fs::create_symlink(recorder(), project() / wrapper_name);
    auto response = builtins::run(c.adapter, request(c.phase, c.coverage, c.args));
    ASSERT_TRUE(response) << response.error().alternate();
    EXPECT_TRUE(response->success);
    EXPECT_EQ(recorded_argv(), c.expected);
    const std::string path_tool = c.adapter == "maven" ? "mvn" : "gradle";
    // A wrapper is run as `./mvnw` or `./gradlew`, relative to the working directory; without one
    // the tool is the full path found on PATH, here the temp bin directory.
    EXPECT_EQ(recorded_program(), (c.wrapper ? "./" + wrapper_name : (dir_ / "bin" / path_tool).string()) + "\n");
    EXPECT_EQ(korvex_test::read_file(record() / "cwd"), project().string() + "\n");
  }
}

TEST_F(JvmAdapter, OtherPhasesFailBeforeAnythingRuns) {
  for (const char* adapter : {"maven", "gradle"}) {
    // Phase names are matched exactly: "Unit" and the empty phase are rejected just like "e2e".
    for (const char* phase : {"e2e", "Unit", ""}) {
      SCOPED_TRACE(std::string(adapter) + " " + phase);
      auto response = builtins::run(adapter, request(phase, true));
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().alternate(), "JVM adapters support unit and integration phases");
      EXPECT_FALSE(fs::exists(record()));
    }
  }
}

// The expected order puts the top-level module's A before reactor-app's B, and only `TEST-*.xml`
// files directly in each failsafe-reports directory are read.
TEST_F(JvmAdapter, SurefireReportsAreTheTestFilesAtTheTopOfEveryModulesDirectory) {
  // A single module's directory is the build directory itself; a reactor's modules lie below it.
  leave("failsafe-reports/TEST-A.xml", junit_report("A", {"a1", "a2"}));
  leave("reactor-app/failsafe-reports/TEST-B.xml", junit_report("B", {"b1"}));
  // TestNG's copies and its own results, shaped like reports on purpose: were they read, their
  // cases would show up (twice), or the document type would stop the reading.
  leave("reactor-app/failsafe-reports/junitreports/TEST-B.xml", junit_report("B", {"b1"}));
  leave("reactor-app/failsafe-reports/Surefire suite/Surefire test.xml", junit_report("B", {"b1"}));
  leave("reactor-app/failsafe-reports/testng-results.xml", "<testng-results/>");
  leave("reactor-app/failsafe-reports/testng-failed.xml",
        "<!DOCTYPE suite SYSTEM \"https://testng.org/testng-1.0.dtd\"><suite name=\"Failed suite\"/>");
  // Failsafe's summary and a non-XML file with the report prefix are both skipped; neither adds a
  // test nor a diagnostic.
  leave("failsafe-reports/failsafe-summary.xml", junit_report("Summary", {"not a test"}));
  leave("failsafe-reports/TEST-A.txt", "not xml");
  // A unit report is not read in the integration phase.
  leave("reactor-app/surefire-reports/TEST-U.xml", junit_report("U", {"u1"}));
  auto r = request("integration", false);
  r.env["KORVEX_RECORD_THEN"] += "; exit 1";
  auto response = builtins::run("maven", r);
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_FALSE(response->success);
  EXPECT_EQ(names(response->tests), (std::vector<std::string>{"A::a1", "A::a2", "B::b1"}));
  EXPECT_TRUE(response->coverage.empty());
}

// In the integration phase Gradle reads only test-results/integrationTest, so the unit task's
// report staged beside it is ignored.
TEST_F(JvmAdapter, GradleReadsTheTaskDirectory) {
  leave("test-results/integrationTest/TEST-junit-jupiter.xml", junit_report("I", {"roundTrip()"}));
  leave("test-results/test/TEST-junit-jupiter.xml", junit_report("U", {"adds()"}));
  auto response = builtins::run("gradle", request("integration", false));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_EQ(names(response->tests), (std::vector<std::string>{"I::roundTrip()"}));
}

TEST_F(JvmAdapter, EachJacocoReportBecomesOneLcovFileInPathOrder) {
  const std::string sample = korvex_test::read_file(korvex_test::fixtures_dir() / "samples/jacoco.xml");
  ASSERT_FALSE(sample.empty());
  std::string kotlin = sample;
  // Replaces every "Calc.java" (9 characters) with "Other.kt"; each search restarts from the
  // beginning, which ends because the replacement never contains the searched text.
  for (std::size_t at; (at = kotlin.find("Calc.java")) != std::string::npos;) kotlin.replace(at, 9, "Other.kt");
  // Empty source files are enough for JaCoCo's package-relative names to resolve against the
  // project's source roots.
  write_file(project() / "src/main/java/dev/korvex/fixture/Calc.java", "");
  write_file(project() / "src/main/kotlin/dev/korvex/fixture/Other.kt", "");
  leave("test-results/test/TEST-junit-jupiter.xml", junit_report("U", {"adds()"}));
  // Reports are turned into LCOV in the order of their paths, so reports/jacoco/… becomes 0.lcov
  // (the Kotlin copy) and site/jacoco/… becomes 1.lcov (the Java sample).
  leave("site/jacoco/jacoco.xml", sample);
  leave("reports/jacoco/jacocoIntegrationTestReport.xml", kotlin);
  leave("reports/other/coverage.xml", sample);  // not named jacoco*

  for (bool coverage : {true, false}) {
    SCOPED_TRACE(coverage);
    // The true case runs first, so the previous LCOV files are deleted here; otherwise the false
    // case could not prove that nothing was written.
    fs::remove(out() / "0.lcov");
    fs::remove(out() / "1.lcov");
    auto response = builtins::run("gradle", request("unit", coverage));
    ASSERT_TRUE(response) << response.error().alternate();
    if (!coverage) {
      EXPECT_TRUE(response->coverage.empty());
      EXPECT_FALSE(fs::exists(out() / "0.lcov"));
      continue;
    }
    EXPECT_EQ(response->coverage, (std::vector<fs::path>{out() / "0.lcov", out() / "1.lcov"}));
    const std::string first = korvex_test::read_file(out() / "0.lcov");
    const std::string second = korvex_test::read_file(out() / "1.lcov");
    EXPECT_NE(first.find("SF:" + (project() / "src/main/kotlin/dev/korvex/fixture/Other.kt").string() + "\n"),
              std::string::npos)
        << first;
    EXPECT_NE(second.find("SF:" + (project() / "src/main/java/dev/korvex/fixture/Calc.java").string() + "\n"),
              std::string::npos)
        << second;
    // A line that was not hit in the sample is kept as a zero count instead of being dropped.
    EXPECT_NE(second.find("DA:15,0\n"), std::string::npos) << second;
  }
}

TEST_F(JvmAdapter, FailedTestsWithCoverageGetTheReportInASecondInvocation) {
  const std::string b = build().string();
  write_file(project() / "src/main/java/dev/korvex/fixture/Calc.java", "");
  const fs::path sample = korvex_test::fixtures_dir() / "samples/jacoco.xml";
  for (const char* reports : {"surefire-reports", "failsafe-reports", "test-results/test", "test-results/integrationTest"}) {
    leave(std::string(reports) + "/TEST-A.xml",
          R"(<testsuite name="A"><testcase classname="A" name="a1"><failure message="boom"/></testcase></testsuite>)");
  }
  // The test invocation (goal or task third) fails, like a build stopping at a failed test; only
  // the report invocation writes a JaCoCo report.
  struct Script {
    bool tests_fail;
    bool report_fails;
  };
  auto script = [&](Script s) {
    return std::string("case \"$3\" in test|verify|integrationTest) ") + leaves_staged() + "; exit " +
           (s.tests_fail ? "1" : "0") + ";; esac; " +
           (s.report_fails ? "exit 1" : "mkdir -p '" + b + "/site' && cp '" + sample.string() + "' '" + b + "/site/jacoco.xml'");
  };
  struct Case {
    std::string adapter;
    std::string phase;
    Args report;
  };
  // The report invocation repeats the fixed flags and properties and the user's arguments, but not
  // the test goal; Gradle adds `-x` with the test task so that the report task does not run the
  // tests again.
  const Case cases[] = {
      {"maven", "unit", {"-B", "-ntp", "jacoco:report", "-Dkorvex.buildDirectory=" + b, "-Dkorvex.phase=unit", "-o"}},
      {"maven", "integration",
       {"-B", "-ntp", "jacoco:report", "-Dkorvex.buildDirectory=" + b, "-Dkorvex.phase=integration", "-o"}},
      {"gradle", "unit",
       {"--no-daemon", "--console=plain", "jacocoTestReport", "-x", "test", "-PkorvexBuildDir=" + b, "-o"}},
      {"gradle", "integration",
       {"--no-daemon", "--console=plain", "jacocoIntegrationTestReport", "-x", "integrationTest",
        "-PkorvexBuildDir=" + b, "-o"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter + " " + c.phase);
    fs::remove_all(record());
    fs::remove_all(out());
    auto r = request(c.phase, true, {"-o"});
    r.env["KORVEX_RECORD_THEN"] = script({.tests_fail = true, .report_fails = false});
    auto response = builtins::run(c.adapter, r);
    ASSERT_TRUE(response) << response.error().alternate();
    auto calls = recorded_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1], c.report);
    // Success comes from the test invocation even though the report invocation succeeded; coverage
    // comes from the report that the second invocation wrote.
    EXPECT_FALSE(response->success);  // from the test invocation
    EXPECT_TRUE(response->diagnostics.empty());
    ASSERT_EQ(response->coverage, std::vector<fs::path>{out() / "0.lcov"});
    // The sample gives 3 lines found and 2 hit.
    EXPECT_NE(korvex_test::read_file(out() / "0.lcov").find("LF:3\nLH:2\n"), std::string::npos);
  }

  struct Other {
    const char* name;
    bool coverage;
    bool tests_fail;
    bool report_fails;
    std::size_t calls;
  };
  // A green run with coverage needs only one invocation because the report goal runs with the
  // tests; a red run without coverage never asks for a report; a failing report invocation is
  // still counted as the second call.
  for (const Other& o : {Other{"green", true, false, false, 1}, Other{"red without coverage", false, true, false, 1},
                         Other{"report fails too", true, true, true, 2}}) {
    SCOPED_TRACE(o.name);
    fs::remove_all(record());
    fs::remove_all(out());
    auto r = request("unit", o.coverage);
    r.env["KORVEX_RECORD_THEN"] = script({.tests_fail = o.tests_fail, .report_fails = o.report_fails});
    auto response = builtins::run("maven", r);
    ASSERT_TRUE(response) << response.error().alternate();
    EXPECT_EQ(recorded_calls().size(), o.calls);
    EXPECT_EQ(response->success, !o.tests_fail);
    // A failed report invocation leaves success as it was and adds only a diagnostic that points
    // to its captured output.
    if (o.report_fails) {
      EXPECT_EQ(response->diagnostics,
                std::vector<std::string>{"coverage report after the failed tests did not succeed; see " +
                                         (out() / "coverage.stdout").string()});
      EXPECT_TRUE(fs::exists(out() / "coverage.stdout"));
    }
  }
}

// Coverage that resolves no source yields diagnostics but neither fails the run nor drops its
// tests.
TEST_F(JvmAdapter, CoverageThatNamesNoSourceIsLeftOutAndTheTestsStay) {
  leave("surefire-reports/TEST-A.xml", junit_report("A", {"a1"}));
  // A report without packages (nothing was instrumented) and one whose only source is not in the
  // project's source roots.
  leave("site/jacoco/jacoco.xml", R"(<?xml version="1.0"?><report name="calc"/>)");
  // A source that is not found in the project's source roots gets its own diagnostic, and then its
  // report, having no source left, gets the "covers no source file" one as well.
  leave("site/jacoco-other/jacoco.xml",
             R"(<report><package name="p"><sourcefile name="Missing.java"><line nr="1" ci="1"/></sourcefile>)"
             R"(</package></report>)");
  auto response = builtins::run("maven", request("unit", true));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_TRUE(response->success);
  EXPECT_EQ(names(response->tests), (std::vector<std::string>{"A::a1"}));
  EXPECT_TRUE(response->coverage.empty());
  // The diagnostics follow report path order, site/jacoco before site/jacoco-other, with the
  // source diagnostic coming before its report's diagnostic.
  EXPECT_EQ(response->diagnostics,
            (std::vector<std::string>{
                "JaCoCo report " + (build() / "site/jacoco/jacoco.xml").string() + " covers no source file; left out of coverage",
                "JaCoCo source p/Missing.java must resolve uniquely; left out of coverage",
                "JaCoCo report " + (build() / "site/jacoco-other/jacoco.xml").string() +
                    " covers no source file; left out of coverage",
            }));
  EXPECT_FALSE(fs::exists(out() / "0.lcov"));
}

TEST_F(JvmAdapter, ReportThatDoesNotReadIsNamedAndTheOthersCount) {
  leave("surefire-reports/TEST-A.xml", junit_report("A", {"a1"}));
  // A truncated report and one with a document type are both left out with a diagnostic each, in
  // path order (X before Y).
  leave("surefire-reports/TEST-X.xml", "<testsuite>");
  // Document types stay refused, so no entity is ever expanded.
  leave("surefire-reports/TEST-Y.xml", "<!DOCTYPE t [<!ENTITY e \"x\">]><testsuite><testcase name=\"&e;\"/></testsuite>");
  auto response = builtins::run("maven", request("unit", false));
  ASSERT_TRUE(response) << response.error().alternate();
  // The one readable report passes, yet the run is unsuccessful because a report could not be
  // read.
  EXPECT_FALSE(response->success);
  EXPECT_EQ(names(response->tests), (std::vector<std::string>{"A::a1"}));
  ASSERT_EQ(response->diagnostics.size(), 2u) << testing::PrintToString(response->diagnostics);
  for (std::size_t i = 0; i < 2; ++i) {
    const fs::path report = build() / "surefire-reports" / (i == 0 ? "TEST-X.xml" : "TEST-Y.xml");
    EXPECT_TRUE(response->diagnostics[i].starts_with("JUnit report " + report.string() + " left out: parse JUnit XML: "))
        << response->diagnostics[i];
  }
}

// Unlike an unresolvable source, which is only a diagnostic, a malformed JaCoCo line fails the
// whole request and writes no LCOV.
TEST_F(JvmAdapter, BrokenCoverageIsAnError) {
  leave("surefire-reports/TEST-A.xml", junit_report("A", {"a1"}));
  leave("jacoco.xml", "<report><package name=\"p\"><sourcefile name=\"Missing.java\">"
                      "<line nr=\"0\" mi=\"0\" ci=\"1\"/></sourcefile></package></report>");
  auto response = builtins::run("maven", request("unit", true));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().alternate(), "invalid JaCoCo line zero");
  EXPECT_FALSE(fs::exists(out() / "0.lcov"));
}

TEST_F(JvmAdapter, JacocoReportOfAReactorModuleResolvesInThatModule) {
  // A module entry may name a directory or a pom file; the module's reports lie under the build
  // directory in a folder named by its artifactId.
  write_file(project() / "pom.xml",
             "<project><artifactId>parent</artifactId><modules><module>core</module><module>app/pom.xml</module>"
             "</modules></project>");
  write_file(project() / "core/pom.xml", "<project><artifactId>reactor-core</artifactId></project>");
  write_file(project() / "app/pom.xml", "<project><artifactId>reactor-app</artifactId></project>");
  // One class name in both modules: each report resolves it in its own module alone.
  for (const char* module : {"core", "app"}) write_file(project() / module / "src/main/java/p/Calc.java", "");
  const std::string report =
      R"(<report><package name="p"><sourcefile name="Calc.java"><line nr="3" ci="1"/></sourcefile></package></report>)";
  // Reports are named by artifactId, so reactor-app sorts before reactor-core: 0.lcov is app's and
  // 1.lcov is core's, each Calc.java resolved within its own module.
  leave("reactor-app/site/jacoco/jacoco.xml", report);
  leave("reactor-core/site/jacoco/jacoco.xml", report);
  leave("reactor-core/surefire-reports/TEST-A.xml", junit_report("A", {"a1"}));
  auto response = builtins::run("maven", request("unit", true));
  ASSERT_TRUE(response) << response.error().alternate();
  // Success holds even though reactor-app has no surefire report.
  EXPECT_TRUE(response->success) << testing::PrintToString(response->diagnostics);
  ASSERT_EQ(response->coverage, (std::vector<fs::path>{out() / "0.lcov", out() / "1.lcov"}));
  EXPECT_TRUE(korvex_test::read_file(out() / "0.lcov").starts_with("SF:" + (project() / "app/src/main/java/p/Calc.java").string() + "\n"));
  EXPECT_TRUE(korvex_test::read_file(out() / "1.lcov").starts_with("SF:" + (project() / "core/src/main/java/p/Calc.java").string() + "\n"));
}

TEST_F(JvmAdapter, NoReportWhereTheContractPutsItFailsSayingWhere) {
  struct Case {
    std::string adapter;
    std::string phase;
    std::string searched;     // below the build directory
    std::string own_reports;  // where the build, ignoring the property, writes them (below the project)
    std::string property;
  };
  const Case cases[] = {
      {"maven", "unit", "surefire-reports", "target/surefire-reports", "the property korvex.buildDirectory"},
      {"maven", "integration", "failsafe-reports", "target/failsafe-reports", "the property korvex.buildDirectory"},
      {"gradle", "unit", "test-results/test", "build/test-results/test", "the project property korvexBuildDir"},
      {"gradle", "integration", "test-results/integrationTest", "build/test-results/integrationTest",
       "the project property korvexBuildDir"},
  };
  const std::string readme = " (see \"Preparing a project\" in the korvex README)";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.adapter + " " + c.phase);
    // Removes the default report directories left by the previous case, so its files do not count
    // toward this case's hint.
    fs::remove_all(project() / "target");
    fs::remove_all(project() / "build");
    const fs::path own = project() / c.own_reports;
    // For Maven the message names any matching directory below the build directory, since reactor
    // modules nest below it; for Gradle it names the one task directory.
    const std::string searched = c.adapter == "maven" ? "a " + c.searched + " directory below " + build().string()
                                                      : (build() / c.searched).string();
    const std::string contract = "no JUnit report in " + searched +
                                 ": the build must write its reports below the directory that " + c.property + " names" +
                                 readme;
    // A build that exits 0 with its reports in its own default directory.
    auto r = request(c.phase, false);
    // TEST-B.xml holds only `<x/>` and is still counted in the "2 JUnit reports" hint, so the
    // count does not depend on the files parsing as reports.
    r.env["KORVEX_RECORD_THEN"] = "mkdir -p '" + own.string() + "' && echo '" + junit_report("A", {"a1"}) + "' > '" +
                                  own.string() + "/TEST-A.xml' && echo '<x/>' > '" + own.string() + "/TEST-B.xml'";
    auto response = builtins::run(c.adapter, r);
    ASSERT_TRUE(response) << response.error().alternate();
    EXPECT_FALSE(response->success);
    EXPECT_TRUE(response->tests.empty());
    EXPECT_EQ(response->diagnostics,
              std::vector<std::string>{contract + "; " + own.string() + " holds 2 JUnit reports written during this run"});

    // Reports there from before this run are no sign of where this one wrote them: a build that
    // writes none (a module without tests) passes with none.
    r.env["KORVEX_RECORD_THEN"] = "exit 0";
    // Backdating TEST-A.xml by an hour places it before the run, and TEST-B.xml is removed, so no
    // report in the default directory was written during this run.
    fs::last_write_time(own / "TEST-A.xml", fs::file_time_type::clock::now() - std::chrono::hours(1));
    fs::remove(own / "TEST-B.xml");
    response = builtins::run(c.adapter, r);
    ASSERT_TRUE(response) << response.error().alternate();
    EXPECT_TRUE(response->success);
    EXPECT_TRUE(response->tests.empty());
    EXPECT_TRUE(response->diagnostics.empty()) << testing::PrintToString(response->diagnostics);
  }
}

// With KORVEX_RUN_DIR set, the build directory moves from out/build to
// target/korvex/builds/<project>/<package>, beside the runs directory.
TEST_F(JvmAdapter, BuildDirectoryIsKeptPerPackageWithoutTheLastRunsResults) {
  // Under a run, the build directory lies beside the runs directory, one per package.
  const fs::path runs = dir_ / "target/korvex/runs";
  const fs::path kept = dir_ / "target/korvex/builds/jvm/calc";
  const std::vector<std::string> stale = {"surefire-reports/TEST-Old.xml", "failsafe-reports/failsafe-summary.xml",
                                          "test-results/test/TEST-junit-jupiter.xml", "jacoco.exec",
                                          "jacoco/test.exec", "site/jacoco/jacoco.xml",
                                          "reports/jacoco/test/jacocoTestReport.xml"};
  for (const char* adapter : {"maven", "gradle"}) {
    SCOPED_TRACE(adapter);
    // Both adapters share the kept directory and the stale list mixes Maven and Gradle outputs, so
    // each adapter must clear both tools' reports and coverage data while compiled classes stay.
    for (const auto& file : stale) write_file(kept / file, junit_report("Old", {"old"}));
    write_file(kept / "classes/dev/Calc.class", "compiled");
    auto r = request("unit", true);
    r.env["KORVEX_RUN_DIR"] = (runs / "20260101-000000-000000").string();
    r.env["KORVEX_RECORD_THEN"] = "exit 0";
    auto response = builtins::run(adapter, r);
    ASSERT_TRUE(response) << response.error().alternate();
    const Args argv = recorded_argv();
    const std::string property = std::string(adapter) == "maven" ? "-Dkorvex.buildDirectory=" : "-PkorvexBuildDir=";
    EXPECT_NE(std::find(argv.begin(), argv.end(), property + kept.string()), argv.end()) << testing::PrintToString(argv);
    // Nothing of the last run is read: no test, no coverage (and a build without tests passes).
    EXPECT_TRUE(response->success);
    EXPECT_TRUE(response->tests.empty());
    EXPECT_TRUE(response->coverage.empty());
    for (const auto& file : stale) EXPECT_FALSE(fs::exists(kept / file)) << file;
    EXPECT_TRUE(fs::exists(kept / "classes/dev/Calc.class"));
    // Nothing is created at out/build when the build directory is kept beside the runs.
    EXPECT_FALSE(fs::exists(build()));
  }
}

TEST_F(JvmAdapter, ReportsReadAreKeptInTheOutputDirectory) {
  // Under a run the build directory is shared by the phases and the runs: what was read is
  // copied into the phase's output directory, at its place below the build directory.
  const fs::path kept = dir_ / "target/korvex/builds/jvm/calc";
  const std::string sample = korvex_test::read_file(korvex_test::fixtures_dir() / "samples/jacoco.xml");
  write_file(project() / "src/main/java/dev/korvex/fixture/Calc.java", "");
  struct Case {
    std::string adapter;
    std::vector<std::string> read;  // below the build directory
    std::vector<std::string> unread;
  };
  const Case cases[] = {
      {"maven",
       {"surefire-reports/TEST-dev.CalcTest.xml", "site/jacoco/jacoco.xml"},
       {"failsafe-reports/TEST-dev.CalcIT.xml", "classes/notes.xml"}},
      {"gradle",
       {"test-results/test/TEST-dev.CalcTest.xml", "reports/jacoco/test/jacocoTestReport.xml"},
       {"test-results/integrationTest/TEST-dev.CalcIT.xml", "reports/other/coverage.xml"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adapter);
    fs::remove_all(staged());
    fs::remove_all(out());
    for (const auto& file : c.read) {
      // Paths containing "jacoco" get the JaCoCo sample; the others get a JUnit report.
      leave(file, file.find("jacoco") == std::string::npos ? junit_report("Calc", {"adds"}) : sample);
    }
    for (const auto& file : c.unread) leave(file, junit_report("Other", {"other"}));
    auto r = request("unit", true);
    r.env["KORVEX_RUN_DIR"] = (dir_ / "target/korvex/runs/20260101-000000-000000").string();
    r.env["KORVEX_RECORD_THEN"] = "mkdir -p '" + kept.string() + "' && cp -R '" + staged().string() + "/.' '" +
                                  kept.string() + "'";
    auto response = builtins::run(c.adapter, r);
    ASSERT_TRUE(response) << response.error().alternate();
    EXPECT_EQ(response->coverage.size(), 1u);
    // Every file that was read is copied to the same relative path below the output directory; the
    // other phase's report and files that are not JaCoCo reports are not copied.
    for (const auto& file : c.read) {
      EXPECT_EQ(korvex_test::read_file(out() / file), korvex_test::read_file(kept / file)) << file;
    }
    for (const auto& file : c.unread) EXPECT_FALSE(fs::exists(out() / file)) << file;
  }
}

TEST_F(JvmAdapter, ProgramThatCannotStartIsAnError) {
  // A wrapper that is present but cannot be run is not silently replaced by the PATH tool.
  write_file(project() / "mvnw", "not a script");
  auto response = builtins::run("maven", request("unit", false));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "start test process");
  EXPECT_FALSE(fs::exists(record()));
}

}  // namespace
