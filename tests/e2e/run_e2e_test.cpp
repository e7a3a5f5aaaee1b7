// The default run of the built programs, seen from outside: the run directory, the requests, the
// choice and order of adapters, coverage import, several roots, scopes through the fake docker and
// interrupts. Packages run on the configured stand-in adapter (tests/fixtures/runner/adapter) or
// on the built-in command adapter with small scripts, so no toolchain is needed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::fixtures_dir;
using korvex_test::lines_of;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::shell_quoted;
using korvex_test::TempDir;
using korvex_test::write_executable;
using korvex_test::write_file;

using korvex_test::contains;

// Runs a program in `cwd` with a clean run environment and `env` ("NAME=value ...") on top.
RunResult run_in(const fs::path& cwd, const fs::path& program, const std::string& args, const std::string& env = "") {
  return korvex_test::run_shell("cd " + shell_quoted(cwd) + " && env -u KORVEX_WORKSPACE_ROOT -u KORVEX_SKIP_DOCKER KORVEX_NO_OPEN=1 " + env +
                                " " + shell_quoted(program) + " " + args);
}
RunResult korvex(const fs::path& cwd, const std::string& args, const std::string& env = "") {
  return run_in(cwd, korvex_test::korvex_exe(), args, env);
}

// The `adapters` section naming the stand-in under each name.
std::string stand_in_adapters(std::initializer_list<const char*> names) {
  std::string yaml = "adapters:\n";
  for (const char* name : names) {
    yaml += std::string("  ") + name + ":\n    command: " + (fixtures_dir() / "runner/adapter").string() +
            "\n    args: [" + name + "]\n";
  }
  return yaml;
}

// The lines of the text that start with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& line : lines_of(text)) {
    if (line.starts_with(prefix)) out.push_back(line);
  }
  return out;
}

using korvex_test::latest_run;

nlohmann::json read_json(const fs::path& file) { return nlohmann::json::parse(read_file(file)); }
// The response a `result.json` holds.
nlohmann::json saved_response(const fs::path& adapter_dir) { return read_json(adapter_dir / "result.json")["result"]; }

// A fake docker on PATH, its calls recorded.
struct FakeDocker {
  TempDir dir;
  fs::path log() const { return dir / "docker.log"; }
  std::string env() const {
    return "PATH=" + shell_quoted(korvex_test::path_with_first(korvex_test::fakes_dir())) +
           " KORVEX_FAKE_DOCKER_LOG=" + shell_quoted(log());
  }
  // The same environment as variables for a started program, with a scenario file when given.
  std::vector<std::string> variables(const fs::path& scenario = {}) const {
    std::vector<std::string> out = {"PATH=" + korvex_test::path_with_first(korvex_test::fakes_dir()),
                                    "KORVEX_FAKE_DOCKER_LOG=" + log().string()};
    if (!scenario.empty()) out.push_back("KORVEX_FAKE_DOCKER_SCENARIO=" + scenario.string());
    return out;
  }
  // The compose commands (up, port, down) in call order.
  std::vector<std::string> compose_commands() const {
    std::vector<std::string> out;
    for (const auto& word : lines_of(read_file(log()))) {
      if (word == "up" || word == "down") out.push_back(word);
    }
    return out;
  }
};

TEST(RunE2e, RunDirectoryHoldsRequestsResultsLogsAndCoverage) {
  TempDir repo;
  const fs::path root = repo.path();
  fs::create_directories(root / "checks");
  fs::copy(fixtures_dir() / "command", root / "checks/calc", fs::copy_options::recursive);
  write_file(root / "test.yaml", R"(projects:
  checks:
    packages:
      calc:
        adapter: command
        manifest: checks/calc/run-checks
        kinds: [unit, integration]
        options:
          command: ./run-checks
)");
  RunResult run = korvex(root, "", "KORVEX_FIXTURE_GREEN=1 KORVEX_X_SECRET=s KORVEX_DB_PASSWORD=p KORVEX_API_Credential=c");
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const fs::path dir = latest_run(root);
  EXPECT_EQ(dir.parent_path(), fs::canonical(root / "target/korvex/runs"));
  for (const char* phase : {"unit", "integration"}) {
    SCOPED_TRACE(phase);
    const fs::path adapter_dir = dir / "reports/adapters/checks/calc" / phase;
    for (const char* file : {"request.json", "result.json", "adapter.stdout", "adapter.stderr"}) {
      EXPECT_TRUE(fs::is_regular_file(adapter_dir / file)) << file;
    }
    const auto request = read_json(adapter_dir / "request.json");
    EXPECT_EQ(request["env"]["KORVEX_PHASE"], phase);
    EXPECT_TRUE(request["env"].contains("KORVEX_RUN_ID"));
    EXPECT_TRUE(request["env"].contains("KORVEX_FIXTURE_GREEN"));
    for (const char* secret : {"KORVEX_X_SECRET", "KORVEX_DB_PASSWORD", "KORVEX_API_Credential"}) {
      EXPECT_FALSE(request["env"].contains(secret)) << secret;
    }
    EXPECT_EQ(saved_response(adapter_dir)["success"], true);
  }
  // Imported with the sources relative to the root, merged per package and for the run.
  const std::string unit_lcov = read_file(dir / "coverage/checks/unit/calc.lcov");
  EXPECT_TRUE(contains(unit_lcov, "SF:checks/calc/src/calc.sh\n")) << unit_lcov;
  EXPECT_TRUE(fs::is_regular_file(dir / "coverage/checks/integration/calc.lcov"));
  EXPECT_TRUE(contains(read_file(dir / "coverage/checks/calc.lcov"), "SF:checks/calc/src/calc.sh"));
  EXPECT_TRUE(contains(read_file(dir / "coverage/merged.lcov"), "SF:checks/calc/src/calc.sh"));
  EXPECT_TRUE(contains(run.out, "korvex OK")) << run.out;
}

TEST(RunE2e, AdapterChoicePhaseOrderAndArguments) {
  TempDir repo;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", stand_in_adapters({"cargo", "vitest", "playwright", "command", "maven"}) + R"(projects:
  p:
    packages:
      jvm:
        adapter: maven
        kinds: [ui]
        manifest: p/jvm/pom.xml
      rs:
        kinds: [unit, integration, functional, ui, visual]
      web:
        runtime: node
        kinds: [Unit, ui]
)");
  write_file(root / "p/jvm/pom.xml", "");
  write_file(root / "p/rs/Cargo.toml", "");
  write_file(root / "p/web/package.json", "{}");

  RunResult all = korvex(root, "--no-coverage -- --nocapture");
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_EQ(lines_starting(all.out, "==> "),
            (std::vector<std::string>{"==> p/rs/unit (cargo)", "==> p/web/unit (vitest)", "==> p/rs/integration (cargo)",
                                      "==> p/rs/functional (command)", "==> p/jvm/ui (maven)", "==> p/rs/ui (playwright)",
                                      "==> p/web/ui (playwright)", "==> p/rs/visual (playwright)",
                                      "==> report snapshot", "==> html report"}));
  const fs::path adapters = latest_run(root) / "reports/adapters/p";
  // Arguments after `--` go to the packages on the cargo adapter only.
  EXPECT_EQ(read_json(adapters / "rs/unit/request.json")["args"], nlohmann::json({"--nocapture"}));
  EXPECT_EQ(read_json(adapters / "rs/functional/request.json")["args"], nlohmann::json::array());
  EXPECT_EQ(read_json(adapters / "web/unit/request.json")["args"], nlohmann::json::array());

  RunResult some = korvex(root, "--no-coverage --kinds visual,unit");
  ASSERT_EQ(some.status, 0) << some.out << some.err;
  EXPECT_EQ(lines_starting(some.out, "==> p/"),
            (std::vector<std::string>{"==> p/rs/unit (cargo)", "==> p/web/unit (vitest)", "==> p/rs/visual (playwright)"}));

  // Nothing takes part: a pass, unless strict.
  RunResult none = korvex(root, "jvm --no-coverage --kinds unit");
  EXPECT_EQ(none.status, 0) << none.out << none.err;
  EXPECT_TRUE(lines_starting(none.out, "==> p/").empty()) << none.out;
  EXPECT_EQ(korvex(root, "jvm --no-coverage --kinds unit --strict").status, 1);
}

