/*
 * Exercises scope boot and teardown against a fake docker placed first on PATH, which logs each
 * call's arguments and working directory and answers as a scenario file says. The fixture points
 * the workspace root, run directory and compose project into a temporary directory, unsets the
 * endpoint variables and writes the configuration. Because both booted collections are
 * process-wide and outlive a test, every test starts and ends by emptying them through a teardown
 * with KORVEX_SKIP_DOCKER set. Tests then compare the logged docker calls, the exported variables,
 * `env.json` and the returned registry.
 */
#include "korvex_core/workspace.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "test_support.hpp"

namespace fs = std::filesystem;
namespace ws = korvex_core::workspace;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::read_file;
using korvex_test::write_file;

namespace {

// Two projects share one compose file; "docs" has none.
constexpr const char* CONFIG = R"(projects:
  shop:
    compose: shop/docker-compose.yml
    services:
      web:
        service: shop-web
        port: 8080
      db:
        service: shop-db
        port: 5432
        kind: postgres
  billing-api:
    compose: shop/docker-compose.yml
    services:
      db:
        service: billing-db
        port: 5433
        kind: postgres
  docs: {}
scopes:
  both:
    projects: [shop, billing-api]
  store:
    projects: [shop]
    services:
      shop: [web]
  nothing:
    projects: [shop]
    services:
      shop: []
  empty:
    projects: []
)";

using Call = std::vector<std::string>;

// Members initialize in declaration order, so `temp` exists before the paths built from it and
// before the variables that name them.
class Workspace : public testing::Test {
 protected:
  TempDir temp;
  fs::path root = temp / "repo";
  fs::path run_dir = temp / "run";
  fs::path log = temp / "docker.log";
  fs::path cwd_log = temp / "docker-cwd.log";
  fs::path scenario = temp / "scenario";
  // With the fakes directory first, "docker" resolves to the fake rather than to any installed
  // engine.
  ScopedEnv path{"PATH", korvex_test::path_with_first(korvex_test::fakes_dir())};
  ScopedEnv workspace{"KORVEX_WORKSPACE_ROOT", root.string()};
  ScopedEnv run{"KORVEX_RUN_DIR", run_dir.string()};
  ScopedEnv project{"KORVEX_COMPOSE_PROJECT", "korvex-r1"};
  // Unset, so boots reach docker unless a test sets the flag itself.
  ScopedEnv skip{"KORVEX_SKIP_DOCKER", std::nullopt};
  ScopedEnv log_env{"KORVEX_FAKE_DOCKER_LOG", log.string()};
  ScopedEnv cwd_env{"KORVEX_FAKE_DOCKER_CWD_LOG", cwd_log.string()};
  ScopedEnv scenario_env{"KORVEX_FAKE_DOCKER_SCENARIO", scenario.string()};
  ScopedEnv port_env{"KORVEX_FAKE_DOCKER_PORT", std::nullopt};
  // Held for the whole test so the endpoint variables stay unset until the fixture is destroyed.
  std::vector<std::unique_ptr<ScopedEnv>> exported;

  void SetUp() override {
    // Spelled as endpoint_prefix builds them: only letters are upper-cased, so "billing-api" with
    // key "db" gives KORVEX_BILLING-API_DB and keeps its hyphen.
    for (const char* service : {"SHOP_WEB", "SHOP_DB", "BILLING-API_DB"}) {
      for (const char* suffix : {"_HOST", "_PORT", "_URL"}) {
        exported.push_back(std::make_unique<ScopedEnv>(std::string("KORVEX_") + service + suffix, std::nullopt));
      }
    }
    // Written under the workspace root, where the configuration is looked for.
    write_file(root / "test.yaml", CONFIG);
    forget();
  }
  void TearDown() override { forget(); }

