// `korvex adapter NAME [OPERATION]` seen from outside: standard output holds only the JSON value,
// errors end the process with status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

using korvex_test::RunResult;
using korvex_test::TempDir;

// Single quotes keep the executable path a single shell word even when it holds spaces.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The path is quoted but `args` is appended as it stands, so the shell splits it on spaces into
// separate arguments. `input` goes to run_shell along with the command line, and the tests hand it
// request JSON to read; it defaults to empty.
RunResult korvex(const std::string& args, const std::string& input = "") {
  return korvex_test::run_shell(quoted(korvex_test::korvex_exe()) + " " + args, input);
}

using korvex_test::contains;

// Builds a complete adapter request as JSON text whose root, cwd and output all point into `temp`;
// the manifest file is never created. `protocol` varies so that refusal can be tested. `options`
// is parsed from text, so malformed options would throw here, before korvex starts.
std::string request(const TempDir& temp, int protocol, const std::string& options) {
  nlohmann::json r = {{"protocol", protocol},
                      {"project", "demo"},
                      {"package", "pkg"},
                      {"phase", "unit"},
                      {"root", temp.path().string()},
                      {"manifest", (temp / "package.json").string()},
                      {"cwd", temp.path().string()},
                      {"output", (temp / "out").string()},
                      {"execution", "local"},
                      {"coverage", false},
                      {"strict", false},
                      {"options", nlohmann::json::parse(options)}};
  // dump() without an indent gives compact single-line JSON, matching what korvex itself prints.
  return r.dump();
}

// The plain program and the cargo form (`cargo-korvex korvex`) must give byte-identical output.
TEST(AdapterCliE2e, DescribeIsCompactJsonWithoutNewline) {
  const std::string korvex_cmd = quoted(korvex_test::korvex_exe().string());
  const std::string cargo_cmd = quoted(korvex_test::cargo_korvex_exe().string()) + " korvex";
  for (const std::string& program : std::vector<std::string>{korvex_cmd, cargo_cmd}) {
    RunResult run = korvex_test::run_shell(program + " adapter vitest describe");
    EXPECT_EQ(run.status, 0) << run.err;
    // The exact string pins the alphabetical key order and the absence of a trailing newline.
    EXPECT_EQ(run.out,
              R"({"execution":["local","container"],"name":"vitest","operations":["describe","discover","run"],"protocol":1})");
    EXPECT_EQ(run.err, "");
  }
}

TEST(AdapterCliE2e, UnknownAdapterFailsWithStatusOne) {
  // Adapter names are matched case-sensitively: "Cargo" is unknown, while lowercase "cargo" is
  // accepted in the tests below.
  RunResult run = korvex("adapter Cargo describe");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(contains(run.err, "unknown adapter Cargo")) << run.err;
}

TEST(AdapterCliE2e, UnsupportedOperationFails) {
  // "cargo" is a known adapter, so this error comes from the operation "explain".
  RunResult run = korvex("adapter cargo explain");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(contains(run.err, "unsupported adapter operation")) << run.err;
}

TEST(AdapterCliE2e, ProtocolTwoIsRefused) {
  TempDir temp;
  // Only the protocol field is wrong here. Refusing it is a process error with status 1, not a
  // failed response on standard output.
  RunResult run = korvex("adapter command run", request(temp, 2, R"({"command":"/bin/true"})"));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(contains(run.err, "unsupported adapter protocol")) << run.err;
}

TEST(AdapterCliE2e, RunIsTheDefaultOperationAndReadsStandardInput) {
  // No operation is given, so run is chosen and the request is read from standard input. Empty
  // input makes the JSON parser report EOF, which shows that standard input was read.
  RunResult run = korvex("adapter cargo", "");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(contains(run.err, "EOF while parsing a value")) << run.err;
}

TEST(AdapterCliE2e, ToolchainThatCannotStartGivesAFailedResponse) {
  TempDir temp;
  const std::string missing = (temp / "no-such-program").string();
  // A command that cannot start is not a CLI error: korvex exits 0 and answers with success false,
  // empty tests and coverage, and one diagnostic that starts with "start test process: ".
  RunResult run = korvex("adapter command run", request(temp, 1, nlohmann::json({{"command", missing}}).dump()));
  EXPECT_EQ(run.status, 0) << run.err;
  auto response = nlohmann::json::parse(run.out);
  EXPECT_EQ(response["success"], false);
  EXPECT_EQ(response["protocol"], 1);
  EXPECT_EQ(response["tests"], nlohmann::json::array());
  EXPECT_EQ(response["coverage"], nlohmann::json::array());
  ASSERT_EQ(response["diagnostics"].size(), 1u);
  EXPECT_TRUE(response["diagnostics"][0].get<std::string>().starts_with("start test process: ")) << run.out;
  // Like describe, the run response carries no trailing newline.
  EXPECT_NE(run.out.back(), '\n');
}

TEST(AdapterCliE2e, DiscoverListsManifests) {
  TempDir temp;
  // Both Gradle manifest spellings in the same directory are listed, as paths relative to root.
  korvex_test::write_file(temp / "app" / "build.gradle", "");
  korvex_test::write_file(temp / "app" / "build.gradle.kts", "");
  // The manifest under node_modules is left out of the expected list below.
  korvex_test::write_file(temp / "node_modules" / "x" / "build.gradle", "");
  // A discover request carries only a root field.
  RunResult run = korvex("adapter gradle discover", nlohmann::json({{"root", temp.path().string()}}).dump());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"manifests":["app/build.gradle","app/build.gradle.kts"],"protocol":1})");
}

TEST(AdapterCliE2e, DiscoverErrors) {
  TempDir temp;
  // A root that is not a string is reported as missing.
  RunResult number = korvex("adapter cargo discover", R"({"root":1})");
  EXPECT_EQ(number.status, 1);
  EXPECT_TRUE(contains(number.err, "discovery root missing")) << number.err;
  // A root that does not exist fails with status 1 and the operating system's error text.
  RunResult missing = korvex("adapter cargo discover", nlohmann::json({{"root", (temp / "nope").string()}}).dump());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_TRUE(contains(missing.err, "No such file or directory")) << missing.err;
}

}  // namespace