TEST(RunE2e, UnknownKindEndsTheRunWhereTheLoopMeetsIt) {
  TempDir repo;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", stand_in_adapters({"probe"}) + R"(projects:
  p:
    packages:
      a:
        adapter: probe
        kinds: [unit]
      b:
        adapter: probe
        kinds: [unit, e2e]
)");
  write_file(root / "p/a/Cargo.toml", "");
  write_file(root / "p/b/Cargo.toml", "");
  RunResult run = korvex(root, "--no-coverage");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(lines_starting(run.out, "==> "), std::vector<std::string>{"==> p/a/unit (probe)"}) << run.out;
  EXPECT_EQ(run.err, "Error: unknown test kind e2e\n");

  // A kind of any size is quoted by its beginning.
  write_file(root / "test.yaml", stand_in_adapters({"probe"}) + "projects:\n  p:\n    packages:\n      a:\n"
                                 "        adapter: probe\n        kinds: [" + std::string(100000, 'x') + "]\n");
  run = korvex(root, "--no-coverage");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Error: unknown test kind " + std::string(200, 'x') + "\u2026\n");
}

TEST(RunE2e, CoverageImportThroughALinkedRoot) {
  TempDir repo, elsewhere, links;
  const fs::path root = repo.path();
  write_file(elsewhere / "shared.rs", "fn shared() {}\n");
  write_file(root / "test.yaml", stand_in_adapters({"probe"}) + "projects:\n  p:\n    packages:\n"
                                 "      inside:\n        adapter: probe\n        kinds: [unit]\n"
                                 "        options: {lcov: src/lib.sh}\n"
                                 "      missing:\n        adapter: probe\n        kinds: [unit]\n"
                                 "        options: {lcov: src/gone.sh}\n"
                                 "      outside:\n        adapter: probe\n        kinds: [unit]\n"
                                 "        options: {lcov: " + (elsewhere / "shared.rs").string() + "}\n");
  for (const char* package : {"inside", "missing", "outside"}) write_file(root / "p" / package / "Cargo.toml", "");
  write_file(root / "p/inside/src/lib.sh", "echo\n");
  fs::create_directory_symlink(root, links / "root");

  RunResult run = korvex(links.path(), "--no-coverage", "KORVEX_WORKSPACE_ROOT=" + shell_quoted(links / "root"));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const fs::path dir = latest_run(root);
  EXPECT_EQ(read_file(dir / "coverage/p/unit/inside.lcov"), "TN:\nSF:p/inside/src/lib.sh\nDA:1,1\nDA:2,0\nLF:2\nLH:1\nend_of_record\n");
  EXPECT_EQ(saved_response(dir / "reports/adapters/p/inside/unit")["success"], true);

  // A source outside the root is left out, and the package keeps its result.
  const auto outside = saved_response(dir / "reports/adapters/p/outside/unit");
  EXPECT_EQ(outside["success"], true);
  EXPECT_EQ(outside["diagnostics"].back(),
            "coverage source outside workspace left out: " + fs::canonical(elsewhere / "shared.rs").string());
  EXPECT_EQ(read_file(dir / "coverage/p/unit/outside.lcov"), "TN:\n");

  // A source that does not exist fails the import and the package.
  const std::string missing = "coverage import failed: coverage source " + (root / "p/missing/src/gone.sh").string() +
                              ": No such file or directory (os error 2)";
  EXPECT_EQ(saved_response(dir / "reports/adapters/p/missing/unit")["diagnostics"].back(), missing);
  EXPECT_FALSE(fs::exists(dir / "coverage/p/unit/missing.lcov"));
  EXPECT_TRUE(contains(run.err, "  failed: answered by probe; " + missing + "\n")) << run.err;
}

TEST(RunE2e, ScopedNpmNameAndCapitalKind) {
  TempDir repo;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", stand_in_adapters({"vitest"}) + R"(projects:
  web:
    packages:
      '@acme/web':
        runtime: node
        kinds: [Unit]
        manifest: web/package.json
        options: {lcov: src/app.js}
)");
  write_file(root / "web/package.json", "{}");
  write_file(root / "web/src/app.js", "export const x = 1;\n");
  RunResult run = korvex(root, "");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(lines_starting(run.out, "==> web/"), std::vector<std::string>{"==> web/@acme/web/unit (vitest)"});
  EXPECT_TRUE(contains(run.out, "\n  web/@acme/web \u2014 unit\n")) << "the summary names the kind as the loop reads it";
  const fs::path dir = latest_run(root);
  EXPECT_TRUE(contains(read_file(dir / "coverage/web/unit/@acme%2Fweb.lcov"), "SF:web/src/app.js"));
  EXPECT_TRUE(contains(read_file(dir / "coverage/web/@acme%2Fweb.lcov"), "SF:web/src/app.js"));
  EXPECT_TRUE(contains(read_file(dir / "coverage/merged.lcov"), "SF:web/src/app.js"));
  EXPECT_TRUE(fs::is_regular_file(dir / "reports/adapters/web/@acme/web/unit/result.json"));
}

TEST(RunE2e, SkipCoverageVariable) {
  TempDir repo;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", stand_in_adapters({"cargo"}) + R"(projects:
  p:
    packages:
      rs:
        kinds: [unit]
        options: {lcov: src/lib.rs}
)");
  write_file(root / "p/rs/Cargo.toml", "");
  write_file(root / "p/rs/src/lib.rs", "fn f() {}\n");

  RunResult on = korvex(root, "-q");
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_TRUE(fs::is_regular_file(latest_run(root) / "coverage/merged.lcov"));

  RunResult off = korvex(root, "-q", "KORVEX_SKIP_COVERAGE=TRUE");
  ASSERT_EQ(off.status, 0) << off.err;
  const fs::path dir = latest_run(root);
  EXPECT_FALSE(fs::exists(dir / "coverage/merged.lcov"));
  EXPECT_EQ(read_json(dir / "reports/adapters/p/rs/unit/request.json")["coverage"], false);
  EXPECT_FALSE(contains(off.err, "cargo-llvm-cov")) << "no probe without coverage: " << off.err;
  EXPECT_TRUE(contains(off.out, "cov:-")) << off.out;
}

TEST(RunE2e, HtmlReportThatCannotBeWrittenFailsTheRootAfterTheTerminalReport) {
  TempDir repo;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", stand_in_adapters({"probe"}) + R"(projects:
  p:
    packages:
      a:
        adapter: probe
        kinds: [unit]
        options: {block_html: true}
)");
  write_file(root / "p/a/Cargo.toml", "");
  RunResult run = korvex(root, "");
  EXPECT_EQ(run.status, 1);
  const fs::path index = latest_run(root) / "reports/index.html";
  EXPECT_TRUE(contains(run.err, "warning: html report failed: write " + index.string())) << run.err;
  EXPECT_TRUE(contains(run.out, "korvex FAIL")) << run.out;
  EXPECT_TRUE(contains(run.out, "\nprojects\n")) << run.out;

  RunResult quiet = korvex(root, "-q");
  EXPECT_EQ(quiet.status, 1);
  EXPECT_FALSE(contains(quiet.err, "warning:")) << quiet.err;
  EXPECT_TRUE(contains(quiet.out, "korvex FAIL")) << quiet.out;

  EXPECT_EQ(korvex(root, "--no-html").status, 0);
}

