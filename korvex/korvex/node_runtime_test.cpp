#include "korvex/node_runtime.hpp"

#include <gtest/gtest.h>

namespace nr = korvex::node_runtime;
using Args = std::vector<std::string>;

TEST(NodeRuntime, VitestRunArgs) {
  struct Case {
    Args in;
    Args out;
  };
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
