/*
 * Pins the component rules of paths: equality and prefix checks on unusual spellings, agreement of
 * the text-only canonical_relative with strip_prefix, component order, report text, and the
 * file-system helpers against real temporary directories with links. The CanonicalResolver test
 * compares each answer with files::canonical over paths chosen to reach each fallback branch,
 * before and after the directory is listed.
 */
#include "korvex_common/paths.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "korvex_common/files.hpp"
#include "test_support.hpp"

namespace paths = korvex_common::paths;

TEST(Paths, ComponentWiseEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // "./a" keeps its leading ".", so it differs from "a". ".." is never folded, so "a/../b" differs
  // from "b". A trailing "/." is dropped like any later ".".
  const Case cases[] = {
      {"a/b", "a/b/", true},        {"a//b", "a/b", true},      {"a/./b", "a/b", true},
      {"./a", "a", false},          {"/repo", "/repo/", true},  {"a/../b", "b", false},
      {"target/korvex/reports/.", "target/korvex/reports", true},
  };
  for (const auto& c : cases) EXPECT_EQ(paths::same_path(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

TEST(Paths, PrefixIsWholeComponents) {
  EXPECT_TRUE(paths::starts_with("/repo/src/a.rs", "/repo"));
  EXPECT_TRUE(paths::starts_with("/repo", "/repo/"));
  EXPECT_FALSE(paths::starts_with("/repo2/a", "/repo"));
  // The root component "/" does not equal "repo", so a relative path never lies under an absolute
  // one.
  EXPECT_FALSE(paths::starts_with("repo/a", "/repo"));
  // The doubled slash and the "." are normalised away before the prefix is removed.
  EXPECT_EQ(paths::strip_prefix("/repo//src/./a.rs", "/repo")->string(), "src/a.rs");
  EXPECT_EQ(paths::strip_prefix("/repo", "/repo")->string(), "");
  // ["/", "rep"] and ["/", "repo"] have the same length but differ in the last component.
  EXPECT_FALSE(paths::strip_prefix("/rep", "/repo"));
}

TEST(Paths, CanonicalRelativeIsStripPrefixByText) {
  struct Case {
    const char* path;
    const char* base;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"/repo/src/a.rs", "/repo", "src/a.rs"}, {"/repo", "/repo", ""},          {"/a.rs", "/", "a.rs"},
      {"/repo2/a.rs", "/repo", std::nullopt},  {"/rep", "/repo", std::nullopt}, {"/repo/a.rs", "/repo/", "a.rs"},
      // Forms only `strip_prefix` reads: left to it.
      {"/repo/a.rs", "", std::nullopt},        {"/repo/a.rs", "/./repo", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::canonical_relative(c.path, c.base), c.want) << c.path << " in " << c.base;
    // Where it answers, it answers as `strip_prefix` does.
    if (c.want) {
      EXPECT_EQ(paths::strip_prefix(c.path, c.base)->string(), *c.want) << c.path << " in " << c.base;
    }
  }
}

TEST(Paths, OwnNameIsTheLastPlainComponent) {
  EXPECT_EQ(paths::own_name("/repo/app/"), "app");
  EXPECT_EQ(paths::own_name("app"), "app");
  // "a/.." ends in "..", which is no name of its own.
  for (const char* none : {"/", ".", "..", "a/..", ""}) EXPECT_EQ(paths::own_name(none), "") << none;
}

TEST(Paths, ComponentOrderDiffersFromTextOrder) {
  // "a-b" sorts before "a/b" as text ('-' < '/'), but component "a" comes first.
  EXPECT_TRUE(paths::component_less("a/b", "a-b"));
  EXPECT_FALSE(paths::component_less("a-b", "a/b"));
}

TEST(Paths, ReportTextAndUtf8) {
  EXPECT_EQ(paths::report_text("src\\win\\a.rs"), "src/win/a.rs");
  // The invalid byte 0xFF is replaced by the UTF-8 replacement character.
  EXPECT_EQ(paths::report_text("bad\xFF"), "bad\xEF\xBF\xBD");
  // lossy_text replaces invalid bytes but keeps the backslashes.
  EXPECT_EQ(paths::lossy_text("src\\win\xFF"), "src\\win\xEF\xBF\xBD");
  EXPECT_EQ(*paths::utf8_text("ok/\xC3\xA9"), "ok/\xC3\xA9");
  // utf8_text refuses invalid bytes instead of replacing them.
  auto bad = paths::utf8_text("bad\xFF");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

TEST(Paths, AbsoluteKeepsLinks) {
  korvex_test::TempDir dir;
  // The temporary directory as the working directory gives the relative result a known base.
  korvex_test::ScopedCwd cwd(dir.path());
  // "x/y" need not exist, since nothing is resolved.
  EXPECT_EQ(paths::absolute("x/y"), std::filesystem::current_path() / "x/y");
  EXPECT_EQ(paths::absolute("/abs"), "/abs");
}

TEST(Paths, CanonicalOrSelfResolvesLinksAndKeepsMissingPaths) {
  korvex_test::TempDir dir;
  std::filesystem::create_directories(dir / "real" / "sub");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  const auto real = std::filesystem::canonical(dir / "real");
  // The ".." is applied after the link is followed, so the result lies under real, not under dir.
  EXPECT_EQ(paths::canonical_or_self(dir / "link" / "sub" / ".." / "sub"), real / "sub");
  // A missing name makes resolving fail, so the input comes back unchanged, link included.
  EXPECT_EQ(paths::canonical_or_self(dir / "link" / "gone.rs"), dir / "link" / "gone.rs");
}

TEST(Paths, CanonicalResolverAnswersAsCanonicalDoes) {
  namespace fs = std::filesystem;
  korvex_test::TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  for (const char* name : {"a.cpp", "b.cpp", "target.cpp"}) std::ofstream(dir / "real" / "sub" / name) << name;
  // A link to an existing file is not plain, so the resolver must defer and land on target.cpp.
  fs::create_symlink(dir / "real" / "sub" / "target.cpp", dir / "real" / "sub" / "alias.cpp");
  // A dangling link, for which files::canonical reports an error that the resolver must reproduce.
  fs::create_symlink(dir / "real" / "gone.cpp", dir / "real" / "sub" / "dangling.cpp");
  // A regular file, used below as if it were a directory.
  std::ofstream(dir / "real" / "plain") << "not a directory";
  // Enough names in one directory for the resolver to list it.
  std::vector<fs::path> asked;
  // Ten names under the same parent text: the ninth makes the resolver list the directory, and the
  // tenth uses the listing.
  for (int i = 0; i < 10; ++i) {
    const std::string name = "n" + std::to_string(i) + ".cpp";
    std::ofstream(dir / "real" / "sub" / name) << name;
    asked.push_back(dir / "link" / "sub" / name);
  }
  // a.cpp is answered from the listing. real/sub/b.cpp has its own parent key. late.cpp is missing
  // in the first round. "sub//b.cpp" keys its parent as "sub/". Then come a link, a dangling link
  // and a missing name, then "..", "." and a trailing slash. nowhere is a failing parent, plain is
  // a file as parent, and "sub/../sub" is a parent text containing "..".
  asked.insert(asked.end(), {dir / "link" / "sub" / "a.cpp", dir / "real" / "sub" / "b.cpp",
                             dir / "link" / "sub" / "late.cpp", fs::path((dir / "link" / "sub").string() + "//b.cpp"),
                             dir / "link" / "sub" / "alias.cpp", dir / "link" / "sub" / "dangling.cpp",
                             dir / "link" / "sub" / "missing.cpp", dir / "link" / "sub" / "..",
                             dir / "link" / "sub" / ".", dir / "link" / "sub" / "", dir / "nowhere" / "a.cpp",
                             dir / "real" / "plain" / "a.cpp", dir / "link" / "sub" / ".." / "sub" / "a.cpp"});
  paths::CanonicalResolver resolver;
  // Twice each, so that the second asks the directory already resolved and listed: a file made
  // since is found all the same.
  for (int round = 0; round < 2; ++round) {
    // Created after the listing, so the resolver must fall back to find it.
    if (round == 1) std::ofstream(dir / "real" / "sub" / "late.cpp") << "late";
    for (const fs::path& path : asked) {
      const auto expected = korvex_common::files::canonical(path);
      const auto resolved = resolver.canonical(path);
      // Success or failure must match before the values or error chains are compared.
      ASSERT_EQ(resolved.has_value(), expected.has_value()) << path;
      if (expected) {
        EXPECT_EQ(*resolved, *expected) << path;
      } else {
        EXPECT_EQ(resolved.error().chain, expected.error().chain) << path;
      }
    }
  }
}

TEST(Paths, FileNameComponentEncodesSlashAndPercent) {
  EXPECT_EQ(paths::file_name_component("@acme/web"), "@acme%2Fweb");
  // "%" becomes "%25" and each "/" becomes "%2F", so "100%/a/b" gives "100%25%2Fa%2Fb".
  EXPECT_EQ(paths::file_name_component("100%/a/b"), "100%25%2Fa%2Fb");
  EXPECT_EQ(paths::file_name_component("plain-name.x"), "plain-name.x");
  // Encoding keeps names apart: "a/b" and "a%2Fb" stay two names.
  EXPECT_NE(paths::file_name_component("a/b"), paths::file_name_component("a%2Fb"));
}

TEST(Paths, ForwardSlashes) {
  EXPECT_EQ(korvex_common::paths::forward_slashes("src\\a\\b.rs"), "src/a/b.rs");
  EXPECT_EQ(korvex_common::paths::forward_slashes("/already/fine"), "/already/fine");
}
