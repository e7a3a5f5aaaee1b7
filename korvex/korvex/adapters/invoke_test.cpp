/*
 * Tests invocation, validation, saving and reading back of adapter results, using a scripted
 * fixture adapter, temporary directories and forked processes. The configured-adapter tests pick
 * the fixture's behaviour by its first argument and check exit handling, output limits, time-outs,
 * standard input and working directory. A table of validation cases runs each case in a fresh
 * `Layout` of files, directories and a link. The save and read tests cover the written JSON text,
 * replacement of what the adapter left under the name, the round trip of odd texts, and the order
 * of rows and warnings. A final test forks a child that installs the interrupt handler and sends
 * it SIGINT during a slow adapter.
 */
#include "korvex/adapters/invoke.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "korvex_common/interrupt.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace ka = korvex::adapters;
using korvex_common::adapter::AdapterConfig;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::Attachment;
using korvex_common::adapter::TestResult;
using korvex_common::adapter::TestStatus;
using korvex_test::process_gone;
using korvex_test::read_pid;
using korvex_test::TempDir;

namespace {

// The scripted fixture chooses its behaviour from its first argument.
fs::path scripted() { return korvex_test::fixtures_dir() / "adapters" / "scripted"; }

// The fixture path is the command and `args` select its behaviour; the limit defaults to 60
// seconds.
AdapterConfig configured(std::vector<std::string> args, std::uint64_t timeout_secs = 60) {
  return AdapterConfig{scripted().string(), std::move(args), timeout_secs};
}

// A request whose root is `root`, run in `root`, with its output below it.
AdapterRequest request_in(const fs::path& root) {
  AdapterRequest request;
  request.project = "demo";
  request.package = "pkg";
  request.phase = "unit";
  request.root = root;
  request.manifest = root / "Cargo.toml";
  request.cwd = root;
  // The output sits under `root/reports`, where `run_dir::adapter_dir` puts this package's unit
  // phase, so `save(..., root / "reports")` writes into the same directory.
  request.output = root / "reports" / "adapters" / "demo" / "pkg" / "unit";
  return request;
}

TestResult test_named(std::string name, TestStatus status = TestStatus::Passed) {
  TestResult test;
  test.name = std::move(name);
  test.status = status;
  return test;
}

// ---- invoke with configured adapters ----

TEST(InvokeConfigured, NonZeroExitMakesValidResponseUnsuccessful) {
  TempDir dir;
  auto response = ka::invoke("scripted", configured({"exit1"}), request_in(dir.path()));
  ASSERT_TRUE(response.has_value()) << response.error().alternate();
  EXPECT_FALSE(response->success);
  ASSERT_EQ(response->tests.size(), 1u);
  EXPECT_EQ(response->tests[0].name, "only");
}

// Empty standard output fails as JSON, and the parser's own error stays below the context, so the
// chain has more than one entry.
TEST(InvokeConfigured, EmptyOutputIsInvalidJson) {
  TempDir dir;
  auto response = ka::invoke("scripted", configured({"empty"}), request_in(dir.path()));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "invalid adapter JSON response");
  EXPECT_GT(response.error().chain.size(), 1u);
}

// Checks the size limit at its boundary. The same request and output directory are used twice, and
// the file size shows that the fixture padded exactly that many bytes.
TEST(InvokeConfigured, ResponseOfExactly32MiBIsAcceptedOneByteMoreIsNot) {
  TempDir dir;
  AdapterRequest request = request_in(dir.path());
  auto accepted = ka::invoke("scripted", configured({"padded", std::to_string(ka::MAX_RESPONSE_BYTES)}), request);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().alternate();
  EXPECT_TRUE(accepted->success);
  EXPECT_EQ(fs::file_size(request.output / "adapter.stdout"), 33'554'432u);

  auto rejected = ka::invoke("scripted", configured({"padded", std::to_string(ka::MAX_RESPONSE_BYTES + 1)}), request);
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().alternate(), "adapter response exceeds 32 MiB");
}