  // Empties both collections without a docker command.
  static void forget() {
    // With the flag set, teardown clears both collections and runs no command.
    ScopedEnv skip_now("KORVEX_SKIP_DOCKER", "1");
    ASSERT_TRUE(ws::teardown_scopes());
  }

  // The log holds one argument per line, each call closed by "---". `out` starts with one open
  // call and each separator opens the next, so the last, always empty, is dropped: "info\n---\n"
  // gives [[info], []], then [[info]]; an empty log gives no calls.
  std::vector<Call> calls() const {
    std::vector<Call> out(1);
    for (const auto& line : korvex_test::lines_of(read_file(log))) {
      if (line == "---") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    out.pop_back();
    return out;
  }
  // Removing the log restarts the record, so later checks see only new calls.
  void clear_calls() const { fs::remove(log); }

  std::string compose_file() const { return (root / "shop" / "docker-compose.yml").string(); }
  // The expected arguments after the program name, which the fake does not log (`docker info` is
  // logged as "info").
  Call compose(std::initializer_list<std::string> files, std::initializer_list<std::string> rest) const {
    Call call = {"compose", "-p", "korvex-r1"};
    for (const auto& file : files) {
      call.push_back("-f");
      call.push_back(file);
    }
    call.insert(call.end(), rest);
    return call;
  }
  // "<unset>" keeps an unset variable apart from one set to an empty string.
  static std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "<unset>";
  }
};

TEST_F(Workspace, BootRunsTheExactCommandsAndExportsEndpoints) {
  write_file(scenario,
             "port shop-db out 0.0.0.0:49153\n"
             "port shop-web out [::]:49154\n"
             "port billing-db out   127.0.0.1:5  \n");
  auto registry = ws::boot_scope("both");
  ASSERT_TRUE(registry) << registry.error().alternate();

  const std::string file = compose_file();
  // Both projects name the same file, so `up` gets it twice; services come in project order (shop,
  // billing-api), then key order (db before web).
  EXPECT_EQ(calls(), (std::vector<Call>{
                         {"info"},
                         compose({file, file}, {"up", "-d", "--build", "--wait", "shop-db", "shop-web", "billing-db"}),
                         compose({file, file}, {"port", "shop-db", "5432"}),
                         compose({file, file}, {"port", "shop-web", "8080"}),
                         compose({file, file}, {"port", "billing-db", "5433"}),
                     }));
  // Every compose command runs in the workspace root (`info` needs no directory).
  auto dirs = korvex_test::lines_of(read_file(cwd_log));
  ASSERT_EQ(dirs.size(), 5u);
  // From 1: `info` is run without a working directory.
  for (std::size_t i = 1; i < dirs.size(); ++i) EXPECT_EQ(dirs[i], root.string());

  EXPECT_EQ(env("KORVEX_SHOP_DB_HOST"), "127.0.0.1");
  EXPECT_EQ(env("KORVEX_SHOP_DB_PORT"), "49153");
  EXPECT_EQ(env("KORVEX_SHOP_DB_URL"), "<unset>") << "only http services get a URL";
  // The IPv6 host is kept as printed and used verbatim in the URL.
  EXPECT_EQ(env("KORVEX_SHOP_WEB_HOST"), "[::]");
  EXPECT_EQ(env("KORVEX_SHOP_WEB_URL"), "http://[::]:49154");
  EXPECT_EQ(env("KORVEX_BILLING-API_DB_HOST"), "127.0.0.1");
  EXPECT_EQ(env("KORVEX_BILLING-API_DB_PORT"), "5");

  // Keys are "project.key", written in map order.
  EXPECT_EQ(read_file(run_dir / "env.json"), R"({
  "billing-api.db": {
    "host": "127.0.0.1",
    "kind": "postgres",
    "port": 5,
    "url": null
  },
  "shop.db": {
    "host": "127.0.0.1",
    "kind": "postgres",
    "port": 49153,
    "url": null
  },
  "shop.web": {
    "host": "[::]",
    "kind": "http",
    "port": 49154,
    "url": "http://[::]:49154"
  }
})");
  const ws::ServiceRegistry expected = {
      {{"billing-api", "db"}, {"billing-api", "db", "postgres", "127.0.0.1", 5, std::nullopt}},
      {{"shop", "db"}, {"shop", "db", "postgres", "127.0.0.1", 49153, std::nullopt}},
      {{"shop", "web"}, {"shop", "web", "http", "[::]", 49154, "http://[::]:49154"}},
  };
  EXPECT_EQ(*registry, expected);

  // Booted already: answered from the environment, docker untouched.
  clear_calls();
  // Found among the booted names, so the registry is rebuilt from the variables just exported; it
  // matches because the _URL variable equals the URL the boot built.
  auto again = ws::boot_scope("both");
  ASSERT_TRUE(again) << again.error().alternate();
  EXPECT_EQ(*again, expected);
  EXPECT_TRUE(calls().empty());

  // The shared compose file is taken down once, and afterwards a boot starts docker again.
  ASSERT_TRUE(ws::teardown_scopes());
  // One -f: the duplicate was dropped when the files were recorded.
  EXPECT_EQ(calls(), (std::vector<Call>{compose({file}, {"down", "-v"})}));
  clear_calls();
  // Without a scenario the fake falls back to its default reply, which gives port 49153 here.
  fs::remove(scenario);
  ASSERT_TRUE(ws::boot_scope("store"));
  EXPECT_EQ(calls().size(), 3u) << "info, up, port";
  EXPECT_EQ(read_file(run_dir / "env.json"), R"({
  "shop.web": {
    "host": "127.0.0.1",
    "kind": "http",
    "port": 49153,
    "url": "http://127.0.0.1:49153"
  }
})") << "only the last boot's services";
  // Teardown clears the collections but leaves the variables of earlier boots in place.
  EXPECT_EQ(env("KORVEX_SHOP_DB_PORT"), "49153") << "variables are never removed";
}

