// The command adapter's program call and its result.json handling, with small scripts as programs.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/invoke.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace builtins = korvex::adapters::builtins;
using korvex_common::adapter::AdapterRequest;
using korvex_test::TempDir;

// Records its arguments, working directory and phase, then writes the response given in RESPONSE.
constexpr const char* RECORDER = R"(#!/bin/sh
{ printf 'cwd %s\n' "$PWD"; printf 'phase %s\n' "$KORVEX_PHASE"; for a in "$@"; do printf 'arg %s\n' "$a"; done; } >"$KORVEX_ADAPTER_OUTPUT/args.log"
if [ -n "${RESPONSE:-}" ]; then printf '%s' "$RESPONSE" >"$KORVEX_ADAPTER_OUTPUT/result.json"; fi
exit "${EXIT:-0}"
)";

// RESPONSE and EXIT drive the RECORDER script. They start unset in each test, so the script writes
// no result.json and exits 0 unless a test sets them.
class CommandAdapter : public ::testing::Test {
 protected:
  TempDir temp;
  korvex_test::ScopedEnv response_var{"RESPONSE", std::nullopt};
  korvex_test::ScopedEnv exit_var{"EXIT", std::nullopt};

  // Rewrites the script on every call. The command option points at it, and the program runs in
  // temp/pkg.
  AdapterRequest request() {
    korvex_test::write_executable(temp / "prog", RECORDER);
    fs::create_directories(temp / "pkg");
    AdapterRequest r;
    r.phase = "functional";
    r.root = temp.path();
    r.cwd = temp / "pkg";
    r.output = temp / "out";
    // "$(touch pwned)" would create a file only if the arguments passed through a shell. "a b"
    // must arrive as one argument.
    r.args = {"$(touch pwned)", "a b", "--flag"};
    r.options["command"] = (temp / "prog").string();
    return r;
  }
};

// args.log shows each argument verbatim on its own line. The absence of temp/pkg/pwned shows that
// no shell expanded them.
TEST_F(CommandAdapter, RunsTheProgramWithTheArgumentsAsGiven) {
  korvex_test::ScopedEnv response("RESPONSE", R"({"protocol":1,"success":true,"tests":[{"name":"t","status":"passed"}]})");
  auto result = builtins::run("command", request());
  ASSERT_TRUE(result) << result.error().alternate();
  EXPECT_EQ(korvex_test::read_file(temp / "out" / "args.log"),
            "cwd " + (temp / "pkg").string() + "\nphase functional\narg $(touch pwned)\narg a b\narg --flag\n");
  EXPECT_FALSE(fs::exists(temp / "pkg" / "pwned"));
  EXPECT_TRUE(result->success);
  ASSERT_EQ(result->tests.size(), 1u);
  EXPECT_EQ(result->tests[0].name, "t");
}

// The response says success, but exit status 2 makes the result unsuccessful. Its other fields,
// such as the diagnostics, are kept.
TEST_F(CommandAdapter, NonZeroExitMakesTheResponseUnsuccessful) {
  korvex_test::ScopedEnv response("RESPONSE", R"({"protocol":1,"success":true,"diagnostics":["kept"]})");
  korvex_test::ScopedEnv exit("EXIT", "2");
  auto result = builtins::run("command", request());
  ASSERT_TRUE(result) << result.error().alternate();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->diagnostics, std::vector<std::string>{"kept"});
}

TEST_F(CommandAdapter, AnEmptyCoverageFileIsLeftForTheValidator) {
  // The program's own response is returned as written; only the built-in runners' files are sorted out.
  korvex_test::write_file(temp / "out" / "empty.lcov", "");
  // Lists a coverage file that exists but is empty; the adapter passes it on without checking or
  // adding a diagnostic.
  korvex_test::ScopedEnv response(
      "RESPONSE", R"({"protocol":1,"success":true,"coverage":[")" + (temp / "out" / "empty.lcov").string() + R"("]})");
  auto result = builtins::run("command", request());
  ASSERT_TRUE(result) << result.error().alternate();
  EXPECT_EQ(result->coverage, std::vector<fs::path>{temp / "out" / "empty.lcov"});
  EXPECT_TRUE(result->diagnostics.empty());
}

TEST_F(CommandAdapter, RepeatedNamesComeBackAsWrittenForTheValidatorToReport) {
  korvex_test::ScopedEnv response(
      "RESPONSE", R"({"protocol":1,"success":true,"tests":[{"name":"t","status":"passed"},{"name":"t","status":"passed"}]})");
  AdapterRequest r = request();
  auto result = builtins::run("command", r);
  ASSERT_TRUE(result) << result.error().alternate();
  ASSERT_EQ(result->tests.size(), 2u);
  EXPECT_EQ(result->tests[0].name, "t");
  EXPECT_EQ(result->tests[1].name, "t");
  // Validation, run after the adapter, is what rejects the repeated name.
  auto valid = korvex::adapters::validate(r, *result);
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().message(), "empty or duplicate adapter test name");
}

TEST_F(CommandAdapter, Errors) {
  struct Case {
    std::string name;
    // A `{}` here leaves the command unset, so the default script from request() stays in place.
    std::optional<nlohmann::json> command;
    std::optional<std::string> response;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no option", std::nullopt, std::nullopt, "command adapter requires options.command"},
      {"not a string", nlohmann::json::array({"prog"}), std::nullopt, "command adapter requires options.command"},
      {"no result", {}, std::nullopt,
       "command must write KORVEX_ADAPTER_OUTPUT/result.json: No such file or directory (os error 2)"},
      {"bad result", {}, "{\"protocol\":1}", "missing field `success` at line 1 column 14"},
      {"program missing", (temp / "missing").string(), std::nullopt, "start test process"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the output, so a result.json from an earlier case cannot satisfy a later one.
    fs::remove_all(temp / "out");
    AdapterRequest r = request();
    if (c.name == "no option") r.options.erase("command");
    else if (c.command) r.options["command"] = *c.command;
    // Only "bad result" writes a result.json; the other cases leave RESPONSE unset.
    korvex_test::ScopedEnv response("RESPONSE", c.response);
    auto result = builtins::run("command", r);
    ASSERT_FALSE(result);
    const std::string text = result.error().alternate();
    // Compares only the start of the message, since the error text can carry more after the
    // expected part; the full text is printed on mismatch.
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
  }
}

}  // namespace
