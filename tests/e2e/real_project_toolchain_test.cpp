// A first run of the built program on projects shaped like real ones, with the real toolchains:
// a Maven library that keeps its default build directory, a Maven reactor with a TestNG module and
// a module without tests, a crate with ordinary tests in `tests/`, a Vitest project whose config
// names no reporter, and CMake projects with and without CTest labels or a program named
// `native-tests`.
// Each either works as scaffolded or fails saying why.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <re2/re2.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::shell_quoted;
using korvex_test::TempDir;

using korvex_test::contains;

// Runs the built program in root through a shell. env -u drops KORVEX_WORKSPACE_ROOT and
// KORVEX_SKIP_COVERAGE, so the caller's environment cannot change the outcome. The env string is
// spliced in before the program, so its VAR=value pairs reach only this run. args follow the
// program unquoted, so one string can carry several flags, as in "--no-coverage --kinds unit".
RunResult korvex(const fs::path& root, const std::string& args, const std::string& env = "") {
  return korvex_test::run_shell("cd " + shell_quoted(root) +
                                " && env -u KORVEX_WORKSPACE_ROOT -u KORVEX_SKIP_COVERAGE KORVEX_NO_OPEN=1 " + env + " " +
                                shell_quoted(korvex_test::korvex_exe()) + " " + args);
}

using korvex_test::copy_fixture;
using korvex_test::latest_run;
using korvex_test::saved;
using korvex_test::statuses;

// No test.yaml is written, so the run works from the copied project alone. The expected build path
// shows the names it gives: project acme, package acme-calc. The fixture keeps its default target
// directory, so the kept build directory gets no report. The message must name both the empty
// place and calc/target/surefire-reports, where this run's one report landed.
TEST(RealProject, MavenBuildThatKeepsItsOwnDirectoryFailsSayingWhy) {
  KORVEX_REQUIRE_TOOL("mvn");
  TempDir repo;
  copy_fixture("maven-plain", repo / "calc");

  const RunResult run = korvex(repo.path(), "--no-coverage");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_FALSE(contains(run.out, "korvex OK")) << run.out;
  const fs::path build = repo / "target/korvex/builds/acme/acme-calc";
  EXPECT_TRUE(contains(run.err, "no JUnit report in a surefire-reports directory below " + build.string())) << run.err;
  EXPECT_TRUE(contains(run.err, "korvex.buildDirectory")) << run.err;
  EXPECT_TRUE(contains(run.err, (repo / "calc/target/surefire-reports").string() +
                                    " holds 1 JUnit report written during this run"))
      << run.err;
  // The message also quotes the heading "Preparing a project" for the user to look up.
  EXPECT_TRUE(contains(run.err, "\"Preparing a project\"")) << run.err;
}

TEST(RealProject, CrateRunsEachOrdinaryAndEachIgnoredTestOnce) {
  KORVEX_REQUIRE_TOOL("cargo");
  TempDir repo;
  copy_fixture("cargo", repo / "crate");
  korvex_test::write_file(repo / "test.yaml", R"(projects:
  korvex:
    path: crate
    packages:
      korvex-fixture-cargo:
        manifest: crate/Cargo.toml
        kinds: [unit, integration]
)");

  // The two kinds must split the crate's tests between them, with no name in both maps. The
  // ignored test must come back as skipped rather than missing or run.
  const RunResult run = korvex(repo.path(), "--no-coverage", "KORVEX_FIXTURE_GREEN=1");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto unit = statuses(saved(repo.path(), "korvex/korvex-fixture-cargo/unit"));
  const auto integration = statuses(saved(repo.path(), "korvex/korvex-fixture-cargo/integration"));
  EXPECT_EQ(unit, (std::map<std::string, std::string>{{"adds_through_the_api", "passed"},
                                                      {"tests::adds", "passed"},
                                                      {"tests::subtracts", "passed"},
                                                      {"tests::multiplies_later", "skipped"}}));
  EXPECT_EQ(integration, (std::map<std::string, std::string>{{"round_trip", "passed"}, {"remote_total", "passed"}}));
}

