// The Vitest and Playwright adapters against a recording `node` first on PATH: the exact argument
// lists and variables, and how the runner's leftovers become the response.
#include <gtest/gtest.h>

#include "korvex/adapters/builtins.hpp"
#include "adapter_test_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace builtins = korvex::adapters::builtins;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::TestStatus;
using korvex_test::lines_of;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using Args = std::vector<std::string>;

namespace {

std::optional<std::string> recorded_var(const fs::path& record, const std::string& name) {
  for (const auto& line : lines_of(korvex_test::read_file(record / "env"))) {
    if (line.starts_with(name + "=")) return line.substr(name.size() + 1);
  }
  return std::nullopt;
}

// A temp dir with a recording `node` first on PATH, a project directory and an output directory.
class NodeAdapter : public testing::Test {
 protected:
  NodeAdapter() : path_("PATH", korvex_test::path_with_first(dir_ / "bin")) {
    fs::create_directories(dir_ / "bin");
    fs::create_symlink(korvex_test::recorder(), dir_ / "bin/node");
    // The runners' scripts where the adapter looks first; the recording node never reads them.
    korvex_test::write_file(dir_ / "project/node_modules/vitest/vitest.mjs", "");
    korvex_test::write_file(dir_ / "project/node_modules/@playwright/test/cli.js", "");
  }

  // The request after the common start of `run`.
  AdapterRequest request(const std::string& phase, bool coverage, Args args) {
    AdapterRequest r;
    r.project = "web";
    r.package = "web";
    r.phase = phase;
    r.root = dir_.path();
    r.manifest = dir_ / "project/package.json";
    r.cwd = dir_ / "project";
    r.output = dir_ / "out";
    r.coverage = coverage;
    r.args = std::move(args);
    r.env["KORVEX_RECORD_DIR"] = record().string();
    // Leaves a real report where the adapter asked for it.
    r.env["KORVEX_RECORD_THEN"] =
        "cp \"$KORVEX_SAMPLE\" \"${VITEST_JSON_REPORT:-$PLAYWRIGHT_JSON_OUTPUT_FILE}\"";
    return r;
  }

  fs::path record() const { return dir_ / "record"; }
  fs::path out() const { return dir_ / "out"; }
  std::string cwd() const { return (dir_ / "project").string(); }
  Args recorded_argv() const { return lines_of(korvex_test::read_file(record() / "argv")); }