// The sleeper writes its own pid and its child's pid into the temporary directory and outlives a
// one-second limit. Both must be gone afterwards, and the count of free group slots must return to
// its earlier value.
TEST(InvokeConfigured, TimeOutNamesLogBaseAndLeavesNoProcess) {
  TempDir dir;
  const std::size_t free_slots = korvex_test::free_group_slots();
  AdapterRequest request = request_in(dir.path());
  auto response = ka::invoke("slow", configured({"sleeper", dir.path().string()}, 1), request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().alternate(), "test process exceeded 1s; see " + (request.output / "adapter").string());
  pid_t adapter = read_pid(dir / "adapter.pid");
  pid_t child = read_pid(dir / "child.pid");
  ASSERT_GT(adapter, 0);
  ASSERT_GT(child, 0);
  EXPECT_TRUE(process_gone(adapter));
  EXPECT_TRUE(process_gone(child));
  EXPECT_EQ(korvex_test::free_group_slots(), free_slots) << "the adapter's group is still recorded";
}

// "cargo" is a built-in name, yet the configured fixture runs; the request it read on standard
// input must equal `request.json` byte for byte.
TEST(InvokeConfigured, ConfiguredCargoWinsOverBuiltinAndGetsRequestOnStdin) {
  TempDir dir;
  fs::path seen = dir / "seen";
  fs::create_directories(seen);
  AdapterRequest request = request_in(dir / "repo");
  request.env["KORVEX_PHASE"] = "unit";
  auto response = ka::invoke("cargo", configured({"record", seen.string()}), request);
  ASSERT_TRUE(response.has_value()) << response.error().alternate();
  ASSERT_EQ(response->tests.size(), 1u);
  EXPECT_EQ(response->tests[0].name, "configured");
  EXPECT_TRUE(response->success);

  auto expected = korvex_common::adapter::write_request(request);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(korvex_test::read_file(request.output / "request.json"), *expected);
  EXPECT_EQ(korvex_test::read_file(seen / "stdin.json"), *expected);
  EXPECT_EQ(korvex_test::read_file(seen / "cwd"), request.root.string() + "\n");
  // The fixture records its arguments after the mode word: the seen directory followed by the
  // appended "run".
  EXPECT_EQ(korvex_test::read_file(seen / "args"), seen.string() + " run\n");
  EXPECT_TRUE(fs::exists(request.output / "adapter.stderr"));
}

TEST(InvokeConfigured, UnknownNameIsNotRegisteredBeforeRequestIsWritten) {
  // Names differing only in case or trailing space from a built-in are all unknown.
  for (std::string name : {"nope", "Cargo", "cargo "}) {
    SCOPED_TRACE(name);
    TempDir dir;
    AdapterRequest request = request_in(dir.path());
    auto response = ka::invoke(name, std::nullopt, request);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().alternate(), "adapter `" + name + "` is not registered");
    EXPECT_FALSE(fs::exists(request.output / "request.json"));
  }
}

// A program that does not exist fails at start rather than producing an invalid response.
TEST(InvokeConfigured, MissingProgramIsAStartError) {
  TempDir dir;
  AdapterConfig config{(dir / "no-such-adapter").string(), {}, 60};
  auto response = ka::invoke("gone", config, request_in(dir.path()));
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().message(), "start test process");
}

// ---- invoke with the built-in adapters (served by the built korvex) ----

TEST(InvokeBuiltin, CommandAdapterAnswersThroughTheProgramItself) {
  TempDir dir;
  const fs::path fixture = korvex_test::fixtures_dir() / "command";
  AdapterRequest request = request_in(fixture);
  request.output = dir / "adapters" / "demo" / "pkg" / "unit";
  request.options["command"] = (fixture / "run-checks").string();
  auto response = ka::invoke_served_by(korvex_test::korvex_exe(), "command", std::nullopt, request);
  ASSERT_TRUE(response.has_value()) << response.error().alternate();
  EXPECT_FALSE(response->success);
  ASSERT_EQ(response->tests.size(), 2u);
  EXPECT_EQ(response->tests[0].name, "calc::adds");
  EXPECT_EQ(response->tests[0].status, TestStatus::Passed);
  EXPECT_EQ(response->tests[1].name, "calc::subtracts");
  EXPECT_EQ(response->tests[1].status, TestStatus::Failed);
  EXPECT_EQ(response->tests[0].source, fixture / "src/calc.sh");
  ASSERT_EQ(response->coverage.size(), 1u);
  EXPECT_EQ(fs::canonical(response->coverage[0]), fs::canonical(request.output / "coverage.lcov"));

  request.env["KORVEX_FIXTURE_GREEN"] = "1";
  auto green = ka::invoke_served_by(korvex_test::korvex_exe(), "command", std::nullopt, request);
  ASSERT_TRUE(green.has_value()) << green.error().alternate();
  EXPECT_TRUE(green->success);
}