TEST(RealProject, VitestProjectWithoutAReporterGivesVitestsOwnCountAndCoverage) {
  KORVEX_REQUIRE_TOOL("node");
  TempDir repo;
  const fs::path fixture = korvex_test::fixtures_dir() / "vitest";
  const fs::path web = repo / "web";
  fs::create_directories(web);
  for (const char* part : {"src", "test", "vitest.config.mjs", "package.json"}) {
    fs::copy(fixture / part, web / part, fs::copy_options::recursive);
  }
  // node_modules is linked rather than copied, so the fixture's installed packages are used in
  // place. Only the listed parts of the project are copied.
  fs::create_directory_symlink(fixture / "node_modules", web / "node_modules");

  const RunResult run = korvex(repo.path(), "", "KORVEX_FIXTURE_GREEN=1");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "korvex OK")) << run.out;

  // Vitest's own counts and line totals come from running Vitest on the same project. They are
  // what korvex's saved result and LCOV must match, so no number is written into the test.
  const auto own = korvex_test::vitest_own_summary(web, web / "node_modules/vitest/vitest.mjs");
  int passed = 0;
  int skipped = 0;
  for (const auto& [name, status] : statuses(saved(repo.path(), "korvex/korvex-fixture-vitest/unit"))) {
    // A comparison yields a bool that adds as 0 or 1, so each saved test adds to at most one of
    // the two counts.
    passed += status == "passed";
    skipped += status == "skipped";
  }
  EXPECT_EQ(passed, own.passed);
  EXPECT_EQ(skipped, own.skipped);
  const std::string lcov = read_file(latest_run(repo.path()) / "coverage/korvex/korvex-fixture-vitest.lcov");
  // The SF path is relative to the repository root, web/src/calc.js, not to the web project.
  EXPECT_TRUE(contains(lcov, "SF:web/src/calc.js\n")) << lcov;
  EXPECT_TRUE(contains(lcov, "LF:" + std::to_string(own.lines_found) + "\n")) << lcov;
  EXPECT_TRUE(contains(lcov, "LH:" + std::to_string(own.lines_hit) + "\n")) << lcov;
}

TEST(RealProject, CMakeTestsWithoutALabelFailWithCTestsReason) {
  for (const char* tool : {"cmake", "ctest", "clang"}) KORVEX_REQUIRE_TOOL(tool);
  TempDir repo;
  copy_fixture("cmake-plain", repo / "checksum");

  // cmake-plain declares its tests without CTest labels. The first run must fail with both CTest's
  // own words and korvex's reason for the missing unit label.
  const RunResult run = korvex(repo.path(), "");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(contains(run.err, "No tests were found!!!")) << run.err;
  EXPECT_TRUE(contains(run.err, "no CTest test is labelled unit")) << run.err;
  // The project reads no KORVEX_COVERAGE, and CMake says so.
  EXPECT_TRUE(contains(run.err, "KORVEX_COVERAGE")) << run.err;

  // Labelled as the first failure asks, the tests run in the kept build directory and no profile
  // comes: CMake still names the variable the project never reads.
  const fs::path lists = repo / "checksum/CMakeLists.txt";
  // The label is appended after the file's existing lines. The second run then gets past test
  // selection and fails only because no coverage profiles come.
  korvex_test::write_file(lists, read_file(lists) + "set_tests_properties(checksum_of_abc PROPERTIES LABELS unit)\n");
  const RunResult labelled = korvex(repo.path(), "");
  EXPECT_EQ(labelled.status, 1) << labelled.out << labelled.err;
  EXPECT_TRUE(contains(labelled.err, "native coverage profiles missing")) << labelled.err;
  EXPECT_TRUE(contains(labelled.err, "KORVEX_COVERAGE")) << labelled.err;
}