// A failing `down` must keep the scope booted and its file recorded.
TEST_F(Workspace, FailedTeardownKeepsBothCollections) {
  ASSERT_TRUE(ws::boot_scope("store"));
  write_file(scenario, "down exit 1\n");
  clear_calls();
  auto failed = ws::teardown_scopes();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().alternate(), "Docker teardown failed");

  // The scope is still known as booted ...
  clear_calls();
  ASSERT_TRUE(ws::boot_scope("store"));
  EXPECT_TRUE(calls().empty());
  // ... and its file is still taken down by the next teardown.
  fs::remove(scenario);
  ASSERT_TRUE(ws::teardown_scopes());
  EXPECT_EQ(calls(), (std::vector<Call>{compose({compose_file()}, {"down", "-v"})}));
  clear_calls();
  ASSERT_TRUE(ws::teardown_scopes());
  EXPECT_TRUE(calls().empty()) << "nothing left to take down";
}

TEST_F(Workspace, SkipDockerOnlyForOneOrTrue) {
  struct Case {
    std::string value;
    bool docker;
  };
  // Only "1" and "true" in any ASCII case count as set; "yes" and "0" still run docker.
  for (const auto& c : {Case{"TRUE", false}, Case{"1", false}, Case{"true", false}, Case{"yes", true}, Case{"0", true}}) {
    SCOPED_TRACE(c.value);
    forget();
    clear_calls();
    ScopedEnv skip_value("KORVEX_SKIP_DOCKER", c.value);
    auto registry = ws::boot_scope("store");
    ASSERT_TRUE(registry) << registry.error().alternate();
    EXPECT_EQ(!calls().empty(), c.docker);
    ASSERT_TRUE(ws::teardown_scopes());
    if (!c.docker) {
      EXPECT_TRUE(calls().empty());
      EXPECT_EQ(*registry, (ws::ServiceRegistry{{{"shop", "web"}, {"shop", "web", "http", "127.0.0.1", 8080, std::nullopt}}}));
    }
  }
}