// ---- validate ----

// The layout every validation case works in: root `repo`, cwd `repo/pkg`, output `repo/out`.
struct Layout {
  // Members are initialised in declaration order, so `dir` exists before the paths built from it.
  TempDir dir;
  fs::path root = dir / "repo";
  fs::path cwd = root / "pkg";
  fs::path output = root / "out";

  // Creates every file a case needs: a source under cwd, a sibling `repo2` whose name starts with
  // the root's name, a file outside reached through a link, artifacts inside and beside the output
  // directory, an empty coverage file and a directory.
  Layout() {
    korvex_test::write_file(cwd / "src/a.rs", "fn a() {}\n");
    korvex_test::write_file(cwd / "cov.lcov", "SF:a\nend_of_record\n");
    korvex_test::write_file(dir / "repo2/x.rs", "fn x() {}\n");
    korvex_test::write_file(dir / "outside/secret.png", "png");
    korvex_test::write_file(output / "cov.lcov", "SF:a\nend_of_record\n");
    korvex_test::write_file(output / "empty.lcov", "");
    korvex_test::write_file(output / "shot.png", "png");
    korvex_test::write_file(root / "out2/shot.png", "png");
    fs::create_directories(output / "dir");
    fs::create_symlink(dir / "outside/secret.png", output / "link.png");
  }

  AdapterRequest request() const {
    AdapterRequest request;
    request.project = "demo";
    request.package = "pkg";
    request.phase = "unit";
    request.root = root;
    request.manifest = cwd / "Cargo.toml";
    request.cwd = cwd;
    request.output = output;
    return request;
  }
};