TEST(RealProject, CMakeBuildDirectoryIsKeptBetweenRuns) {
  for (const char* tool : {"cmake", "ctest", "clang++"}) KORVEX_REQUIRE_TOOL(tool);
  TempDir repo;
  copy_fixture("cmake", repo / "native");
  korvex_test::write_file(repo / "test.yaml", R"(projects:
  native:
    packages:
      calc:
        adapter: cmake
        manifest: native/CMakeLists.txt
        kinds: [unit]
)");

  std::vector<fs::path> runs;
  for (int i = 0; i < 2; ++i) {
    const RunResult run = korvex(repo.path(), "--no-coverage", "KORVEX_FIXTURE_GREEN=1");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    runs.push_back(latest_run(repo.path()));
  }
  // Two runs in a row must get distinct run directories, or the comparison of their build logs
  // below would read one file twice.
  ASSERT_NE(runs[0], runs[1]);
  const fs::path build = repo / "target/korvex/builds/native/calc";
  // The test program is built into the kept directory under target/korvex/builds, and neither
  // run's reports hold a copy of the build directory.
  EXPECT_TRUE(fs::is_regular_file(build / "native-tests"));
  for (const auto& run : runs) EXPECT_FALSE(fs::exists(run / "reports/adapters/native/calc/unit/build"));
  const std::string first = read_file(runs[0] / "reports/adapters/native/calc/unit/build.stdout");
  const std::string second = read_file(runs[1] / "reports/adapters/native/calc/unit/build.stdout");
  EXPECT_TRUE(contains(first, "Building CXX object")) << first;
  // Only the first run compiles. The second finds its objects in the kept directory, so its build
  // log has no "Building CXX object" line.
  EXPECT_FALSE(contains(second, "Building CXX object")) << second;
  EXPECT_EQ(statuses(saved(repo.path(), "native/calc/unit")),
            (std::map<std::string, std::string>{{"unit.adds::unit.adds", "passed"},
                                                {"unit.subtracts::unit.subtracts", "passed"}}));
}

}  // namespace

// Maven's own test counts for a run, from its log: the sum of the module totals it prints
// ("Tests run: N, Failures: F, Errors: E, Skipped: S" ending the line), as run, failed and skipped.
struct MavenCounts {
  // Every test counted, skipped ones included.
  int run = 0;
  // Failures and errors together.
  int failed = 0;
  int skipped = 0;
  // Defaulted equality lets EXPECT_EQ compare korvex's counts with Maven's field by field.
  bool operator==(const MavenCounts&) const = default;
};

// Google Test finds this overload by argument-dependent lookup and uses it to print a MavenCounts
// in a failed assertion, instead of raw bytes.
void PrintTo(const MavenCounts& c, std::ostream* os) {
  *os << "run " << c.run << ", failed " << c.failed << ", skipped " << c.skipped;
}

MavenCounts maven_own_counts(const std::string& log) {
  MavenCounts counts;
  // The trailing $ keeps only lines that end at the skipped count; a line that goes on after it is
  // left out. For example, "Tests run: 3, Failures: 1, Errors: 1, Skipped: 1" adds 3 to run, 2 to
  // failed and 1 to skipped.
  const RE2 total(R"(Tests run: (\d+), Failures: (\d+), Errors: (\d+), Skipped: (\d+)$)");
  for (const auto& line : korvex_test::lines_of(log)) {
    int run = 0, failures = 0, errors = 0, skipped = 0;
    if (!RE2::PartialMatch(line, total, &run, &failures, &errors, &skipped)) continue;
    counts.run += run;
    counts.failed += failures + errors;
    counts.skipped += skipped;
  }
  return counts;
}

// Every saved test adds to run, a skipped one as well, so matching Maven's printed total needs
// that total to include skipped tests. Only the status "failed" adds to failed.
MavenCounts korvex_counts(const nlohmann::json& response) {
  MavenCounts counts;
  for (const auto& [name, status] : statuses(response)) {
    ++counts.run;
    counts.failed += status == "failed";
    counts.skipped += status == "skipped";
  }
  return counts;
}

