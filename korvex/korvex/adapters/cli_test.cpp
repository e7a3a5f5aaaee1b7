/*
 * Tests the manifest discovery of the adapter subcommand and the text that `answer` returns. The
 * discovery tests cover which files are found or skipped: the depth limit, the skipped directory
 * names, symbolic links and dangling links. Other tests cover which manifest names each bundled
 * adapter looks for, and in what order. The rest check the exact compact JSON of `describe` and
 * `discover`, and the error message for each bad name, operation or input.
 */
#include "korvex/adapters/cli.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::cli::AdapterCli;
using korvex_test::TempDir;
using korvex_test::write_file;

// Starts at depth 0 with root as both the base and the directory. An error fails the test, but
// whatever was found so far is still returned.
std::vector<std::string> scan(const fs::path& root, const std::vector<std::string>& names) {
  std::vector<std::string> found;
  auto status = korvex::adapters::discover(root, root, names, 0, found);
  EXPECT_TRUE(status) << status.error().alternate();
  return found;
}

// Returns list.size() when the item is absent, so a missing item compares as later than any
// present one.
std::size_t index_of(const std::vector<std::string>& list, const std::string& item) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), item) - list.begin());
}

TEST(AdapterDiscover, FindsManifestsAndSkipsWhatIsNotScanned) {
  TempDir temp;
  const fs::path root = temp / "repo";
  // The f directory is at depth 6 and is scanned, while g at depth 7 is not. .git, .hidden,
  // node_modules, target, dist and build are skipped. buildx and sub/dist2 are kept because only
  // exact names are skipped.
  for (const char* file : {"Cargo.toml", "a/Cargo.toml", "a/b/c/d/e/f/Cargo.toml", "a/b/c/d/e/f/g/Cargo.toml",
                           ".git/Cargo.toml", ".hidden/Cargo.toml", "node_modules/x/Cargo.toml", "target/Cargo.toml",
                           "dist/Cargo.toml", "build/Cargo.toml", "buildx/Cargo.toml", "sub/dist2/Cargo.toml",
                           "real/Cargo.toml", "files/other.toml"}) {
    write_file(root / file, "");
  }
  fs::create_directories(root / "dir" / "Cargo.toml");  // a directory of that name is no manifest
  fs::create_symlink(root / "real", root / "linked-dir");  // not followed
  fs::create_directories(root / "files" / "link");
  fs::create_symlink(root / "real" / "Cargo.toml", root / "files" / "link" / "Cargo.toml");  // followed
  fs::create_symlink(root / "missing", root / "files" / "Cargo.toml");  // dangling: not a file

  const auto found = scan(root, {"Cargo.toml"});
  const std::set<std::string> expected = {"Cargo.toml",          "a/Cargo.toml",         "a/b/c/d/e/f/Cargo.toml",
                                          "buildx/Cargo.toml",   "sub/dist2/Cargo.toml", "real/Cargo.toml",
                                          "files/link/Cargo.toml"};
  EXPECT_EQ(std::set<std::string>(found.begin(), found.end()), expected);
  // The size check catches duplicates that the set comparison would hide. For example,
  // linked-dir/Cargo.toml must not appear as a second copy of real/Cargo.toml.
  EXPECT_EQ(found.size(), expected.size());
  // A directory's own manifests come before those below it.
  EXPECT_EQ(found.front(), "Cargo.toml");
  EXPECT_LT(index_of(found, "a/Cargo.toml"), index_of(found, "a/b/c/d/e/f/Cargo.toml"));
}

// Within one directory the order follows the adapter's own list of manifest names, not the listing
// order: gradle reports build.gradle before build.gradle.kts. vitest, playwright and command all
// look for package.json.
TEST(AdapterDiscover, EachAdapterFindsItsManifestsInItsOrder) {
  TempDir temp;
  for (const char* file : {"build.gradle.kts", "build.gradle", "pom.xml", "package.json", "CMakeLists.txt",
                           "Cargo.toml"}) {
    write_file(temp / file, "");
  }
  const nlohmann::json input = {{"root", temp.path().string()}};
  struct Case {
    std::string adapter;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"gradle", {"build.gradle", "build.gradle.kts"}}, {"cargo", {"Cargo.toml"}},     {"maven", {"pom.xml"}},
      {"cmake", {"CMakeLists.txt"}},                    {"vitest", {"package.json"}},  {"playwright", {"package.json"}},
      {"command", {"package.json"}},
  };
  for (const auto& c : cases) {
    // `answer` takes the standard input as a string, so the call needs no process or stream.
    auto text = korvex::adapters::answer(AdapterCli{c.adapter, "discover"}, input.dump());
    ASSERT_TRUE(text) << text.error().alternate();
    EXPECT_EQ(nlohmann::json::parse(*text)["manifests"], nlohmann::json(c.expected)) << c.adapter;
  }
}

// is_file quietly finds nothing, but the listing of the missing directory then fails. The system
// error is returned rather than an empty result.
TEST(AdapterDiscover, MissingRootIsTheSystemError) {
  TempDir temp;
  std::vector<std::string> found;
  auto status = korvex::adapters::discover(temp / "nope", temp / "nope", {"Cargo.toml"}, 0, found);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().alternate(), "No such file or directory (os error 2)");
}

// Keys come out sorted and with no whitespace, and `describe` reads no input.
TEST(AdapterAnswer, DescribeIsCompactWithSortedKeys) {
  auto text = korvex::adapters::answer(AdapterCli{"vitest", "describe"}, "");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"execution":["local","container"],"name":"vitest","operations":["describe","discover","run"],"protocol":1})");
}

// Unknown members such as "other" are ignored. The manifest is reported relative to the root, as
// "pkg/pom.xml".
TEST(AdapterAnswer, DiscoverPrintsManifestsRelativeToTheRoot) {
  TempDir temp;
  write_file(temp / "pkg" / "pom.xml", "");
  const nlohmann::json input = {{"root", temp.path().string()}, {"other", 1}};
  auto text = korvex::adapters::answer(AdapterCli{"maven", "discover"}, input.dump());
  ASSERT_TRUE(text) << text.error().alternate();
  EXPECT_EQ(*text, R"({"manifests":["pkg/pom.xml"],"protocol":1})");
}

// The name is checked before the operation, so {"nope","bogus"} reports the name. For `run`,
// reading the request fails before any toolchain starts. JSON errors keep the reader's line and
// column wording.
TEST(AdapterAnswer, Errors) {
  struct Case {
    AdapterCli args;
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"Cargo", "describe"}, "", "unknown adapter Cargo"},
      {{"nope", "bogus"}, "", "unknown adapter nope"},
      {{"cargo", "bogus"}, "", "unsupported adapter operation"},
      {{"cargo", "discover"}, R"({"root":5})", "discovery root missing"},
      {{"cargo", "discover"}, R"([])", "discovery root missing"},
      {{"cargo", "discover"}, R"({})", "discovery root missing"},
      {{"cargo", "discover"}, "{", "EOF while parsing an object at line 1 column 1"},
      {{"cargo", "run"}, "", "EOF while parsing a value at line 1 column 0"},
      {{"cargo", "run"}, R"({"protocol":1})", "missing field `project` at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto text = korvex::adapters::answer(c.args, c.input);
    ASSERT_FALSE(text) << *text;
    EXPECT_EQ(text.error().alternate(), c.expected) << c.args.name << " " << c.args.operation << " " << c.input;
  }
}

}  // namespace
