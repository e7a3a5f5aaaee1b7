// korvex on a real docker engine, seen from outside: container execution of a command package in
// the local test image, compose scopes of busybox services with health checks, and what is left of
// a run's containers, networks and volumes after every way it can end. The packages are the
// scripts of tests/fixtures/docker; every port is published on 127.0.0.1 only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex_test::lines_of;
using korvex_test::read_file;
using korvex_test::RunResult;
using korvex_test::shell_quoted;
using korvex_test::TempDir;
using korvex_test::write_file;

using korvex_test::contains;

// The project `shop` with the compose services of the fixture; `packages` is the YAML of its
// packages (indented by 6) and `adapters` an optional top-level section.
std::string shop_config(const std::string& packages, const std::string& adapters = "") {
  return adapters + R"(projects:
  shop:
    compose: shop/compose.yaml
    services:
      web: {service: web, port: 8080}
      sick: {service: sick, port: 8080}
    packages:
)" + packages + R"(scopes:
  web: {projects: [shop], services: {shop: [web]}}
  sick: {projects: [shop], services: {shop: [sick]}}
)";
}

// A git repository holding the fixture's compose file and, per package directory, its script.
class Repo {
 public:
  Repo(const std::string& config, const std::map<std::string, std::string>& package_scripts) {
    const fs::path fixture = korvex_test::fixtures_dir() / "docker";
    fs::create_directories(root() / "shop");
    fs::copy_file(fixture / "compose.yaml", root() / "shop/compose.yaml");
    for (const auto& [package, script] : package_scripts) {
      fs::create_directories(root() / "shop" / package);
      fs::copy_file(fixture / script, root() / "shop" / package / script);
    }
    write_file(root() / "test.yaml", config);
    korvex_test::git_init(root());
  }
  const fs::path& root() const { return dir_.path(); }

  // The id of the run (the one directory below the runs base), empty when there is none yet.
  std::string run_id() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root() / "target/korvex/runs", ec)) {
      if (entry.is_directory()) return entry.path().filename().string();
    }
    return "";
  }
  fs::path adapter_dir(const std::string& package, const std::string& phase) const {
    return root() / "target/korvex/runs" / run_id() / "reports/adapters/shop" / package / phase;
  }
  nlohmann::json result(const std::string& package, const std::string& phase) const {
    return nlohmann::json::parse(read_file(adapter_dir(package, phase) / "result.json"), nullptr, false)["result"];
  }

 private:
  korvex_test::GitEnv git_env_;
  TempDir dir_;
};

std::string run_environment() {
  return "env -u KORVEX_WORKSPACE_ROOT -u KORVEX_SKIP_DOCKER -u KORVEX_SKIP_COVERAGE KORVEX_NO_OPEN=1 "
         "KORVEX_PROBE_URL=http://127.0.0.1:9/probe ";
}

RunResult korvex(const Repo& repo, const std::string& args = "") {
  return korvex_test::run_shell("cd " + shell_quoted(repo.root()) + " && " + run_environment() +
                                shell_quoted(korvex_test::korvex_exe()) + " " + args);
}

// What the engine still holds of the run: its containers (by the label of container execution
// and by the compose project), networks and volumes, one line each.
std::vector<std::string> leftovers(const std::string& run_id) {
  EXPECT_FALSE(run_id.empty());
  const std::string project = "label=com.docker.compose.project=korvex-" + run_id;
  std::vector<std::string> out;
  for (const std::string& query : {"ps -aq --filter label=korvex.run=" + run_id, "ps -aq --filter " + project,
                                   "network ls -q --filter " + project, "volume ls -q --filter " + project}) {
    RunResult listed = korvex_test::run_shell("docker " + query);
    EXPECT_EQ(listed.status, 0) << query << ": " << listed.err;
    for (const auto& line : lines_of(listed.out)) {
      if (!line.empty()) out.push_back(query + ": " + line);
    }
  }
  return out;
}