// The lines found and hit of every LCOV record in the text.
std::pair<int, int> lcov_lines(const std::string& lcov) {
  int found = 0, hit = 0;
  for (const auto& line : korvex_test::lines_of(lcov)) {
    // Sums the records of all sources, so two sources with LF:10 and LF:5 give 15 found. The pair
    // is compared with JaCoCo's report totals.
    if (line.starts_with("LF:")) found += std::stoi(line.substr(3));
    if (line.starts_with("LH:")) hit += std::stoi(line.substr(3));
  }
  return {found, hit};
}

// JaCoCo's own line totals (missed plus covered, covered) over the reports below a directory: the
// last LINE counter of each report is the report's.
std::pair<int, int> jacoco_own_lines(const fs::path& dir) {
  int found = 0, hit = 0;
  // Every jacoco.xml below dir counts, so the reports of a reactor's modules add up into one pair.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename() != "jacoco.xml") continue;
    const std::string xml = read_file(entry.path());
    re2::StringPiece rest(xml);
    int missed = 0, covered = 0, last_missed = 0, last_covered = 0;
    // FindAndConsume moves rest past each match, so after the loop the last pair holds the file's
    // final LINE counter. For counters reading missed 2 covered 8, then missed 4 covered 16, the
    // file adds 20 to found and 16 to hit. A file with no LINE counter adds nothing.
    while (RE2::FindAndConsume(&rest, R"re(<counter type="LINE" missed="(\d+)" covered="(\d+)"/>)re", &missed, &covered)) {
      last_missed = missed;
      last_covered = covered;
    }
    found += last_missed + last_covered;
    hit += last_covered;
  }
  return {found, hit};
}

// Shared by the two reactor tests. The package has both kinds, and each run picks one with
// --kinds.
constexpr const char* REACTOR_CONFIG = R"(projects:
  shop:
    path: reactor
    packages:
      reactor:
        adapter: maven
        manifest: reactor/pom.xml
        kinds: [unit, integration]
)";