// A case whose error text is empty must validate; it is then checked for `success`, for the
// diagnostics appended after the adapter's own, and by its optional `check`.
TEST(Validate, RulesInOrder) {
  struct Case {
    std::string name;
    std::function<void(const Layout&, AdapterRequest&, AdapterResponse&)> setup;
    std::string error;  // empty: no error
    bool success = true;
    std::vector<std::string> diagnostics = {};
    std::function<void(const Layout&, const AdapterResponse&)> check = nullptr;
  };
  // Helpers for the case table: one adds a test to the response, the other builds a test with a
  // single attachment at a given path.
  auto add_test = [](AdapterResponse& r, TestResult t) { r.tests.push_back(std::move(t)); };
  auto with_attachment = [](const fs::path& path) {
    TestResult test = test_named("t");
    test.attachments.push_back(Attachment{"screenshot", path, "image/png"});
    return test;
  };
  const std::vector<Case> cases = {
      {"protocol 2", [](auto&, auto&, auto& r) { r.protocol = 2; }, "adapter protocol version mismatch"},
      {"blank name", [&](auto&, auto&, auto& r) { add_test(r, test_named(" \t")); },
       "empty or duplicate adapter test name"},
      {"repeated name",
       [&](auto&, auto&, auto& r) {
         add_test(r, test_named("a"));
         add_test(r, test_named("a"));
       },
       "empty or duplicate adapter test name"},
      {"name with trailing space is another name",
       [&](auto&, auto&, auto& r) {
         // The trailing space makes a second, distinct name, so validation passes.
         add_test(r, test_named("a"));
         add_test(r, test_named("a "));
       },
       ""},
      {"failed test lowers success", [&](auto&, auto&, auto& r) { add_test(r, test_named("a", TestStatus::Failed)); },
       "", false},
      {"skipped test keeps success when not strict",
       [&](auto&, auto&, auto& r) { add_test(r, test_named("a", TestStatus::Skipped)); }, ""},
      {"skipped test lowers success when strict",
       [&](auto&, auto& q, auto& r) {
         // Strict mode belongs to the request, not to the response.
         q.strict = true;
         add_test(r, test_named("a", TestStatus::Skipped));
       },
       "", false},
      {"relative source below cwd, /workspace source below the mount root",
       [&](auto&, auto&, auto& r) {
         TestResult a = test_named("a");
         // A relative source resolves against cwd, and a `/workspace` source resolves against the
         // root.
         a.source = "src/a.rs";
         TestResult b = test_named("b");
         b.source = "/workspace/src/b.rs";
         add_test(r, a);
         add_test(r, b);
       },
       "", true, {},
       [](const Layout& l, const AdapterResponse& r) {
         EXPECT_EQ(r.tests[0].source, l.cwd / "src/a.rs");
         EXPECT_EQ(r.tests[1].source, l.root / "src/b.rs");
       }},
      {"existing source in a sibling directory with the root as text prefix",
       [&](const Layout& l, auto&, auto& r) {
         TestResult a = test_named("a");
         // This file exists, so it is canonicalised and rejected even though its path text starts
         // with the root's text.
         a.source = l.dir / "repo2/x.rs";
         add_test(r, a);
       },
       "test source escapes workspace"},
      {"missing source outside the root stays, resolved",
       [&](auto&, auto&, auto& r) {
         TestResult a = test_named("a");
         // The file is missing, so no canonical check runs and the resolved path, with its `..`
         // parts, is kept as it is.
         a.source = "../../nowhere/x.rs";
         add_test(r, a);
       },
       "", true, {},
       [](const Layout& l, const AdapterResponse& r) { EXPECT_EQ(r.tests[0].source, l.cwd / "../../nowhere/x.rs"); }},
      {"attachment in the output directory, resolved against cwd",
       [&](auto&, auto&, auto& r) { add_test(r, with_attachment("../out/shot.png")); }, "", true, {},
       [](const Layout& l, const AdapterResponse& r) {
         // The resolved path is not normalised; only the check canonicalises it.
         EXPECT_EQ(r.tests[0].attachments[0].path, l.cwd / "../out/shot.png");
       }},
      {"attachment in a sibling of the output directory",
       [&](const Layout& l, auto&, auto& r) { add_test(r, with_attachment(l.root / "out2/shot.png")); },
       "artifact escapes adapter output directory"},
      {"attachment through a link leaving the output directory",
       [&](const Layout& l, auto&, auto& r) { add_test(r, with_attachment(l.output / "link.png")); },
       "artifact escapes adapter output directory"},
      {"attachment that is a directory",
       [&](const Layout& l, auto&, auto& r) { add_test(r, with_attachment(l.output / "dir")); },
       "artifact is not a file"},
      {"missing attachment",
       [&](const Layout& l, auto&, auto& r) { add_test(r, with_attachment(l.output / "gone.png")); },
       "No such file or directory (os error 2)"},
      {"coverage in the output directory",
       [&](const Layout& l, auto&, auto& r) {
         // An absolute coverage path inside the output directory, to a non-empty file, passes.
         add_test(r, test_named("a"));
         r.coverage.push_back(l.output / "cov.lcov");
       },
       ""},
      {"relative coverage resolves against cwd, outside the output directory",
       [&](auto&, auto&, auto& r) { r.coverage.push_back("cov.lcov"); }, "artifact escapes adapter output directory"},
      {"empty coverage file", [&](const Layout& l, auto&, auto& r) { r.coverage.push_back(l.output / "empty.lcov"); },
       "empty coverage artifact"},
      {"strict without tests",
       [&](auto&, auto& q, auto&) { q.strict = true; }, "", false, {"required phase produced zero tests"}},
      {"strict with coverage requested and none given",
       [&](auto&, auto& q, auto& r) {
         q.strict = true;
         // Coverage requested in strict mode with a test present isolates the missing-coverage
         // diagnostic.
         q.coverage = true;
         add_test(r, test_named("a"));
       },
       "", false, {"required coverage artifact missing"}},
      {"strict, coverage requested, none given, phase functional",
       [&](auto&, auto& q, auto& r) {
         q.strict = true;
         q.coverage = true;
         // The same setup as the previous case, but the functional phase is exempt, so nothing is
         // added.
         q.phase = "functional";
         add_test(r, test_named("a"));
       },
       ""},
      {"strict, coverage requested, none given, phase visual",
       [&](auto&, auto& q, auto& r) {
         q.strict = true;
         q.coverage = true;
         // The visual phase is exempt in the same way.
         q.phase = "visual";
         add_test(r, test_named("a"));
       },
       ""},
      {"not strict: no tests and no coverage are fine", [&](auto&, auto& q, auto&) { q.coverage = true; }, ""},
  };
  // Every case builds a fresh layout, so one case's setup cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Layout layout;
    AdapterRequest request = layout.request();
    AdapterResponse response;
    response.success = true;
    // The adapter's own diagnostic is seeded so the test can show that strict diagnostics are
    // appended after it, not put in its place.
    response.diagnostics = {"from the adapter"};
    c.setup(layout, request, response);
    auto valid = ka::validate(request, response);
    if (!c.error.empty()) {
      ASSERT_FALSE(valid.has_value());
      EXPECT_EQ(valid.error().alternate(), c.error);
      continue;
    }
    ASSERT_TRUE(valid.has_value()) << valid.error().alternate();
    EXPECT_EQ(response.success, c.success);
    std::vector<std::string> diagnostics = {"from the adapter"};
    diagnostics.insert(diagnostics.end(), c.diagnostics.begin(), c.diagnostics.end());
    EXPECT_EQ(response.diagnostics, diagnostics);
    if (c.check) c.check(layout, response);
  }
}