// The written page goes to the desktop opener; an opener that fails is a warning and leaves the
// exit status alone; CI, KORVEX_NO_OPEN, --no-open and open_report: false each keep it unstarted.
TEST(RunE2e, OpensTheReportUnlessToldNotToAndAFailingOpenerIsOnlyAWarning) {
  TempDir repo, opener;
  const fs::path root = repo.path();
  const std::string config = stand_in_adapters({"probe"}) + R"(projects:
  p:
    packages:
      a:
        adapter: probe
        kinds: [unit]
)";
  write_file(root / "test.yaml", config);
  write_file(root / "p/a/Cargo.toml", "");
  fs::create_directories(opener / "bin");
  fs::create_symlink(korvex_test::recorder(), opener / "bin/xdg-open");
  const fs::path record = opener / "record";
  // A graphical session and no CI, whatever the test process inherited.
  const std::string env = "PATH=" + shell_quoted(korvex_test::path_with_first(opener / "bin")) +
                          " KORVEX_RECORD_DIR=" + shell_quoted(record) +
                          " DISPLAY=:0 KORVEX_NO_OPEN= CI= GITHUB_ACTIONS= GITLAB_CI= BUILD_ID=";

  RunResult opened = korvex(root, "", env);
  EXPECT_EQ(opened.status, 0) << opened.err;
  const fs::path index = latest_run(root) / "reports/index.html";
  EXPECT_EQ(read_file(record / "argv"), index.string() + "\n");
  EXPECT_FALSE(contains(opened.err, "warning:")) << opened.err;

  fs::remove_all(record);
  RunResult failing = korvex(root, "", env + " KORVEX_RECORD_THEN='exit 3'");
  EXPECT_EQ(failing.status, 0) << failing.err;
  EXPECT_TRUE(contains(failing.err, "warning: could not open html report: open " +
                                        (latest_run(root) / "reports/index.html").string() + " failed\n"))
      << failing.err;
  EXPECT_TRUE(contains(failing.out, "korvex OK")) << failing.out;

  struct Case {
    const char* args;
    const char* env;
  };
  for (const Case& c : {Case{"", "CI=1"}, Case{"", "CI=no"}, Case{"", "KORVEX_NO_OPEN=TRUE"}, Case{"--no-open", ""},
                        Case{"", "open_report"}}) {
    SCOPED_TRACE(std::string(c.args) + " " + c.env);
    fs::remove_all(record);
    const bool setting = std::string(c.env) == "open_report";
    write_file(root / "test.yaml", (setting ? "defaults:\n  open_report: false\n" : "") + config);
    RunResult run = korvex(root, c.args, env + " " + (setting ? "" : c.env));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(record));
  }
}

TEST(RunE2e, CargoKorvexRunsLikeKorvex) {
  TempDir repo;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", stand_in_adapters({"probe"}) + R"(projects:
  p:
    packages:
      demo:
        adapter: probe
        kinds: [unit]
      other:
        adapter: probe
        kinds: [unit]
)");
  write_file(root / "p/demo/Cargo.toml", "");
  write_file(root / "p/other/Cargo.toml", "");
  RunResult plain = korvex(root, "demo");
  RunResult cargo = run_in(root, korvex_test::cargo_korvex_exe(), "korvex demo");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(cargo.status, plain.status) << cargo.err;
  EXPECT_EQ(cargo.err, plain.err);
  EXPECT_EQ(lines_starting(cargo.out, "==> "), lines_starting(plain.out, "==> "));
  EXPECT_EQ(lines_starting(plain.out, "==> p/"), std::vector<std::string>{"==> p/demo/unit (probe)"});
}

// A Cargo workspace whose subdirectories `one` and `two` are configuration roots; the package of
// `one` fails.
struct TwoRoots {
  TempDir dir;
  fs::path log() const { return dir / "adapter.log"; }
  TwoRoots() {
    write_file(dir / "Cargo.toml", "[workspace]\nmembers = []\nresolver = \"2\"\n");
    const std::string adapters = stand_in_adapters({"probe"});
    write_file(dir / "one/test.yaml", adapters + "projects:\n  p1:\n    packages:\n      bad:\n        adapter: probe\n"
                                                 "        kinds: [unit]\n        options: {fail: true, log: " +
                                          log().string() + "}\n");
    write_file(dir / "one/p1/bad/Cargo.toml", "");
    write_file(dir / "two/test.yaml", adapters + "projects:\n  p2:\n    packages:\n      good:\n        adapter: probe\n"
                                                 "        kinds: [unit]\n        options: {log: " +
                                          log().string() + "}\n");
    write_file(dir / "two/p2/good/Cargo.toml", "");
  }
  std::vector<std::string> ran() const {
    std::vector<std::string> out;
    for (const auto& line : lines_of(read_file(log()))) out.push_back(line.substr(0, line.find(' ')));
    fs::remove(log());
    return out;
  }
};

TEST(RunE2e, SeveralRootsWithAndWithoutKeepGoing) {
  KORVEX_REQUIRE_TOOL("cargo");
  TwoRoots roots;
  const fs::path one = fs::canonical(roots.dir / "one");
  const fs::path two = fs::canonical(roots.dir / "two");

  RunResult first_fails = korvex(roots.dir.path(), "--no-coverage");
  EXPECT_EQ(first_fails.status, 1);
  EXPECT_EQ(lines_starting(first_fails.out, "korvex: config root "),
            std::vector<std::string>{"korvex: config root " + one.string()});
  EXPECT_EQ(roots.ran(), std::vector<std::string>{"p1/bad/unit"});

  RunResult keep_going = korvex(roots.dir.path(), "--no-coverage --keep-going");
  EXPECT_EQ(keep_going.status, 1);
  EXPECT_EQ(roots.ran(), (std::vector<std::string>{"p1/bad/unit", "p2/good/unit"}));

  // A filter that names a package of the second root only passes the first one over.
  RunResult filtered = korvex(roots.dir.path(), "good --no-coverage");
  EXPECT_EQ(filtered.status, 0) << filtered.out << filtered.err;
  EXPECT_TRUE(contains(filtered.out, "korvex: `good` names no project group or package in " + one.string() +
                                         "; passed over\n"))
      << filtered.out;
  EXPECT_EQ(roots.ran(), std::vector<std::string>{"p2/good/unit"});

  RunResult nowhere = korvex(roots.dir.path(), "nothing --no-coverage");
  EXPECT_EQ(nowhere.status, 1);
  EXPECT_TRUE(nowhere.err.starts_with("Error: unknown filter 'nothing'. Valid project groups: [p1]")) << nowhere.err;
  EXPECT_TRUE(roots.ran().empty());
}

// A project with compose services and a scope, booted through the fake docker. Package `rs` comes
// first: its attributed test needs the scope, so it boots it and triggers the token preflight.
std::string scoped_project(const std::string& adapter_options) {
  return stand_in_adapters({"probe", "cargo"}) + R"(projects:
  svc:
    compose: svc/compose.yaml
    services:
      token:
        service: idp
        port: 8080
    packages:
      rs:
        kinds: [integration]
        options: )" + adapter_options + R"(
      x:
        adapter: probe
        kinds: [integration, functional]
        integration: {scope: svc}
        functional: {scope: svc}
      y:
        adapter: probe
        kinds: [integration]
        integration: {scope: svc}
)";
}

