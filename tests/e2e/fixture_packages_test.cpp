// The Debian packages the toolchain fixtures need, as scripts/install-deps lists and installs them:
// each line names a fixture, and under CI every package is there, so that a machine set up by the
// script alone runs every toolchain test.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Fixture directory to its packages.
std::map<std::string, std::vector<std::string>> package_list() {
  std::map<std::string, std::vector<std::string>> fixtures;
  const auto listed = korvex_test::run_shell("'" + (korvex_test::source_dir() / "scripts/install-deps").string() +
                                             "' --fixture-packages");
  EXPECT_EQ(listed.status, 0) << listed.err;
  for (const auto& line : korvex_test::lines_of(listed.out)) {
    if (line.empty()) continue;
    const std::size_t colon = line.find(':');
    EXPECT_NE(colon, std::string::npos) << line;
    if (colon == std::string::npos) continue;
    std::istringstream words(line.substr(colon + 1));
    auto& packages = fixtures[line.substr(0, colon)];
    for (std::string word; words >> word;) packages.push_back(word);
  }
  return fixtures;
}

TEST(FixturePackages, ListedFixturesExist) {
  const auto fixtures = package_list();
  for (const char* toolchain : {"cargo", "cmake", "gradle", "maven", "playwright", "vitest"}) {
    EXPECT_TRUE(fixtures.contains(toolchain)) << toolchain;
  }
  for (const auto& [fixture, packages] : fixtures) {
    EXPECT_TRUE(fs::is_directory(korvex_test::fixtures_dir() / fixture)) << fixture;
  }
}

TEST(FixturePackages, InstalledUnderCi) {
  if (!korvex_test::have_tool("dpkg-query")) {
    if (korvex_test::running_in_ci()) FAIL() << "dpkg-query missing in CI";
    GTEST_SKIP() << "not a Debian system";
  }
  std::string missing;
  for (const auto& [fixture, packages] : package_list()) {
    for (const auto& package : packages) {
      auto status = korvex_test::run_shell("dpkg-query -W -f='${Status}' '" + package + "'");
      if (status.status != 0 || status.out != "install ok installed") missing += " " + fixture + ":" + package;
    }
  }
  if (missing.empty()) return;
  if (korvex_test::running_in_ci()) FAIL() << "packages missing (run scripts/install-deps):" << missing;
  GTEST_SKIP() << "packages missing:" << missing;
}

}  // namespace
