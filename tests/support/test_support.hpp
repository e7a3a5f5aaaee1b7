// Helpers shared by the test programs: temporary directories outside the checkout, guards for the
// process environment and the current directory, and the places of fixtures and built programs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace korvex_test {

// A fresh directory under the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, removes) one environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the current directory and restores it on destruction.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::filesystem::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::filesystem::path old_;
};

// For the requests the tests build for the fixture projects: whether coverage is asked for, and
// whether the fixture makes its failing tests pass (KORVEX_FIXTURE_GREEN) or leaves them red.
enum class Coverage { Off, On };
enum class Fixture { Red, Green };

// Writes a file, creating its parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
// The same with mode 0755, for a script a test runs.
void write_executable(const std::filesystem::path& path, std::string_view content);
std::string read_file(const std::filesystem::path& path);
// The lines of a text, without their "\n".
std::vector<std::string> lines_of(const std::string& text);
// Whether `part` occurs in `text`, for the checks on a program's output.
inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// The run directory that a repository's `latest` link names.
std::filesystem::path latest_run(const std::filesystem::path& root);
// The response saved for one package and phase ("project/package/phase") of the latest run.
nlohmann::json saved(const std::filesystem::path& root, const std::string& adapter_dir);
// Name to status of a response's tests.
std::map<std::string, std::string> statuses(const nlohmann::json& response);
// Copies the fixture directory (below tests/fixtures) to `to`, creating its parents.
void copy_fixture(const std::string& fixture, const std::filesystem::path& to);

// Vitest's own figures for a package, from a green run of its tests (KORVEX_FIXTURE_GREEN=1) with
// the script `vitest` and coverage: its test summary line and its coverage summary's lines.
struct VitestSummary {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  int lines_hit = -1;
  int lines_found = -1;
};
VitestSummary vitest_own_summary(const std::filesystem::path& package, const std::filesystem::path& vitest);

std::filesystem::path source_dir();             // the checkout
std::filesystem::path fixtures_dir();           // tests/fixtures
std::filesystem::path fakes_dir();              // tests/fixtures/fakes
std::filesystem::path korvex_exe();             // the built korvex program
std::filesystem::path cargo_korvex_exe();       // the built cargo-korvex program
std::filesystem::path recorder();               // the argv recorder among the fakes

// The golden text at `relative` under tests/fixtures, for a test to compare its output with. With
// KORVEX_UPDATE_GOLDEN=1 the file is first rewritten with `actual`: after a change of output made
// on purpose, one run of the tests brings every golden text up to date (and git shows the change).
std::string golden_text(const std::filesystem::path& relative, std::string_view actual);

// The value for PATH with `dir` first, then the inherited PATH.
std::string path_with_first(const std::filesystem::path& dir);

// True when the program is on PATH. For tests that need a toolchain: under CI a missing one fails
// the test, elsewhere it is skipped with the reason.
bool have_tool(std::string_view program);
#define KORVEX_REQUIRE_TOOL(program)                                                          \
  do {                                                                                        \
    if (!::korvex_test::have_tool(program)) {                                                 \
      if (::korvex_test::running_in_ci()) FAIL() << "toolchain missing in CI: " << (program); \
      GTEST_SKIP() << "toolchain missing: " << (program);                                     \
    }                                                                                         \
  } while (0)
bool running_in_ci();

// The image of the docker engine tests: a static busybox made locally by scripts/with-test-engine,
// under which `make test` runs the suite.
inline constexpr const char* TEST_IMAGE = "korvex-test/busybox:1";
// Why the docker engine tests cannot run (no engine answers, or it lacks TEST_IMAGE), or nullopt
// when they can. Asked once per test program.
std::optional<std::string> docker_engine_missing();
// For tests on the real docker engine: under CI a missing engine fails the test, elsewhere it is
// skipped with the reason.
#define KORVEX_REQUIRE_DOCKER_ENGINE()                                                     \
  do {                                                                                     \
    if (auto missing = ::korvex_test::docker_engine_missing()) {                           \
      if (::korvex_test::running_in_ci()) FAIL() << "docker engine missing in CI: " << *missing; \
      GTEST_SKIP() << "docker engine missing: " << *missing;                               \
    }                                                                                      \
  } while (0)

// Result of running a program to completion with its output captured.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};
// Runs a shell command line (tests only) with optional standard input.
RunResult run_shell(const std::string& command, const std::string& input = "");
// One word for run_shell's command line: `arg` in single quotes, whatever it holds.
std::string shell_quoted(const std::string& arg);

// Git fixtures: while a GitEnv lives, git (ours and the code's under test) reads no user or
// system configuration, commits under a fixed author, and no outer repository is forced on it.
class GitEnv {
 public:
  GitEnv();