void write_scoped_project(const fs::path& root, const std::string& adapter_options) {
  write_file(root / "test.yaml", scoped_project(adapter_options));
  write_file(root / "svc/compose.yaml", "services: {}\n");
  for (const char* package : {"rs", "x", "y"}) write_file(root / "svc" / package / "Cargo.toml", "");
  write_file(root / "svc/rs/tests/flows.rs",
             "#[korvex(scope = \"svc\", auth = \"missing\")]\nasync fn svc_project_api_suite_login_test() {}\n");
}

TEST(RunE2e, SharedScopeIsBootedOncePerPhaseAndTokensSkipTheirTests) {
  TempDir repo;
  FakeDocker docker;
  const fs::path root = repo.path();
  write_scoped_project(root, "{}");
  RunResult run = korvex(root, "--no-coverage", docker.env());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(docker.compose_commands(), (std::vector<std::string>{"up", "down", "up", "down"}));
  const fs::path adapters = latest_run(root) / "reports/adapters/svc";
  // The profile is unknown: the preflight that `rs` triggered skips its test in `rs`'s own run.
  EXPECT_EQ(read_json(adapters / "rs/integration/request.json")["args"],
            nlohmann::json({"--skip", "svc_project_api_suite_login_test"}));
  EXPECT_TRUE(contains(run.err, "warning: auth profile `missing` unavailable")) << run.err;
  // Cargo is silent on a test it skips: the saved result and the report still show it.
  const auto tests = saved_response(adapters / "rs/integration")["tests"];
  ASSERT_EQ(tests.size(), 2u) << tests;
  EXPECT_EQ(tests[1]["name"], "svc_project_api_suite_login_test");
  EXPECT_EQ(tests[1]["status"], "skipped");
  EXPECT_EQ(tests[1]["message"], "auth unavailable");
  EXPECT_TRUE(contains(run.out, " skip:1 ")) << run.out;
  // A service key holding TOKEN still passes its address on.
  const auto env = read_json(adapters / "x/integration/request.json")["env"];
  EXPECT_EQ(env["KORVEX_SVC_TOKEN_PORT"], "49153");
  EXPECT_EQ(env["KORVEX_SVC_TOKEN_URL"], "http://127.0.0.1:49153");

  // Strict mode counts the skipped test against its package, as it does a skip the adapter reports.
  RunResult strict = korvex(root, "--no-coverage --strict", docker.env());
  EXPECT_EQ(strict.status, 1) << strict.out << strict.err;
  const fs::path strict_adapters = latest_run(root) / "reports/adapters/svc";
  EXPECT_EQ(saved_response(strict_adapters / "rs/integration")["success"], false);
  EXPECT_EQ(saved_response(strict_adapters / "x/integration")["success"], true);
}

TEST(RunE2e, TokensAreSoughtInAnIntegrationPhaseThatBootsNoScope) {
  TempDir repo, work;
  const fs::path root = repo.path();
  write_file(work / "answers.json",
             nlohmann::json{{"korvex",
                             {{{"status", 200},
                               {"body", R"({"access_token": "tok", "refresh_token": "ref", "expires_in": 600})"}}}}}
                 .dump());
  korvex_test::TokenServer server(work / "answers.json");
  write_file(root / "test.yaml", stand_in_adapters({"cargo"}) +
                                     "auth:\n  ci:\n    issuer: i\n    client_id: id\n    client_secret: hush\n"
                                     "    audience: a\n    email: ci@example.com\n    cache_path: .cache/ci.json\n"
                                     "    token_url: " + server.url("/token") + "\n"
                                     "projects:\n  p:\n    packages:\n      rs:\n        kinds: [integration]\n");
  write_file(root / "p/rs/Cargo.toml", "");
  write_file(root / "p/rs/tests/flows.rs",
             "#[korvex(scope = \"none\", auth = \"ci\")]\nasync fn p_project_api_suite_login_test() {}\n"
             "#[korvex(scope = \"none\", auth = \"ghost\")]\nasync fn p_project_api_suite_admin_test() {}\n");
  FakeDocker docker;
  RunResult run = korvex(root, "--no-coverage", docker.env());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(fs::exists(docker.log())) << "no scope, no docker";
  EXPECT_TRUE(contains(run.out, "auth preflight: profile `ci` ready\n")) << run.out;
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(contains(run.err, "warning: auth profile `ghost` unavailable: unknown auth profile `ghost` in test.yaml\n"))
      << run.err;
  // The preflight ran before the package's own adapter: its skip is already in that request.
  EXPECT_EQ(read_json(latest_run(root) / "reports/adapters/p/rs/integration/request.json")["args"],
            nlohmann::json({"--skip", "p_project_api_suite_admin_test"}));
}

TEST(RunE2e, ScopesAreTornDownWhenTheRunEndsWithAnError) {
  TempDir repo;
  FakeDocker docker;
  const fs::path root = repo.path();
  write_scoped_project(root, "{block: true}");
  RunResult run = korvex(root, "--no-coverage", docker.env());
  EXPECT_EQ(run.status, 1);
  const auto runs = fs::directory_iterator(root / "target/korvex/runs");
  ASSERT_NE(runs, fs::directory_iterator());
  EXPECT_TRUE(contains(run.err, "Error: create " + (runs->path() / "targets/svc").string() + "\n")) << run.err;
  EXPECT_EQ(docker.compose_commands(), (std::vector<std::string>{"up", "down"}));
}

// A command package whose program starts a test process and waits; it writes the pids of the
// adapter (its parent), its own and the test process's into `pids`.
void write_hanging_package(const fs::path& root, const fs::path& pids, const std::string& runner) {
  write_file(root / "test.yaml", "projects:\n  p:\n    compose: p/compose.yaml\n    services:\n      db: {service: db, port: 1}\n"
                                 "    packages:\n      slow:\n        adapter: command\n        kinds: [unit]\n"
                                 "        manifest: p/slow/run\n        options: {command: ./run}\n" +
                                     runner);
  write_file(root / "p/compose.yaml", "services: {}\n");
  write_executable(root / "p/slow/run",
                   "#!/bin/sh\nsleep 300 &\necho $! > '" + (pids / "test").string() + "'\necho $PPID > '" +
                       (pids / "adapter").string() + "'\necho $$ > '" + (pids / "tool.tmp").string() + "'\nmv '" +
                       (pids / "tool.tmp").string() + "' '" + (pids / "tool").string() + "'\nwait\n");
}

// The adapter of a package written by `write_hanging_package`, once its test process runs; it
// leads the process group of everything the package started.
pid_t hanging_adapter(const fs::path& pids) {
  if (korvex_test::read_pid(pids / "tool") <= 0) return -1;
  return static_cast<pid_t>(std::stol(read_file(pids / "adapter")));
}

// Nothing of the adapter's group may outlive korvex by more than a moment.
void expect_adapter_group_gone(pid_t adapter) {
  const std::vector<pid_t> left = korvex_test::live_group_members(adapter, std::chrono::seconds(3));
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the adapter's group left";
  if (!left.empty()) ::kill(-adapter, SIGKILL);
}