TEST_F(Workspace, ScopeNoneAndRegistryFromEnvironment) {
  // "none" matches in any case and yields every configured service without a docker call.
  auto registry = ws::boot_scope("NONE");
  ASSERT_TRUE(registry) << registry.error().alternate();
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(*registry, (ws::ServiceRegistry{
                           {{"billing-api", "db"}, {"billing-api", "db", "postgres", "127.0.0.1", 5433, std::nullopt}},
                           {{"shop", "db"}, {"shop", "db", "postgres", "127.0.0.1", 5432, std::nullopt}},
                           {{"shop", "web"}, {"shop", "web", "http", "127.0.0.1", 8080, std::nullopt}},
                       }));

  ScopedEnv host("KORVEX_SHOP_WEB_HOST", "10.0.0.2");
  // A leading plus is accepted by the port parser, giving 7000.
  ScopedEnv port("KORVEX_SHOP_WEB_PORT", "+7000");
  ScopedEnv url("KORVEX_SHOP_WEB_URL", "http://elsewhere/");
  // 70000 does not fit 16 bits, so the configured 5432 is used instead of an error.
  ScopedEnv bad_port("KORVEX_SHOP_DB_PORT", "70000");
  auto store = ws::load_registry_from_env("store");
  ASSERT_TRUE(store) << store.error().alternate();
  EXPECT_EQ(*store, (ws::ServiceRegistry{{{"shop", "web"}, {"shop", "web", "http", "10.0.0.2", 7000, "http://elsewhere/"}}}));
  auto every = ws::load_registry_from_env(std::nullopt);
  ASSERT_TRUE(every);
  EXPECT_EQ(every->at({"shop", "db"}).port, 5432) << "an unreadable port falls back to the configured one";

  // The error lists scopes and projects together, sorted.
  auto unknown = ws::load_registry_from_env("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().alternate(),
            "unknown korvex scope `nope`; known scopes/projects: billing-api, both, docs, empty, nothing, shop, store");
}

// docker cannot be started at all, which counts as unavailable just like a failing exit.
TEST_F(Workspace, DockerMissingFromPath) {
  TempDir empty_bin;
  ScopedEnv no_docker("PATH", empty_bin.path().string());
  auto registry = ws::boot_scope("store");
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().alternate(), "docker is not available; install Docker or set scope=none / KORVEX_SKIP_DOCKER=1");
  EXPECT_FALSE(ws::docker_available());
}

// A non-zero `docker info` ends the boot before any compose command.
TEST_F(Workspace, DockerInfoFailingMeansUnavailable) {
  write_file(scenario, "info exit 1\n");
  EXPECT_FALSE(ws::docker_available());
  clear_calls();
  EXPECT_FALSE(ws::boot_scope("store"));
  EXPECT_EQ(calls(), (std::vector<Call>{{"info"}}));
}