// ---- save, read_saved_results and rows_of ----

TEST(Save, AddsRunnerResultOnlyForUnexplainedFailure) {
  struct Case {
    std::string name;
    bool success;
    TestStatus status;
    bool runner;
  };
  // Only an unsuccessful response without a failed test gets the extra runner test.
  for (const auto& c : {Case{"failed without failed test", false, TestStatus::Passed, true},
                        Case{"failed with a failed test", false, TestStatus::Failed, false},
                        Case{"successful", true, TestStatus::Passed, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AdapterRequest request = request_in(dir.path());
    AdapterResponse response;
    response.success = c.success;
    response.tests.push_back(test_named("only", c.status));
    // Two diagnostics check that they are joined by a newline into the runner's message.
    response.diagnostics = {"first", "second"};
    auto saved = ka::save(request, response, dir / "reports");
    ASSERT_TRUE(saved.has_value()) << saved.error().alternate();
    ASSERT_EQ(saved->saved.response.tests.size(), c.runner ? 2u : 1u);
    if (c.runner) {
      const TestResult& runner = saved->saved.response.tests[1];
      EXPECT_EQ(runner.name, "runner");
      EXPECT_EQ(runner.status, TestStatus::Failed);
      // Apart from its name, status and message, the runner keeps default field values.
      EXPECT_EQ(runner.duration_ms, 0u);
      EXPECT_EQ(runner.message, "first\nsecond");
      EXPECT_EQ(runner.source, std::nullopt);
      EXPECT_EQ(runner.line, std::nullopt);
    }
  }
}

TEST(Save, WritesResultJsonIndentedWithoutTrailingNewline) {
  TempDir dir;
  AdapterRequest request = request_in(dir.path());
  const fs::path file = dir / "reports/adapters/demo/pkg/unit/result.json";
  // A file left under the name beforehand must be replaced by the saved text.
  korvex_test::write_file(file, "the command adapter's own result, read before this point");
  AdapterResponse response;
  response.success = false;
  // No tests and no diagnostics, so the runner added has an empty message.
  auto saved = ka::save(request, response, dir / "reports");
  ASSERT_TRUE(saved.has_value()) << saved.error().alternate();
  EXPECT_EQ(korvex_test::read_file(file),
            R"({
  "package": "pkg",
  "phase": "unit",
  "project": "demo",
  "result": {
    "coverage": [],
    "diagnostics": [],
    "protocol": 1,
    "success": false,
    "tests": [
      {
        "attachments": [],
        "duration_ms": 0,
        "line": null,
        "message": "",
        "name": "runner",
        "source": null,
        "status": "failed"
      }
    ]
  }
})");
}

// The path below holds a byte that is not valid UTF-8, so writing the response fails before the
// directory or file is created.
TEST(Save, PathThatIsNotUtf8FailsWithoutWritingTheFile) {
  TempDir dir;
  AdapterRequest request = request_in(dir.path());
  AdapterResponse response;
  response.success = true;
  response.coverage.push_back(fs::path(std::string("/tmp/bad\xff.lcov")));
  auto saved = ka::save(request, response, dir / "reports");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().alternate(), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(dir / "reports/adapters/demo/pkg/unit/result.json"));
}

