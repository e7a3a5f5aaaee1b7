/*
 * Exercises walk_test_files on suffixes, skipped node_modules and a directory cycle, then
 * discover_package_node_tests on a file mixing real calls with look-alikes, on a missing package
 * directory, and on a file that is not UTF-8.
 */
#include "korvex/node_discover.hpp"

#include <gtest/gtest.h>

#include <set>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::discover::WorkspaceMember;
using korvex::node_discover::discover_package_node_tests;
using korvex::node_discover::walk_test_files;
using korvex_test::TempDir;
using korvex_test::write_file;

TEST(NodeWalk, TestAndSpecFilesOutsideNodeModules) {
  TempDir dir;
  const char* wanted[] = {"a.test.ts", "a.spec.ts", "b.test.tsx", "src/b.spec.tsx", "c.test.vue",
                          ".hidden/c.spec.vue", "deep/er/d.test.ts"};
  for (const char* name : wanted) write_file(dir / name, "");
  // Each of these breaks one rule: node_modules at any depth, case (TEST), another extension, text
  // after the suffix, and no dot before "test".
  const char* passed_over[] = {"node_modules/x.test.ts", "src/node_modules/y.spec.ts", "a.TEST.ts", "a.test.js",
                               "a.test.ts.bak", "atest.ts"};
  for (const char* name : passed_over) write_file(dir / name, "");
  fs::create_directories(dir / "dir.test.ts");                  // a directory is no test file
  // src/again links back to src, so a walk that re-entered it would list src/b.spec.tsx twice; the
  // size check below catches such duplicates.
  fs::create_directory_symlink(dir / "src", dir / "src/again");  // a cycle is walked once
  auto files = walk_test_files(dir.path());
  ASSERT_TRUE(files) << files.error().alternate();
  std::set<fs::path> got(files->begin(), files->end());
  EXPECT_EQ(got.size(), files->size());
  std::set<fs::path> want;
  for (const char* name : wanted) want.insert(dir / name);
  EXPECT_EQ(got, want);
  // A missing directory is a success with an empty list, not an error.
  EXPECT_TRUE(walk_test_files(dir / "missing")->empty());
}

TEST(NodeDiscover, CallsWithTheirLinesInTextOrder) {
  TempDir root;
  write_file(root / "web/package.json", "{}");
  write_file(root / "web/src/cart.test.ts",
             "describe('cart', () => {\n"
             "  it('adds an item', () => {})\n"
             "  test(  \"Removes \\u00e9\" , () => {})\n"
             "  it(\n    'spans lines\", () => {})\n"
             "  parts.split('a,b')\n"
             "  edit('not a test')\n"
             "  test.each([1])('each %s')\n"
             "  caf\xc3\xa9it('unicode word before')\n"
             "  x.it('after a dot') ;it('b')\n"
             "})\n");
  WorkspaceMember member{"web", "web/package.json", "shop", true};
  auto tests = discover_package_node_tests(root.path(), member, "shop");
  ASSERT_TRUE(tests) << tests.error().alternate();
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> got;
  for (const auto& t : *tests) {
    EXPECT_EQ(t.package, "web");
    EXPECT_EQ(t.scope, "none");
    EXPECT_EQ(t.project, "shop");
    EXPECT_EQ(t.suite, "unit");
    EXPECT_EQ(t.file, "web/src/cart.test.ts");
    EXPECT_EQ(t.name, "shop_project_unit_suite_" + t.test + "_test");
    // Discovery leaves scope_attr and auth unset.
    EXPECT_FALSE(t.scope_attr);
    EXPECT_FALSE(t.auth);
    got.emplace_back(t.test, t.name, t.line);
  }
  using Row = std::tuple<std::string, std::string, std::uint64_t>;
  EXPECT_EQ(got, (std::vector<Row>{
                     {"adds_an_item", "shop_project_unit_suite_adds_an_item_test", 2},
                     {"removes_u00e9", "shop_project_unit_suite_removes_u00e9_test", 3},
                     {"spans_lines", "shop_project_unit_suite_spans_lines_test", 4},
                     {"after_a_dot", "shop_project_unit_suite_after_a_dot_test", 10},
                     {"b", "shop_project_unit_suite_b_test", 10},
                 }));
}

TEST(NodeDiscover, MissingPackageDirectoryAndUnreadableFiles) {
  TempDir root;
  WorkspaceMember member{"web", "web/package.json", "p", true};
  auto none = discover_package_node_tests(root.path(), member, "p");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A lone 0xFF byte is not UTF-8, so reading the now existing package directory fails.
  write_file(root / "web/a.test.ts", "it('\xff')");
  auto bad = discover_package_node_tests(root.path(), member, "p");
  ASSERT_FALSE(bad);
  // The whole discovery fails with the read's message alone, no file name added.
  EXPECT_EQ(bad.error().alternate(), "stream did not contain valid UTF-8");
}

}  // namespace