TEST_F(Workspace, PortOutputTable) {
  struct Case {
    std::string output;  // printf %b form
    std::string host;    // empty: the boot fails with `error`
    std::uint16_t port = 0;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0:49153", "127.0.0.1", 49153, ""},
      {"[::]:49153", "[::]", 49153, ""},
      {"garbage", "", 0, "invalid docker compose port output: garbage"},
      {"x:70000", "", 0, "mapped port: number too large to fit in target type"},
      {"x:", "", 0, "mapped port: cannot parse integer from empty string"},
      {"x:-1", "", 0, "mapped port: invalid digit found in string"},
      {"\\0377:49153", "", 0, "docker compose port printed invalid UTF-8"},
      // One line per address family, as for a port published on both: the IPv4 one counts.
      {"0.0.0.0:49153\\n[::]:49153", "127.0.0.1", 49153, ""},
      {"[::]:49154\\n0.0.0.0:49155\\n", "127.0.0.1", 49155, ""},
      {"[::]:49156\\n[::1]:49157", "[::]", 49156, ""},
      {"\\n\\n", "", 0, "invalid docker compose port output: "},
      // What an engine prints for a port it has not published.
      {":0", "", 0, "invalid docker compose port output: :0"},
      // A long reply is quoted by its beginning.
      {std::string(5000, 'g'), "", 0, "invalid docker compose port output: " + std::string(200, 'g') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    // Each case must boot afresh, or the second would be answered from the environment.
    forget();
    write_file(scenario, "port shop-web out " + c.output + "\n");
    auto registry = ws::boot_scope("store");
    if (c.host.empty()) {
      ASSERT_FALSE(registry);
      EXPECT_EQ(registry.error().alternate(), c.error);
    } else {
      ASSERT_TRUE(registry) << registry.error().alternate();
      EXPECT_EQ(registry->at({"shop", "web"}).host, c.host);
      EXPECT_EQ(registry->at({"shop", "web"}).port, c.port);
    }
  }
}

TEST_F(Workspace, FailureAfterUpStillTearsTheServicesDown) {
  // shop-web's port lookup writes to stderr and exits 1 after `up` succeeded; the error carries
  // stderr verbatim, newline included.
  write_file(scenario, "port shop-web err no such service\\n\nport shop-web exit 1\n");
  auto registry = ws::boot_scope("store");
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().alternate(), "docker compose port shop-web 8080 failed: no such service\n");

  // The scope is not booted, so the next boot tries again; the started services are taken down.
  fs::remove(scenario);
  clear_calls();
  // The files were recorded before `up`, so teardown still takes them down although the boot
  // failed.
  ASSERT_TRUE(ws::teardown_scopes());
  EXPECT_EQ(calls(), (std::vector<Call>{compose({compose_file()}, {"down", "-v"})}));
  clear_calls();
  ASSERT_TRUE(ws::boot_scope("store"));
  // The scope was never marked booted, so info, up and port all run again.
  EXPECT_EQ(calls().size(), 3u);
}

TEST_F(Workspace, FailedUpIsTornDownAllTheSame) {
  // `up --wait` fails on an unhealthy service with the others running, and an interrupted `up`
  // may have started some: the files are recorded before it runs, the scope is not booted.
  write_file(scenario, "up exit 2\n");
  auto registry = ws::boot_scope("store");
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().alternate(), "docker compose up failed for scope `store`");
  // info and `up` only: the boot returns before looking up any port.
  EXPECT_EQ(calls().size(), 2u) << "no port lookups";
  clear_calls();
  ASSERT_TRUE(ws::teardown_scopes());
  EXPECT_EQ(calls(), (std::vector<Call>{compose({compose_file()}, {"down", "-v"})}));
}

TEST_F(Workspace, AnEmptySelectionBootsNoService) {
  // "nothing" leaves out every service of a project that has some, and "empty" names no project;
  // either way `up` is skipped, `env.json` is still rewritten and the scope is marked booted.
  for (const char* scope : {"nothing", "empty"}) {
    SCOPED_TRACE(scope);
    forget();
    clear_calls();
    write_file(run_dir / "env.json", "stale");
    auto registry = ws::boot_scope(scope);
    ASSERT_TRUE(registry) << registry.error().alternate();
    EXPECT_TRUE(registry->empty());
    EXPECT_EQ(calls(), (std::vector<Call>{{"info"}})) << "no `up` that would start every service";
    EXPECT_EQ(read_file(run_dir / "env.json"), "{}");
  }
}