// The link's target must keep its contents, and the name must end up as a regular file.
TEST(Save, ReplacesWhatTheAdapterLeftUnderTheNameInsteadOfWritingThroughIt) {
  // The command adapter's program writes its own answer as result.json, here as a link to a file
  // of its build.
  TempDir dir;
  AdapterRequest request = request_in(dir.path());
  const fs::path file = dir / "reports/adapters/demo/pkg/unit/result.json";
  korvex_test::write_file(dir / "build/answer.json", "the build's own file");
  fs::create_directories(file.parent_path());
  fs::create_symlink(dir / "build/answer.json", file);
  AdapterResponse response;
  response.success = true;
  ASSERT_TRUE(ka::save(request, response, dir / "reports").has_value());
  EXPECT_EQ(korvex_test::read_file(dir / "build/answer.json"), "the build's own file");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
}

TEST(Save, ReturnsTheResultAsReadingItsFileGivesIt) {
  // The reports take the stored result in place of the file: texts that are not UTF-8 must come
  // back as the file holds them.
  TempDir dir;
  AdapterRequest request = request_in(dir.path());
  AdapterResponse response;
  response.success = false;
  TestResult odd = test_named("bad \xff name \x01", TestStatus::Failed);
  odd.message = "cut \xe2\x82 \"quoted\"\n";
  // The largest values of 64 and 32 bits check that numbers survive the round trip unchanged.
  odd.duration_ms = 18446744073709551615u;
  odd.line = 4294967295u;
  odd.source = dir / "src/a.rs";
  korvex_test::write_file(request.output / "shot.png", "png");
  odd.attachments.push_back({"shot \xc0", request.output / "shot.png", "image/png\xfe"});
  response.tests = {odd, test_named("fine", TestStatus::Skipped)};
  response.coverage = {request.output / "coverage.lcov"};
  response.diagnostics = {"note \xf4\x90\x80\x80", ""};
  auto stored = ka::save(request, response, dir / "reports");
  ASSERT_TRUE(stored.has_value()) << stored.error().alternate();
  EXPECT_EQ(stored->dir, dir / "reports/adapters/demo/pkg/unit");

  auto read = ka::read_saved_results({stored->dir});
  ASSERT_TRUE(read[0].result.has_value()) << read[0].result.error().alternate();
  EXPECT_EQ(*read[0].result, stored->saved);
  // The invalid byte comes back replaced, while the control character is kept as it is.
  EXPECT_EQ(stored->saved.response.tests[0].name, "bad \xEF\xBF\xBD name \x01");

  // A stored result is taken as it is, the file left unread; a directory without one is read.
  korvex_test::write_file(stored->dir / "result.json", "{not json");
  auto held = ka::read_saved_results({stored->dir}, {*stored});
  ASSERT_TRUE(held[0].result.has_value());
  EXPECT_EQ(*held[0].result, stored->saved);
  auto other = *stored;
  // A held result for another directory does not match, so the corrupt file is read and fails.
  other.dir = dir / "elsewhere";
  EXPECT_FALSE(ka::read_saved_results({stored->dir}, {other})[0].result.has_value());
  // Saved twice, the directory holds the last.
  auto later = *stored;
  later.saved.response.tests.pop_back();
  // The second entry for the same directory wins.
  auto twice = ka::read_saved_results({stored->dir}, {*stored, later});
  ASSERT_TRUE(twice[0].result.has_value());
  EXPECT_EQ(*twice[0].result, later.saved);
}

