// The cmake adapter against recording stand-ins for cmake, ctest, llvm-profdata and llvm-cov:
// the exact commands, their order, the profile variable, and every failure path.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "korvex/adapters/builtins.hpp"
#include "korvex_common/adapter.hpp"
#include "adapter_test_support.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace builtins = korvex::adapters::builtins;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::ExecutionMode;
using korvex_common::adapter::TestStatus;
using korvex_common::error::Result;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;

namespace {

// One recorded tool invocation as read_calls rebuilds it; the defaulted equality lets a whole
// expected list be compared with EXPECT_EQ.
struct Call {
  std::string tool;
  std::string cwd;
  std::string profile_file;  // "unset" when LLVM_PROFILE_FILE was not set
  std::vector<std::string> args;
  bool operator==(const Call&) const = default;
};

// Prints a call when a comparison fails; cwd takes part in equality but is not printed, so a cwd
// mismatch shows as two identical-looking calls.
std::ostream& operator<<(std::ostream& out, const Call& call) {
  out << call.tool << " [" << call.profile_file << "]";
  for (const auto& arg : call.args) out << " " << arg;
  return out;
}

// Fields gather into current until a --- line closes the record, so a record the log never closes
// is dropped. Lines of no known form are ignored, and a record without any LLVM_PROFILE_FILE line
// keeps an empty profile_file rather than "unset".
std::vector<Call> read_calls(const fs::path& log) {
  std::vector<Call> calls;
  std::istringstream in(korvex_test::read_file(log));
  Call current;
  for (std::string line; std::getline(in, line);) {
    if (line == "---") {
      calls.push_back(std::move(current));
      current = {};
    } else if (line.starts_with("tool ")) {
      current.tool = line.substr(5);
    } else if (line.starts_with("cwd ")) {
      current.cwd = line.substr(4);
    } else if (line == "LLVM_PROFILE_FILE unset") {
      current.profile_file = "unset";
    } else if (line.starts_with("LLVM_PROFILE_FILE=")) {
      // 18 is the length of "LLVM_PROFILE_FILE=", so the value after it is kept whole, %p
      // included.
      current.profile_file = line.substr(18);
    } else if (line.starts_with("arg ")) {
      current.args.push_back(line.substr(4));
    }
  }
  return calls;
}

// Reduces calls to their tool names, so a test can check which steps ran and in what order without
// matching their arguments.
std::vector<std::string> tools_of(const std::vector<Call>& calls) {
  std::vector<std::string> tools;
  for (const auto& call : calls) tools.push_back(call.tool);
  return tools;
}

class NativeAdapter : public ::testing::Test {
 protected:
  // Every tool name links to the same recording program, and bin() is put first on PATH so these
  // names are found before any installed tool; when PATH is unset, /usr/bin:/bin follows.
  void SetUp() override {
    fs::create_directories(bin());
    for (const char* tool : {"cmake", "ctest", "llvm-profdata", "llvm-cov"}) {
      fs::create_symlink(korvex_test::fakes_dir() / "native-record", bin() / tool);
    }
    const char* old_path = std::getenv("PATH");
    path_.emplace("PATH", bin().string() + ":" + (old_path ? old_path : "/usr/bin:/bin"));
    fs::create_directories(cwd());
  }

  fs::path bin() const { return dir_ / "bin"; }
  // Characters that mean something in a regular expression, for the export's ignore expression.
  fs::path cwd() const { return dir_ / "repo" / "calc.v2+(x)"; }
  // The container test expects this directory under /workspace/reports/..., as it lies below the
  // repo root; its last part stays unit even for the integration phase.
  fs::path out() const { return dir_ / "repo" / "reports" / "adapters" / "native" / "calc" / "unit"; }
  fs::path log() const { return dir_ / "calls.log"; }

  // The call log's location travels in the request's env, the same way the adapter hands
  // LLVM_PROFILE_FILE to the tools it runs.
  AdapterRequest request(const std::string& phase, bool coverage) const {
    AdapterRequest r;
    r.project = "native";
    r.package = "calc";
    r.phase = phase;
    r.root = dir_ / "repo";
    r.manifest = cwd() / "CMakeLists.txt";
    r.cwd = cwd();
    r.output = out();
    r.coverage = coverage;
    r.env["KORVEX_FAKE_NATIVE_LOG"] = log().string();
    return r;
  }

