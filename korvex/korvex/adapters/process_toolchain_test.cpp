// The toolchain runner's container execution on a real docker engine, in the local test image.
#include <gtest/gtest.h>

#include <chrono>

#include "korvex/adapters/process.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
namespace kp = korvex::adapters::process;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::ExecutionMode;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;

namespace {

class ContainerOnTheEngine : public testing::Test {
 protected:
  void SetUp() override { KORVEX_REQUIRE_DOCKER_ENGINE(); }

  AdapterRequest request() const {
    fs::create_directories(dir / "repo/.git");
    fs::create_directories(dir / "repo/app");
    AdapterRequest r;
    r.project = "shop";
    r.package = "app";
    r.phase = "unit";
    r.root = dir / "repo";
    r.cwd = dir / "repo/app";
    r.output = dir / "repo/out";
    r.execution = ExecutionMode::Container;
    r.options["image"] = korvex_test::TEST_IMAGE;
    return r;
  }

  // The containers of that name, running or not.
  static std::string containers_named(const std::string& name) {
    return korvex_test::run_shell("docker ps -aq --filter name=^" + name + "$").out;
  }

  TempDir dir;
  // Unique among the tests that share the engine.
  ScopedEnv run_id{"KORVEX_RUN_ID", "process-" + dir.path().filename().string()};
};

TEST_F(ContainerOnTheEngine, RunsInTheMountedPackageDirectory) {
  auto r = request();
  r.env["PACKAGE_DIR"] = r.cwd.string();
  auto ok = kp::run(r, "/bin/sh", {"-c", "pwd; echo \"$PACKAGE_DIR\"; ls /workspace"}, "tests");
  ASSERT_TRUE(ok) << ok.error().alternate();
  EXPECT_TRUE(*ok) << korvex_test::read_file(r.output / "tests.stderr");
  EXPECT_EQ(korvex_test::read_file(r.output / "tests.stdout"), "/workspace/app\n/workspace/app\napp\nout\n");
  EXPECT_EQ(containers_named(kp::container_name(r)), "") << "--rm removes it";
}

// Killing the `docker run` client at the limit leaves its container running, unless removed.
TEST_F(ContainerOnTheEngine, TimeOutRemovesTheContainer) {
  auto r = request();
  const auto start = std::chrono::steady_clock::now();
  auto ok = kp::run(r, "sleep", {"300"}, "tests", 2);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().alternate().starts_with("test process exceeded 2s")) << ok.error().alternate();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(containers_named(kp::container_name(r)), "");
}

}  // namespace