TEST(ReadRows, RowsOfEverySavedResultInPathOrder) {
  TempDir dir;
  const fs::path reports = dir / "reports";
  auto save_one = [&](std::string project, std::string phase, std::vector<TestResult> tests) {
    AdapterRequest request = request_in(dir.path());
    request.project = std::move(project);
    request.phase = std::move(phase);
    AdapterResponse response;
    response.success = true;
    response.tests = std::move(tests);
    ASSERT_TRUE(ka::save(request, response, reports).has_value());
  };
  TestResult failed = test_named("subtracts", TestStatus::Failed);
  failed.message = "expected 3, got 2";
  failed.duration_ms = 12;
  // Saved out of path order; rows follow the paths.
  save_one("zeta", "unit", {test_named("last")});
  save_one("alpha", "unit", {test_named("adds"), failed, test_named("later", TestStatus::Skipped)});
  save_one("alpha", "integration", {test_named("round trip")});

  // The package list starts with "zeta", and "beta" has nothing saved, so it gives no directory.
  const auto saved = ka::saved_result_dirs(reports, {{"zeta", "pkg"}, {"alpha", "pkg"}, {"beta", "pkg"}});
  EXPECT_EQ(saved, (std::vector<fs::path>{reports / "adapters/alpha/pkg/integration", reports / "adapters/alpha/pkg/unit",
                                          reports / "adapters/zeta/pkg/unit"}));
  auto read = ka::rows_of(ka::read_saved_results(saved));
  EXPECT_TRUE(read.warnings.empty());
  const auto* rows = &read.rows;
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0].full_name, "alpha/pkg/integration/round trip");
  EXPECT_EQ((*rows)[1].full_name, "alpha/pkg/unit/adds");
  EXPECT_EQ((*rows)[4].full_name, "zeta/pkg/unit/last");
  EXPECT_EQ((*rows)[1].status, "ok");
  EXPECT_EQ((*rows)[3].status, "skipped");
  // A failed test's row as JSON: status "FAIL", the message as the reason, and its duration.
  EXPECT_EQ(korvex_core::report::to_json((*rows)[2]), nlohmann::json::parse(R"({
    "elapsed_ms": 12,
    "full_name": "alpha/pkg/unit/subtracts",
    "project": "alpha",
    "reason": "expected 3, got 2",
    "scope": "none",
    "status": "FAIL",
    "suite": "unit",
    "target_project": "alpha",
    "target_service": "pkg",
    "test": "pkg: subtracts"
  })"));
  EXPECT_EQ((*rows)[1].reason, std::nullopt);
}

TEST(ReadRows, NoSavedResultsGiveNoRows) {
  TempDir dir;
  // A reports directory that does not exist gives no saved directories and no error.
  EXPECT_TRUE(ka::saved_result_dirs(dir / "reports", {{"demo", "pkg"}}).empty());
  auto read = ka::rows_of({});
  EXPECT_TRUE(read.warnings.empty());
  EXPECT_TRUE(read.rows.empty());
}

TEST(ReadRows, ABrokenSavedResultIsLeftOutWithAWarning) {
  struct Case {
    std::string content;  // empty: a named pipe
    std::string error;
  };
  // Each broken file is paired with the cause expected in its warning, without the outer
  // "read"/"parse" context.
  const std::vector<Case> cases = {
      {R"({"package":"p","phase":"u"})", "result project"},
      {R"({"project":5,"package":"p","phase":"u"})", "result project"},
      {R"({"project":"x","phase":"u"})", "result package"},
      {R"({"project":"x","package":"p","phase":null})", "result phase"},
      {R"([1,2])", "result project"},
      {R"({"project":"x","package":"p","phase":"u"})", "invalid type: null, expected struct AdapterResponse"},
      {"{not json", "key must be a string at line 1 column 2"},
      {"", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const fs::path reports = dir / "reports";
    AdapterResponse response;
    response.success = true;
    response.tests.push_back(test_named("fine"));
    // A good result is saved beside each broken one to show it still gives its row.
    ASSERT_TRUE(ka::save(request_in(dir.path()), response, reports).has_value());
    const fs::path broken = reports / "adapters/stray/pkg/unit/result.json";
    std::optional<korvex_test::UnwrittenPipe> pipe;
    if (c.content.empty()) {
      fs::create_directories(broken.parent_path());
      pipe.emplace(broken);
    } else {
      korvex_test::write_file(broken, c.content);
    }
    auto read = ka::rows_of(ka::read_saved_results(ka::saved_result_dirs(reports, {{"demo", "pkg"}, {"stray", "pkg"}})));
    if (pipe) {
      // The named pipe must not have been opened for reading, or the read would have waited on it.
      EXPECT_FALSE(pipe->released()) << "the read waited on the pipe";
    }
    ASSERT_EQ(read.rows.size(), 1u);
    EXPECT_EQ(read.rows[0].full_name, "demo/pkg/unit/fine");
    // The warning names the file and keeps only the cause below its context.
    EXPECT_EQ(read.warnings,
              std::vector<std::string>{"warning: saved adapter result " + broken.string() + " left out: " + c.error});
  }
}

TEST(ReadRows, FilesOfTheSameNameBelowASavedResultAreNotRead) {
  TempDir dir;
  const fs::path reports = dir / "reports";
  AdapterRequest request = request_in(dir.path());
  AdapterResponse response;
  response.success = true;
  response.tests = {test_named("first"), test_named("second")};
  ASSERT_TRUE(ka::save(request, response, reports).has_value());
  // What a test run may leave in the output directory: a resource copied into a target
  // directory, even a pair of the same names (or a copy of the saved result itself), and a FIFO.
  const fs::path copies = reports / "adapters/demo/pkg/unit/target/classes";
  korvex_test::write_file(copies / "request.json", R"({"any":"thing"})");
  korvex_test::write_file(copies / "result.json", R"({"any":"thing"})");
  korvex_test::write_file(reports / "adapters/demo/pkg/unit/build/result.json",
                          korvex_test::read_file(reports / "adapters/demo/pkg/unit/result.json"));
  // A named pipe inside the output directory must not be opened by the read.
  ASSERT_EQ(::mkfifo((reports / "adapters/demo/pkg/unit/channel.json").c_str(), 0600), 0);
  auto read = ka::rows_of(ka::read_saved_results(ka::saved_result_dirs(reports, {{"demo", "pkg"}})));
  EXPECT_TRUE(read.warnings.empty());
  const auto* rows = &read.rows;
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].full_name, "demo/pkg/unit/first");
  EXPECT_EQ((*rows)[1].full_name, "demo/pkg/unit/second");
}