  // What the dispatcher does before it hands the request to the adapter.
  Result<AdapterResponse> run(AdapterRequest r) const { return builtins::run("cmake", r); }

  TempDir dir_;
  // Both variables are cleared for each test, so an "unset" profile in an expected call reflects
  // the adapter's own environment handling, not the outer shell's.
  ScopedEnv profile_{"LLVM_PROFILE_FILE", std::nullopt};
  ScopedEnv fail_{"KORVEX_FAKE_NATIVE_FAIL", std::nullopt};
  std::optional<ScopedEnv> path_;
};

TEST_F(NativeAdapter, RunsTheCommandsExactly) {
  struct Case {
    std::string phase;
    bool coverage;
    std::vector<std::string> args;
  };
  // One case without coverage or extra arguments, one with coverage and arguments that must follow
  // ctest's fixed ones; out() and the log are removed first so each case starts clean.
  for (const auto& c : {Case{"unit", false, {}}, Case{"integration", true, {"-j", "3", "--repeat", "until-pass:2"}}}) {
    SCOPED_TRACE(c.phase);
    fs::remove_all(out());
    fs::remove(log());
    AdapterRequest r = request(c.phase, c.coverage);
    r.args = c.args;
    auto response = run(r);
    ASSERT_TRUE(response.has_value()) << response.error().alternate();

    const std::string o = out().string();
    const std::string build = o + "/build";
    // %p is left for each test process to fill; the adapter sets the variable only after the
    // build, so both cmake calls record unset.
    const std::string profile = o + "/native-%p.profraw";
    std::vector<std::string> ctest = {"--test-dir", build, "--output-on-failure", "--no-tests=error", "-L",
                                      "^" + c.phase + "$", "--output-junit", o + "/results.xml"};
    ctest.insert(ctest.end(), c.args.begin(), c.args.end());
    std::vector<Call> expected = {
        {"cmake", cwd().string(), "unset",
         {"-S", cwd().string(), "-B", build, "-DCMAKE_BUILD_TYPE=Debug", "-DCMAKE_C_COMPILER=clang",
          "-DCMAKE_CXX_COMPILER=clang++", "-UKORVEX_COVERAGE",
          c.coverage ? "-DKORVEX_COVERAGE=ON" : "-DKORVEX_COVERAGE=OFF"}},
        {"cmake-build", cwd().string(), "unset", {"--build", build, "--parallel", "2"}},
        {"ctest", cwd().string(), profile, ctest},
    };
    // With coverage three more calls follow, in this order: the merge, the show-only listing of
    // the phase's programs, then the export. The listing comes after the merge because the
    // programs are looked up only once the merge has succeeded.
    if (c.coverage) {
      // The fake writes native-20 and native-100; the merge lists them in path order.
      expected.push_back({"llvm-profdata", cwd().string(), profile,
                          {"merge", "-sparse", "-o", o + "/coverage.profdata", o + "/native-100.profraw",
                           o + "/native-20.profraw"}});
      // The programs the phase's tests run; the fake lists none, so the default one is read.
      expected.push_back(
          {"ctest", cwd().string(), profile, {"--test-dir", build, "--show-only=json-v1", "-L", "^" + c.phase + "$"}});
      // Of the cwd only calc.v2+(x) needs escaping here, giving calc\.v2\+\(x\); the system part
      // is the plain ^/usr/ because neither the repo nor the build directory lies below /usr.
      expected.push_back({"llvm-cov", cwd().string(), profile,
                          {"export", build + "/native-tests", "-instr-profile=" + o + "/coverage.profdata",
                           "-format=lcov",
                           "-ignore-filename-regex=^" + dir_.path().string() + "/repo/calc\\.v2\\+\\(x\\)/(.*/)?(_deps|tests?)/|^" +
                               build + "/(.*/)?_deps/|^/usr/"}});
    }
    EXPECT_EQ(read_calls(log()), expected);

    EXPECT_EQ(response->protocol, 1u);
    EXPECT_TRUE(response->success);
    ASSERT_EQ(response->tests.size(), 1u);
    EXPECT_EQ(response->tests[0].name, "fake.case::fake.case");
    EXPECT_EQ(response->tests[0].duration_ms, 500u);
    EXPECT_TRUE(response->diagnostics.empty());
    if (c.coverage) {
      ASSERT_EQ(response->coverage, std::vector<fs::path>{out() / "coverage.lcov"});
      EXPECT_EQ(korvex_test::read_file(out() / "coverage.lcov"), "SF:/fake/src/calc.cpp\nend_of_record\n");
      EXPECT_EQ(korvex_test::read_file(out() / "coverage.stdout"), "SF:/fake/src/calc.cpp\nend_of_record\n");
    } else {
      EXPECT_TRUE(response->coverage.empty());
    }
    // Each command leaves its pair of logs.
    for (const char* name : {"configure", "build", "tests"}) {
      EXPECT_TRUE(fs::exists(out() / (std::string(name) + ".stdout"))) << name;
      EXPECT_TRUE(fs::exists(out() / (std::string(name) + ".stderr"))) << name;
    }
    // profile.stdout is the merge's log, so it exists only when coverage made the merge run.
    EXPECT_EQ(fs::exists(out() / "profile.stdout"), c.coverage);
  }
}

// An absent option and the number 7 both fall back to build/native-tests, since only a JSON string
// is read; a relative string is joined to the build directory and an absolute one is kept
// unchanged.
TEST_F(NativeAdapter, CoverageBinaryOption) {
  const std::string build = out().string() + "/build";
  struct Case {
    nlohmann::json option;
    std::string binary;
  };
  for (const auto& c : {Case{nullptr, build + "/native-tests"}, Case{"bin/calc-tests", build + "/bin/calc-tests"},
                        Case{"/opt/calc/tests", "/opt/calc/tests"}, Case{7, build + "/native-tests"}}) {
    SCOPED_TRACE(c.option.dump());
    fs::remove_all(out());
    fs::remove(log());
    AdapterRequest r = request("unit", true);
    if (!c.option.is_null()) r.options["coverage_binary"] = c.option;
    auto response = run(r);
    ASSERT_TRUE(response.has_value()) << response.error().alternate();
    auto calls = read_calls(log());
    // Six calls: configure, build, ctest, merge, listing, export; the export's second argument is
    // its first program.
    ASSERT_EQ(calls.size(), 6u);
    ASSERT_EQ(calls[5].tool, "llvm-cov");
    ASSERT_GE(calls[5].args.size(), 2u);
    EXPECT_EQ(calls[5].args[1], c.binary);
  }
}

TEST_F(NativeAdapter, EveryProgramThePhasesTestsRunIsExported) {
  const fs::path build = out() / "build";
  // Two programs, one of them run by two tests, and a script, which is no object file.
  fs::create_directories(build / "test");
  // stats_test starts with the ELF magic, words_test is only the four Mach-O magic bytes, the
  // least is_object_file accepts, and run.sh fails the check.
  korvex_test::write_file(build / "test/stats_test", std::string("\x7f" "ELF", 4) + "rest");
  korvex_test::write_file(build / "words_test", std::string("\xcf\xfa\xed\xfe", 4));
  korvex_test::write_file(build / "run.sh", "#!/bin/sh\n");
  // stats_test is listed by two tests but must be exported once, the script is left out, and the
  // entry without a command is skipped.
  const nlohmann::json listed = {
      {"tests",
       {{{"name", "stats.mean"}, {"command", {(build / "test/stats_test").string(), "mean"}}},
        {{"name", "words.counts"}, {"command", {(build / "words_test").string(), "counts"}}},
        {{"name", "stats.largest"}, {"command", {(build / "test/stats_test").string(), "largest"}}},
        {{"name", "scripted"}, {"command", {(build / "run.sh").string()}}},
        {{"name", "no command"}}}}};
  struct Case {
    nlohmann::json option;
    std::vector<std::string> objects;
  };
  // With no option the programs keep the listing's order: the first is passed as the export's
  // positional argument, each further one after -object. A named program that the listing also
  // gives is not added a second time.
  const std::vector<Case> cases = {
      {nullptr, {(build / "test/stats_test").string(), "-object", (build / "words_test").string()}},
      // The option names one more, first; a program it names already is not repeated.
      {"bin/tool", {(build / "bin/tool").string(), "-object", (build / "test/stats_test").string(), "-object",
                    (build / "words_test").string()}},
      {"words_test", {(build / "words_test").string(), "-object", (build / "test/stats_test").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option.dump());
    fs::remove(log());
    AdapterRequest r = request("unit", true);
    r.env["KORVEX_FAKE_NATIVE_SHOW"] = listed.dump();
    if (!c.option.is_null()) r.options["coverage_binary"] = c.option;
    auto response = run(r);
    ASSERT_TRUE(response.has_value()) << response.error().alternate();
    auto calls = read_calls(log());
    ASSERT_EQ(calls.size(), 6u);
    ASSERT_EQ(calls[5].tool, "llvm-cov");
    // Only as many arguments as the case expects are compared; requiring -instr-profile right
    // after them shows no further program was appended.
    const std::vector<std::string> objects(calls[5].args.begin() + 1, calls[5].args.begin() + 1 + c.objects.size());
    EXPECT_EQ(objects, c.objects);
    EXPECT_TRUE(calls[5].args[1 + c.objects.size()].starts_with("-instr-profile=")) << calls[5];
  }
}

// Each case makes one step fail and checks both the error's message and that no later tool ran;
// none of them reaches coverage, so no LCOV file may appear.
TEST_F(NativeAdapter, FailuresEndTheRunAtTheirStep) {
  const fs::path bad_junit = dir_ / "bad.xml";
  korvex_test::write_file(bad_junit, "<testsuite><testcase name=");
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string message;
    std::vector<std::string> tools;
  };
  // cmake-build is how the log names the cmake --build call, so the configure and build steps can
  // be made to fail apart. The bad junit case gets past ctest and fails while parsing the report,
  // which is an error rather than a response.
  const std::vector<Case> cases = {
      {"configure", {{"KORVEX_FAKE_NATIVE_FAIL", "cmake"}}, "CMake configuration failed", {"cmake"}},
      {"build", {{"KORVEX_FAKE_NATIVE_FAIL", "cmake-build"}}, "native build failed", {"cmake", "cmake-build"}},
      {"no junit", {{"KORVEX_FAKE_NATIVE_NO_JUNIT", "1"}}, "CTest results missing", {"cmake", "cmake-build", "ctest"}},
      {"bad junit", {{"KORVEX_FAKE_NATIVE_JUNIT", bad_junit.string()}}, "parse JUnit XML",
       {"cmake", "cmake-build", "ctest"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out());
    fs::remove(log());
    AdapterRequest r = request("unit", true);
    for (const auto& [key, value] : c.env) r.env[key] = value;
    auto response = run(r);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().message(), c.message) << response.error().alternate();
    EXPECT_EQ(tools_of(read_calls(log())), c.tools);
    EXPECT_FALSE(fs::exists(out() / "coverage.lcov"));
  }
}

// Each coverage failure still yields a response: success false, the one CTest case kept, no
// coverage path and exactly one diagnostic.
TEST_F(NativeAdapter, CoverageFailureFailsThePackageAndKeepsCTestsResults) {
  struct Case {
    std::string label;
    std::pair<std::string, std::string> env;
    std::string diagnostic;  // its beginning
    std::vector<std::string> tools;
  };
  // Missing profiles stop before any coverage tool, a merge failure stops before the listing, and
  // only an export failure runs the listing as a second ctest.
  const std::vector<Case> cases = {
      {"no profiles", {"KORVEX_FAKE_NATIVE_NO_PROFILE", "1"}, "native coverage profiles missing",
       {"cmake", "cmake-build", "ctest"}},
      {"merge", {"KORVEX_FAKE_NATIVE_FAIL", "llvm-profdata"}, "LLVM profile merge failed: llvm-profdata ",
       {"cmake", "cmake-build", "ctest", "llvm-profdata"}},
      {"export", {"KORVEX_FAKE_NATIVE_FAIL", "llvm-cov"}, "LLVM coverage export failed: llvm-cov ",
       {"cmake", "cmake-build", "ctest", "llvm-profdata", "ctest", "llvm-cov"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(out());
    fs::remove(log());
    AdapterRequest r = request("unit", true);
    r.env[c.env.first] = c.env.second;
    auto response = run(r);
    ASSERT_TRUE(response.has_value()) << response.error().alternate();
    EXPECT_FALSE(response->success);
    ASSERT_EQ(response->tests.size(), 1u);
    EXPECT_EQ(response->tests[0].name, "fake.case::fake.case");
    EXPECT_TRUE(response->coverage.empty());
    ASSERT_EQ(response->diagnostics.size(), 1u) << testing::PrintToString(response->diagnostics);
    EXPECT_TRUE(response->diagnostics[0].starts_with(c.diagnostic)) << response->diagnostics[0];
    // The export's failure names the option that chooses the program.
    EXPECT_EQ(response->diagnostics[0].find("coverage_binary") != std::string::npos, c.label == "export")
        << response->diagnostics[0];
    EXPECT_EQ(tools_of(read_calls(log())), c.tools);
    EXPECT_FALSE(fs::exists(out() / "coverage.lcov"));
  }
}

// message() is the outer context, while alternate() carries the whole chain down to the read
// failure, with the report's file name and the system's error text.
TEST_F(NativeAdapter, MissingResultsCarryTheReadErrorAsCause) {
  AdapterRequest r = request("unit", false);
  r.env["KORVEX_FAKE_NATIVE_NO_JUNIT"] = "1";
  auto response = run(r);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "CTest results missing");
  EXPECT_NE(response.error().alternate().find("results.xml"), std::string::npos) << response.error().alternate();
  EXPECT_NE(response.error().alternate().find("No such file or directory"), std::string::npos)
      << response.error().alternate();
}

TEST_F(NativeAdapter, FailingTestsAreAnAnswerNotAnError) {
  // CTest exits 8 with one failed case; coverage is still merged and exported.
  const fs::path junit = dir_ / "red.xml";
  korvex_test::write_file(junit,
                          "<testsuite name=\"(empty)\">"
                          "<testcase name=\"unit.adds\" classname=\"unit.adds\" time=\"0.01\"/>"
                          "<testcase name=\"unit.subtracts\" classname=\"unit.subtracts\" time=\"0.02\">"
                          "<failure message=\"\"/><system-out>expected 3, got 2\n</system-out></testcase>"
                          "</testsuite>");
  AdapterRequest r = request("unit", true);
  r.env["KORVEX_FAKE_NATIVE_FAIL"] = "ctest";
  r.env["KORVEX_FAKE_NATIVE_JUNIT"] = junit.string();
  auto response = run(r);
  ASSERT_TRUE(response.has_value()) << response.error().alternate();
  // success follows ctest's exit status, while each case's status comes from the report, so one
  // passed and one failed case appear side by side.
  EXPECT_FALSE(response->success);
  ASSERT_EQ(response->tests.size(), 2u);
  EXPECT_EQ(response->tests[0].name, "unit.adds::unit.adds");
  EXPECT_EQ(response->tests[0].status, TestStatus::Passed);
  EXPECT_EQ(response->tests[1].name, "unit.subtracts::unit.subtracts");
  EXPECT_EQ(response->tests[1].status, TestStatus::Failed);
  EXPECT_EQ(response->coverage, std::vector<fs::path>{out() / "coverage.lcov"});
  EXPECT_EQ(tools_of(read_calls(log())),
            (std::vector<std::string>{"cmake", "cmake-build", "ctest", "llvm-profdata", "ctest", "llvm-cov"}));
}

// With ctest removed and PATH reduced to bin(), ctest cannot start at all; the error is the
// runner's "start test process", not a test failure, and no later tool runs.
TEST_F(NativeAdapter, ToolThatCannotStartIsTheRunnersError) {
  fs::remove(bin() / "ctest");
  // The fakes alone on PATH, so no real ctest is found either.
  ScopedEnv path("PATH", bin().string());
  auto response = run(request("unit", false));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "start test process") << response.error().alternate();
  EXPECT_EQ(tools_of(read_calls(log())), (std::vector<std::string>{"cmake", "cmake-build"}));
}

TEST_F(NativeAdapter, ContainerExecutionGoesThroughDocker) {
  // The fake docker records its argv; ctest inside it writes nothing, so a report is put in place.
  fs::create_directories(dir_ / "repo" / ".git");
  const fs::path docker_log = dir_ / "docker.log";
  ScopedEnv docker_log_env("KORVEX_FAKE_DOCKER_LOG", docker_log.string());
  ScopedEnv run_id("KORVEX_RUN_ID", "r1");
  ScopedEnv path("PATH", korvex_test::path_with_first(korvex_test::fakes_dir()));
  fs::create_directories(out());
  korvex_test::write_file(out() / "results.xml", "<testsuite><testcase name=\"a\" classname=\"c\"/></testsuite>");
  // An empty profile is put in place as well, because the merge runs only when at least one
  // profile is found.
  korvex_test::write_file(out() / "native-1.profraw", "");
  AdapterRequest r = request("unit", true);
  r.execution = ExecutionMode::Container;
  r.options["image"] = "calc:dev";
  auto response = run(r);
  ASSERT_TRUE(response.has_value()) << response.error().alternate();
  EXPECT_TRUE(response->success);

  // The recorded docker arguments show the repo mapped to /workspace: the source and build
  // directories, the profile path and the ignore expression all use the container's paths.
  std::string recorded = korvex_test::read_file(docker_log);
  EXPECT_NE(recorded.find("\ncmake\n-S\n/workspace/calc.v2+(x)\n-B\n/workspace/reports/adapters/native/calc/unit/build\n"),
            std::string::npos)
      << recorded;
  // The ignore expression names the project as the container sees it.
  EXPECT_NE(recorded.find("\n-ignore-filename-regex=^/workspace/calc\\.v2\\+\\(x\\)/(.*/)?(_deps|tests?)/|"
                          "^/workspace/reports/adapters/native/calc/unit/build/(.*/)?_deps/|^/usr/\n"),
            std::string::npos)
      << recorded;
  // The profile variable is passed with its container path just before the image name, followed by
  // the ctest command.
  EXPECT_NE(recorded.find("LLVM_PROFILE_FILE=/workspace/reports/adapters/native/calc/unit/native-%p.profraw\n"
                          "calc:dev\nctest\n--test-dir\n/workspace/reports/adapters/native/calc/unit/build\n"),
            std::string::npos)
      << recorded;
  // Nothing ran on the host.
  EXPECT_FALSE(fs::exists(log()));
}

TEST(NativeIgnoredSources, AnchoredAtTheProjectAndAtTheSystemDirectories) {
  // What the export leaves out for a project in a plain place, below folders named `usr` and
  // `tests`, and itself below /usr. llvm-cov reads the expression as a POSIX extended one.
  struct Case {
    std::string root;
    std::string build;
  };
  // The second root holds usr and tests inside its own path, which the full-root anchoring keeps
  // from matching; the third lies below /usr, so only the system include and lib directories are
  // left out.
  const std::vector<Case> cases = {
      {"/work/calc.v2+(x)", "/work/out/build"},
      {"/tmp/k/usr/integration-tests/calc", "/tmp/k/usr/integration-tests/out/build"},
      {"/usr/src/calc", "/usr/src/calc/build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    AdapterRequest request;
    request.cwd = c.root;
    const std::regex ignored(builtins::native_ignored_sources(request, c.build), std::regex::extended);
    // tests? must be a whole directory component: test and tests directories are dropped, while
    // contests, testing and latest are kept. Dependencies under _deps are dropped both in the
    // project and in the build directory, and the project's own src files count even when the
    // project is below /usr.
    const std::vector<std::pair<std::string, bool>> paths = {
        {c.root + "/src/calc.cpp", false},
        {c.root + "/src/usr/tests.cpp", false},
        {c.root + "/src/contests/a.cpp", false},
        {c.root + "/tests/native_tests.cpp", true},
        {c.root + "/lib/tests/helper.hpp", true},
        {c.root + "/test/words_test.cpp", true},
        {c.root + "/src/testing/x.cpp", false},
        {c.root + "/src/latest/x.cpp", false},
        {c.root + "/_deps/fmt/format.h", true},
        {c.build + "/_deps/googletest-src/gtest.cc", true},
        {"/usr/include/c++/12/vector", true},
        {"/usr/local/include/fmt/core.h", true},
        {"/usr/lib/llvm-14/lib/clang/14.0.6/include/stddef.h", true},
        {"/opt/other/tests/x.cpp", false},
    };
    for (const auto& [path, want] : paths) {
      EXPECT_EQ(std::regex_search(path, ignored), want) << path;
    }
  }
}

}  // namespace