TEST(RealProject, MavenReactorWithTestNGGivesEachModulesCountsAndCoverage) {
  KORVEX_REQUIRE_TOOL("mvn");
  TempDir repo;
  copy_fixture("maven-reactor", repo / "reactor");
  korvex_test::write_file(repo / "test.yaml", REACTOR_CONFIG);
  const std::string unit_dir = "shop/reactor/unit";

  // Red: TestNG's module fails first, so Maven stops there; its own XML (with a document type) and
  // its copies of the reports are not read, each test counts once.
  const RunResult red = korvex(repo.path(), "--no-coverage --kinds unit");
  EXPECT_EQ(red.status, 1) << red.out << red.err;
  EXPECT_EQ(statuses(saved(repo.path(), unit_dir)),
            (std::map<std::string, std::string>{{"dev.korvex.reactor.core.CalcTest::adds", "passed"},
                                                {"dev.korvex.reactor.core.CalcTest::subtracts", "failed"},
                                                {"dev.korvex.reactor.core.CalcTest::multipliesLater", "skipped"}}))
      << red.err;
  // A complaint about the document type in the output would mean TestNG's own XML had been parsed.
  EXPECT_FALSE(contains(red.err, "document type")) << red.err;

  // Green: every module, with the counts Maven printed and the line totals of JaCoCo's reports.
  const RunResult unit = korvex(repo.path(), "--kinds unit", "KORVEX_FIXTURE_GREEN=1");
  ASSERT_EQ(unit.status, 0) << unit.out << unit.err;
  const nlohmann::json response = saved(repo.path(), unit_dir);
  EXPECT_EQ(statuses(response),
            (std::map<std::string, std::string>{{"dev.korvex.reactor.core.CalcTest::adds", "passed"},
                                                {"dev.korvex.reactor.core.CalcTest::subtracts", "passed"},
                                                {"dev.korvex.reactor.core.CalcTest::multipliesLater", "skipped"},
                                                {"dev.korvex.reactor.app.TotalsTest::sums", "passed"}}));
  const fs::path adapter_dir = latest_run(repo.path()) / "reports/adapters" / unit_dir;
  // Korvex's totals must agree with the totals Maven printed in the log the adapter saved for this
  // run.
  EXPECT_EQ(korvex_counts(response), maven_own_counts(read_file(adapter_dir / "tests.stdout")));
  const std::string lcov = read_file(latest_run(repo.path()) / "coverage/shop/reactor.lcov");
  EXPECT_TRUE(contains(lcov, "SF:reactor/core/src/main/java/dev/korvex/reactor/core/Calc.java\n")) << lcov;
  EXPECT_TRUE(contains(lcov, "SF:reactor/app/src/main/java/dev/korvex/reactor/app/Totals.java\n")) << lcov;
  // JaCoCo's reports are read from the reactor's kept build directory. Requiring a positive total
  // stops an empty pair from matching an empty LCOV.
  const auto own = jacoco_own_lines(repo / "target/korvex/builds/shop/reactor");
  EXPECT_GT(own.first, 0);
  EXPECT_EQ(lcov_lines(lcov), own) << lcov;

  // Failsafe's reports of the module that has integration tests.
  const RunResult integration = korvex(repo.path(), "--no-coverage --kinds integration", "KORVEX_FIXTURE_GREEN=1");
  ASSERT_EQ(integration.status, 0) << integration.out << integration.err;
  const nlohmann::json integrated = saved(repo.path(), "shop/reactor/integration");
  // Only the app module has integration tests, so both rows come from TotalsIT.
  EXPECT_EQ(statuses(integrated),
            (std::map<std::string, std::string>{{"dev.korvex.reactor.app.TotalsIT::seesIntegrationPhase", "passed"},
                                                {"dev.korvex.reactor.app.TotalsIT::spreads", "passed"}}));
  EXPECT_EQ(korvex_counts(integrated),
            maven_own_counts(read_file(latest_run(repo.path()) / "reports/adapters/shop/reactor/integration/tests.stdout")));
}

TEST(RealProject, MavenReactorThatIgnoresTheBuildDirectoryFailsNamingTheProperty) {
  KORVEX_REQUIRE_TOOL("mvn");
  TempDir repo;
  copy_fixture("maven-reactor", repo / "reactor");
  korvex_test::write_file(repo / "test.yaml", REACTOR_CONFIG);
  // Without the profile every module builds in its own target, whatever korvex passes.
  const fs::path parent = repo / "reactor/pom.xml";
  std::string pom = read_file(parent);
  // Erases from the indented opening tag through the closing tag. "</profiles>" is 11 characters,
  // so +12 also takes the character after it, leaving no gap where the block was.
  pom.erase(pom.find("  <profiles>"), pom.find("</profiles>") + 12 - pom.find("  <profiles>"));
  korvex_test::write_file(parent, pom);

  const RunResult run = korvex(repo.path(), "--no-coverage --kinds unit", "KORVEX_FIXTURE_GREEN=1");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(contains(run.err, "the property korvex.buildDirectory")) << run.err;
  // Each module's report landed in its own target, and the message must name each path with its
  // count of reports.
  for (const char* module : {"core", "app"}) {
    EXPECT_TRUE(contains(run.err, (repo / "reactor" / module / "target/surefire-reports").string() +
                                      " holds 1 JUnit report written during this run"))
        << module << run.err;
  }
}