  TempDir dir_;
  ScopedEnv path_;
  ScopedEnv vitest_sample_{"KORVEX_SAMPLE", (korvex_test::fixtures_dir() / "samples/vitest-report.json").string()};
};

TEST_F(NodeAdapter, VitestArgumentTable) {
  // Vitest is asked on the command line for the reports the adapter reads, so that a project's
  // own config needs nothing: the JSON reporter beside the default one (or the user's), and with
  // coverage LCOV into the output directory.
  const Args json = {"--reporter=default", "--reporter=json", "--outputFile.json=" + (out() / "results.json").string()};
  const Args lcov = {"--coverage.reporter=lcov", "--coverage.reportsDirectory=" + (out() / "coverage").string()};
  auto with = [](Args head, std::initializer_list<Args> parts) {
    for (const Args& part : parts) head.insert(head.end(), part.begin(), part.end());
    return head;
  };
  const Args json_beside_dot = {"--reporter=json", "--outputFile.json=" + (out() / "results.json").string()};
  struct Case {
    Args args;
    bool coverage;
    Args tail;  // after the script path
  };
  const Case cases[] = {
      {{"vitest", "run", "--reporter=dot"}, false, with({"run", "--reporter=dot"}, {json_beside_dot})},
      {{"vitest", "run", "--reporter=dot"}, true, with({"run", "--reporter=dot", "--coverage"}, {json_beside_dot, lcov})},
      {{"vitest", "run", "--reporter", "verbose"}, false, with({"run", "--reporter", "verbose"}, {json_beside_dot})},
      // Not empty when the subcommand was decided, so no `run`; then --coverage is dropped.
      {{"--coverage"}, false, json},
      {{"--coverage"}, true, with({"--coverage"}, {json, lcov})},
      {{}, false, with({"run"}, {json})},
      {{}, true, with({"run", "--coverage"}, {json, lcov})},
      {{"run", "--coverage", "--coverage"}, false, with({"run"}, {json})},
      {{"exec", "vitest", "run", "-t", "adds"}, false, with({"run", "-t", "adds"}, {json})},
      {{"exec", "vitest"}, false, with({"exec", "vitest"}, {json})},
      {{"vitest"}, true, with({"run", "--coverage"}, {json, lcov})},
      // A bare --coverage after them would reset the user's own coverage options.
      {{"run", "--coverage.provider=istanbul"}, true, with({"run", "--coverage.provider=istanbul", "--coverage.enabled"}, {json, lcov})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.coverage ? " coverage" : ""));
    auto response = builtins::run("vitest", request("unit", c.coverage, c.args));
    ASSERT_TRUE(response) << response.error().alternate();
    Args expected = {cwd() + "/node_modules/vitest/vitest.mjs"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(recorded_argv(), expected);
    EXPECT_EQ(korvex_test::read_file(record() / "cwd"), cwd() + "\n");
    EXPECT_EQ(recorded_var(record(), "VITEST_JSON_REPORT"), (out() / "results.json").string());
    if (c.coverage) {
      EXPECT_EQ(recorded_var(record(), "VITEST_COVERAGE_DIR"), (out() / "coverage").string());
    } else {
      EXPECT_EQ(recorded_var(record(), "VITEST_COVERAGE_DIR"), std::nullopt);
    }
    EXPECT_EQ(recorded_var(record(), "PLAYWRIGHT_JSON_OUTPUT_FILE"), std::nullopt);
  }
}

TEST_F(NodeAdapter, PlaywrightArgumentTable) {
  ScopedEnv sample("KORVEX_SAMPLE", (korvex_test::fixtures_dir() / "samples/playwright-report.json").string());
  const std::string attachments = (out() / "attachments").string();
  struct Case {
    Args args;
    bool coverage;
    Args tail;
  };
  const Case cases[] = {
      {{}, false, {"test", "--reporter=json", "--output", attachments}},
      {{"playwright", "test", "--grep", "greeting"}, false,
       {"test", "--grep", "greeting", "--reporter=json", "--output", attachments}},
      {{"exec", "playwright", "test"}, false, {"test", "--reporter=json", "--output", attachments}},
      // Arguments that do not start with `test` get it put first.
      {{"--coverage"}, false, {"test", "--reporter=json", "--output", attachments}},
      {{"playwright", "--grep", "greeting"}, false, {"test", "--grep", "greeting", "--reporter=json", "--output", attachments}},
      {{"exec", "playwright", "--project=chromium", "tests/a.spec.js"}, false,
       {"test", "--project=chromium", "tests/a.spec.js", "--reporter=json", "--output", attachments}},
      // Playwright is never asked for coverage, nor is a user's flag taken away with coverage on.
      {{}, true, {"test", "--reporter=json", "--output", attachments}},
      {{"--coverage"}, true, {"test", "--coverage", "--reporter=json", "--output", attachments}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.coverage ? " coverage" : ""));
    auto response = builtins::run("playwright", request("integration", c.coverage, c.args));
    ASSERT_TRUE(response) << response.error().alternate();
    Args expected = {cwd() + "/node_modules/@playwright/test/cli.js"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(recorded_argv(), expected);
    EXPECT_EQ(recorded_var(record(), "PLAYWRIGHT_JSON_OUTPUT_FILE"), (out() / "results.json").string());
    EXPECT_EQ(recorded_var(record(), "VITEST_JSON_REPORT"), std::nullopt);
    EXPECT_EQ(recorded_var(record(), "VITEST_COVERAGE_DIR"), std::nullopt);
  }
}

TEST_F(NodeAdapter, RequestEntriesOfTheAdapterVariablesAreReplaced) {
  auto r = request("unit", true, {});
  r.env["VITEST_JSON_REPORT"] = "/elsewhere/results.json";
  r.env["VITEST_COVERAGE_DIR"] = "/elsewhere/coverage";
  r.env["CUSTOM"] = "kept";
  auto response = builtins::run("vitest", r);
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_EQ(recorded_var(record(), "VITEST_JSON_REPORT"), (out() / "results.json").string());
  EXPECT_EQ(recorded_var(record(), "VITEST_COVERAGE_DIR"), (out() / "coverage").string());
  EXPECT_EQ(recorded_var(record(), "CUSTOM"), "kept");
}

TEST_F(NodeAdapter, ResponseFromReportExitStatusAndInfoFiles) {
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    auto r = request("unit", true, {});
    // Coverage files as the project would write them: every .info below coverage/, by path.
    r.env["KORVEX_RECORD_THEN"] +=
        "; mkdir -p \"$VITEST_COVERAGE_DIR/b\" && for f in b/lcov.info a.info lcov.txt; do "
        "echo end_of_record > \"$VITEST_COVERAGE_DIR/$f\"; done";
    if (failing) r.env["KORVEX_RECORD_THEN"] += "; exit 1";
    auto response = builtins::run("vitest", r);
    ASSERT_TRUE(response) << response.error().alternate();
    EXPECT_EQ(response->protocol, 1u);
    EXPECT_EQ(response->success, !failing);
    ASSERT_EQ(response->tests.size(), 3u);
    EXPECT_EQ(response->tests[0].name, "calc adds two numbers");
    EXPECT_EQ(response->tests[1].status, TestStatus::Failed);
    EXPECT_EQ(response->coverage, (std::vector<fs::path>{out() / "coverage/a.info", out() / "coverage/b/lcov.info"}));
    EXPECT_TRUE(response->diagnostics.empty());
  }
}

