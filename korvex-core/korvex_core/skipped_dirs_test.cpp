/*
 * Checks both skip rules against one table of directory names.
 */
#include "korvex_core/skipped_dirs.hpp"

#include <gtest/gtest.h>

namespace {

using korvex_core::skipped_dirs::skipped_for_config_roots;
using korvex_core::skipped_dirs::skipped_for_manifests;

TEST(SkippedDirs, TheTwoRulesDifferWhereTheyShould) {
  struct Case {
    const char* name;
    bool config_roots;
    bool manifests;
  };
  // "test" separates the rules one way and ".hidden" the other; "Build", "buildx", "src" and the
  // empty name are skipped by neither, so matching is exact and case-sensitive.
  const Case cases[] = {
      {".git", true, true},      {".idea", true, true},    {".cursor", true, true},   {".hidden", false, true},
      {"test", true, false},     {"dist", true, true},     {"build", true, true},     {"target", true, true},
      {"node_modules", true, true}, {"Build", false, false}, {"buildx", false, false}, {"src", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(skipped_for_config_roots(c.name), c.config_roots) << c.name;
    EXPECT_EQ(skipped_for_manifests(c.name), c.manifests) << c.name;
  }
}

}  // namespace