TEST(RealProject, MavenAndGradleModulesWithoutTestsPassWithNone) {
  KORVEX_REQUIRE_TOOL("mvn");
  KORVEX_REQUIRE_TOOL("gradle");
  TempDir repo;
  copy_fixture("maven-reactor", repo / "reactor");
  copy_fixture("gradle", repo / "notes");
  // Removing both test source sets leaves the Gradle project with no tests of either kind.
  fs::remove_all(repo / "notes/src/test");
  fs::remove_all(repo / "notes/src/integrationTest");
  korvex_test::write_file(repo / "test.yaml", R"(projects:
  reactor:
    path: reactor
    packages:
      model:
        adapter: maven
        manifest: reactor/model/pom.xml
        kinds: [unit]
  notes:
    path: notes
    packages:
      notes:
        adapter: gradle
        manifest: notes/build.gradle
        kinds: [unit]
)");

  const RunResult run = korvex(repo.path(), "");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "korvex OK")) << run.out;
  for (const char* package : {"reactor/model", "notes/notes"}) {
    const nlohmann::json response = saved(repo.path(), std::string(package) + "/unit");
    // A package without tests must give success with an empty test list, not a failure.
    EXPECT_EQ(response["success"], true) << package;
    EXPECT_EQ(response["tests"], nlohmann::json::array()) << package;
  }
  // Maven's own log, saved with the run, says why the list is empty.
  EXPECT_TRUE(contains(read_file(latest_run(repo.path()) / "reports/adapters/reactor/model/unit/tests.stdout"),
                       "No tests to run."));
}

// The first code block of the README section with that heading, without its fences.
std::string readme_block(const std::string& heading) {
  const std::string readme = read_file(korvex_test::source_dir() / "README.md");
  // The heading must be a whole line, so it is searched as "\n### Maven\n". A missing heading
  // fails the calling test through EXPECT_NE and returns an empty string.
  const std::size_t section = readme.find("\n" + heading + "\n");
  EXPECT_NE(section, std::string::npos) << heading;
  if (section == std::string::npos) return {};
  const std::size_t fence = readme.find("\n```", section);
  // The block starts after the fence's own line, so an info string such as ```xml is dropped, and
  // it keeps the line break before the closing fence. For "\n###
  // Maven\nText.\n```xml\n<a/>\n<b/>\n```" the result is "<a/>\n<b/>\n".
  const std::size_t start = readme.find('\n', fence + 1) + 1;
  return readme.substr(start, readme.find("\n```", start) - start + 1);
}

// Merges the snippet's elements into the POM's: `properties`, `build`, `plugins` and `profiles`
// into the POM's own element of that name, anything else appended.
void merge_into(pugi::xml_node into, pugi::xml_node from) {
  for (pugi::xml_node element : from.children()) {
    // Only elements are merged; comments and text in the snippet are skipped.
    if (element.type() != pugi::node_element) continue;
    const std::string name = element.name();
    pugi::xml_node own = into.child(name.c_str());
    // A properties, build, plugins or profiles element merges into the POM's first element of that
    // name, recursing, so a snippet's plugin lands inside the POM's existing plugins. If the POM
    // has no such element, or the name is another one such as plugin, the whole element is
    // appended as a copy beside any that already exist.
    if (own && (name == "properties" || name == "build" || name == "plugins" || name == "profiles")) {
      merge_into(own, element);
    } else {
      into.append_copy(element);
    }
  }
}

// Whether every non-blank line of the snippet is a line of the file, in the snippet's order.
bool lines_in_order(const std::string& snippet, const std::string& file) {
  const std::vector<std::string> lines = korvex_test::lines_of(file);
  auto at = lines.begin();
  for (const auto& line : korvex_test::lines_of(snippet)) {
    if (line.empty()) continue;
    // std::find starts after the previous match, so the snippet's lines must appear in the same
    // order, each as an exact whole line, indentation included. For the snippet "a", "b", a file
    // "b", "a" fails and "a", "x", "b" passes. Blank lines are skipped, and an empty snippet
    // passes.
    at = std::find(at, lines.end(), line);
    if (at == lines.end()) return false;
    ++at;
  }
  return true;
}

