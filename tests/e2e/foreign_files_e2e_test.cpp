// Files the run did not write itself, as builds, tools and people leave them: copies of saved
// results below an adapter's output, named pipes and devices where files are expected, a request
// rewritten by its adapter. Every run is held to a time limit and a memory limit, so that a read
// that waits for ever or grows without end fails the test instead of hanging it or starving the
// machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::shell_quoted;
using korvex_test::TempDir;
using korvex_test::write_executable;
using korvex_test::write_file;

using korvex_test::contains;

// A run of these small repositories takes a second or two.
constexpr int TIME_LIMIT_SECS = 30;
constexpr long long MEMORY_LIMIT_BYTES = 1LL << 30;
// What `timeout` returns when the limit ended the run.
constexpr int TIMED_OUT = 124;

RunResult limited_korvex(const fs::path& cwd, const std::string& args = "", int time_limit_secs = TIME_LIMIT_SECS) {
  return korvex_test::run_shell("cd " + shell_quoted(cwd) +
                                " && env -u KORVEX_WORKSPACE_ROOT -u KORVEX_SKIP_DOCKER KORVEX_NO_OPEN=1 timeout -k 5 " +
                                std::to_string(time_limit_secs) + " prlimit --as=" + std::to_string(MEMORY_LIMIT_BYTES) +
                                " -- " + shell_quoted(korvex_test::korvex_exe()) + " " + args);
}

using korvex_test::latest_run;

// The phases page of the latest run from its main element on (the shell's styles and scripts left out).
std::string phases_page(const fs::path& root) {
  const std::string page = read_file(latest_run(root) / "reports/phases.html");
  const auto main = page.find("<main");
  return main == std::string::npos ? page : page.substr(main);
}

void make_fifo(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
}

// A repository with one package, `app/checks`, run in the unit phase (or the `kinds` given) by the
// command adapter: its program runs `steps` (shell lines; $out is its output directory), then answers with one passed
// test and, when `lcov` is not empty, an LCOV file of that text as its coverage.
struct Repo {
  TempDir dir;
  fs::path root = dir.path();

  explicit Repo(const std::string& steps = "", const std::string& lcov = "", const std::string& defaults = "",
                const std::string& kinds = "unit") {
    write_file(root / "test.yaml", defaults + R"(projects:
  app:
    packages:
      checks:
        adapter: command
        kinds: [)" + kinds + R"(]
        manifest: app/checks/run
        options:
          command: ./run
)");
    std::string coverage;
    std::string script = "#!/bin/sh\nset -eu\nout=\"$KORVEX_ADAPTER_OUTPUT\"\n" + steps + "\n";
    if (!lcov.empty()) {
      script += "cat > \"$out/cov.lcov\" <<'LCOV'\n" + lcov + "LCOV\n";
      coverage = "\"'\"$out/cov.lcov\"'\"";
    }
    script += "printf '%s' '{\"protocol\":1,\"success\":true,\"tests\":[{\"name\":\"checks\",\"status\":\"passed\"}],"
              "\"coverage\":[" + coverage + "],\"diagnostics\":[]}' > \"$out/result.json\"\n";
    write_executable(root / "app/checks/run", script);
  }
};

TEST(ForeignFiles, SavedResultsCopiedBelowAnAdapterOutputAreNotReadAndTheRunStaysGreen) {
  // As a build copies its test resources (Maven's target/test-classes) into the output directory.
  Repo repo(R"(mkdir -p "$out/target/test-classes/fixtures"
echo '{"fixture": true}' > "$out/target/test-classes/fixtures/request.json"
echo '{"result": "not a response"}' > "$out/target/test-classes/fixtures/result.json")");
  RunResult run = limited_korvex(repo.root, "--no-coverage");
  ASSERT_NE(run.status, TIMED_OUT);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "korvex OK")) << run.out;
  EXPECT_FALSE(contains(run.err, "warning")) << run.err;
  const std::string page = phases_page(repo.root);
  EXPECT_TRUE(contains(page, "<h2>app / checks / unit</h2>")) << page;
  EXPECT_FALSE(contains(page, "fixtures")) << page;
}

TEST(ForeignFiles, ANamedPipeAmongTheUnitReportsIsLeftOutWithAWarning) {
  Repo repo(R"(mkdir -p "$KORVEX_REPORT_DIR/unit" && mkfifo "$KORVEX_REPORT_DIR/unit/app.json")");
  RunResult run = limited_korvex(repo.root, "--no-coverage");
  ASSERT_NE(run.status, TIMED_OUT);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(contains(run.err, "warning: unit report " + (latest_run(repo.root) / "reports/unit/app.json").string() +
                                    " left out: not a regular file\n"))
      << run.err;
}

