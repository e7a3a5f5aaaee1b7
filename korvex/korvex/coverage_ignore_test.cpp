/*
 * Tests the ignore rules. A table checks each pattern form against paths that should and should
 * not match. Other tests cover `parse` on blank lines, comment lines, line endings and duplicates,
 * and `load` with the default file name, a relative setting, an absolute setting, and files that
 * cannot be used.
 */
#include "korvex/coverage_ignore.hpp"

#include <gtest/gtest.h>

#include "korvex_core/config.hpp"
#include "test_support.hpp"

namespace {

using korvex::coverage_ignore::CoverageIgnore;
using korvex_test::TempDir;

// Builds the rules directly rather than through `parse`, so each pattern is matched exactly as
// written, spaces and "#" included.
CoverageIgnore rules(std::vector<std::string> patterns) { return CoverageIgnore{std::move(patterns)}; }

TEST(CoverageIgnoreTest, MatchingRules) {
  struct Row {
    const char* pattern;
    const char* path;
    bool ignored;
  };
  // Each row is a single pattern checked alone, so a match can only come from the form that
  // pattern takes.
  const Row rows[] = {
      // "**/X/**": a directory at any depth.
      {"**/generated/**", "generated/a.rs", true},
      {"**/generated/**", "src/generated/b.rs", true},
      {"**/generated/**", "src/generated", false},
      {"**/generated/**", "generated", false},
      {"**/fixtures/**", "a/myfixtures/x.rs", false},
      {"**/a/b/**", "x/a/b/c.rs", true},
      // No star: the whole path or its trailing components.
      {"src/main.rs", "src/main.rs", true},
      {"src/main.rs", "crates/x/src/main.rs", true},
      {"main.rs", "xmain.rs", false},
      {"vendor", "vendor", true},
      {"vendor", "a/vendor", true},
      {"vendor", "vendor/lib.rs", false},
      {"a.rs #note", "a.rs #note", true},
      // "**/" and the rest.
      {"**/lib.rs", "src/mylib.rs", true},
      {"**/lib.rs", "src/lib.rss", false},
      {"**/*.pb.rs", "a/b/c.pb.rs", true},
      {"**/*.pb.rs", "a/b/c.rs", false},
      {"**/*", "anything/at/all", true},
      {"**/**", "anything/at/all", true},
      {"**/gen*", "src/generated/x.rs", true},
      {"**/gen*", "src/regen/x.rs", false},
      {"**/*_test*", "pkg/foo_test.go", false},   // neither a suffix nor a segment "*_test*"
      {"**/*_test*", "pkg/*_test*", true},        // the segment equals the rest
      {"**/*mid*", "a/b/xmid", false},
      // One star: prefix and suffix, which may overlap.
      {"*.snap", "src/__snapshots__/a.snap", true},
      {"*.snap", "a.snapshot", false},
      {"src/*", "src/deep/x.rs", true},
      {"src/*", "lib/src/x.rs", false},
      {"tests/*.rs", "tests/a/b.rs", true},
      {"tests/*.rs", "tests/a/b.ts", false},
      {"ab*ba", "aba", true},
      {"target/*", "target/debug/x.rs", true},
      // Several stars in no known form: only the same text.
      {"target/**", "target/debug/x.rs", false},
      {"target/**", "target/**", true},
      {"a*b*c", "abc", false},
      // Backslashes count as slashes on both sides.
      {"src\\gen\\**", "src/gen\\**", true},
      {"**\\generated\\**", "src/generated/x.rs", true},
      {"src/main.rs", "crates\\x\\src\\main.rs", true},
      {"src\\main.rs", "src/main.rs", true},
  };
  for (const auto& row : rows) {
    // Streaming the pattern and path makes a failing row name itself, since the loop gives no
    // other trace.
    EXPECT_EQ(rules({row.pattern}).is_ignored(row.path), row.ignored) << row.pattern << " vs " << row.path;
  }
}

TEST(CoverageIgnoreTest, AnyPatternMayMatchAndNoneIgnoresNothing) {
  // With zero patterns, even a path that a rule would obviously match is kept.
  EXPECT_FALSE(rules({}).is_ignored("src/lib.rs"));
  // "nope.rs" misses but "*.rs" matches, and one hit is enough.
  EXPECT_TRUE(rules({"nope.rs", "*.rs"}).is_ignored("src/lib.rs"));
  EXPECT_FALSE(rules({"nope.rs", "*.ts"}).is_ignored("src/lib.rs"));
}

TEST(CoverageIgnoreTest, FileFormat) {
  // Empty lines, lines of spaces or tabs, and comment lines, indented or not, all leave no
  // pattern.
  EXPECT_EQ(CoverageIgnore::parse("\n   \n# comment\n  # indented comment\n\t\n").patterns, std::vector<std::string>{});
  // Outer spaces are trimmed, a "#" inside a line is kept, and the repeated "x.rs" appears twice.
  EXPECT_EQ(CoverageIgnore::parse("  # word\na.rs #note\n  **/gen/**  \nx.rs\nx.rs").patterns,
            (std::vector<std::string>{"a.rs #note", "**/gen/**", "x.rs", "x.rs"}));
  // A trailing "\r" from CRLF endings is trimmed away, so both texts give the same patterns.
  EXPECT_EQ(CoverageIgnore::parse("a.rs\r\nb.rs\r\n").patterns, CoverageIgnore::parse("a.rs\nb.rs\n").patterns);
  // Unicode blanks are trimmed too (NO-BREAK SPACE, IDEOGRAPHIC SPACE).
  EXPECT_EQ(CoverageIgnore::parse("\xC2\xA0x.rs\xE3\x80\x80").patterns, std::vector<std::string>{"x.rs"});
}

TEST(CoverageIgnoreTest, LoadsTheConfiguredFile) {
  // `elsewhere` lies outside `root` and serves the absolute-setting case below.
  TempDir root, elsewhere;
  korvex_core::config::KorvexConfig config;
  // A default configuration with no file written yields no rules rather than an error.
  EXPECT_TRUE(CoverageIgnore::load(root.path(), config).patterns.empty());  // no file

  // Loading with the default configuration reads this file, so ".coverageignore" is the default
  // setting.
  korvex_test::write_file(root / ".coverageignore", "# generated\n**/gen/**\r\n*.snap\n");
  EXPECT_EQ(CoverageIgnore::load(root.path(), config).patterns, (std::vector<std::string>{"**/gen/**", "*.snap"}));

  // A relative setting is joined below `root`.
  config.defaults.coverage_ignore = "conf/ignore.txt";
  korvex_test::write_file(root / "conf/ignore.txt", "a.rs\n");
  EXPECT_EQ(CoverageIgnore::load(root.path(), config).patterns, std::vector<std::string>{"a.rs"});

  // An absolute setting is used as it is, and `root` plays no part.
  config.defaults.coverage_ignore = elsewhere / "abs";
  korvex_test::write_file(elsewhere / "abs", "b.rs\n");
  EXPECT_EQ(CoverageIgnore::load(root.path(), config).patterns, std::vector<std::string>{"b.rs"});
}

TEST(CoverageIgnoreTest, NonUtf8OrUnreadableFileGivesNoRules) {
  TempDir root;
  korvex_core::config::KorvexConfig config;
  // The file's first line is valid, yet the whole file is rejected and no rule is kept.
  korvex_test::write_file(root / ".coverageignore", "a.rs\n\xFF\xFE.rs\n");
  EXPECT_TRUE(CoverageIgnore::load(root.path(), config).patterns.empty());

  // Here the setting names a directory, so reading fails and the result is empty.
  config.defaults.coverage_ignore = "dir";
  std::filesystem::create_directories(root / "dir");
  EXPECT_TRUE(CoverageIgnore::load(root.path(), config).patterns.empty());
}

}  // namespace