TEST(Readme, PreparingAProjectShowsTheFixturesOwnLines) {
  const struct {
    const char* heading;
    std::vector<const char*> fixtures;
  } sections[] = {
      {"### Maven", {"maven/pom.xml", "maven-reactor/pom.xml"}},
      {"### Gradle", {"gradle/build.gradle"}},
      {"### CMake", {"cmake/CMakeLists.txt"}},
  };
  for (const auto& section : sections) {
    const std::string snippet = readme_block(section.heading);
    // lines_in_order accepts an empty snippet, so a missing or empty block has to fail here.
    EXPECT_FALSE(snippet.empty()) << section.heading;
    for (const char* fixture : section.fixtures) {
      // Each section's block must appear line for line, in order, in every fixture listed for it,
      // so a change on either side shows here.
      EXPECT_TRUE(lines_in_order(snippet, read_file(korvex_test::fixtures_dir() / fixture)))
          << section.heading << " in " << fixture << ":\n" << snippet;
    }
  }
}

TEST(RealProject, ReadmeMavenLinesMakeAPlainPomReportTestsAndCoverage) {
  KORVEX_REQUIRE_TOOL("mvn");
  TempDir repo;
  copy_fixture("maven-plain", repo / "calc");
  const fs::path pom_file = repo / "calc/pom.xml";
  pugi::xml_document pom;
  ASSERT_TRUE(pom.load_file(pom_file.c_str()));
  pugi::xml_document snippet;
  const std::string lines = readme_block("### Maven");
  // The block may hold several top-level elements, while an XML document needs a single root. It
  // is wrapped in a snippet element whose children merge_into then walks.
  ASSERT_TRUE(snippet.load_string(("<snippet>" + lines + "</snippet>").c_str())) << lines;
  merge_into(pom.document_element(), snippet.document_element());
  ASSERT_TRUE(pom.save_file(pom_file.c_str()));

  const RunResult run = korvex(repo.path(), "");
  // The whole run, with coverage, must pass on the merged POM. On failure the merged file is
  // printed for inspection.
  ASSERT_EQ(run.status, 0) << run.out << run.err << read_file(pom_file);
  EXPECT_EQ(statuses(saved(repo.path(), "acme/acme-calc/unit")),
            (std::map<std::string, std::string>{{"dev.acme.calc.CalcTest::adds", "passed"}}));
  const std::string lcov = read_file(latest_run(repo.path()) / "coverage/acme/acme-calc.lcov");
  EXPECT_TRUE(contains(lcov, "SF:calc/src/main/java/dev/acme/calc/Calc.java\n")) << lcov;
  // Outside korvex the build keeps its default directory.
  EXPECT_FALSE(fs::exists(repo / "calc/target")) << "korvex's run wrote into the project";
}

// The DA lines of each source in an LCOV text, by the source's path.
std::map<std::string, std::set<std::string>> da_lines(const std::string& lcov) {
  std::map<std::string, std::set<std::string>> out;
  std::string source;
  for (const auto& line : korvex_test::lines_of(lcov)) {
    // DA records go under the path of the last SF line before them. Sets make the comparison
    // ignore order and repeated records.
    if (line.starts_with("SF:")) source = line.substr(3);
    if (line.starts_with("DA:")) out[source].insert(line);
  }
  return out;
}

constexpr const char* PROGRAMS_CONFIG = R"(projects:
  textstats:
    path: textstats
    packages:
      stats:
        adapter: cmake
        manifest: textstats/CMakeLists.txt
        kinds: [unit]
)";