TEST(ForeignFiles, AConfigurationFileThatIsNoRegularFileIsAClearError) {
  for (const char* name : {"test.yaml", "test.toml"}) {
    for (const bool fifo : {false, true}) {
      SCOPED_TRACE(std::string(name) + (fifo ? " as a named pipe" : " as a link to /dev/zero"));
      TempDir repo;
      const fs::path file = repo / name;
      if (fifo) {
        make_fifo(file);
      } else {
        fs::create_symlink("/dev/zero", file);
      }
      // Told at once: the limit allows for a slow machine, not for a read that waits.
      RunResult run = limited_korvex(repo.path(), "", 5);
      ASSERT_NE(run.status, TIMED_OUT);
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_EQ(run.err, "Error: read " + (fs::canonical(repo.path()) / name).string() +
                             "\n\nCaused by:\n    not a regular file\n");
    }
  }
}

TEST(ForeignFiles, ACoverageIgnoreFileThatIsNoRegularFileIgnoresNothing) {
  struct Case {
    const char* name;
    std::string defaults;  // where the setting names the file
    bool fifo;
  };
  for (const Case& c : {Case{".coverageignore", "", false}, Case{".coverageignore", "", true},
                        Case{"ignore.fifo", "defaults:\n  coverage_ignore: ignore.fifo\n", true}}) {
    SCOPED_TRACE(c.name);
    Repo repo("", "", c.defaults);
    if (c.fifo) {
      make_fifo(repo.root / c.name);
    } else {
      fs::create_symlink("/dev/zero", repo.root / c.name);
    }
    RunResult run = limited_korvex(repo.root);
    ASSERT_NE(run.status, TIMED_OUT);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "korvex OK")) << run.out;
  }
}

TEST(ForeignFiles, AMeasuredSourceThatIsANamedPipeIsANoteOnThePhasesPage) {
  Repo repo("", "SF:pipe.sh\nDA:1,1\nend_of_record\n");
  make_fifo(repo.root / "app/checks/pipe.sh");
  RunResult run = limited_korvex(repo.root);
  ASSERT_NE(run.status, TIMED_OUT);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string page = phases_page(repo.root);
  EXPECT_TRUE(contains(page, "<p class=\"muted\">source app/checks/pipe.sh could not be read: not a regular file</p>"))
      << page;
}

TEST(ForeignFiles, ThePhasesPageTakesTheRootFromTheRunNotFromARewrittenRequest) {
  TempDir elsewhere;
  write_file(elsewhere / "secret.txt", "a line from outside the repository\n");
  Repo repo(R"(sed -i 's|"root":"[^"]*"|"root":"/"|; s|"cwd":"[^"]*"|"cwd":"/"|' "$out/request.json"
grep -q '"root":"/"' "$out/request.json")",
            "SF:" + (elsewhere / "secret.txt").string() + "\nDA:1,1\nend_of_record\n");
  RunResult run = limited_korvex(repo.root);
  ASSERT_NE(run.status, TIMED_OUT);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::string page = phases_page(repo.root);
  EXPECT_TRUE(contains(page, "<h2>app / checks / unit</h2>")) << page;
  EXPECT_FALSE(contains(page, "a line from outside the repository")) << page;
  EXPECT_FALSE(contains(page, "secret.txt: 1/1 covered lines")) << page;
}

// The places a later step of the run writes to, below the run directory: the next phase's request
// and adapter log, that phase's coverage file and the merged coverage.
const char* const LATER_WRITES[] = {
    "reports/adapters/app/checks/integration/request.json",
    "reports/adapters/app/checks/integration/adapter.stdout",
    "coverage/app/integration/checks.lcov",
    "coverage/merged.lcov",
};

// The unit phase's program puts a named pipe, or a link to a file of the user's, at each of them.
std::string plant_at_later_writes(const std::string& plant) {
  std::string steps = "if [ \"$KORVEX_PHASE\" = unit ]; then\n";
  for (const char* place : LATER_WRITES) {
    steps += "  place=\"$KORVEX_RUN_DIR/" + std::string(place) + "\"\n  mkdir -p \"$(dirname \"$place\")\"\n  " + plant + "\n";
  }
  return steps + "fi";
}