std::vector<std::string> test_names(const nlohmann::json& response, const char* status) {
  std::vector<std::string> out;
  for (const auto& test : response["tests"]) {
    if (test["status"] == status) out.push_back(test["name"]);
  }
  return out;
}

std::string message_of(const nlohmann::json& response, const std::string& test) {
  for (const auto& t : response["tests"]) {
    if (t["name"] == test && t["message"].is_string()) return t["message"];
  }
  return "";
}

class DockerEngine : public testing::Test {
 protected:
  void SetUp() override {
    KORVEX_REQUIRE_DOCKER_ENGINE();
    KORVEX_REQUIRE_TOOL("git");
  }
};

// The package that reports, from inside the test image, what its container was given.
std::string container_package(const std::string& adapter, const std::string& runner) {
  return "      app:\n        adapter: " + adapter + "\n        execution: container\n        kinds: [integration]\n"
         "        manifest: shop/app/in-container\n        options: {image: " + std::string(korvex_test::TEST_IMAGE) +
         ", command: ./in-container}\n        integration: " + runner + "\n";
}

TEST_F(DockerEngine, CommandPackageRunsInTheTestImageAndIsReadBack) {
  Repo repo(shop_config(""), {{"app", "in-container"}});
  write_file(repo.root() / "test.yaml",
             shop_config(container_package("command", "{args: [" + (repo.root() / "shop/app").string() + "]}")));
  RunResult run = korvex(repo);
  EXPECT_EQ(run.status, 0) << run.out << run.err;

  const nlohmann::json response = repo.result("app", "integration");
  EXPECT_EQ(response["success"], true) << response.dump();
  EXPECT_EQ(test_names(response, "passed"),
            (std::vector<std::string>{"works in its package directory", "the package directory is below the mount",
                                      "writes to the mapped output directory", "loopback endpoints name the host"}))
      << response.dump();
  EXPECT_EQ(message_of(response, "works in its package directory"), "/workspace/shop/app");
  // What the container named below /workspace is read back as the repository's own files.
  EXPECT_EQ(response["tests"][0]["source"], (repo.root() / "shop/app/in-container").string()) << response.dump();
  const fs::path lcov = repo.root() / "target/korvex/runs" / repo.run_id() / "coverage/merged.lcov";
  EXPECT_TRUE(contains(read_file(lcov), "SF:shop/app/in-container\n")) << read_file(lcov);

  EXPECT_EQ(leftovers(repo.run_id()), std::vector<std::string>{});
}

// Scope `web` is booted once per phase (packages billing and orders see the same boot in the
// integration phase, orders a new one in the functional phase) and scope `sick` never becomes
// healthy, which fails its package ledger and nothing else.
TEST_F(DockerEngine, ScopesBootOncePerPhaseAndAnUnhealthyServiceFailsOnlyItsPackages) {
  const std::string web_package = "        adapter: command\n        manifest: shop/{}/check-web\n"
                                  "        options: {command: ./check-web}\n";
  auto package = [&](const std::string& name, const std::string& rest) {
    std::string text = web_package;
    text.replace(text.find("{}"), 2, name);
    return "      " + name + ":\n" + text + rest;
  };
  Repo repo(shop_config(package("billing", "        kinds: [integration]\n        integration: {scope: web}\n") +
                        package("ledger", "        kinds: [integration]\n        integration: {scope: sick}\n") +
                        package("orders", "        kinds: [integration, functional]\n"
                                          "        integration: {scope: web}\n        functional: {scope: web}\n")),
            {{"billing", "check-web"}, {"ledger", "check-web"}, {"orders", "check-web"}});
  RunResult run = korvex(repo, "--no-coverage");
  EXPECT_EQ(run.status, 1) << run.out << run.err;

  const nlohmann::json billing = repo.result("billing", "integration");
  const nlohmann::json orders = repo.result("orders", "integration");
  const nlohmann::json orders_later = repo.result("orders", "functional");
  for (const auto* response : {&billing, &orders, &orders_later}) {
    EXPECT_EQ((*response)["success"], true) << response->dump();
    EXPECT_EQ(test_names(*response, "passed"),
              (std::vector<std::string>{"web answers", "env.json names the endpoint"}))
        << response->dump();
  }
  const std::string first_boot = message_of(billing, "web answers");
  EXPECT_FALSE(first_boot.empty());
  EXPECT_EQ(message_of(orders, "web answers"), first_boot);
  EXPECT_NE(message_of(orders_later, "web answers"), first_boot);

  const nlohmann::json ledger = repo.result("ledger", "integration");
  EXPECT_EQ(ledger["success"], false);
  EXPECT_TRUE(contains(ledger.dump(), "docker compose up failed for scope `sick`")) << ledger.dump();

  EXPECT_EQ(leftovers(repo.run_id()), std::vector<std::string>{});
}

