/*
 * Tests the steps of one package that the runner loop uses: reading and loading `.env.test`,
 * choosing which environment variables may travel in a request, picking a phase's adapter,
 * layering runner options over package options, and the progress text of a failed response. Each
 * test calls one free function of `korvex::runner` and checks its result against literal
 * expectations. `ScopedEnv` sets or clears a process variable for a test, and `TempDir` gives
 * `load_env_test` a root to read from.
 */
#include "korvex/runner.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::runner::adapter_name;
using korvex::runner::failure_text;
using korvex::runner::is_request_variable;
using korvex::runner::parse_env_test;
using korvex::runner::request_options;
using korvex_core::config::ExternalRunner;
using korvex_core::config::PackageConfig;
using korvex_core::config::PackageRuntime;
using korvex_test::read_file;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::write_file;

TEST(EnvTest, LinesNamesAndValues) {
  // The NUL line is built with an explicit length of 8 so the embedded `\0` stays in the text; a
  // plain literal would end at it.
  const std::string text =
      "# comment\n"
      "  A = 1 \r\n"
      "\n"
      "no equals sign\n"
      "B==two=\n"
      "QUOTED=\"kept\"\n"
      "=empty name\n"
      "EMPTY=\n"
      "  #indented comment=x\n"
      + std::string("NUL=a\0b\n", 8) + "LAST=end";
  // "B==two=" splits at the first `=`, giving value "=two=". Quotes are kept as written, "  A = 1
  // \r" trims to A and 1, and the indented `#` line is a comment after trimming. The empty-name
  // and NUL lines yield nothing, and LAST is read without a closing newline.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"A", "1"}, {"B", "=two="}, {"QUOTED", "\"kept\""}, {"EMPTY", ""}, {"LAST", "end"}};
  EXPECT_EQ(parse_env_test(text), want);
}

TEST(EnvTest, RootFileWinsOverTheProjectFile) {
  TempDir root;
  write_file(root / "api/.env.test", "KORVEX_TEST_ENV_FILE=project\n");
  ScopedEnv guard("KORVEX_TEST_ENV_FILE", std::nullopt);
  korvex::runner::load_env_test(root.path(), "api");
  // With only `api/.env.test` present, the group's own file is the one loaded.
  EXPECT_STREQ(std::getenv("KORVEX_TEST_ENV_FILE"), "project");

  write_file(root / ".env.test", "KORVEX_TEST_ENV_FILE=root\n");
  // Once the root holds a regular `.env.test`, it is read instead and replaces the value loaded
  // before.
  korvex::runner::load_env_test(root.path(), "api");
  EXPECT_STREQ(std::getenv("KORVEX_TEST_ENV_FILE"), "root");

  // Not UTF-8: ignored as a whole.
  write_file(root / ".env.test", "KORVEX_TEST_ENV_FILE=\xFF\n");
  // The `\xFF` byte makes the root file invalid UTF-8, so nothing is loaded and "root" from the
  // previous load stays.
  korvex::runner::load_env_test(root.path(), "api");
  EXPECT_STREQ(std::getenv("KORVEX_TEST_ENV_FILE"), "root");
}

TEST(RequestEnv, SecretsStayOutEndpointsGoIn) {
  const std::set<std::string> endpoints = {"KORVEX_AUTH_DB_HOST"};
  struct Case {
    const char* name;
    bool kept;
  };
  // Only the exact upper-case KORVEX_ prefix passes, while secret words match in any case.
  // KORVEX_AUTH_DB_HOST survives its AUTH only because it is in `endpoints`; KORVEX_AUTH_DB_PORT
  // is not and is dropped.
  for (const Case& c : {Case{"KORVEX_PHASE", true}, Case{"KORVEX_RUN_ID", true}, Case{"PATH", false},
                        Case{"korvex_phase", false}, Case{"KORVEX_X_SECRET", false}, Case{"KORVEX_DB_PASSWORD", false},
                        Case{"KORVEX_DB_Passwd", false}, Case{"KORVEX_API_credential", false},
                        Case{"KORVEX_AUTH_P_ACCESS_TOKEN", false}, Case{"KORVEX_Auth_X", false},
                        Case{"KORVEX_AUTH_DB_HOST", true}, Case{"KORVEX_AUTH_DB_PORT", false}}) {
    EXPECT_EQ(is_request_variable(c.name, endpoints), c.kept) << c.name;
  }
  ScopedEnv phase("KORVEX_PHASE", "unit");
  ScopedEnv secret("KORVEX_X_SECRET", "s");
  auto env = korvex::runner::request_env({});
  EXPECT_EQ(env.at("KORVEX_PHASE"), "unit");
  EXPECT_FALSE(env.contains("KORVEX_X_SECRET"));
}

