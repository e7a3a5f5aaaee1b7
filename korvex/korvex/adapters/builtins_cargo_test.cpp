// The cargo adapter's command lines and variables, pinned with a recording `cargo` first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "korvex/adapters/builtins.hpp"
#include "adapter_test_support.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace builtins = korvex::adapters::builtins;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::ExecutionMode;
using korvex_test::Coverage;
using korvex_test::TempDir;

// Whether a request is strict, as `strict: true` makes it.
enum class Strictness { Lenient, Strict };

// The recorded calls, each the list of its lines without the "---" separator.
std::vector<std::vector<std::string>> calls(const fs::path& log) {
  // Splits the recorder's log into calls: lines gather until a "---" line closes the call, so "cwd
  // /c\narg test\n---\n" gives {{"cwd /c", "arg test"}}. Lines after the last "---" are not
  // returned.
  std::vector<std::vector<std::string>> out;
  // A run that started no cargo leaves no log, which reads as no calls; the phase and container
  // tests rely on this empty result.
  if (!fs::exists(log)) return out;
  std::istringstream in(korvex_test::read_file(log));
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "---") {
      out.push_back(current);
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return out;
}

// Keeps only the "arg " lines, with that prefix cut off, so "arg two words" becomes the single
// argument "two words" and inner spaces survive.
std::vector<std::string> args_of(const std::vector<std::string>& call) {
  std::vector<std::string> out;
  for (const auto& line : call) {
    if (line.starts_with("arg ")) out.push_back(line.substr(4));
  }
  return out;
}

// Splits on whitespace, which is why the expected command lines write ARG in place of "two words":
// that argument cannot be written with its space here.
std::vector<std::string> split(const std::string& words) {
  std::vector<std::string> out;
  std::istringstream in(words);
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

// Each test gets a fresh temporary directory, with a `cargo` in temp/bin that records its calls to
// cargo.log. The fake's other variables start with no value, and each test sets the ones it needs.
class CargoAdapter : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path bin = temp / "bin";
  fs::path log = temp / "cargo.log";
  fs::path out = temp / "out" / "unit";
  // temp/bin comes first, so `cargo` resolves to the recorder before any installed one. The fakes
  // directory comes next, then the inherited PATH, or an empty string when PATH is unset.
  korvex_test::ScopedEnv path{"PATH", (temp / "bin").string() + ":" + korvex_test::fakes_dir().string() + ":" +
                                          std::string(std::getenv("PATH") ? std::getenv("PATH") : "")};
  korvex_test::ScopedEnv log_var{"KORVEX_FAKE_CARGO_LOG", (temp / "cargo.log").string()};
  korvex_test::ScopedEnv llvm_var{"KORVEX_FAKE_CARGO_LLVM_COV", std::nullopt};
  korvex_test::ScopedEnv status_var{"KORVEX_FAKE_CARGO_STATUS", std::nullopt};
  korvex_test::ScopedEnv output_var{"KORVEX_FAKE_CARGO_OUTPUT", std::nullopt};
  korvex_test::ScopedEnv stderr_var{"KORVEX_FAKE_CARGO_STDERR", std::nullopt};

  // Runs after the members above, so `bin` already names temp/bin. The symlink gives the recorder
  // the name `cargo`.
  void SetUp() override {
    fs::create_directories(bin);
    fs::create_symlink(korvex_test::fakes_dir() / "cargo-record", bin / "cargo");
  }

  // Builds a request for the crate in temp/crate. Only the crate directory is created; the
  // manifest file is written only by tests that need one.
  AdapterRequest request(const std::string& phase, Coverage coverage, Strictness strictness) {
    AdapterRequest r;
    r.project = "demo";
    r.package = "demo-rs";
    r.phase = phase;
    r.root = temp.path();
    r.manifest = temp / "crate" / "Cargo.toml";
    r.cwd = temp / "crate";
    fs::create_directories(r.cwd);
    r.output = out;
    r.coverage = coverage == Coverage::On;
    r.strict = strictness == Strictness::Strict;
    // "two words" checks that an argument holding a space reaches cargo as one argument, after the
    // `--` separator.
    r.args = {"--exact", "two words"};
    return r;
  }
};