// A signal while the package runs, with a scope up or none: korvex ends with the signal's status,
// nothing of the adapter's group outlives it, and the scope is torn down. On a hangup (the
// terminal closed) too: the adapter's group is not the terminal's, so only korvex can end it.
TEST(RunE2e, ASignalWhileThePackageRunsLeavesNothingBehind) {
  struct Case {
    int signal;
    bool scoped;
    int want_status;
  };
  for (const Case& c : {Case{SIGINT, false, 130}, Case{SIGTERM, true, 130}, Case{SIGHUP, true, 129}}) {
    SCOPED_TRACE("signal " + std::to_string(c.signal) + (c.scoped ? " with a scope up" : ""));
    TempDir repo, pids;
    FakeDocker docker;
    write_hanging_package(repo.path(), pids.path(), c.scoped ? "        unit: {scope: p}\n" : "");
    pid_t program = korvex_test::start_korvex(repo.path(), c.scoped ? docker.variables() : std::vector<std::string>{});
    ASSERT_GT(program, 0);
    const pid_t adapter = hanging_adapter(pids.path());
    ASSERT_GT(adapter, 0) << "the package never started";
    ASSERT_EQ(::kill(program, c.signal), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.want_status) << "wait status " << status;
    expect_adapter_group_gone(adapter);
    if (c.scoped) {
      EXPECT_EQ(docker.compose_commands(), (std::vector<std::string>{"up", "down"}));
    }
  }
}

// Nothing can run in korvex once it is killed: the adapter has to notice on its own.
TEST(RunE2e, KilledKorvexLeavesNoAdapterProcessBehind) {
  TempDir repo, pids;
  write_hanging_package(repo.path(), pids.path(), "");
  pid_t program = korvex_test::start_korvex(repo.path(), {});
  ASSERT_GT(program, 0);
  const pid_t adapter = hanging_adapter(pids.path());
  ASSERT_GT(adapter, 0) << "the package never started";
  ASSERT_EQ(::kill(program, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  expect_adapter_group_gone(adapter);
}

}  // namespace

namespace {

// A project whose package `first` needs the scope in the unit phase and whose package `later`
// runs in the integration phase, writing `marker` when it does.
void write_two_phase_project(const fs::path& root, const fs::path& marker) {
  write_file(root / "test.yaml", "projects:\n  p:\n    compose: p/compose.yaml\n    services:\n      db: {service: db, port: 1}\n"
                                 "    packages:\n      first:\n        adapter: command\n        kinds: [unit]\n"
                                 "        manifest: p/first/run\n        options: {command: ./run}\n        unit: {scope: p}\n"
                                 "      later:\n        adapter: command\n        kinds: [integration]\n"
                                 "        manifest: p/later/run\n        options: {command: ./run}\n");
  write_file(root / "p/compose.yaml", "services: {}\n");
  write_executable(root / "p/first/run", "#!/bin/sh\nexit 0\n");
  write_executable(root / "p/later/run", "#!/bin/sh\n: > '" + marker.string() + "'\n");
}

TEST(RunE2e, InterruptDuringATeardownEndsTheRunOnceTheServicesAreDown) {
  TempDir repo, work;
  FakeDocker docker;
  const fs::path marker = work / "later-ran";
  write_two_phase_project(repo.path(), marker);
  write_file(work / "scenario", "down sleep 1\n");
  pid_t program = korvex_test::start_korvex(repo.path(), docker.variables(work / "scenario"));
  ASSERT_GT(program, 0);
  ASSERT_TRUE(korvex_test::wait_for_line(docker.log(), "down"));
  ASSERT_EQ(::kill(program, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(docker.compose_commands(), (std::vector<std::string>{"up", "down"}));
  EXPECT_FALSE(fs::exists(marker)) << "the next phase ran after the interrupt";
}

TEST(RunE2e, InterruptDuringComposeUpStopsItAndTearsDown) {
  TempDir repo, work;
  FakeDocker docker;
  const fs::path marker = work / "later-ran";
  write_two_phase_project(repo.path(), marker);
  write_file(work / "scenario", "up sleep 30\n");
  pid_t program = korvex_test::start_korvex(repo.path(), docker.variables(work / "scenario"));
  ASSERT_GT(program, 0);
  ASSERT_TRUE(korvex_test::wait_for_line(docker.log(), "up"));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "`up` was not stopped";
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  // Whatever `up` had started yet is taken down.
  EXPECT_EQ(docker.compose_commands(), (std::vector<std::string>{"up", "down"}));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunE2e, ABootThatFailsHalfWayIsTornDownWithItsPhase) {
  TempDir repo, work;
  FakeDocker docker;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", "projects:\n  p:\n    compose: p/compose.yaml\n    services:\n      db: {service: db, port: 1}\n"
                                 "    packages:\n      x:\n        adapter: command\n        kinds: [integration, functional]\n"
                                 "        manifest: p/x/run\n        options: {command: ./run}\n"
                                 "        integration: {scope: p}\n        functional: {scope: p}\n");
  write_file(root / "p/compose.yaml", "services: {}\n");
  write_executable(root / "p/x/run", "#!/bin/sh\nexit 0\n");
  // `up` starts the services, then their ports cannot be found.
  write_file(work / "scenario", "port * exit 1\n");
  RunResult run = korvex(root, "--no-coverage", docker.env() + " KORVEX_FAKE_DOCKER_SCENARIO=" + shell_quoted(work / "scenario"));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(lines_starting(run.out, "==> p/"), (std::vector<std::string>{"==> p/x/integration (command)", "==> p/x/functional (command)"}));
  EXPECT_EQ(docker.compose_commands(), (std::vector<std::string>{"up", "down", "up", "down"}));
}

}  // namespace

namespace {

// A tool's words are shown, never obeyed: what would set the window title or clear the screen
// reaches the terminal as replacement characters, on the progress line as in the tables.
TEST(RunE2e, ControlSequencesFromAPackageNeverReachTheTerminal) {
  TempDir repo;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", "projects:\n  p:\n    packages:\n      a:\n        adapter: command\n        kinds: [unit]\n"
                                 "        manifest: p/a/run\n        options: {command: ./run}\n");
  write_executable(root / "p/a/run",
                   "#!/bin/sh\nprintf '%s' '{\"protocol\":1,\"success\":false,\"tests\":[{\"name\":\"t\\u001b[2J\",\"status\":"
                   "\"failed\"}],\"coverage\":[],\"diagnostics\":[\"\\u001b]0;owned\\u0007\\u001b[2Jboom\"]}' "
                   "> \"$KORVEX_ADAPTER_OUTPUT/result.json\"\n");
  RunResult run = korvex(root, "--no-coverage");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::string replaced = "\xEF\xBF\xBD";
  EXPECT_TRUE(contains(run.err, "  failed: failed tests: t" + replaced + "[2J; " + replaced + "]0;owned" + replaced +
                                    replaced + "[2Jboom\n"))
      << run.err;
  for (const std::string* stream : {&run.out, &run.err}) {
    EXPECT_EQ(stream->find_first_of("\x1b\x07"), std::string::npos) << *stream;
  }
}

// Failures that come before any adapter starts still show in the tests table and its counts.
TEST(RunE2e, PackagesThatNeverReachTheirAdapterShowAsFailedTests) {
  TempDir repo, work;
  FakeDocker docker;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", "projects:\n  p:\n    compose: p/compose.yaml\n    services:\n      db: {service: db, port: 1}\n"
                                 "    packages:\n      booted:\n        adapter: command\n        kinds: [unit]\n"
                                 "        unit: {scope: p}\n      unknown:\n        adapter: nosuch\n        kinds: [unit]\n");
  write_file(root / "p/compose.yaml", "services: {}\n");
  write_file(root / "p/booted/Cargo.toml", "");
  write_file(root / "p/unknown/Cargo.toml", "");
  write_file(work / "scenario", "up exit 1\n");
  RunResult run = korvex(root, "--no-coverage", docker.env() + " KORVEX_FAKE_DOCKER_SCENARIO=" + shell_quoted(work / "scenario"));
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, " fail:2 ")) << run.out;
  for (const char* row : {"booted: runner", "unknown: runner"}) EXPECT_TRUE(contains(run.out, row)) << row << "\n" << run.out;
  EXPECT_TRUE(contains(run.err, "  failed: adapter `nosuch` is not registered\n")) << run.err;
}