TEST(RealProject, CMakeTestProgramsOfAnyNameGiveCTestsCountAndTheCoverageOfEach) {
  for (const char* tool : {"cmake", "ctest", "clang++", "llvm-cov", "llvm-profdata"}) KORVEX_REQUIRE_TOOL(tool);
  TempDir repo;
  copy_fixture("cmake-programs", repo / "textstats");
  korvex_test::write_file(repo / "test.yaml", PROGRAMS_CONFIG);

  const RunResult run = korvex(repo.path(), "", "KORVEX_FIXTURE_GREEN=1");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const nlohmann::json response = saved(repo.path(), "textstats/stats/unit");
  const fs::path adapter_dir = latest_run(repo.path()) / "reports/adapters/textstats/stats/unit";
  // Four tests come from the two programs, and CTest's summary line in the saved stdout gives the
  // same count.
  EXPECT_EQ(response["tests"].size(), 4u) << response.dump();
  EXPECT_TRUE(contains(read_file(adapter_dir / "tests.stdout"), "100% tests passed, 0 tests failed out of 4"));

  // llvm-cov's own export of both programs: the sources of the library, with the same DA lines;
  // the test programs' sources under test/ are left out.
  const fs::path build = repo / "target/korvex/builds/textstats/stats";
  // llvm-cov export is run directly on both test programs, with the profile korvex saved in the
  // run, to give a reference LCOV.
  const RunResult own = korvex_test::run_shell(
      "llvm-cov export " + shell_quoted(build / "stats_test") + " -object " + shell_quoted(build / "words_test") +
      " -instr-profile=" + shell_quoted(adapter_dir / "coverage.profdata") + " -format=lcov");
  ASSERT_EQ(own.status, 0) << own.err;
  std::map<std::string, std::set<std::string>> own_lines;
  for (auto& [source, lines] : da_lines(own.out)) {
    const std::string prefix = (repo / "textstats/").string();
    // Only sources under the project's src/ are kept, rewritten from full paths to the
    // repository-relative form korvex's LCOV uses. For example, <repo>/textstats/src/x.cpp becomes
    // textstats/src/x.cpp, and sources under test/ drop out.
    if (source.starts_with(prefix + "src/")) own_lines["textstats/" + source.substr(prefix.size())] = lines;
  }
  const std::string lcov = read_file(latest_run(repo.path()) / "coverage/textstats/stats.lcov");
  // Exactly two library sources are expected, so an export that kept nothing cannot pass against
  // an empty LCOV.
  ASSERT_EQ(own_lines.size(), 2u) << own.out;
  EXPECT_EQ(da_lines(lcov), own_lines) << lcov;
}

TEST(RealProject, CMakeCoverageExportThatFailsKeepsCTestsResults) {
  for (const char* tool : {"cmake", "ctest", "clang++", "llvm-cov", "llvm-profdata"}) KORVEX_REQUIRE_TOOL(tool);
  TempDir repo;
  copy_fixture("cmake-programs", repo / "textstats");
  // The options block is indented to sit under the stats package. coverage_binary names a program
  // that does not exist, so of all the steps only the coverage export fails.
  korvex_test::write_file(repo / "test.yaml", std::string(PROGRAMS_CONFIG) + "        options:\n"
                                                                             "          coverage_binary: no-such-program\n");

  const RunResult run = korvex(repo.path(), "", "KORVEX_FIXTURE_GREEN=1");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const nlohmann::json response = saved(repo.path(), "textstats/stats/unit");
  // CTest's results stay, beside the failed row that stands for the coverage failure.
  EXPECT_EQ(statuses(response), (std::map<std::string, std::string>{{"runner", "failed"},
                                                                    {"stats.largest::stats.largest", "passed"},
                                                                    {"stats.mean::stats.mean", "passed"},
                                                                    {"words.blank::words.blank", "passed"},
                                                                    {"words.counts::words.counts", "passed"}}));
  // The failed runner row and the false success mark the coverage failure, while every CTest
  // result stays beside them.
  EXPECT_EQ(response["success"], false);
  const std::string diagnostics = response["diagnostics"].dump();
  EXPECT_TRUE(contains(diagnostics, "LLVM coverage export failed")) << diagnostics;
  EXPECT_TRUE(contains(diagnostics, "coverage_binary")) << diagnostics;
}