TEST_F(CargoAdapter, CommandLinesByPhaseAndCoverage) {
  // `probed` expects a `cargo llvm-cov --version` call before the test run. `diagnostic` expects
  // the notice that coverage was not measured.
  struct Case {
    std::string phase;
    bool coverage;
    bool llvm_present;
    bool probed;
    std::string expected;  // with M, P, LCOV placeholders; "two words" is the last request arg
    bool diagnostic;
  };
  // The last case asks for coverage without the extension in a lenient request. The probe runs,
  // the plain `cargo test` follows, and only a diagnostic records the missing coverage.
  const std::vector<Case> cases = {
      {"unit", false, true, false, "test --manifest-path M --package P --tests --no-fail-fast -- --exact ARG --format pretty --color never",
       false},
      {"integration", false, true, false,
       "test --manifest-path M --package P --test * --no-fail-fast -- --ignored --test-threads=1 --exact ARG --format pretty --color never",
       false},
      {"unit", true, true, true,
       "llvm-cov test --manifest-path M --package P --lcov --output-path LCOV --tests --no-fail-fast -- --exact ARG "
       "--format pretty "
       "--color never",
       false},
      {"integration", true, true, true,
       "llvm-cov test --manifest-path M --package P --lcov --output-path LCOV --test * --no-fail-fast -- --ignored "
       "--test-threads=1 "
       "--exact ARG --format pretty --color never",
       false},
      {"unit", true, false, true, "test --manifest-path M --package P --tests --no-fail-fast -- --exact ARG --format pretty --color never",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + (c.coverage ? " coverage" : "") + (c.llvm_present ? " llvm" : ""));
    // Clears the previous case's output and log, so the call counts below cover this case alone.
    fs::remove_all(out);
    fs::remove(log);
    // Overrides the fixture's value for this iteration only. It is set to "1" when the extension
    // should seem installed.
    korvex_test::ScopedEnv llvm_env("KORVEX_FAKE_CARGO_LLVM_COV", c.llvm_present ? std::optional<std::string>("1") : std::nullopt);
    AdapterRequest r = request(c.phase, c.coverage ? Coverage::On : Coverage::Off, Strictness::Lenient);

    auto response = builtins::run("cargo", r);
    ASSERT_TRUE(response) << response.error().alternate();

    std::vector<std::string> expected;
    for (const auto& word : split(c.expected)) {
      // Fills in the placeholders. For example, "--output-path LCOV" becomes out/coverage.lcov,
      // and "ARG" becomes the one argument "two words".
      if (word == "M") expected.push_back(r.manifest.string());
      else if (word == "P") expected.push_back("demo-rs");
      else if (word == "LCOV") expected.push_back((out / "coverage.lcov").string());
      else if (word == "ARG") expected.push_back("two words");
      else expected.push_back(word);
    }
    auto recorded = calls(log);
    // Two calls when probed (probe, then tests), otherwise one.
    ASSERT_EQ(recorded.size(), c.probed ? 2u : 1u);
    if (c.probed) {
      EXPECT_EQ(args_of(recorded[0]), (std::vector<std::string>{"llvm-cov", "--version"}));
    }
    // The test run is always the last call, whether or not a probe came first.
    const auto& test_call = recorded.back();
    EXPECT_EQ(args_of(test_call), expected);
    // Each recorded call starts with its working directory, then the variables the adapter set.
    // The cargo target directory sits under the project root at target/korvex/cargo.
    EXPECT_EQ(test_call[0], "cwd " + r.cwd.string());
    EXPECT_EQ(test_call[1], "CARGO_TARGET_DIR=" + (temp / "target/korvex/cargo").string());
    EXPECT_EQ(test_call[2], "KORVEX_PHASE=" + c.phase);
    EXPECT_EQ(test_call[3], "KORVEX_ADAPTER_OUTPUT=" + out.string());

    EXPECT_TRUE(response->success);
    ASSERT_EQ(response->tests.size(), 1u);
    // With no KORVEX_FAKE_CARGO_OUTPUT set, the recorder's output yields this one test.
    EXPECT_EQ(response->tests[0].name, "fake::case");
    // An LCOV file is listed only when coverage was asked for and the extension was found.
    const bool llvm = c.coverage && c.llvm_present;
    EXPECT_EQ(response->coverage, llvm ? std::vector<fs::path>{out / "coverage.lcov"} : std::vector<fs::path>{});
    EXPECT_EQ(response->diagnostics, c.diagnostic ? std::vector<std::string>{"cargo-llvm-cov unavailable; coverage was not measured"}
                                                   : std::vector<std::string>{});
  }
}