// A test that records a failing request fails the run, even when its package's program passed.
TEST(RunE2e, AFailingIntegrationRecordFailsTheRun) {
  for (const auto& [status, exit_status, verdict] :
       {std::tuple{"204", 0, "korvex OK"}, std::tuple{"500", 1, "korvex FAIL"}}) {
    SCOPED_TRACE(status);
    TempDir repo;
    const fs::path root = repo.path();
    write_file(root / "test.yaml", "projects:\n  p:\n    packages:\n      api:\n        adapter: command\n"
                                   "        kinds: [integration]\n        manifest: p/api/run\n        options: {command: ./run}\n");
    write_executable(root / "p/api/run",
                     std::string("#!/bin/sh\nmkdir -p \"$KORVEX_REPORT_DIR/integration\"\n") +
                         "echo '{\"project\":\"p\",\"suite\":\"orders\",\"test\":\"create\",\"status\":" + status +
                         "}' > \"$KORVEX_REPORT_DIR/integration/orders.json\"\n"
                         "echo '{\"protocol\":1,\"success\":true,\"tests\":[],\"coverage\":[],\"diagnostics\":[]}'"
                         " > \"$KORVEX_ADAPTER_OUTPUT/result.json\"\n");
    RunResult run = korvex(root, "--no-coverage --no-html");
    EXPECT_EQ(run.status, exit_status) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, verdict)) << run.out;
  }
}

// `app`'s ui phase and the package `app-ui` once named one coverage file; each keeps its own.
TEST(RunE2e, PackagesNamedLikeAnotherPackagesPhaseKeepTheirOwnCoverage) {
  TempDir repo;
  const fs::path root = repo.path();
  write_file(root / "test.yaml", stand_in_adapters({"probe"}) + R"(projects:
  p:
    packages:
      app:
        adapter: probe
        kinds: [unit, ui]
        options: {lcov: src/app.sh}
      app-ui:
        adapter: probe
        kinds: [unit]
        options: {lcov: src/ui.sh}
)");
  for (const char* package : {"app", "app-ui"}) write_file(root / "p" / package / "Cargo.toml", "");
  write_file(root / "p/app/src/app.sh", "echo\n");
  write_file(root / "p/app-ui/src/ui.sh", "echo\n");

  RunResult run = korvex(root, "--no-html");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const fs::path coverage = latest_run(root) / "coverage/p";
  const std::string app = read_file(coverage / "app.lcov");
  const std::string app_ui = read_file(coverage / "app-ui.lcov");
  EXPECT_TRUE(contains(app, "SF:p/app/src/app.sh\n")) << app;
  EXPECT_FALSE(contains(app, "ui.sh")) << app;
  EXPECT_TRUE(contains(app_ui, "SF:p/app-ui/src/ui.sh\n")) << app_ui;
  EXPECT_FALSE(contains(app_ui, "app.sh")) << app_ui;
  for (const char* phase_file : {"unit/app.lcov", "ui/app.lcov", "unit/app-ui.lcov"}) {
    EXPECT_TRUE(fs::is_regular_file(coverage / phase_file)) << phase_file;
  }
}

// A `command` package in `dir` whose one passing test measured `source` with the given DA lines.
void command_package_covering(const fs::path& dir, const fs::path& source, const std::string& da_lines) {
  write_executable(dir / "cover",
                   "#!/bin/sh\nset -eu\nprintf 'SF:%s\\n" + da_lines + "end_of_record\\n' " + shell_quoted(source) +
                       " > \"$KORVEX_ADAPTER_OUTPUT/cover.lcov\"\n"
                       "printf '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"t\",\"status\":\"passed\"}],"
                       "\"coverage\":[\"%s/cover.lcov\"]}' \"$KORVEX_ADAPTER_OUTPUT\" > \"$KORVEX_ADAPTER_OUTPUT/result.json\"\n");
}

// Two packages that both measured one source: the run's figures count its lines once, as the
// merged file holds them, not once per package.
TEST(RunE2e, TotalsCountASourceSharedByTwoPackagesOnce) {
  TempDir repo;
  const fs::path root = repo.path();
  write_file(root / "p/shared/lib.sh", "a\nb\nc\n");
  command_package_covering(root / "p/a", root / "p/shared/lib.sh", "DA:1,1\\nDA:2,0\\nDA:3,0\\n");
  command_package_covering(root / "p/b", root / "p/shared/lib.sh", "DA:1,0\\nDA:2,1\\nDA:3,0\\n");
  write_file(root / "test.yaml", R"(projects:
  p:
    packages:
      a:
        adapter: command
        manifest: p/a/cover
        kinds: [unit]
        options: {command: ./cover}
      b:
        adapter: command
        manifest: p/b/cover
        kinds: [unit]
        options: {command: ./cover}
)");
  RunResult run = korvex(root, "--no-html");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(read_file(latest_run(root) / "coverage/merged.lcov"), "LF:3\nLH:2\n"));
  EXPECT_TRUE(contains(run.out, "all:66.7% unit:66.7% it:-")) << run.out;
}

// A repository on the branch `feature` whose one package `app` lies at the root and runs `cover`,
// which writes `lcov` as its LCOV file ("@ROOT@" standing for the root); `changed` is changed on
// the branch, every file of `files` committed on main with four lines.
fs::path repository_with_root_package(const fs::path& root, const std::vector<std::string>& files,
                                      const std::string& changed, std::string lcov) {
  for (const auto& file : files) write_file(root / file, "a\nb\nc\nd\n");
  for (std::size_t at; (at = lcov.find("@ROOT@")) != std::string::npos;) lcov.replace(at, 6, root.string());
  write_file(root / "cover.lcov.in", lcov);
  write_executable(root / "cover",
                   "#!/bin/sh\nset -eu\ncp cover.lcov.in \"$KORVEX_ADAPTER_OUTPUT/cover.lcov\"\n"
                   "printf '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"t\",\"status\":\"passed\"}],"
                   "\"coverage\":[\"%s/cover.lcov\"]}' \"$KORVEX_ADAPTER_OUTPUT\" > \"$KORVEX_ADAPTER_OUTPUT/result.json\"\n");
  write_file(root / "test.yaml", R"(projects:
  p:
    path: .
    packages:
      app:
        adapter: command
        manifest: cover
        kinds: [unit]
        options: {command: ./cover}
)");
  korvex_test::git_init(root);
  korvex_test::git_commit_all(root, "base");
  korvex_test::git_ok(root, {"checkout", "-q", "-b", "feature"});
  write_file(root / changed, "a\nb\nc\nd\ne\n");
  korvex_test::git_commit_all(root, "change");
  return root;
}