 private:
  ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  ScopedEnv nosystem_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv author_{"GIT_AUTHOR_NAME", "korvex test"};
  ScopedEnv author_email_{"GIT_AUTHOR_EMAIL", "test@example.invalid"};
  ScopedEnv committer_{"GIT_COMMITTER_NAME", "korvex test"};
  ScopedEnv committer_email_{"GIT_COMMITTER_EMAIL", "test@example.invalid"};
  ScopedEnv git_dir_{"GIT_DIR", std::nullopt};
  ScopedEnv work_tree_{"GIT_WORK_TREE", std::nullopt};
  ScopedEnv index_{"GIT_INDEX_FILE", std::nullopt};
};
// Runs git with these arguments in `dir` (each argument passed exactly).
RunResult git(const std::filesystem::path& dir, const std::vector<std::string>& args);
// The same, failing the test when git exits non-zero; its standard output.
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);
// A new repository in `dir` (created when missing) on the branch main.
void git_init(const std::filesystem::path& dir);
// Stages every change in `dir`'s repository and commits it.
void git_commit_all(const std::filesystem::path& dir, const std::string& message);

// Headless Debian chromium on a local file with a fresh profile in `profile` and the switches
// that keep it off the network; `args` (such as "--dump-dom" or "--screenshot=...") go before the
// file's URL. With "--enable-logging=stderr" among them, console messages and script errors of
// the page are in `err` as lines holding ":CONSOLE".
RunResult run_chromium(const std::filesystem::path& page, const std::vector<std::string>& args,
                       const std::filesystem::path& profile);

// Starts the built korvex with `--no-coverage` in `root` in the background, its output discarded,
// with KORVEX_WORKSPACE_ROOT and KORVEX_SKIP_DOCKER unset, KORVEX_NO_OPEN=1 and `env`
// ("NAME=value" each) on top; its pid, for the caller to signal and reap.
pid_t start_korvex(const std::filesystem::path& root, const std::vector<std::string>& env);

// Starts the built korvex with `args` in `root` once for each entry of `envs` (words for `env`,
// "NAME=value ..."), all at the same moment, with KORVEX_WORKSPACE_ROOT unset and KORVEX_NO_OPEN=1,
// and waits for every one; what each printed and its status, in the order of `envs`.
std::vector<RunResult> run_korvex_together(const std::filesystem::path& root, const std::vector<std::string>& envs,
                                           const std::string& args);

// True once the process is gone or a zombie waiting for its new parent to reap it (waits up to 5s).
bool process_gone(pid_t pid);
// The processes of the process group that are still alive (zombies left out), read from the
// process table; waits up to `patience` for the list to become empty.
std::vector<pid_t> live_group_members(pid_t group, std::chrono::milliseconds patience = std::chrono::seconds(5));
// The pid a child writes, one line ending in "\n", into `file` (waits up to 10s); -1 when none came.
pid_t read_pid(const std::filesystem::path& file);
// How many more process groups the interrupt handler could record now: a child recorded and not
// yet forgotten holds one slot. Found by recording made-up groups until it refuses, then
// forgetting them.
std::size_t free_group_slots();
// True once `file` holds a line equal to `line` (waits up to 10s), as a child writes it.
bool wait_for_line(const std::filesystem::path& file, std::string_view line);

// The loopback token endpoint among the fakes (`token-server`), started on 127.0.0.1 with a port the
// system chooses and stopped by its pid when the object goes. `answers` is the JSON file the server
// reads at every request (see the script; a new content starts the counting of answers again). Over
// HTTPS it serves with a self-signed certificate made for the occasion, which no trust store knows.
class TokenServer {
 public:
  enum class Transport { Http, Https };
  explicit TokenServer(const std::filesystem::path& answers, Transport transport = Transport::Http);
  ~TokenServer();
  TokenServer(const TokenServer&) = delete;
  TokenServer& operator=(const TokenServer&) = delete;
  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with tls) followed by `path`.
  std::string url(std::string_view path = "") const;
  // One line per request received: "METHOD PATH CONTENT-TYPE BODY".
  std::vector<std::string> requests() const;
  void clear_requests() const;

 private:
  TempDir dir_;
  bool tls_ = false;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A named pipe at `path` that nobody writes to: opening it for reading waits for ever. After
// `patience` a guard thread opens it for writing once, so a reader stuck in open() goes on and the
// test fails instead of hanging; `released()` tells whether that was needed.
class UnwrittenPipe {
 public:
  explicit UnwrittenPipe(std::filesystem::path path, std::chrono::milliseconds patience = std::chrono::seconds(10));
  ~UnwrittenPipe();
  UnwrittenPipe(const UnwrittenPipe&) = delete;
  UnwrittenPipe& operator=(const UnwrittenPipe&) = delete;
  // Stops the guard (the code under test is done) and tells whether it had to release a reader.
  bool released();

 private:
  std::filesystem::path path_;
  std::atomic<bool> done_ = false;
  std::atomic<bool> released_ = false;
  std::thread guard_;
};

}  // namespace korvex_test
