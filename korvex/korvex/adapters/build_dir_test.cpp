#include "korvex/adapters/build_dir.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace build_dir = korvex::adapters::build_dir;
using korvex_common::adapter::AdapterRequest;
using korvex_test::TempDir;
using korvex_test::write_file;

TEST(BuildDir, BesideTheRunsOrInTheOutputDirectory) {
  AdapterRequest request;
  request.project = "web";
  request.package = "@acme/calc";
  request.output = "/repo/target/korvex/runs/R/reports/adapters/web/@acme/calc/unit";
  EXPECT_EQ(build_dir::for_package(request), request.output / "build");
  request.env["KORVEX_RUN_DIR"] = "/repo/target/korvex/runs/R/";
  EXPECT_EQ(build_dir::for_package(request), fs::path("/repo/target/korvex/runs/builds/web/@acme/calc"));
  // Names that would lead out of the builds directory keep the build in the output directory.
  for (const char* name : {"..", ".", "a/../../b", "/abs", ""}) {
    SCOPED_TRACE(name);
    AdapterRequest odd = request;
    odd.package = name;
    EXPECT_EQ(build_dir::for_package(odd), request.output / "build");
  }
}

TEST(BuildDir, RemovesWhatIsStaleAndNothingThroughLinks) {
  TempDir dir;
  const fs::path build = dir / "build";
  write_file(build / "reports/TEST-A.xml", "<x/>");
  write_file(build / "classes/A.class", "");
  write_file(dir / "elsewhere/TEST-B.xml", "<x/>");
  fs::create_directory_symlink(dir / "elsewhere", build / "linked");
  fs::create_symlink(dir / "elsewhere/TEST-B.xml", build / "TEST-C.xml");
  auto removed = build_dir::remove_files(build, [](const fs::path& relative) { return relative.extension() == ".xml"; });
  ASSERT_TRUE(removed) << removed.error().alternate();
  EXPECT_FALSE(fs::exists(build / "reports/TEST-A.xml"));
  EXPECT_TRUE(fs::exists(build / "classes/A.class"));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/TEST-B.xml"));
  EXPECT_TRUE(fs::is_symlink(build / "TEST-C.xml"));
  EXPECT_TRUE(build_dir::remove_files(dir / "missing", [](const fs::path&) { return true; }));
}

}  // namespace