// An adapter killed at its limit leaves its `docker run` client dead and the container running:
// korvex removes the container, and the phase's teardown the scope's services.
TEST_F(DockerEngine, TimeOutRemovesTheContainerAndTearsTheScopeDown) {
  const std::string slow = "adapters:\n  slow:\n    command: " + korvex_test::korvex_exe().string() +
                           "\n    args: [adapter, command]\n    timeout_secs: 5\n";
  Repo repo(shop_config(""), {{"app", "in-container"}});
  write_file(repo.root() / "test.yaml",
             shop_config(container_package("slow", "{scope: web, args: [" + (repo.root() / "shop/app").string() +
                                                       ", --hold]}"),
                         slow));
  const auto start = std::chrono::steady_clock::now();
  RunResult run = korvex(repo, "--no-coverage");
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(120));
  EXPECT_TRUE(fs::exists(repo.adapter_dir("app", "integration") / "holding")) << "the container never ran";
  const nlohmann::json response = repo.result("app", "integration");
  EXPECT_TRUE(contains(response.dump(), "test process exceeded 5s")) << response.dump();
  EXPECT_EQ(leftovers(repo.run_id()), std::vector<std::string>{});
}

bool wait_for_file(const Repo& repo, const std::string& package, const std::string& phase, const char* name) {
  for (int i = 0; i < 1200; ++i) {
    if (!repo.run_id().empty() && fs::exists(repo.adapter_dir(package, phase) / name)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Interrupted while its container runs (and a scope is up, or none), korvex ends with 130 (129
// when its terminal hung up) and leaves neither behind.
TEST_F(DockerEngine, InterruptRemovesTheContainerAndTearsTheScopeDown) {
  struct Case {
    int signal;
    const char* scope;
    int status;
  };
  for (const Case& c : {Case{SIGINT, "", 130}, Case{SIGTERM, "scope: web, ", 130}, Case{SIGINT, "scope: web, ", 130},
                        Case{SIGHUP, "scope: web, ", 129}}) {
    SCOPED_TRACE(std::string(strsignal(c.signal)) + " " + c.scope);
    Repo repo(shop_config(""), {{"app", "in-container"}});
    write_file(repo.root() / "test.yaml",
               shop_config(container_package(
                   "command", std::string("{") + c.scope + "args: [" + (repo.root() / "shop/app").string() + ", --hold]}")));
    pid_t program = korvex_test::start_korvex(repo.root(), {"KORVEX_PROBE_URL=http://127.0.0.1:9/probe"});
    ASSERT_GT(program, 0);
    const bool held = wait_for_file(repo, "app", "integration", "holding");
    ASSERT_EQ(::kill(program, held ? c.signal : SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(program, &status, 0), program);
    ASSERT_TRUE(held) << "the container never ran";
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status);
    EXPECT_EQ(leftovers(repo.run_id()), std::vector<std::string>{});
  }
}

}  // namespace