// A boot reads the configuration file again only when it changed: a scope named by every package
// of a phase is asked for once per package.
TEST_F(Workspace, TheConfigurationIsReadAgainOnlyWhenItsFileChanged) {
  // 9090 has as many digits as 8080, so both contents have the same size and only the modification
  // time can tell them apart.
  const std::string one = "projects:\n  shop:\n    services:\n      web:\n        service: w\n        port: 8080\n";
  std::string two = one;
  two.replace(two.find("8080"), 4, "9090");
  write_file(root / "test.yaml", one);
  auto port_now = [] {
    auto registry = ws::boot_scope("none");
    EXPECT_TRUE(registry) << registry.error().alternate();
    return registry ? registry->at({"shop", "web"}).port : 0;
  };
  EXPECT_EQ(port_now(), 8080);
  // The same size and modification time: taken as read before.
  const auto stamp = fs::last_write_time(root / "test.yaml");
  write_file(root / "test.yaml", two);
  // Restoring the old time makes the stamp equal, so the cached configuration is reused despite
  // the new content.
  fs::last_write_time(root / "test.yaml", stamp);
  EXPECT_EQ(port_now(), 8080);
  // Modified since: read again.
  fs::last_write_time(root / "test.yaml", stamp + std::chrono::seconds(1));
  EXPECT_EQ(port_now(), 9090);
  fs::remove(root / "test.yaml");
  // A different candidate name changes the stamp (one file gone, another present), so the file is
  // read again.
  write_file(root / "test.yml", one);
  EXPECT_EQ(port_now(), 8080);
}

TEST_F(Workspace, ConfigurationErrorsEndTheBootBeforeUp) {
  struct Case {
    std::string scope;
    std::string config;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"docs", CONFIG, "no compose files for scope projects"},
      {"nope", CONFIG, "unknown korvex scope `nope`; known scopes/projects: billing-api, both, docs, empty, nothing, shop, store"},
      {"bad", "projects:\n  bad:\n    compose: c.yml\n    services:\n      \"a=b\":\n        service: s\n        port: 1\n",
       "service `a=b` of project `bad` cannot be part of an environment variable name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    clear_calls();
    write_file(root / "test.yaml", c.config);
    auto registry = ws::boot_scope(c.scope);
    ASSERT_FALSE(registry);
    EXPECT_EQ(registry.error().alternate(), c.error);
    // Only `info`: docker availability is checked before the configuration is read.
    EXPECT_EQ(calls(), (std::vector<Call>{{"info"}}));
  }
}

TEST_F(Workspace, EnvJsonWithoutRunDirAndComposeProject) {
  ScopedEnv no_run_dir("KORVEX_RUN_DIR", std::nullopt);
  // Without KORVEX_RUN_DIR the file goes under the root's target/korvex, created as needed; no
  // entries give "{}".
  ASSERT_TRUE(ws::write_env_json(root, {}));
  EXPECT_EQ(read_file(root / "target" / "korvex" / "env.json"), "{}");

  EXPECT_EQ(ws::compose_project(), "korvex-r1");
  ScopedEnv empty_project("KORVEX_COMPOSE_PROJECT", "");
  // Set but empty is still taken as the project name.
  EXPECT_EQ(ws::compose_project(), "");
  ScopedEnv no_project("KORVEX_COMPOSE_PROJECT", std::nullopt);
  EXPECT_EQ(ws::compose_project(), "korvex");
}

TEST_F(Workspace, RelativeWorkspaceRootIsMadeAbsolute) {
  // Inside the temporary directory "repo" names the workspace, so it resolves relative to that
  // directory.
  korvex_test::ScopedCwd in_temp(temp.path());
  ScopedEnv relative("KORVEX_WORKSPACE_ROOT", "repo");
  auto found = ws::workspace_root();
  ASSERT_TRUE(found) << found.error().alternate();
  EXPECT_TRUE(found->is_absolute());
  ASSERT_TRUE(ws::boot_scope("store"));
  // Index 1 is the `up` call and index 4 its first file, after "compose", "-p", the project and
  // "-f": joined to the absolute root.
  EXPECT_EQ(calls().at(1).at(4), (fs::absolute(temp.path()) / "repo" / "shop" / "docker-compose.yml").string());
}

}  // namespace
