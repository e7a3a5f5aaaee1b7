/*
 * Shared helpers for the tests: temporary directories that are deleted with their contents,
 * environment and working-directory changes that are undone on destruction, file reading and
 * writing, fixed paths below the source and build trees, and ways to start processes. Most process
 * work goes through run_shell, which runs a command under the shell with its three standard
 * streams redirected to files in a fresh TempDir and reads them back. git, run_chromium,
 * vitest_own_summary and run_korvex_together build on run_shell. The waiting helpers poll every 25
 * ms up to a fixed bound instead of blocking. A namespace-scope initializer may set LLVM_COV and
 * LLVM_PROFDATA as soon as the program starts.
 */
#include "test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "korvex_common/env.hpp"
#include "korvex_common/interrupt.hpp"

namespace fs = std::filesystem;

namespace korvex_test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "korvex-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, which is why the writable string buffer is passed; it
  // throws instead of leaving path_ empty.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Nothing here throws: every filesystem call reports through ec, and a tree that cannot be removed
// is left behind.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Only real directories gain owner permissions, since removing an entry depends on its parent
    // directory; symlinks are skipped so their targets are never changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty when the variable was unset, so the destructor unsets it again rather than
  // restoring an empty value.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    // A nullopt value unsets the variable for the object's lifetime.
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// old_ is taken before the change; if dir cannot be entered, the throwing current_path call leaves
// the working directory as it was.
ScopedCwd::ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  // The non-throwing overload is used so a destructor never throws; a failed restore is ignored.
  fs::current_path(old_, ec);
}

void write_file(const fs::path& path, std::string_view content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // Binary mode and truncation write exactly the given bytes, replacing any earlier content;
  // missing parent directories are created first.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
}

void write_executable(const fs::path& path, std::string_view content) {
  write_file(path, content);
  // 0755 replaces all permission bits rather than adding to them.
  fs::permissions(path, fs::perms(0755));
}