// A changed file takes the figures of the record of its own path alone: a measured file whose path
// ends in the changed one, or that the changed one ends in, lends it nothing.
TEST(RunE2e, AChangedFileWithoutARecordOfItsOwnIsNotMeasured) {
  struct Case {
    const char* measured;
    const char* changed;
  };
  const Case cases[] = {
      {"lib/src/app.js", "src/app.js"},
      {"crates/a/src/lib.rs", "src/lib.rs"},
      {"src/lib.rs", "crates/a/src/lib.rs"},
  };
  for (const auto& c : cases) {
    korvex_test::GitEnv git_env;
    TempDir repo;
    const fs::path root = repository_with_root_package(
        repo.path(), {c.measured, c.changed}, c.changed,
        std::string("SF:@ROOT@/") + c.measured + "\nDA:1,1\nDA:2,1\nDA:3,1\nDA:4,1\nend_of_record\n");
    RunResult run = korvex(root, "--no-open");
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "all:100.0% unit:100.0% it:- diff:0.0%")) << c.changed << "\n" << run.out;
    // The package's row of changed figures measures nothing.
    EXPECT_FALSE(contains(run.out, "4/4")) << c.changed << "\n" << run.out;
    const std::string index = read_file(latest_run(root) / "reports/index.html");
    EXPECT_TRUE(contains(index, c.changed)) << c.changed;
    EXPECT_FALSE(contains(index, ">100%<")) << c.changed;
  }
}

// One counting rule for every figure of a run: a record's lines are its DA lines whatever its
// LF and LH say, and a record without DA lines counts by its LF and LH.
TEST(RunE2e, EveryFigureCountsTheDaLinesOrWithoutThemLfAndLh) {
  korvex_test::GitEnv git_env;
  TempDir repo;
  // a.sh: 8 DA lines, 4 of them covered, stating LF:10 and LH:7; b.sh: no DA lines, LF:6 and LH:6.
  // Both changed: 10 of 14 lines.
  const fs::path root = repository_with_root_package(
      repo.path(), {"src/a.sh", "src/b.sh"}, "src/a.sh",
      "SF:@ROOT@/src/a.sh\nDA:1,1\nDA:2,1\nDA:3,1\nDA:4,1\nDA:5,0\nDA:6,0\nDA:7,0\nDA:8,0\nLF:10\nLH:7\nend_of_record\n"
      "SF:@ROOT@/src/b.sh\nLF:6\nLH:6\nend_of_record\n");
  write_file(root / "src/b.sh", "a\nb\nc\nd\ne\nf\ng\n");
  korvex_test::git_commit_all(root, "change b");
  RunResult run = korvex(root, "--no-open");
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "all:71.4% unit:71.4% it:- diff:71.4%")) << run.out;
  // The package's row and the run's row of changed figures, unit and merged columns alike.
  std::vector<std::string> rows;
  for (const auto& line : lines_of(run.out)) {
    if (contains(line, "10/14")) rows.push_back(line.substr(0, line.find(' ')));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"p", "ALL"})) << run.out;
  for (const char* stated : {"11/16", "13/16", "7/10"}) EXPECT_FALSE(contains(run.out, stated)) << stated;

  const fs::path reports = latest_run(root) / "reports";
  const std::string index = read_file(reports / "index.html");
  EXPECT_TRUE(contains(index, "10/14")) << "projects table and changes header";
  for (const char* stated : {"11/16", "13/16", "7/10"}) EXPECT_FALSE(contains(index, stated)) << stated;
  const std::string phases = read_file(reports / "phases.html");
  EXPECT_TRUE(contains(phases, "src/a.sh: 4/8 covered lines")) << phases;
  EXPECT_TRUE(contains(phases, "src/b.sh: 6/6 covered lines")) << phases;
}

TEST(RunE2e, LlvmCovProbeConcernsTheFirstPackageOnCargoByItsOwnConfiguration) {
  TempDir repo, tools;
  const fs::path root = repo.path();
  const std::string own_adapter = "projects:\n  p:\n    packages:\n      a:\n        adapter: vitest\n        kinds: [unit]\n"
                                  "        unit: {adapter: cargo}\n      web:\n        runtime: node\n        kinds: [unit]\n";
  write_file(root / "p/a/Cargo.toml", "");
  write_file(root / "p/web/package.json", "{}");
  write_file(root / "p/b/Cargo.toml", "");
  // `cargo llvm-cov --version` answers with the status the test sets.
  write_executable(tools / "cargo", "#!/bin/sh\nexit \"$FAKE_CARGO_STATUS\"\n");
  const std::string path = "PATH=" + shell_quoted(tools.path().string() + ":/usr/bin:/bin");
  const std::string warning = "warning: cargo-llvm-cov not found; running tests without coverage. Install: cargo install "
                              "cargo-llvm-cov && rustup component add llvm-tools-preview\n";
  // Nothing takes part in the functional phase: only the probe runs.
  const std::string args = "-q --kinds functional";

  write_file(root / "test.yaml", own_adapter);
  RunResult no_cargo_package = korvex(root, args, path + " FAKE_CARGO_STATUS=1");
  EXPECT_EQ(no_cargo_package.status, 0) << no_cargo_package.err;
  EXPECT_FALSE(contains(no_cargo_package.err, warning)) << no_cargo_package.err;

  write_file(root / "test.yaml", own_adapter + "      b:\n        kinds: [unit]\n");
  RunResult missing = korvex(root, args, path + " FAKE_CARGO_STATUS=1");
  EXPECT_EQ(missing.status, 0) << missing.err;
  EXPECT_TRUE(contains(missing.err, warning)) << missing.err;
  EXPECT_FALSE(contains(korvex(root, args, path + " FAKE_CARGO_STATUS=0").err, warning));
  EXPECT_FALSE(contains(korvex(root, args + " --no-coverage", path + " FAKE_CARGO_STATUS=1").err, warning));
}

}  // namespace