TEST_F(NodeAdapter, AnEmptyInfoFileIsLeftOutWithADiagnostic) {
  auto r = request("unit", true, {});
  r.env["KORVEX_RECORD_THEN"] +=
      "; mkdir -p \"$VITEST_COVERAGE_DIR\" && touch \"$VITEST_COVERAGE_DIR/a.info\" && "
      "printf 'SF:src/calc.js\\nDA:1,1\\nend_of_record\\n' > \"$VITEST_COVERAGE_DIR/b.info\"";
  auto response = builtins::run("vitest", r);
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_EQ(response->tests.size(), 3u);
  EXPECT_EQ(response->coverage, std::vector<fs::path>{out() / "coverage/b.info"});
  EXPECT_EQ(response->diagnostics,
            std::vector<std::string>{"empty coverage artifact left out: " + (out() / "coverage/a.info").string()});
}

TEST_F(NodeAdapter, MissingOrBrokenReportIsAnError) {
  auto r = request("unit", false, {});
  r.env["KORVEX_RECORD_THEN"] = "exit 1";
  auto missing = builtins::run("vitest", r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "runner did not write its JSON report");
  EXPECT_GE(missing.error().chain.size(), 2u);
  EXPECT_NE(missing.error().alternate().find("No such file or directory"), std::string::npos)
      << missing.error().alternate();

  r.env["KORVEX_RECORD_THEN"] = "printf '{' > \"$PLAYWRIGHT_JSON_OUTPUT_FILE\"";
  auto broken = builtins::run("playwright", r);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().alternate(), "EOF while parsing an object at line 1 column 1");
}

TEST_F(NodeAdapter, RunnerIsFoundAsNodeResolvesItUpToTheRoot) {
  // A workspace package: the package manager installed the runners once, at the workspace root.
  fs::remove_all(dir_ / "project/node_modules");
  korvex_test::write_file(dir_ / "node_modules/vitest/vitest.mjs", "");
  auto r = request("unit", false, {});
  r.cwd = dir_ / "project/packages/calc";
  fs::create_directories(r.cwd);
  auto response = builtins::run("vitest", r);
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_EQ(recorded_argv().front(), (dir_ / "node_modules/vitest/vitest.mjs").string());
  EXPECT_EQ(korvex_test::read_file(record() / "cwd"), r.cwd.string() + "\n");

  // Nowhere from the package up to the root (a node_modules above the root does not count): the
  // error says what to install, with the package manager the lock file names.
  struct Case {
    const char* lock_file;  // nullptr: none
    std::string_view adapter;
    std::string expected;
  };
  const Case cases[] = {
      {nullptr, "vitest", "vitest is not installed in " + r.cwd.string() + "; run npm install"},
      {"pnpm-lock.yaml", "playwright", "@playwright/test is not installed in " + r.cwd.string() + "; run pnpm install"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    fs::remove_all(record());
    r.root = dir_ / "project";
    if (c.lock_file) korvex_test::write_file(dir_ / "project" / c.lock_file, "");
    auto missing = builtins::run(c.adapter, r);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().alternate(), c.expected);
    EXPECT_FALSE(fs::exists(record() / "argv"));
  }
}

TEST_F(NodeAdapter, ConfigThatNamesItsOwnReportersKeepsThem) {
  const std::string config = (dir_ / "project/vitest.config.mjs").string();
  korvex_test::write_file(config, "export default { test: { reporters: ['junit', 'json'] } };\n");
  auto response = builtins::run("vitest", request("unit", false, {}));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_EQ(recorded_argv(), (Args{cwd() + "/node_modules/vitest/vitest.mjs", "run"}));
  EXPECT_EQ(recorded_var(record(), "VITEST_JSON_REPORT"), (out() / "results.json").string());

  // Reporters on the user's command line replace the config's anyway: the JSON one joins them.
  response = builtins::run("vitest", request("unit", false, {"run", "--reporter=dot"}));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_EQ(recorded_argv(), (Args{cwd() + "/node_modules/vitest/vitest.mjs", "run", "--reporter=dot", "--reporter=json",
                                   "--outputFile.json=" + (out() / "results.json").string()}));

  // A config that does not write the JSON report where korvex said: the line it lacks.
  fs::remove_all(out());
  auto r = request("unit", false, {});
  r.env["KORVEX_RECORD_THEN"] = "true";
  auto missing = builtins::run("vitest", r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain.back(),
            config + " names its own reporters, which korvex keeps: add ['json', { outputFile: "
                     "process.env.VITEST_JSON_REPORT }] to its test.reporters");
}

TEST_F(NodeAdapter, NodeThatCannotStartIsAnError) {
  ScopedEnv path("PATH", (dir_ / "empty").string());
  auto response = builtins::run("vitest", request("unit", false, {}));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "start test process");
}

}  // namespace
