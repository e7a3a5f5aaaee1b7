// Files the run did not write itself, as builds, tools and people leave them: copies of saved
// results below an adapter's output, named pipes and devices where files are expected, a request
// rewritten by its adapter. Every run is held to a time limit and a memory limit, so that a read
// that waits for ever or grows without end fails the test instead of hanging it or starving the
// machine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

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

// A repository with one package, `app/checks`, run in the unit phase by the command adapter: its
// program runs `steps` (shell lines; $out is its output directory), then answers with one passed
// test and, when `lcov` is not empty, an LCOV file of that text as its coverage.
struct Repo {
  TempDir dir;
  fs::path root = dir.path();

  explicit Repo(const std::string& steps = "", const std::string& lcov = "", const std::string& defaults = "") {
    write_file(root / "test.yaml", defaults + R"(projects:
  app:
    packages:
      checks:
        adapter: command
        kinds: [unit]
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

}  // namespace