TEST(ReadRows, AResultSavedWithoutItsRequestGivesRows) {
  // The runner saves a failed response without invoking the adapter when a scope did not boot
  // or the adapter is not registered: no request.json, and the failure must still show.
  TempDir dir;
  const fs::path reports = dir / "reports";
  AdapterResponse response;
  response.success = false;
  response.diagnostics = {"adapter `nosuch` is not registered"};
  // Only `save` runs here, so no `request.json` exists beside the result.
  ASSERT_TRUE(ka::save(request_in(dir.path()), response, reports).has_value());
  auto read = ka::rows_of(ka::read_saved_results(ka::saved_result_dirs(reports, {{"demo", "pkg"}})));
  EXPECT_TRUE(read.warnings.empty());
  ASSERT_EQ(read.rows.size(), 1u);
  EXPECT_EQ(read.rows[0].full_name, "demo/pkg/unit/runner");
  EXPECT_EQ(read.rows[0].status, "FAIL");
  EXPECT_EQ(read.rows[0].reason, "adapter `nosuch` is not registered");
}

// ---- interrupts ----

TEST(InvokeInterrupt, SigintKillsAdapterAndItsChildAndEndsWith130) {
  TempDir dir;
  AdapterRequest request = request_in(dir.path());
  // The child does the invoking, so the whole process can be interrupted and its exit status
  // observed.
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    // The interrupted program: installs the handler as the run driver does and invokes.
    if (!korvex_common::interrupt::install()) ::_exit(3);
    auto response = ka::invoke("slow", configured({"sleeper", dir.path().string()}, 120), request);
    ::_exit(response ? 4 : 5);
  }
  pid_t adapter = read_pid(dir / "adapter.pid");
  pid_t child = read_pid(dir / "child.pid");
  // Without both pids the child is killed, so that a failing assertion does not leave it running.
  if (adapter <= 0 || child <= 0) ::kill(program, SIGKILL);
  ASSERT_GT(adapter, 0);
  ASSERT_GT(child, 0);

  ASSERT_EQ(::kill(program, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_TRUE(WIFEXITED(status)) << "status " << status;
  // 130 shows that the interrupt ended the child rather than `invoke` returning.
  EXPECT_EQ(WEXITSTATUS(status), 130);
  bool adapter_gone = process_gone(adapter);
  bool child_gone = process_gone(child);
  // A negative pid signals the adapter's whole process group, cleaning up before the expectations
  // report a failure.
  if (!adapter_gone || !child_gone) ::kill(-adapter, SIGKILL);
  EXPECT_TRUE(adapter_gone);
  EXPECT_TRUE(child_gone);
}

}  // namespace