// Each case appends its text to a minimal [package] header and creates empty source files.
// `doc_tests` expects a third call running `--doc`.
TEST_F(CargoAdapter, UnitPhaseRunsTheDocTestsOfALibraryAfterItsTestsWithoutCoverage) {
  struct Case {
    const char* name;
    const char* manifest;
    std::vector<const char*> sources;
    bool doc_tests;
  };
  const std::string package = "[package]\nname = \"demo-rs\"\nversion = \"0.1.0\"\n";
  const Case cases[] = {
      {"a library", "", {"src/lib.rs"}, true},
      {"a binary alone", "", {"src/main.rs"}, false},
      {"a library without its file found by name", "[lib]\npath = \"lib/demo.rs\"\n", {"lib/demo.rs"}, true},
      {"doc tests off", "[lib]\ndoctest = false\n", {"src/lib.rs"}, false},
      {"a C library alone", "[lib]\ncrate-type = [\"cdylib\"]\n", {"src/lib.rs"}, false},
      {"a C library and a Rust one", "[lib]\ncrate-type = [\"cdylib\", \"rlib\"]\n", {"src/lib.rs"}, true},
      {"a procedural macro", "[lib]\nproc-macro = true\n", {"src/lib.rs"}, true},
      {"no automatic library", "autolib = false\n", {"src/lib.rs"}, false},
      {"a manifest that does not parse", "[lib\n", {"src/lib.rs"}, false},
  };
  // With the extension present, the test run uses llvm-cov, while the doc-test run, checked below,
  // is a plain `cargo test --doc`.
  korvex_test::ScopedEnv llvm_env("KORVEX_FAKE_CARGO_LLVM_COV", "1");
  // The tests fail: the doc tests run all the same.
  korvex_test::ScopedEnv status("KORVEX_FAKE_CARGO_STATUS", "101");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out);
    // Removes the crate, so one case's source files and manifest cannot affect the library
    // detection of the next.
    fs::remove_all(temp / "crate");
    fs::remove(log);
    AdapterRequest r = request("unit", Coverage::On, Strictness::Lenient);
    korvex_test::write_file(r.manifest, package + c.manifest);
    for (const char* source : c.sources) korvex_test::write_file(r.cwd / source, "");

    auto response = builtins::run("cargo", r);
    ASSERT_TRUE(response) << response.error().alternate();
    EXPECT_FALSE(response->success);
    const auto recorded = calls(log);
    ASSERT_EQ(recorded.size(), c.doc_tests ? 3u : 2u);  // the probe, the tests, the doc tests
    // Exit status 101 does not prevent the doc-test run, and the coverage run stays the second
    // call.
    EXPECT_EQ(args_of(recorded[1]).front(), "llvm-cov");
    if (!c.doc_tests) continue;
    // Uses `--doc` where the unit run uses `--tests`, with no llvm-cov, `--lcov` or output path,
    // and keeps the request's arguments after `--`.
    EXPECT_EQ(args_of(recorded[2]),
              (std::vector<std::string>{"test", "--manifest-path", r.manifest.string(), "--package", "demo-rs", "--doc",
                                        "--no-fail-fast", "--", "--exact", "two words", "--format", "pretty", "--color",
                                        "never"}));
    EXPECT_EQ(recorded[2][1], "CARGO_TARGET_DIR=" + (temp / "target/korvex/cargo").string());
    // Each run's one passing test, the doc run's last.
    ASSERT_EQ(response->tests.size(), 2u);
    // Both runs report "fake::case", so the second copy is renamed with the suffix " (2)".
    EXPECT_EQ(response->tests[1].name, "fake::case (2)");
    EXPECT_TRUE(fs::exists(out / "doctests.stdout"));
  }
}

// The fixture leaves the fake extension absent. A strict request then fails right after the probe,
// and no test run follows.
TEST_F(CargoAdapter, StrictCoverageWithoutTheExtensionFailsAfterTheProbe) {
  auto response = builtins::run("cargo", request("unit", Coverage::On, Strictness::Strict));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "cargo-llvm-cov is required for coverage");
  auto recorded = calls(log);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(args_of(recorded[0]), (std::vector<std::string>{"llvm-cov", "--version"}));
}

// "functional" is rejected before any process starts, so the recorder never writes its log.
TEST_F(CargoAdapter, OtherPhasesFailBeforeAnythingRuns) {
  auto response = builtins::run("cargo", request("functional", Coverage::Off, Strictness::Lenient));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Cargo adapter supports unit and integration phases");
  EXPECT_TRUE(calls(log).empty());
}

// In a container, no cargo call happens on the host. The command goes through the docker fake, and
// the extension is used without a probe, even though this request is strict and the fake extension
// is unset.
TEST_F(CargoAdapter, ContainerExecutionNeverProbesAndUsesTheExtension) {
  korvex_test::ScopedEnv docker_log("KORVEX_FAKE_DOCKER_LOG", (temp / "docker.log").string());
  AdapterRequest r = request("unit", Coverage::On, Strictness::Strict);
  r.execution = ExecutionMode::Container;
  r.options["image"] = "rust:1";

  auto response = builtins::run("cargo", r);
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_TRUE(calls(log).empty());
  auto docker = calls(temp / "docker.log");
  ASSERT_EQ(docker.size(), 1u);
  const auto& argv = docker[0];
  // The image is followed by the command run inside the container; the next three words must be
  // `cargo llvm-cov test`.
  auto image = std::find(argv.begin(), argv.end(), "rust:1");
  ASSERT_NE(image, argv.end());
  EXPECT_EQ(std::vector<std::string>(image + 1, image + 4), (std::vector<std::string>{"cargo", "llvm-cov", "test"}));
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--lcov"), argv.end());
  EXPECT_TRUE(response->diagnostics.empty());
}