std::string read_file(const fs::path& path) {
  // A missing file yields an empty string; read_pid, process_gone, run_korvex_together and the
  // token server's start rely on that to mean "not written yet".
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path latest_run(const std::filesystem::path& root) {
  // canonical follows the latest link to the run's own directory and throws if no run has
  // happened.
  return std::filesystem::canonical(root / "target/korvex/latest");
}

nlohmann::json saved(const fs::path& root, const std::string& adapter_dir) {
  // adapter_dir is the report path below reports/adapters, for example "web/@acme/web/unit"; only
  // the "result" member is returned.
  return nlohmann::json::parse(read_file(latest_run(root) / "reports/adapters" / adapter_dir / "result.json"))["result"];
}

std::map<std::string, std::string> statuses(const nlohmann::json& response) {
  std::map<std::string, std::string> out;
  // Tests with the same name keep the last status.
  for (const auto& test : response["tests"]) out[test["name"]] = test["status"];
  return out;
}

void copy_fixture(const std::string& fixture, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy(fixtures_dir() / fixture, to, fs::copy_options::recursive);
}

VitestSummary vitest_own_summary(const fs::path& package, const fs::path& vitest) {
  // Runs the package's own Vitest directly with a text coverage summary, so the tests can compare
  // its counts with what korvex reports.
  const RunResult run = run_shell("cd " + shell_quoted(package) + " && KORVEX_FIXTURE_GREEN=1 NO_COLOR=1 node " +
                                  shell_quoted(vitest) +
                                  " run --reporter=default --coverage --coverage.reporter=text-summary "
                                  "--coverage.reportsDirectory=" +
                                  shell_quoted(package / "own-coverage") + " </dev/null");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  VitestSummary summary;
  std::string counts;
  // Captures the text between "Tests" and the first parenthesis: "Tests  2 passed | 1 skipped (3)"
  // gives "2 passed | 1 skipped ".
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(Tests\s+([^(]*)\()", &counts)) << run.out;
  // A count that does not appear leaves its field untouched, since PartialMatch assigns only on a
  // match.
  RE2::PartialMatch(counts, R"((\d+) passed)", &summary.passed);
  RE2::PartialMatch(counts, R"((\d+) failed)", &summary.failed);
  RE2::PartialMatch(counts, R"((\d+) skipped)", &summary.skipped);
  // "Lines        : 85.71% ( 6/7 )" gives lines_hit 6 and lines_found 7.
  EXPECT_TRUE(RE2::PartialMatch(run.out, R"(Lines\s*:\s*[\d.]+% \( (\d+)/(\d+) \))", &summary.lines_hit,
                                &summary.lines_found))
      << run.out;
  return summary;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops each newline, and a trailing newline adds no empty line: "a\nb\n" gives {"a",
  // "b"}.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

fs::path source_dir() { return KORVEX_SOURCE_DIR; }
fs::path fixtures_dir() { return source_dir() / "tests" / "fixtures"; }
fs::path fakes_dir() { return fixtures_dir() / "fakes"; }
fs::path korvex_exe() { return fs::path(KORVEX_BINARY_DIR) / "korvex"; }
fs::path cargo_korvex_exe() { return fs::path(KORVEX_BINARY_DIR) / "cargo-korvex"; }
fs::path recorder() { return fakes_dir() / "recorder" / "argv-recorder"; }

std::string golden_text(const fs::path& relative, std::string_view actual) {
  const fs::path golden = fixtures_dir() / relative;
  // With KORVEX_UPDATE_GOLDEN set, the actual text is written first, so the returned golden text
  // equals it; otherwise the stored file is returned, or an empty string if there is none.
  if (korvex_common::env::flag("KORVEX_UPDATE_GOLDEN")) write_file(golden, actual);
  return read_file(golden);
}

std::string path_with_first(const fs::path& dir) {
  const char* inherited = std::getenv("PATH");
  // With PATH unset the result is "dir:", ending in an empty entry.
  return dir.string() + ":" + (inherited ? inherited : "");
}

bool have_tool(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // Empty entries are skipped, so the current directory is never searched; an executable
    // directory does not count as a tool.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / program;
    if (access(candidate.c_str(), X_OK) == 0 && !fs::is_directory(candidate)) return true;
  }
  return false;
}

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts.
  return ci != nullptr && std::string_view(ci) == "true";
}

std::optional<std::string> docker_engine_missing() {
  // The static lambda runs once, on the first call, and its answer is kept for the rest of the
  // process; docker info is given at most 20 seconds.
  static const std::optional<std::string> missing = []() -> std::optional<std::string> {
    const std::string image = TEST_IMAGE;
    if (run_shell("timeout 20 docker info").status == 0 && run_shell("docker image inspect " + image).status == 0) {
      return std::nullopt;
    }
    // What scripts/with-test-engine found when it could not provide them.
    const fs::path reason = fs::path(KORVEX_BINARY_DIR) / "test-engine/unavailable";
    std::string text = read_file(reason);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty()) return text;
    return "no docker engine with the image " + image + " answers (make test provides one: scripts/with-test-engine)";
  }();
  return missing;
}

namespace {

// Rust coverage in the tests goes through the real `cargo llvm-cov`, pointed at Debian's LLVM 19
// (which reads the current rustc's profiles) unless the environment names its tools, as a user
// without rustup's llvm-tools component does: without either, the extension would try to install
// the component.
const bool llvm_tools_chosen = [] {
  const fs::path llvm = "/usr/lib/llvm-19/bin";
  // If either variable is already set, both are left as the environment gives them.
  if (std::getenv("LLVM_COV") != nullptr || std::getenv("LLVM_PROFDATA") != nullptr) return false;
  std::error_code ec;
  if (!fs::exists(llvm / "llvm-cov", ec) || !fs::exists(llvm / "llvm-profdata", ec)) return false;
  // Overwrite is 0, and this runs during static initialization, before any test starts a process
  // that inherits the environment.
  setenv("LLVM_COV", (llvm / "llvm-cov").c_str(), 0);
  setenv("LLVM_PROFDATA", (llvm / "llvm-profdata").c_str(), 0);
  return true;
}();

}  // namespace

RunResult run_shell(const std::string& command, const std::string& input) {
  TempDir dir;
  write_file(dir / "stdin", input);
  // The parentheses make the redirections apply to the whole command, for example both parts of
  // "cd dir && git ...".
  std::string full = "(" + command + ") <'" + (dir / "stdin").string() + "' >'" + (dir / "stdout").string() +
                     "' 2>'" + (dir / "stderr").string() + "'";
  int raw = std::system(full.c_str());
  RunResult result;
  if (WIFEXITED(raw)) {
    // A normal exit gives its code; death by a signal gives 128 plus the signal, as a shell
    // reports it, so SIGINT gives 130.
    result.status = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    result.status = 128 + WTERMSIG(raw);
  }
  result.out = read_file(dir / "stdout");
  result.err = read_file(dir / "stderr");
  return result;
}

GitEnv::GitEnv() = default;

std::string shell_quoted(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // Each single quote closes the quoted string, adds an escaped quote and reopens it: it's
      // becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

RunResult git(const fs::path& dir, const std::vector<std::string>& args) {
  std::string command = "cd " + shell_quoted(dir.string()) + " && git";
  for (const auto& arg : args) command += " " + shell_quoted(arg);
  return run_shell(command);
}

RunResult run_chromium(const fs::path& page, const std::vector<std::string>& args, const fs::path& profile) {
  std::string command =
      "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --user-data-dir=" +
      shell_quoted(profile.string());
  for (const auto& arg : args) command += " " + shell_quoted(arg);
  return run_shell(command + " " + shell_quoted("file://" + page.string()));
}

std::string git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  RunResult result = git(dir, args);
  std::string shown;
  for (const auto& arg : args) shown += " " + arg;
  // The failure is recorded without stopping the test, and the output is still returned.
  EXPECT_EQ(result.status, 0) << "git" << shown << " in " << dir << ": " << result.err;
  return result.out;
}

void git_init(const fs::path& dir) {
  fs::create_directories(dir);
  // "-b main" fixes the first branch's name whatever the user's git config says.
  git_ok(dir, {"init", "-q", "-b", "main"});
}

void git_commit_all(const fs::path& dir, const std::string& message) {
  git_ok(dir, {"add", "-A"});
  // --allow-empty lets the commit succeed even when nothing changed since the last one.
  git_ok(dir, {"commit", "-q", "--allow-empty", "-m", message});
}

pid_t start_korvex(const fs::path& root, const std::vector<std::string>& env) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // In the child, exit status 126 means the directory could not be entered and 127 means exec
    // failed, as a shell reports them.
    if (::chdir(root.c_str()) != 0) ::_exit(126);
    ::unsetenv("KORVEX_WORKSPACE_ROOT");
    ::unsetenv("KORVEX_SKIP_DOCKER");
    ::setenv("KORVEX_NO_OPEN", "1", 1);
    // putenv keeps the pointer rather than a copy; the strings stay valid because the child only
    // calls exec after this. Each entry must have the form NAME=value.
    for (const auto& entry : env) ::putenv(const_cast<char*>(entry.c_str()));
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(korvex_exe().c_str(), "korvex", "--no-coverage", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::vector<RunResult> run_korvex_together(const fs::path& root, const std::vector<std::string>& envs,
                                           const std::string& args) {
  TempDir dir;
  // Every run starts in the background of one shell script and the script waits for all of them.
  // Run i writes i.out, i.err and i.status, so two environments give the files 0.* and 1*.
  std::string script = "cd " + shell_quoted(root.string()) + " || exit 1\n";
  for (std::size_t i = 0; i < envs.size(); ++i) {
    const std::string base = (dir / std::to_string(i)).string();
    script += "{ env -u KORVEX_WORKSPACE_ROOT KORVEX_NO_OPEN=1 " + envs[i] + " " + shell_quoted(korvex_exe().string()) +
              " " + args + " >" + shell_quoted(base + ".out") + " 2>" + shell_quoted(base + ".err") +
              " </dev/null; echo $? >" + shell_quoted(base + ".status") + "; } &\n";
  }
  script += "wait\n";
  const RunResult shell = run_shell(script);
  EXPECT_EQ(shell.status, 0) << shell.err;
  std::vector<RunResult> runs;
  for (std::size_t i = 0; i < envs.size(); ++i) {
    const fs::path base = dir / std::to_string(i);
    RunResult run;
    const std::string status = read_file(base.string() + ".status");
    // A run whose status file is empty reports -1.
    run.status = status.empty() ? -1 : std::stoi(status);
    run.out = read_file(base.string() + ".out");
    run.err = read_file(base.string() + ".err");
    runs.push_back(std::move(run));
  }
  return runs;
}

bool process_gone(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    // ESRCH means the process no longer exists; a zombie (state Z) also counts as gone. The check
    // gives up after 200 tries of 25 ms, about 5 seconds.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state field is read after the last ')' because the command name inside the parentheses
    // may contain spaces or ')'.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

std::vector<pid_t> live_group_members(pid_t group, std::chrono::milliseconds patience) {
  std::vector<pid_t> members;
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    members.clear();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string stat = read_file(it->path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      // The fields after the command's closing parenthesis: state, ppid, pgrp.
      std::istringstream fields(stat.substr(close + 1));
      char state = 0;
      long ppid = 0, pgrp = 0;
      if (!(fields >> state >> ppid >> pgrp)) continue;
      if (pgrp == group && state != 'Z') members.push_back(static_cast<pid_t>(std::stol(name)));
    }
    // The loop returns as soon as the group has no live member, or when patience has passed,
    // returning the members still left.
    if (members.empty() || std::chrono::steady_clock::now() >= until) return members;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

std::size_t free_group_slots() {
  // Above any pid the system hands out (pid_max is at most 2^22), so no real group is touched.
  constexpr pid_t FIRST_MADE_UP = 1 << 23;
  std::vector<pid_t> recorded;
  // Records made-up groups until record_group refuses or 1000 are taken, then forgets them all, so
  // the count is the free room and the table is left as it was found.
  for (pid_t group = FIRST_MADE_UP; group < FIRST_MADE_UP + 1000 && korvex_common::interrupt::record_group(group); ++group) {
    recorded.push_back(group);
  }
  for (pid_t group : recorded) korvex_common::interrupt::forget_group(group);
  return recorded.size();
}

pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 400; ++i) {
    std::string text = read_file(file);
    // The pid is read only once the file ends with a newline, so a partly written number is never
    // parsed; after 400 tries of 25 ms (10 seconds) the result is -1.
    if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return -1;
}

bool wait_for_line(const fs::path& file, std::string_view line) {
  for (int i = 0; i < 400; ++i) {
    for (const auto& found : lines_of(read_file(file))) {
      // Only whole lines match, and the file is read again on each of up to 400 tries.
      if (found == line) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

TokenServer::TokenServer(const fs::path& answers, Transport transport) : tls_(transport == Transport::Https) {
  std::string extra;
  if (tls_) {
    RunResult made = run_shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                               "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                               (dir_ / "key.pem").string() + "' -out '" + (dir_ / "cert.pem").string() + "'");
    if (made.status != 0) throw std::runtime_error("openssl could not make a certificate: " + made.err);
    extra = " --cert '" + (dir_ / "cert.pem").string() + "' --key '" + (dir_ / "key.pem").string() + "'";
  }
  const fs::path state = dir_ / "state";
  std::string command = "python3 '" + (fakes_dir() / "token-server").string() + "' --state '" + state.string() +
                        "' --log '" + (dir_ / "requests.log").string() + "' --answers '" + answers.string() + "'" +
                        extra + " >'" + (dir_ / "server.out").string() + "' 2>&1 &";
  // The trailing & lets system return once the server is started in the background; the server
  // then writes "port pid" and a newline to the state file, which the loop below waits up to 10
  // seconds for.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("could not start the token server");
  for (int i = 0; i < 400; ++i) {
    std::string text = read_file(state);
    if (!text.empty() && text.back() == '\n') {
      std::istringstream in(text);
      in >> port_ >> pid_;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  throw std::runtime_error("token server did not start: " + read_file(dir_ / "server.out"));
}

TokenServer::~TokenServer() {
  // The server is stopped only if its pid was read, and the destructor waits up to about 5 seconds
  // for it to go.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    process_gone(pid_);
  }
}

std::string TokenServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> TokenServer::requests() const { return lines_of(read_file(dir_ / "requests.log")); }

void TokenServer::clear_requests() const {
  std::error_code ec;
  // After this, requests() returns an empty list until the next request is logged.
  fs::remove(dir_ / "requests.log", ec);
}

UnwrittenPipe::UnwrittenPipe(fs::path path, std::chrono::milliseconds patience) : path_(std::move(path)) {
  // The FIFO is never written: a reader that opens it blocks until something opens its write end.
  if (::mkfifo(path_.c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << path_;
  guard_ = std::thread([this, patience] {
    const auto until = std::chrono::steady_clock::now() + patience;
    while (!done_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (done_) return;
    released_ = true;
    // Opening the write end and closing it at once unblocks a waiting reader, which then sees end
    // of file; with no reader, the non-blocking open fails and nothing happens.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
}

UnwrittenPipe::~UnwrittenPipe() { released(); }

// done_ is set before the join, so the guard stops at its next check. The result tells whether the
// guard had to release the pipe before this call.
bool UnwrittenPipe::released() {
  done_ = true;
  if (guard_.joinable()) guard_.join();
  return released_;
}

}  // namespace korvex_test