TEST(AdapterChoice, RunnerThenPackageThenPhase) {
  PackageConfig rust;
  PackageConfig node;
  node.runtime = PackageRuntime::Node;
  PackageConfig maven;
  maven.adapter = "maven";
  ExternalRunner bare;
  ExternalRunner named;
  named.adapter = "gradle";
  struct Case {
    const char* phase;
    const ExternalRunner* runner;
    const PackageConfig* package;
    const char* want;
  };
  // A runner without an adapter falls through to the package and then to the phase default.
  // "functional" gives "command" even on Node, and a package adapter beats the ui default.
  for (const Case& c : {Case{"unit", nullptr, &rust, "cargo"}, Case{"integration", &bare, &rust, "cargo"},
                        Case{"unit", nullptr, &node, "vitest"}, Case{"functional", nullptr, &node, "command"},
                        Case{"ui", nullptr, &rust, "playwright"}, Case{"visual", &bare, &node, "playwright"},
                        Case{"ui", nullptr, &maven, "maven"}, Case{"unit", &named, &maven, "gradle"}}) {
    EXPECT_EQ(adapter_name(c.phase, c.runner, *c.package), c.want) << c.phase << " " << c.want;
  }
}

TEST(AdapterChoice, RunnerOptionsAndCommandWin) {
  PackageConfig package;
  package.options = {{"x", 2}, {"y", 3}, {"command", "package"}};
  EXPECT_EQ(request_options(package, nullptr), package.options);
  ExternalRunner runner;
  runner.options = {{"x", 1}};
  runner.command = "make e2e";
  // The runner's x replaces the package's, y is kept, and the runner's command replaces the
  // package's "command".
  const korvex_core::config::Options want = {{"command", "make e2e"}, {"x", 1}, {"y", 3}};
  EXPECT_EQ(request_options(package, &runner), want);
  runner.command.clear();
  // An empty runner command leaves the package's own "command" option in place.
  EXPECT_EQ(request_options(package, &runner).at("command"), "package");
}

TEST(FailureText, FailedTestsBeforeDiagnostics) {
  using korvex_common::adapter::AdapterResponse;
  using korvex_common::adapter::TestStatus;
  AdapterResponse response;
  for (auto [name, status] : {std::pair{"a", TestStatus::Failed}, {"b", TestStatus::Passed}, {"c", TestStatus::Failed}}) {
    korvex_common::adapter::TestResult test;
    test.name = name;
    test.status = status;
    response.tests.push_back(test);
  }
  // Passed test "b" is left out; failed tests keep their response order.
  EXPECT_EQ(failure_text(response), "failed tests: a, c");
  // A note on coverage never hides the failed test.
  response.diagnostics = {"cargo-llvm-cov unavailable; coverage was not measured"};
  EXPECT_EQ(failure_text(response), "failed tests: a, c; cargo-llvm-cov unavailable; coverage was not measured");
  response.tests.clear();
  response.diagnostics = {"exit 1", "no report"};
  EXPECT_EQ(failure_text(response), "exit 1; no report");
  // With neither failed tests nor diagnostics, a fixed sentence keeps the progress line from
  // ending empty.
  EXPECT_EQ(failure_text(AdapterResponse{}), "unsuccessful without diagnostics or failed tests");
}

}  // namespace
