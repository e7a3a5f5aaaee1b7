/*
 * Tests the table of bundled adapters and the helpers that go with it. One test checks that every
 * listed name finds its own entry and matches a golden list. Another checks how repeated test
 * names get numbered suffixes, and another how path text is mapped onto the repository or the
 * working directory. The last two check that `run` creates the output directory before it looks at
 * the adapter name.
 */
#include "korvex/adapters/builtins.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace builtins = korvex::adapters::builtins;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::ExecutionMode;
using korvex_common::adapter::TestResult;
using korvex_test::TempDir;

// `find` must return the address of the table entry itself. The golden file fixes both the order
// and the exact spelling of every name.
TEST(Builtins, NamesAreExact) {
  std::string listed;
  for (const auto& builtin : builtins::table()) {
    listed += std::string(builtin.name) + "\n";
    EXPECT_EQ(builtins::find(builtin.name), &builtin);
  }
  EXPECT_EQ(listed, korvex_test::golden_text("golden/builtin-adapters.txt", listed));
  EXPECT_TRUE(builtins::is_builtin("cmake"));
  // Names are compared exactly: "Cargo" is unknown even though "cargo" is bundled.
  EXPECT_FALSE(builtins::is_builtin("Cargo"));
  EXPECT_FALSE(builtins::is_builtin(""));
}

// Suffixes avoid every name in the input, including names that come later. In {"a","a","a (2)"}
// the second "a" skips "a (2)" and becomes "a (3)". A repeated "a (2)" becomes "a (2) (2)".
TEST(Builtins, NumberRepeatedNames) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{"a", "b"}, {"a", "b"}},
      {{"a", "a", "a"}, {"a", "a (2)", "a (3)"}},
      {{"a", "b", "a", "b"}, {"a", "b", "a (2)", "b (2)"}},
      // A suffixed name never collides with a name the toolchain reported itself.
      {{"a", "a (2)", "a"}, {"a", "a (2)", "a (3)"}},
      {{"a", "a", "a (2)"}, {"a", "a (3)", "a (2)"}},
      {{"a", "a (2)", "a (2)", "a", "a"}, {"a", "a (2)", "a (2) (2)", "a (3)", "a (4)"}},
      {{"", ""}, {"", " (2)"}},
  };
  for (const auto& c : cases) {
    std::vector<TestResult> tests;
    for (const auto& name : c.in) {
      TestResult test;
      test.name = name;
      tests.push_back(test);
    }
    builtins::number_repeated_names(tests);
    std::vector<std::string> names;
    for (const auto& t : tests) names.push_back(t.name);
    EXPECT_EQ(names, c.out);
  }
}

// The .git directory marks temp/repo as the repository, and "/workspace/src/a.rs" maps into it.
// "/workspace" alone and "/workspaces/x" are left as given. Relative text resolves against cwd,
// not root.
TEST(Builtins, SourcePath) {
  TempDir temp;
  fs::create_directories(temp / "repo" / ".git");
  AdapterRequest request;
  request.root = temp / "repo" / "app";
  request.cwd = temp / "repo" / "app" / "pkg";
  const fs::path repo = temp / "repo";
  struct Case {
    std::string text;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"/workspace/src/a.rs", repo / "src/a.rs"},
      {"/workspace", "/workspace"},
      {"/workspace/", repo / ""},
      {"/workspaces/x", "/workspaces/x"},
      {"src/a.rs", request.cwd / "src/a.rs"},
      {"/abs/a.rs", "/abs/a.rs"},
  };
  // Both execution modes expect exactly the same paths.
  for (ExecutionMode mode : {ExecutionMode::Local, ExecutionMode::Container}) {
    request.execution = mode;
    for (const auto& c : cases) EXPECT_EQ(builtins::source_path(request, c.text), c.expected) << c.text;
  }
}

TEST(Builtins, UnknownNameFailsAfterCreatingTheOutputDirectory) {
  TempDir temp;
  AdapterRequest request;
  request.output = temp / "a" / "b";
  // The nested output directory a/b exists afterwards even though the name is rejected.
  auto response = builtins::run("Cargo", request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "unknown bundled adapter Cargo");
  EXPECT_TRUE(fs::is_directory(request.output));
}

TEST(Builtins, OutputDirectoryThatCannotBeCreatedIsAnError) {
  TempDir temp;
  // A regular file where a directory is needed makes creation fail, even for the known name
  // "cargo". The message carries the system's wording and number.
  korvex_test::write_file(temp / "file", "x");
  AdapterRequest request;
  request.output = temp / "file" / "out";
  auto response = builtins::run("cargo", request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message(), "Not a directory (os error 20)");
}

}  // namespace