namespace {

// Scopes and tokens when docker or the identity service misbehave.

// The line of a `command` package's script that answers with a passing, empty result.
const std::string PASSING_RESULT =
    "echo '{\"protocol\":1,\"success\":true,\"tests\":[],\"coverage\":[],\"diagnostics\":[]}'"
    " > \"$KORVEX_ADAPTER_OUTPUT/result.json\"\n";

// The token server's answers: every grant gets `answer`.
void write_token_answers(const fs::path& file, const nlohmann::json& answer) {
  write_file(file, nlohmann::json{{"korvex", nlohmann::json::array({answer})}}.dump());
}
const nlohmann::json TOKENS = {{"status", 200},
                               {"body", R"({"access_token": "tok", "refresh_token": "ref", "expires_in": 600})"}};

// The `auth` entry of profile `name`, its email NAME@example.com, `extra` lines appended.
std::string auth_profile(const std::string& name, const std::string& extra = "") {
  return "  " + name + ":\n    issuer: i\n    client_id: id\n    client_secret: hush\n    audience: a\n    email: " + name +
         "@example.com\n    cache_path: .cache/" + name + ".json\n" + extra;
}

// A boot that fails (the compose plugin missing, say, where `down` fails as well) fails the
// package that needs the scope; the package after it runs, and a teardown that fails leaves a
// warning naming the compose project behind, fails the root and keeps the report.
TEST(RunE2e, AFailedBootOrTeardownCostsNeitherTheOtherPackagesNorTheReport) {
  struct Case {
    const char* scenario;
    const char* first_row;  // the terminal row of the package that needs the scope
  };
  for (const Case& c : {Case{"up exit 1\ndown exit 1\n", "FAIL"}, Case{"down exit 1\n", "ok"}}) {
    SCOPED_TRACE(c.scenario);
    TempDir repo, work;
    FakeDocker docker;
    const fs::path marker = work / "later-ran";
    write_two_phase_project(repo.path(), marker);
    // Both packages pass once they run.
    write_executable(repo / "p/first/run", "#!/bin/sh\n" + PASSING_RESULT);
    write_executable(repo / "p/later/run", "#!/bin/sh\n: > '" + marker.string() + "'\n" + PASSING_RESULT);
    write_file(work / "scenario", c.scenario);
    RunResult run = korvex(repo.path(), "--no-coverage",
                           docker.env() + " KORVEX_FAKE_DOCKER_SCENARIO=" + shell_quoted(work / "scenario"));
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_FALSE(contains(run.err, "Error:")) << run.err;
    EXPECT_TRUE(fs::exists(marker)) << "the package that needs no scope did not run";
    const fs::path dir = latest_run(repo.path());
    EXPECT_TRUE(fs::is_regular_file(dir / "reports/index.html"));
    const std::string project = "korvex-" + dir.filename().string();
    EXPECT_TRUE(contains(run.err, "warning: Docker teardown failed; compose project " + project +
                                      " may be left behind (clean up with `docker compose -p " + project + " down`)\n"))
        << run.err;
    EXPECT_TRUE(contains(run.out, "korvex FAIL")) << run.out;
    EXPECT_EQ(saved_response(dir / "reports/adapters/p/first/unit")["success"], std::string(c.first_row) == "ok");
    EXPECT_EQ(saved_response(dir / "reports/adapters/p/later/integration")["success"], true);
  }
}

// An identity service that is a service of a scope is asked for its token once that scope is up,
// even when a profile with a token URL of its own was served before; each profile once a phase.
TEST(RunE2e, AProfileServedByAScopeGetsItsTokenOnceThatScopeIsUp) {
  TempDir repo, work;
  const fs::path root = repo.path();
  write_token_answers(work / "answers.json", TOKENS);
  korvex_test::TokenServer server(work / "answers.json");
  write_file(root / "test.yaml",
             stand_in_adapters({"cargo"}) + "auth:\n" + auth_profile("plain", "    token_url: " + server.url("/token") + "\n") +
                 auth_profile("svc") +
                 "projects:\n  demo:\n    compose: demo/compose.yaml\n    services:\n"
                 "      idp_api: {service: idp, port: 8080}\n    packages:\n"
                 "      a: {kinds: [integration]}\n      b: {kinds: [integration]}\n      c: {kinds: [integration]}\n");
  write_file(root / "demo/compose.yaml", "services: {}\n");
  for (const char* package : {"a", "b", "c"}) write_file(root / "demo" / package / "Cargo.toml", "");
  write_file(root / "demo/a/tests/flows.rs",
             "#[korvex(scope = \"none\", auth = \"plain\")]\nasync fn demo_project_api_suite_plain_test() {}\n");
  write_file(root / "demo/b/tests/flows.rs",
             "#[korvex(scope = \"demo\", auth = \"svc\")]\nasync fn demo_project_api_suite_svc_test() {}\n");
  write_file(root / "demo/c/tests/flows.rs",
             "#[korvex(scope = \"demo\", auth = \"svc\")]\nasync fn demo_project_api_suite_again_test() {}\n"
             "#[korvex(scope = \"none\", auth = \"plain\")]\nasync fn demo_project_api_suite_plain_again_test() {}\n");
  FakeDocker docker;
  // The scope's identity service is the token server.
  RunResult run = korvex(root, "--no-coverage", docker.env() + " KORVEX_FAKE_DOCKER_PORT=" + std::to_string(server.port()));
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_FALSE(contains(run.err, "unavailable")) << run.err;
  EXPECT_EQ(lines_starting(run.out, "auth preflight: "),
            (std::vector<std::string>{"auth preflight: profile `plain` ready", "auth preflight: profile `svc` ready"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_TRUE(requests[0].starts_with("POST /token ")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("POST /oauth2/default/v1/token ")) << requests[1];
  const fs::path adapters = latest_run(root) / "reports/adapters/demo";
  for (const char* package : {"a", "b", "c"}) {
    EXPECT_EQ(read_json(adapters / package / "integration/request.json")["args"], nlohmann::json::array()) << package;
  }
}

// `.env.test` holds defaults for runs without docker: it never replaces what the run set itself,
// neither an endpoint of a scope booted earlier in the phase nor the run's own variables.
TEST(RunE2e, EnvTestDefaultsNeverReplaceWhatTheRunSet) {
  TempDir repo, work;
  FakeDocker docker;
  const fs::path root = repo.path();
  const fs::path seen = work / "seen";
  write_file(root / "test.yaml", stand_in_adapters({"probe"}) + R"(projects:
  api:
    compose: api/compose.yaml
    services:
      token: {service: idp, port: 8080}
    packages:
      x:
        adapter: probe
        kinds: [integration]
        integration: {scope: api}
  web:
    packages:
      y:
        adapter: command
        kinds: [integration]
        manifest: web/y/run
        options: {command: ./run}
)");
  write_file(root / "api/compose.yaml", "services: {}\n");
  write_file(root / "api/x/Cargo.toml", "");
  write_executable(root / "web/y/run",
                   "#!/bin/sh\necho \"$KORVEX_API_TOKEN_URL $KORVEX_PHASE $KORVEX_FROM_ENV_TEST\" > '" + seen.string() + "'\n" +
                       PASSING_RESULT);
  write_file(root / ".env.test",
             "KORVEX_API_TOKEN_URL=http://127.0.0.1:1\nKORVEX_API_TOKEN_PORT=1\nKORVEX_PHASE=default\n"
             "KORVEX_RUN_ID=default\nKORVEX_FROM_ENV_TEST=yes\n");
  RunResult run = korvex(root, "--no-coverage", docker.env());
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(read_file(seen), "http://127.0.0.1:49153 integration yes\n");
  const auto env = read_json(latest_run(root) / "reports/adapters/web/y/integration/request.json")["env"];
  EXPECT_EQ(env["KORVEX_API_TOKEN_URL"], "http://127.0.0.1:49153");
  EXPECT_EQ(env["KORVEX_API_TOKEN_PORT"], "49153");
  EXPECT_EQ(env["KORVEX_PHASE"], "integration");
  EXPECT_EQ(env["KORVEX_RUN_ID"], latest_run(root).filename().string());
  EXPECT_EQ(env["KORVEX_FROM_ENV_TEST"], "yes");
}

// Ctrl-C while a token endpoint of a booted scope hangs: the request is given up, the scope torn
// down and the run ends with 130 at once, not after the request's own time limit.
TEST(RunE2e, InterruptDuringAHungTokenRequestTearsDownAndEnds) {
  TempDir repo, work;
  FakeDocker docker;
  const fs::path root = repo.path();
  nlohmann::json hanging = TOKENS;
  hanging["delay"] = 120;
  write_token_answers(work / "answers.json", hanging);
  korvex_test::TokenServer server(work / "answers.json");
  write_file(root / "test.yaml",
             stand_in_adapters({"cargo"}) + "auth:\n" + auth_profile("svc") +
                 "projects:\n  demo:\n    compose: demo/compose.yaml\n    services:\n"
                 "      idp_api: {service: idp, port: 8080}\n    packages:\n      b: {kinds: [integration]}\n");
  write_file(root / "demo/compose.yaml", "services: {}\n");
  write_file(root / "demo/b/Cargo.toml", "");
  write_file(root / "demo/b/tests/flows.rs",
             "#[korvex(scope = \"demo\", auth = \"svc\")]\nasync fn demo_project_api_suite_svc_test() {}\n");
  std::vector<std::string> env = docker.variables();
  env.push_back("KORVEX_FAKE_DOCKER_PORT=" + std::to_string(server.port()));
  pid_t program = korvex_test::start_korvex(root, env);
  ASSERT_GT(program, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (server.requests().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_FALSE(server.requests().empty()) << "the token request never came";
  const auto interrupted = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(program, SIGINT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(program, &status, 0), program);
  EXPECT_LT(std::chrono::steady_clock::now() - interrupted, std::chrono::seconds(5));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(docker.compose_commands(), (std::vector<std::string>{"up", "down"}));
}

}  // namespace
