// `korvex adapter maven|gradle run` for a phase the JVM adapters do not serve: a failed response on
// standard output, status 0, and no build started.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;

// Both JVM adapters must reject the e2e phase as a failed response on standard output.
TEST(JvmAdapterCli, UnsupportedPhaseIsAFailedResponse) {
  korvex_test::TempDir temp;
  // Only the project directory is created; the pom.xml named as manifest never exists.
  fs::create_directories(temp / "project");
  for (const char* adapter : {"maven", "gradle"}) {
    // Labels any failure inside the loop with the adapter name.
    SCOPED_TRACE(adapter);
    nlohmann::json request = {{"protocol", 1},
                              {"project", "jvm"},
                              {"package", "calc"},
                              {"phase", "e2e"},
                              {"root", temp.path().string()},
                              {"manifest", (temp / "project/pom.xml").string()},
                              {"cwd", (temp / "project").string()},
                              {"output", (temp / "out" / adapter).string()},
                              {"execution", "local"},
                              {"coverage", false},
                              {"strict", false},
                              {"args", nlohmann::json::array()},
                              {"env", nlohmann::json::object()},
                              {"options", nlohmann::json::object()}};
    auto run = korvex_test::run_shell(
        "'" + korvex_test::korvex_exe().string() + "' adapter " + adapter + " run", request.dump());
    ASSERT_EQ(run.status, 0) << run.err;
    auto response = nlohmann::json::parse(run.out, nullptr, false);
    // Checking for a discarded parse first makes non-JSON output fail here, with that output
    // shown.
    ASSERT_FALSE(response.is_discarded()) << run.out;
    EXPECT_EQ(response["success"], false);
    EXPECT_EQ(response["tests"], nlohmann::json::array());
    EXPECT_EQ(response["diagnostics"], nlohmann::json::array({"JVM adapters support unit and integration phases"}));
    // No captured tests.stdout means no build process ran for the rejected phase.
    EXPECT_FALSE(fs::exists(temp / "out" / adapter / "tests.stdout"));
  }
}

}  // namespace
