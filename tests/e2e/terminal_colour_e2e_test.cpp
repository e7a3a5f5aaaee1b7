// Colour in the terminal report of a real run, seen from outside: only when standard output is a
// terminal (the run is started under `script`), never with NO_COLOR set, under --quiet or when
// the output is piped.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::RunResult;
using korvex_test::TempDir;
using korvex_test::shell_quoted;

// A root whose one package fails on the configured stand-in adapter.
void failing_root(const fs::path& root) {
  korvex_test::write_file(root / "test.yaml", "adapters:\n  probe:\n    command: " +
                                                  (korvex_test::fixtures_dir() / "runner/adapter").string() +
                                                  "\n    args: [probe]\n"
                                                  "projects:\n  p:\n    packages:\n      a:\n        adapter: probe\n"
                                                  "        kinds: [unit]\n        options: {fail: true}\n");
  korvex_test::write_file(root / "p/a/Cargo.toml", "");
}

std::string run_command(const fs::path& root, const std::string& env, const std::string& args) {
  return "cd " + shell_quoted(root) + " && env -u KORVEX_WORKSPACE_ROOT -u KORVEX_SKIP_DOCKER -u NO_COLOR KORVEX_NO_OPEN=1 " + env + " " +
         shell_quoted(korvex_test::korvex_exe()) + " " + args;
}

// The run's output on a terminal: `script` gives it one, standard error included.
RunResult on_a_terminal(const fs::path& root, const std::string& env, const std::string& args) {
  return korvex_test::run_shell("script -qec " + shell_quoted(run_command(root, env, args)) + " /dev/null < /dev/null");
}

bool coloured(const std::string& text) { return text.find('\x1b') != std::string::npos; }

}  // namespace

TEST(TerminalColourE2e, ColourOnlyOnATerminalWithoutNoColorOrQuiet) {
  KORVEX_REQUIRE_TOOL("script");
  TempDir repo;
  failing_root(repo.path());

  RunResult terminal = on_a_terminal(repo.path(), "", "");
  EXPECT_EQ(terminal.status, 1) << terminal.out;
  EXPECT_NE(terminal.out.find("\x1b[31mkorvex FAIL\x1b[0m"), std::string::npos) << terminal.out;
  EXPECT_NE(terminal.out.find("\x1b[31mFAIL\x1b[0m"), std::string::npos) << terminal.out;

  for (const auto& [env, args] : {std::pair<std::string, std::string>{"NO_COLOR=", ""}, {"", "--quiet"}}) {
    RunResult plain = on_a_terminal(repo.path(), env, args);
    EXPECT_EQ(plain.status, 1) << env << args;
    EXPECT_NE(plain.out.find("korvex FAIL"), std::string::npos) << env << args << plain.out;
    EXPECT_FALSE(coloured(plain.out)) << env << args << plain.out;
  }

  RunResult piped = korvex_test::run_shell(run_command(repo.path(), "", "") + " | cat");
  EXPECT_NE(piped.out.find("korvex FAIL"), std::string::npos) << piped.out;
  EXPECT_FALSE(coloured(piped.out)) << piped.out;
}
