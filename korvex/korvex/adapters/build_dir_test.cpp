/*
 * Exercises the build directory on a temporary tree. It checks where create puts the directory
 * with and without KORVEX_RUN_DIR, and that remove_files and clear leave links and whatever lies
 * behind them alone. It checks that a link anywhere on the way below the korvex directory fails
 * both create and hold with the same message. It also checks that the lock admits one holder at a
 * time, and that keep copies reports out to the output directory.
 */
#include "korvex/adapters/build_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace build_dir = korvex::adapters::build_dir;
using korvex_common::adapter::AdapterRequest;
using korvex_test::TempDir;
using korvex_test::read_file;
using korvex_test::write_file;

// A request of a run whose runs directory is `runs`.
AdapterRequest run_request(const fs::path& runs, const std::string& project, const std::string& package) {
  AdapterRequest request;
  request.project = project;
  request.package = package;
  request.output = runs / "R/reports/adapters" / project / package / "unit";
  // The run directory is runs/R, so the base is the directory that holds runs, and the build lands
  // in builds/{project}/{package} beside it.
  request.env["KORVEX_RUN_DIR"] = (runs / "R").string();
  return request;
}

TEST(BuildDir, BesideTheRunsOrInTheOutputDirectory) {
  TempDir dir;
  AdapterRequest request;
  request.project = "web";
  request.package = "@acme/calc";
  request.output = dir / "target/korvex/runs/R/reports/adapters/web/@acme/calc/unit";
  // No KORVEX_RUN_DIR is set yet, so the build goes into the output directory.
  auto created = build_dir::create(request);
  ASSERT_TRUE(created) << created.error().alternate();
  EXPECT_EQ(*created, request.output / "build");
  EXPECT_TRUE(fs::is_directory(*created));
  // The trailing slash checks that it is dropped before the two parent steps.
  request.env["KORVEX_RUN_DIR"] = (dir / "target/korvex/runs/R/").string();
  // Beside the runs directory, which holds runs only.
  created = build_dir::create(request);
  ASSERT_TRUE(created) << created.error().alternate();
  EXPECT_EQ(*created, dir / "target/korvex/builds/web/@acme/calc");
  EXPECT_TRUE(fs::is_directory(*created));
  // Names that would lead out of the builds directory keep the build in the output directory.
  for (const char* name : {"..", ".", "a/../../b", "/abs", ""}) {
    SCOPED_TRACE(name);
    AdapterRequest odd = request;
    // Only the package changes, and each of these names fails stays_below.
    odd.package = name;
    created = build_dir::create(odd);
    ASSERT_TRUE(created) << created.error().alternate();
    EXPECT_EQ(*created, request.output / "build");
  }
}