TEST(ForeignFiles, APipeOrALinkWhereTheRunWritesLaterIsReplacedAndTheFileItNamesStaysUntouched) {
  TempDir user;
  const std::string own = "the user's own file\n";
  write_file(user / "own.txt", own);
  for (const bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "named pipes" : "links");
    const std::string plant = fifo ? "mkfifo \"$place\"" : "ln -s " + shell_quoted((user / "own.txt").string()) + " \"$place\"";
    Repo repo(plant_at_later_writes(plant), "SF:run\nDA:1,1\nend_of_record\n", "", "unit, integration");
    // Told within seconds: a write that waits on a pipe would wait for ever.
    RunResult run = limited_korvex(repo.root, "", 20);
    EXPECT_NE(run.status, TIMED_OUT);
    if (run.status == TIMED_OUT) continue;
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(contains(run.out, "korvex OK")) << run.out;
    EXPECT_EQ(read_file(user / "own.txt"), own);
    for (const char* place : LATER_WRITES) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(latest_run(repo.root) / place))) << place;
    }
  }
}

TEST(ForeignFiles, ADirectoryWhereTheRunWritesARequestFailsThePackageNamingThePath) {
  Repo repo(R"(if [ "$KORVEX_PHASE" = unit ]; then
  mkdir -p "$KORVEX_RUN_DIR/reports/adapters/app/checks/integration/request.json/inside"
fi)", "", "", "unit, integration");
  RunResult run = limited_korvex(repo.root, "--no-coverage");
  ASSERT_NE(run.status, TIMED_OUT);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const fs::path request = latest_run(repo.root) / "reports/adapters/app/checks/integration/request.json";
  EXPECT_TRUE(contains(run.out + run.err, request.string() + ": Is a directory")) << run.out << run.err;
}

// The command adapter's program leaves a result.json of 300 MB: it is refused by its size, without
// being read, so the run (korvex and every child it waited for, as /usr/bin/time measures them)
// stays far below that size.
TEST(ForeignFiles, AHugeResultIsRefusedWithoutBeingReadWhole) {
  KORVEX_REQUIRE_TOOL("time");
  Repo repo(R"({ printf '{"protocol":1,"success":true,"tests":[],"coverage":[],"diagnostics":["'
  head -c 300000000 /dev/zero | tr '\0' x
  printf '"]}'
} > "$out/result.json"
exit 0)");
  const fs::path measured = repo.dir / "peak-kib";
  RunResult run = korvex_test::run_shell(
      "cd " + shell_quoted(repo.root) + " && env -u KORVEX_WORKSPACE_ROOT KORVEX_NO_OPEN=1 timeout -k 5 120 " +
      "/usr/bin/time -f %M -o " + shell_quoted(measured) + " " + shell_quoted(korvex_test::korvex_exe()) +
      " --no-coverage");
  ASSERT_NE(run.status, TIMED_OUT);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_TRUE(contains(run.out + run.err + phases_page(repo.root), "adapter response exceeds 32 MiB")) << run.out;
  // time puts "Command exited with non-zero status 1" before its figure.
  const std::vector<std::string> lines = korvex_test::lines_of(read_file(measured));
  ASSERT_FALSE(lines.empty());
  const long long peak_kib = std::stoll(lines.back());
  EXPECT_LT(peak_kib * 1024, 300'000'000LL) << "peak " << peak_kib << " KiB";
}

// A root Cargo.toml with one dotted key of 200,000 segments (400 kB) under [package.metadata]:
// read by initialisation for the package's own name, under the usual 8 MiB stack.
TEST(ForeignFiles, ACargoManifestNestedTooDeepIsNoCrash) {
  TempDir repo;
  std::string key = "a";
  for (int i = 1; i < 200'000; ++i) key += ".a";
  write_file(repo / "Cargo.toml",
             "[package]\nname = \"deep\"\nversion = \"0.1.0\"\n\n[package.metadata]\n" + key + " = 1\n");
  write_file(repo / "test.yaml", "projects:\n  deep:\n    path: .\n    packages:\n      deep:\n"
                                 "        kinds: [unit]\n        manifest: Cargo.toml\n");
  RunResult run = korvex_test::run_shell("ulimit -s 8192 && cd " + shell_quoted(repo.path()) +
                                         " && env -u KORVEX_WORKSPACE_ROOT KORVEX_NO_OPEN=1 timeout -k 5 60 " +
                                         shell_quoted(korvex_test::korvex_exe()) + " --no-coverage");
  ASSERT_NE(run.status, TIMED_OUT);
  // The package itself fails (cargo reads that manifest its own way), but the run reports it.
  EXPECT_TRUE(run.status == 0 || run.status == 1) << run.status << run.out << run.err;
  EXPECT_TRUE(contains(run.out, "deep")) << run.out << run.err;
}

}  // namespace