// Two result blocks name "tests::same". The second copy is renamed "tests::same (2)", and the
// failed test stays listed in its place.
TEST_F(CargoAdapter, FailedTestsAndRepeatedNamesStayInTheResponse) {
  const fs::path output = temp / "cargo-output.txt";
  korvex_test::write_file(output,
                          "running 2 tests\ntest tests::same ... ok\ntest tests::broken ... FAILED\n"
                          "running 1 test\ntest tests::same ... ok\n");
  korvex_test::ScopedEnv printed("KORVEX_FAKE_CARGO_OUTPUT", output.string());
  korvex_test::ScopedEnv status("KORVEX_FAKE_CARGO_STATUS", "101");

  auto response = builtins::run("cargo", request("unit", Coverage::Off, Strictness::Lenient));
  ASSERT_TRUE(response) << response.error().alternate();
  EXPECT_FALSE(response->success);
  std::vector<std::string> names;
  for (const auto& t : response->tests) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"tests::same", "tests::broken", "tests::same (2)"}));
}

// stderr names three targets in order: the library's unit tests, the binary's unit tests, and
// tests/api.rs. Each of these lines up with one "running" block of the output.
TEST_F(CargoAdapter, UnitPhaseLeavesTheIgnoredIntegrationTestsToTheirPhase) {
  // Each test target's output, in the order cargo names the targets on standard error.
  const fs::path output = temp / "cargo-output.txt";
  korvex_test::write_file(output,
                          "\nrunning 2 tests\ntest tests::adds ... ok\ntest tests::slow ... ignored, slow\n\n"
                          "test result: ok. 1 passed; 0 failed; 1 ignored\n\n"
                          "running 1 test\ntest cli_parses ... ok\n\n"
                          "running 2 tests\ntest adds_through_the_api ... ok\ntest round_trip ... ignored\n\n"
                          "test result: ok. 1 passed; 0 failed; 1 ignored\n");
  korvex_test::ScopedEnv printed("KORVEX_FAKE_CARGO_OUTPUT", output.string());
  const fs::path targets = temp / "cargo-targets.txt";
  korvex_test::ScopedEnv named("KORVEX_FAKE_CARGO_STDERR", targets.string());
  // Uses EXPECT rather than ASSERT, as this lambda returns a value. A failed run yields an empty
  // list, so the comparison below also fails.
  auto names = [&](const std::string& phase) {
    auto response = builtins::run("cargo", request(phase, Coverage::Off, Strictness::Lenient));
    EXPECT_TRUE(response) << response.error().alternate();
    std::vector<std::string> out;
    if (response) {
      for (const auto& t : response->tests) out.push_back(t.name);
    }
    return out;
  };

  korvex_test::write_file(targets,
                          "   Compiling demo-rs v0.1.0\n    Finished `test` profile\n"
                          "     Running unittests src/lib.rs (target/debug/deps/demo_rs-1)\n"
                          "     Running unittests src/main.rs (target/debug/deps/demo-2)\n"
                          "     Running tests/api.rs (target/debug/deps/api-3)\n");
  // round_trip is an ignored test of the integration target tests/api.rs, so the unit phase drops
  // it. tests::slow is ignored in the library's unit tests and stays.
  EXPECT_EQ(names("unit"), (std::vector<std::string>{"tests::adds", "tests::slow", "cli_parses", "adds_through_the_api"}));
  // The integration phase runs only the ignored ones: what cargo reports there is kept as it is.
  EXPECT_EQ(names("integration"), (std::vector<std::string>{"tests::adds", "tests::slow", "cli_parses",
                                                            "adds_through_the_api", "round_trip"}));

  // Targets that cannot be told apart from the output: nothing is left out.
  korvex_test::write_file(targets, "     Running tests/api.rs (target/debug/deps/api-3)\n");
  // One named target against three result blocks cannot be matched, so every reported test is
  // kept, round_trip included.
  EXPECT_EQ(names("unit"), (std::vector<std::string>{"tests::adds", "tests::slow", "cli_parses",
                                                     "adds_through_the_api", "round_trip"}));
}

// A PATH holding only a directory that does not exist leaves no cargo to start, and the error says
// so.
TEST_F(CargoAdapter, MissingCargoIsAnError) {
  korvex_test::ScopedEnv empty_path("PATH", (temp / "nowhere").string());
  auto response = builtins::run("cargo", request("unit", Coverage::Off, Strictness::Lenient));
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "start test process");
}

}  // namespace
