/*
 * Tests the runner-argument trimming with case tables, the candidate order under set or unset
 * NVM_BIN and HOME, and the probing of resolve_node_binary with stub shell scripts and a PATH
 * chosen per block.
 */
#include "korvex/node_runtime.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace nr = korvex::node_runtime;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using Paths = std::vector<fs::path>;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::write_executable;
using korvex_test::write_file;

TEST(NodeRuntime, VitestRunArgs) {
  struct Case {
    Args in;
    Args out;
  };
  // Besides stripping, the table pins what is kept: the exec form with too few arguments, the
  // runner word in second place, and the other runner's word.
  const Case cases[] = {
      {{}, {}},
      {{"vitest"}, {}},
      {{"vitest", "run", "--reporter=dot"}, {"run", "--reporter=dot"}},
      {{"exec", "vitest", "run"}, {"run"}},
      {{"exec", "vitest", "run", "-t", "adds"}, {"run", "-t", "adds"}},
      // Too short for the exec form: kept whole.
      {{"exec", "vitest"}, {"exec", "vitest"}},
      {{"run", "vitest"}, {"run", "vitest"}},
      {{"exec", "playwright", "test"}, {"exec", "playwright", "test"}},
      {{"playwright", "test"}, {"playwright", "test"}},
  };
  for (const auto& c : cases) {
    // Names the failing input in the report, since the cases share one assertion.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(nr::vitest_run_args(c.in), c.out);
  }
}

TEST(NodeRuntime, PlaywrightRunArgs) {
  struct Case {
    Args in;
    Args out;
  };
  const Case cases[] = {
      {{}, {}},
      {{"playwright", "test", "--grep", "x"}, {"test", "--grep", "x"}},
      {{"exec", "playwright", "test"}, {"test"}},
      {{"exec", "playwright"}, {"exec", "playwright"}},
      {{"vitest", "run"}, {"vitest", "run"}},
      {{"exec", "vitest", "run"}, {"exec", "vitest", "run"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(nr::playwright_run_args(c.in), c.out);
  }
}

TEST(NodeDiscovery, CandidatesInOrder) {
  TempDir home;
  // Created out of order; the expected v9.11.2, v20.11.1, v18.19.0 is descending byte order, as
  // '9' > '2' > '1' after the "v".
  for (const char* version : {"v18.19.0", "v9.11.2", "v20.11.1"}) fs::create_directories(home / ".nvm/versions/node" / version);
  const fs::path nvm = home / ".nvm/versions/node";
  const Paths fixed = {"/fixed/one/node", "/fixed/two/node"};
  {
    ScopedEnv nvm_bin("NVM_BIN", "/nvm/current/bin");
    ScopedEnv home_var("HOME", home.path().native());
    EXPECT_EQ(nr::node_binary_candidates(fixed),
              (Paths{"/nvm/current/bin/node", nvm / "v9.11.2/bin/node", nvm / "v20.11.1/bin/node",
                     nvm / "v18.19.0/bin/node", "/fixed/one/node", "/fixed/two/node"}));
  }
  {
    // Unset variables add nothing, leaving only the fixed paths; the no-argument overload supplies
    // the two default ones.
    ScopedEnv nvm_bin("NVM_BIN", std::nullopt);
    ScopedEnv home_var("HOME", std::nullopt);
    EXPECT_EQ(nr::node_binary_candidates(fixed), fixed);
    EXPECT_EQ(nr::node_binary_candidates(), (Paths{"/opt/homebrew/bin/node", "/usr/local/bin/node"}));
  }
  {
    // A home without nvm adds nothing.
    TempDir bare;
    ScopedEnv nvm_bin("NVM_BIN", std::nullopt);
    ScopedEnv home_var("HOME", bare.path().native());
    EXPECT_EQ(nr::node_binary_candidates(fixed), fixed);
  }
}

TEST(NodeDiscovery, FirstNodeThatAnswersItsVersion) {
  TempDir dir;
  const fs::path probed = dir / "probed";
  write_executable(dir / "failing/node", "#!/bin/sh\nexit 3\n");
  // Appends a line to `probed` only when given --version, so the file shows how many times this
  // candidate ran.
  write_executable(dir / "working/node", "#!/bin/sh\n[ \"$1\" = --version ] && echo probed >>'" + probed.native() + "'\n");
  write_file(dir / "plain/node", "not a program\n");  // not executable
  // Tried in turn: missing, not executable, exit 3, then the one that works.
  const Paths candidates = {dir / "missing/node", dir / "plain/node", dir / "failing/node", dir / "working/node"};
  {
    // PATH names a directory that does not exist, so the bare `node` probe fails and the
    // candidates decide.
    ScopedEnv path("PATH", (dir / "empty").native());
    EXPECT_EQ(nr::resolve_node_binary(candidates), (dir / "working/node").native());
    // One line: the working candidate was run exactly once.
    EXPECT_EQ(korvex_test::read_file(probed), "probed\n");
    // No candidate exits 0, so the result is none.
    EXPECT_EQ(nr::resolve_node_binary({dir / "missing/node", dir / "failing/node"}), std::nullopt);
  }
  {
    // The node on PATH answers: no candidate is tried.
    fs::remove(probed);
    write_executable(dir / "onpath/node", "#!/bin/sh\nexit 0\n");
    ScopedEnv path("PATH", (dir / "onpath").native());
    EXPECT_EQ(nr::resolve_node_binary(candidates), "node");
    // PATH's node exits 0, so the working candidate is never run and `probed` stays absent.
    EXPECT_FALSE(fs::exists(probed));
  }
}