TEST(BuildDir, RemovesWhatIsStaleAndNothingThroughLinks) {
  TempDir dir;
  const fs::path build = dir / "build";
  write_file(build / "reports/TEST-A.xml", "<x/>");
  write_file(build / "classes/A.class", "");
  write_file(dir / "elsewhere/TEST-B.xml", "<x/>");
  // A directory link that holds a matching file, and a file link with a matching name: neither may
  // be followed or removed.
  fs::create_directory_symlink(dir / "elsewhere", build / "linked");
  fs::create_symlink(dir / "elsewhere/TEST-B.xml", build / "TEST-C.xml");
  // A file is stale when it ends in .xml, judged on its path relative to build.
  auto removed = build_dir::remove_files(build, [](const fs::path& relative) { return relative.extension() == ".xml"; });
  ASSERT_TRUE(removed) << removed.error().alternate();
  EXPECT_FALSE(fs::exists(build / "reports/TEST-A.xml"));
  EXPECT_TRUE(fs::exists(build / "classes/A.class"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/TEST-B.xml"));
  // The link itself is still there, not only its target.
  EXPECT_TRUE(fs::is_symlink(build / "TEST-C.xml"));
  // A missing directory succeeds with nothing to do.
  EXPECT_TRUE(build_dir::remove_files(dir / "missing", [](const fs::path&) { return true; }));
}

TEST(BuildDir, LinkOnTheWayIsThePackagesErrorAndNothingBehindItIsTouched) {
  // A link at the builds directory, at the project directory or at the package directory, each
  // below the korvex directory that serves as base.
  for (const char* linked : {"builds", "builds/jvm", "builds/jvm/calc"}) {
    SCOPED_TRACE(linked);
    TempDir dir;
    const fs::path korvex_dir = dir / "target/korvex";
    const fs::path users = dir / "users";
    // Each file lies where the build directory would land through one of the links: users/jvm/calc
    // for a linked builds, users/calc for a linked builds/jvm, and users itself for a linked
    // builds/jvm/calc.
    write_file(users / "calc/surefire-reports/TEST-Mine.xml", "<mine/>");
    write_file(users / "jvm/calc/jacoco.exec", "mine");
    write_file(users / "surefire-reports/TEST-Old.xml", "<old/>");
    fs::create_directories((korvex_dir / linked).parent_path());
    fs::create_directory_symlink(users, korvex_dir / linked);
    const AdapterRequest request = run_request(korvex_dir / "runs", "jvm", "calc");

    // The message names the link itself, not the path through it.
    const std::string message = (korvex_dir / linked).string() +
                                " is a symbolic link; korvex keeps its build directories itself";
    auto created = build_dir::create(request);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().alternate(), message);
    // hold fails the same way, since it creates the directory before it locks anything.
    auto held = build_dir::hold(request, 0, [](const std::string&) {});
    ASSERT_FALSE(held);
    EXPECT_EQ(held.error().alternate(), message);
    EXPECT_EQ(read_file(users / "calc/surefire-reports/TEST-Mine.xml"), "<mine/>");
    EXPECT_EQ(read_file(users / "jvm/calc/jacoco.exec"), "mine");
    EXPECT_EQ(read_file(users / "surefire-reports/TEST-Old.xml"), "<old/>");
    // No lock file appeared in any of the places the links lead to.
    EXPECT_FALSE(fs::exists(users / build_dir::LOCK_NAME));
    EXPECT_FALSE(fs::exists(users / "jvm/calc" / build_dir::LOCK_NAME));
    EXPECT_FALSE(fs::exists(users / "calc" / build_dir::LOCK_NAME));
  }
}

TEST(BuildDir, HeldByOneRunAtATime) {
  TempDir dir;
  const AdapterRequest request = run_request(dir / "target/korvex/runs", "native", "calc");
  std::vector<std::string> said;
  const auto say = [&](const std::string& line) { said.push_back(line); };
  // With a zero limit, a free lock is taken at once and the waiting line is never given.
  auto first = build_dir::hold(request, 0, say);
  ASSERT_TRUE(first) << first.error().alternate();
  EXPECT_TRUE(said.empty());
  EXPECT_TRUE(fs::is_regular_file(dir / "target/korvex/builds/native/calc" / build_dir::LOCK_NAME));

  const std::string line = "waiting for the build directory of native/calc, in use by another korvex run";
  // A second hold while the first descriptor is open waits one second, gives the line once, and
  // fails.
  auto second = build_dir::hold(request, 1, say);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), line);
  // The line is the error's message and the timeout is its detail, as alternate() shows.
  EXPECT_EQ(second.error().alternate(), line + ": still in use after 1s");
  EXPECT_EQ(said, std::vector<std::string>{line});

  // Resetting the first descriptor releases the lock for the third hold.
  first->reset();
  said.clear();
  auto third = build_dir::hold(request, 0, say);
  ASSERT_TRUE(third) << third.error().alternate();
  EXPECT_TRUE(said.empty());
}

TEST(BuildDir, ClearKeepsOnlyTheLock) {
  TempDir dir;
  const fs::path build = dir / "build";
  write_file(build / build_dir::LOCK_NAME, "");
  write_file(build / "CMakeCache.txt", "old");
  write_file(build / "sub/a.o", "");
  write_file(dir / "elsewhere/kept", "kept");
  // A link to a directory outside the build directory: clear must remove the link without emptying
  // its target.
  fs::create_directory_symlink(dir / "elsewhere", build / "linked");
  ASSERT_TRUE(build_dir::clear(build));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(build)) left.push_back(entry.path().filename());
  // Only the lock file is left; the link went with everything else.
  EXPECT_EQ(left, std::vector<fs::path>{build_dir::LOCK_NAME});
  EXPECT_EQ(read_file(dir / "elsewhere/kept"), "kept");
}

TEST(BuildDir, KeepsTheReportsReadInTheOutputDirectory) {
  TempDir dir;
  const fs::path build = dir / "builds/jvm/calc";
  const fs::path output = dir / "runs/R/reports/adapters/jvm/calc/unit";
  write_file(build / "surefire-reports/TEST-A.xml", "<a/>");
  write_file(build / "site/jacoco/jacoco.xml", "<j/>");
  // An older copy already in the output directory is replaced.
  write_file(output / "surefire-reports/TEST-A.xml", "older");
  auto kept = build_dir::keep(build, {build / "surefire-reports/TEST-A.xml", build / "site/jacoco/jacoco.xml"}, output);
  ASSERT_TRUE(kept) << kept.error().alternate();
  EXPECT_EQ(read_file(output / "surefire-reports/TEST-A.xml"), "<a/>");
  EXPECT_EQ(read_file(output / "site/jacoco/jacoco.xml"), "<j/>");

  // A build in the output directory keeps them there already.
  write_file(output / "build/surefire-reports/TEST-B.xml", "<b/>");
  // A build inside the output directory copies nothing up to the top of the output directory.
  ASSERT_TRUE(build_dir::keep(output / "build", {output / "build/surefire-reports/TEST-B.xml"}, output));
  EXPECT_FALSE(fs::exists(output / "surefire-reports/TEST-B.xml"));

  // A report that does not exist fails, and the error's message names it.
  auto missing = build_dir::keep(build, {build / "surefire-reports/TEST-Gone.xml"}, output);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "keep " + (build / "surefire-reports/TEST-Gone.xml").string());
}

}  // namespace
