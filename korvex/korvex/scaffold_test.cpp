/*
 * Checks scaffolding from the manifest search up to the written test.yaml, with each test building
 * a throwaway repository in a TempDir through write_file and then calling the entry point under
 * test. The entry points are walk_packages, infer_project_id, extract_compose_port, infer_scopes,
 * scaffold_config, config_needs_scaffold and scaffold_and_write. Most tests run a table of cases,
 * and SCOPED_TRACE names the case that fails. The search tests go through found, which sorts what
 * the walk returns so that the order in which directories are listed cannot change the outcome.
 * The write tests capture standard output and error to compare the messages, then read the files
 * back to check what was kept.
 */
#include "korvex/scaffold.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "korvex/init.hpp"
#include "korvex_core/config_yaml_read.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::scaffold::config_needs_scaffold;
using korvex::scaffold::DiscoveredPackage;
using korvex::scaffold::extract_compose_port;
using korvex::scaffold::infer_project_id;
using korvex::scaffold::infer_scopes;
using korvex::scaffold::scaffold_and_write;
using korvex::scaffold::scaffold_config;
using korvex::scaffold::walk_packages;
using korvex_core::config::KorvexConfig;
using korvex_core::config::PackageRuntime;
using korvex_core::config::ProjectConfig;
using korvex_core::config::ServiceConfig;
using korvex_test::read_file;
using korvex_test::TempDir;
using korvex_test::write_file;
using Names = std::vector<std::string>;

// A package.json with a string name and Vitest among its devDependencies, which is enough for the
// search to take its directory as a Node package named web-app.
const char* const VITEST_JSON = R"({"name": "web-app", "devDependencies": {"vitest": "^3"}})";

// The names (with their directories) the package search finds under the root.
std::vector<std::pair<std::string, fs::path>> found(const fs::path& root) {
  std::vector<DiscoveredPackage> packages;
  // EXPECT_TRUE does not stop the test, so after a failed walk the caller still compares whatever
  // packages were appended before the error.
  auto walked = walk_packages(root, root, 0, packages);
  EXPECT_TRUE(walked) << walked.error().alternate();
  std::vector<std::pair<std::string, fs::path>> out;
  for (const auto& package : packages) out.emplace_back(package.name, package.path);
  // Sorting the (name, path) pairs makes the comparison independent of the order in which the walk
  // met the directories.
  std::sort(out.begin(), out.end());
  return out;
}

using Found = std::vector<std::pair<std::string, fs::path>>;

// Every case puts a second crate in member/ below the root manifest, so the outcome shows two
// things: whether the root manifest yields a package and, through member, whether the search went
// on below it.
TEST(ScaffoldSearch, CargoNameRules) {
  struct Case {
    const char* manifest;
    std::optional<std::string> name;  // none: the root is no package and the search goes on
  };
  // How the name is read: by line, whatever table the line is in (the workspace.metadata case);
  // only the exact key `name` counts; an empty value gives way to a later line; single quotes are
  // kept as part of the name; triple double quotes are stripped. The names korvex and korvex-core
  // yield no package at all.
  const Case cases[] = {
      {"[package]\nname = \"demo\"\nversion = \"1.0.0\"\n", "demo"},
      {"[package]\nname=\"tight\"\n", "tight"},
      {"[package]\nname = 'quoted'\n", "'quoted'"},
      {"[workspace]\nmembers = [\"a\"]\n", std::nullopt},
      {"[workspace]\n\n[workspace.metadata]\nname = \"from-a-later-table\"\n", "from-a-later-table"},
      {"[package]\nnames = \"x\"\nname_x = \"y\"\nname = \"\"\nname = \"second\"\n", "second"},
      {"  name   =   \"\"\"padded\"\"\"  \r\n", "padded"},
      {"[package]\nname = \"korvex-core\"\n", std::nullopt},
      {"[package]\nname = \"korvex\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    TempDir root;
    write_file(root / "Cargo.toml", c.manifest);
    write_file(root / "member/Cargo.toml", "[package]\nname = \"member\"\n");
    // A root with a name is a package, and none of these manifests has `[workspace] members`, so
    // member/ is never entered.
    if (c.name) {
      EXPECT_EQ(found(root.path()), (Found{{*c.name, ""}}));  // nothing below is searched
    } else {
      EXPECT_EQ(found(root.path()), (Found{{"member", "member"}}));
    }
  }
}

// The Node members show what makes a Node package: a vitest script (a), a vitest.config.ts beside
// the manifest (b), or nothing at all (docs, never taken). The root mono is taken only when none
// of its members is.
TEST(ScaffoldSearch, WorkspaceRootsAndTheirMembers) {
  const char* const node_root = R"({"name": "mono", "workspaces": ["packages/*"], "devDependencies": {"vitest": "3"}})";
  const char* const node_members[][2] = {
      {"packages/a/package.json", R"({"name": "a", "scripts": {"test": "vitest run"}})"},
      {"packages/b/package.json", R"({"name": "b"})"},
      {"packages/b/vitest.config.ts", "export default {};\n"},
      {"packages/docs/package.json", R"({"name": "docs"})"},
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    Found expected;
  };
  std::vector<std::pair<std::string, std::string>> node_workspace = {{"package.json", node_root}};
  // node_workspace starts with the root package.json, which is what lets the pnpm and unnamed
  // variants below replace element 0.
  for (const auto& [path, content] : node_members) node_workspace.emplace_back(path, content);
  auto pnpm_workspace = node_workspace;
  // The pnpm variant drops `workspaces` from the root manifest, so only the pnpm-workspace.yaml
  // beside it marks the root as a workspace.
  pnpm_workspace[0].second = R"({"name": "mono", "devDependencies": {"vitest": "3"}})";
  pnpm_workspace.emplace_back("pnpm-workspace.yaml", "packages: ['packages/*']\n");
  auto unnamed_root = node_workspace;
  // With no name, the root would fail as a Vitest package, but it is never taken as one because
  // its members a and b are packages.
  unnamed_root[0].second = R"({"private": true, "workspaces": ["packages/*"], "devDependencies": {"vitest": "3"}})";
  const Case cases[] = {
      {"a Cargo root package with members",
       {{"Cargo.toml", "[package]\nname = \"root\"\n\n[workspace]\nmembers = [\"crates/*\"]\n"},
        {"crates/one/Cargo.toml", "[package]\nname = \"one\"\n"}},
       {{"one", "crates/one"}, {"root", ""}}},
      {"a Cargo package that is a workspace of its own alone",
       {{"Cargo.toml", "[package]\nname = \"root\"\n\n[workspace]\n\n[workspace.dependencies]\nmembers = \"x\"\n"},
        {"vendor/one/Cargo.toml", "[package]\nname = \"one\"\n"}},
       {{"root", ""}}},
      {"an npm workspace", node_workspace, {{"a", "packages/a"}, {"b", "packages/b"}}},
      {"a pnpm workspace", pnpm_workspace, {{"a", "packages/a"}, {"b", "packages/b"}}},
      {"a Node workspace whose packages have no tests", {{"package.json", node_root}, node_workspace.back()},
       {{"mono", ""}}},
      {"a Node workspace root without a name", unnamed_root, {{"a", "packages/a"}, {"b", "packages/b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    for (const auto& [path, content] : c.files) write_file(root / path, content);
    EXPECT_EQ(found(root.path()), c.expected);
  }
}

// Each directory holds more than one manifest and yields at most one package; the cases show which
// manifest wins when the first one tried yields nothing.
TEST(ScaffoldSearch, OneManifestPerDirectoryInOrder) {
  TempDir root;
  // korvex's own crate is no package: the Vitest package.json beside it is taken.
  write_file(root / "a/Cargo.toml", "[package]\nname = \"korvex-core\"\n");
  write_file(root / "a/package.json", VITEST_JSON);
  // A package.json without Vitest (and without a name) gives way to the Maven manifest.
  write_file(root / "b/package.json", "{\"private\": true}");
  // The artifactId inside <parent> is passed over; the name comes from the project's own
  // artifactId.
  write_file(root / "b/pom.xml", "<project><parent><artifactId>no</artifactId></parent><artifactId>billing</artifactId></project>");
  // Gradle: the settings file's rootProject.name, else the directory's name; Kotlin script first.
  write_file(root / "c/build.gradle.kts", "");
  // Both Gradle scripts sit beside the settings script, yet c gives a single package, named from
  // settings.gradle.kts.
  write_file(root / "c/build.gradle", "");
  write_file(root / "c/settings.gradle.kts", "rootProject.name = \"inventory\"\n");
  // With no settings file, the name falls back to the directory's name, shipping.
  write_file(root / "shipping/build.gradle", "");
  // The project() call is found in upper case, with spaces before and inside the parenthesis, and
  // the quotes around calc.lib are stripped.
  write_file(root / "d/CMakeLists.txt", "cmake_minimum_required(VERSION 3.20)\nPROJECT ( \"calc.lib\" CXX)\n");
  // Scripts naming vitest count too.
  write_file(root / "e/package.json", R"({"name": "ui", "scripts": {"test": "vitest run"}})");
  EXPECT_EQ(found(root.path()), (Found{{"billing", "b"},
                                       {"calc.lib", "d"},
                                       {"inventory", "c"},
                                       {"shipping", "shipping"},
                                       {"ui", "e"},
                                       {"web-app", "a"}}));
}

// Each bad manifest lies one level down, in pkg/, and makes the whole walk fail, not merely skip
// that directory.
TEST(ScaffoldSearch, ManifestErrors) {
  struct Case {
    const char* file;
    const char* content;
    std::vector<std::string> chain;  // empty: only the first message is compared
    const char* first;
  };
  const Case cases[] = {
      {"package.json", R"({"devDependencies": {"vitest": "3"}})", {"package.json missing name"}, nullptr},
      {"package.json", R"({"name": 5, "scripts": {"t": "vitest"}})", {"package.json missing name"}, nullptr},
      {"package.json", "{", {}, "EOF while parsing an object at line 1 column 1"},
      {"pom.xml", "<project><groupId>x</groupId></project>", {"Maven artifactId missing"}, nullptr},
      {"pom.xml", "<project><artifactId></artifactId></project>", {"Maven artifactId missing"}, nullptr},
      {"pom.xml", "<project>", {}, "parse Maven manifest"},
      {"CMakeLists.txt", "add_executable(x x.cpp)\n", {"CMake project name missing"}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir root;
    write_file(root / "pkg" / c.file, c.content);
    std::vector<DiscoveredPackage> packages;
    auto walked = walk_packages(root.path(), root.path(), 0, packages);
    ASSERT_FALSE(walked);
    // A case that gives the first message checks message(); otherwise the whole error chain must
    // equal the expected list.
    if (c.first) {
      EXPECT_EQ(walked.error().message(), c.first);
    } else {
      EXPECT_EQ(walked.error().chain, c.chain);
    }
  }
}

// Checks the depth limit, the skipped directories and a link cycle in a single walk.
TEST(ScaffoldSearch, DepthLimitSkippedPathsAndLinkCycles) {
  TempDir root;
  const char* cargo = "[package]\nname = \"{}\"\n";
  auto crate = [&](const std::string& dir, const std::string& name) {
    write_file(root / dir / "Cargo.toml", fmt::format(fmt::runtime(cargo), name));
  };
  crate("1/2/3/4/5/6", "six-deep");
  // One level past the limit is depth 7, so seven-deep is never reached, while six-deep at depth 6
  // is found.
  crate("a/2/3/4/5/6/7", "seven-deep");
  for (const char* skipped : {"node_modules/x", "web/node_modules/y", "target/x", "dist/x", "build/x", ".hidden/x",
                              "tools/korvex/x", "tools/korvex-core/x"}) {
    crate(skipped, "skipped");
  }
  crate("tools/other", "tool");
  // The link points back at the root; because each directory is entered only once, the walk ends
  // and six-deep is reported once, not again through 1/loop.
  fs::create_directory_symlink(root.path(), root / "1/loop");
  EXPECT_EQ(found(root.path()), (Found{{"six-deep", "1/2/3/4/5/6"}, {"tool", "tools/other"}}));
}

// Worked cases: services/api has two components, giving services; api has one, so demo-rs-api is
// cut at its first `-` to demo; plain has no `-` and stays whole; -lead leads with its `-` and
// gives the empty id.
TEST(ScaffoldSearch, ProjectIds) {
  struct Case {
    const char* dir;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"services/api", "whatever", "services"},
      {"services/api/deep", "x", "services"},
      {"api", "demo-rs-api", "demo"},
      {"", "demo-rs-api", "demo"},
      {"", "plain", "plain"},
      {"a", "-lead", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(infer_project_id(c.dir, c.name), c.want) << c.dir << " " << c.name;
  // A directory whose first component is a lone 0xff byte yields the whole name, demo-x, rather
  // than either rule above.
  EXPECT_EQ(infer_project_id(fs::path("\xff/api"), "demo-x"), "demo-x");
}

// The marker counts at any depth below the package (tests/deep); a crate whose .rs files lack it
// keeps the unit kind alone.
TEST(ScaffoldSearch, IntegrationKindFromTheMarker) {
  TempDir root;
  write_file(root / "a/Cargo.toml", "[package]\nname = \"a\"\n");
  write_file(root / "a/tests/deep/t.rs", "#[korvex(scope = \"db\")]\n");
  write_file(root / "b/Cargo.toml", "[package]\nname = \"b\"\n");
  write_file(root / "b/tests/t.rs", "#[test]\nfn plain() {}\n");
  // The marker text in a .txt file is not read, because only `.rs` files are searched.
  write_file(root / "b/tests/notes.txt", "#[korvex]");
  // A link from tests back to itself must not make the marker walk loop.
  fs::create_directory_symlink(root / "b/tests", root / "b/tests/loop");
  std::vector<DiscoveredPackage> packages;
  ASSERT_TRUE(walk_packages(root.path(), root.path(), 0, packages));
  std::sort(packages.begin(), packages.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  ASSERT_EQ(packages.size(), 2u);
  // Field order is name, project_id, manifest, path, kinds, runtime; a has one directory component
  // and no `-`, so its project is a.
  EXPECT_EQ(packages[0], (DiscoveredPackage{"a", "a", "a/Cargo.toml", "a", {"unit", "integration"}, PackageRuntime::Rust}));
  EXPECT_EQ(packages[1].kinds, Names{"unit"});
}

// A named pipe among the test sources is not read: it would wait for a writer that never comes.
TEST(ScaffoldSearch, ANamedPipeAmongTheTestSourcesIsNotWaitedOn) {
  TempDir root;
  write_file(root / "a/Cargo.toml", "[package]\nname = \"a\"\n");
  write_file(root / "a/tests/t.rs", "#[korvex(scope = \"db\")]\nasync fn t() {}\n");
  // The pipe carries a `.rs` name, so both the marker walk and infer_scopes list it beside t.rs.
  korvex_test::UnwrittenPipe pipe(root / "a/tests/pipe.rs");
  std::vector<DiscoveredPackage> packages;
  ASSERT_TRUE(walk_packages(root.path(), root.path(), 0, packages));
  auto scopes = infer_scopes(root.path(), packages, {{"a", {}}});
  // Checked after infer_scopes as well as after the walk, so neither may have opened the pipe for
  // reading.
  EXPECT_FALSE(pipe.released()) << "scaffolding waited on the pipe";
  ASSERT_EQ(packages.size(), 1u);
  EXPECT_EQ(packages[0].kinds, (Names{"unit", "integration"}));
  ASSERT_TRUE(scopes) << scopes.error().alternate();
  EXPECT_TRUE(scopes->contains("db"));
}

// Parses one YAML document for the compose tests; both a failed parse and an empty document fail
// the test, yet return a default Node so the caller still runs.
korvex_core::config_node::Node yaml(const std::string& text) {
  auto document = korvex_core::config_yaml_read::parse_document(text);
  EXPECT_TRUE(document && *document) << text;
  return document && *document ? **document : korvex_core::config_node::Node{};
}

TEST(ScaffoldCompose, Ports) {
  struct Case {
    const char* service;
    std::optional<std::uint16_t> want;
  };
  const Case cases[] = {
      {"ports: [\"8080:8080\"]", 8080},
      {"ports: [\"127.0.0.1:8080:8080\"]", std::nullopt},
      {"ports: [80]", 80},
      {"ports: [70000]", 4464},
      {"ports: [\" +81 :9\"]", 81},
      {"ports: [1.5, \"x\", {target: 1}, \"65536\", \"-1\", \"90\"]", 90},
      {"ports: '8080'", std::nullopt},
      {"ports: []", std::nullopt},
      {"image: x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_compose_port(yaml(c.service)), c.want) << c.service;
}

// The services scaffolding reads from the compose file of a one-package project at the root.
std::map<std::string, ServiceConfig> services_of(const std::string& compose, const char* file = "docker-compose.yml") {
  TempDir root;
  write_file(root / "Cargo.toml", "[package]\nname = \"app\"\n");
  write_file(root / file, compose);
  auto config = scaffold_config(root.path());
  EXPECT_TRUE(config) << config.error().alternate();
  if (!config) return {};
  const auto& project = config->projects.at("app");
  EXPECT_EQ(project.compose, file);
  return project.services;
}

TEST(ScaffoldCompose, DatabaseAndApiServices) {
  using Services = std::map<std::string, ServiceConfig>;
  // The image is matched regardless of case and of its tag, giving the db service on 5432 with the
  // fourth field "postgres".
  EXPECT_EQ(services_of("services:\n  database:\n    image: Postgres:16\n"),
            (Services{{"db", {"database", 5432, std::nullopt, "postgres"}}}));
  // A built service with a port is the api; the health path /status is taken from the URL in its
  // healthcheck test, and the integer 5 in that list is passed over.
  EXPECT_EQ(services_of("services:\n  web:\n    build: .\n    ports: [\"8080:8080\"]\n    healthcheck:\n"
                        "      test: [\"CMD\", 5, \"curl -f http://localhost:8080/status\"]\n"),
            (Services{{"api", {"web", 8080, "/status", std::nullopt}}}));
  // Without a healthcheck, the api gets the health path /health.
  EXPECT_EQ(services_of("services:\n  web:\n    build: .\n    ports: [\"9000:9000\"]\n"),
            (Services{{"api", {"web", 9000, "/health", std::nullopt}}}));
  // The only port is bound to an address, so no port is found and no api service is made.
  EXPECT_EQ(services_of("services:\n  web:\n    build: .\n    ports: [\"127.0.0.1:8080:8080\"]\n"), Services{});
  // A later entry of a kind replaces the earlier; entries of no kind are passed over.
  EXPECT_EQ(services_of("services:\n  one:\n    image: postgres\n  two:\n    image: postgres:16\n"
                        "  cache:\n    image: redis\n  3:\n    image: postgres\n"),
            (Services{{"db", {"two", 5432, std::nullopt, "postgres"}}}));
  // docker-compose.test.yml is read as a compose file too.
  EXPECT_EQ(services_of("services:\n  t:\n    image: postgres\n", "docker-compose.test.yml"),
            (Services{{"db", {"t", 5432, std::nullopt, "postgres"}}}));
}

TEST(ScaffoldCompose, UnreadableOrInvalidComposeFile) {
  TempDir root;
  write_file(root / "Cargo.toml", "[package]\nname = \"app\"\n");
  // An unterminated flow sequence is invalid YAML, so scaffold_config fails instead of dropping
  // the services.
  write_file(root / "docker-compose.yml", "services: [\n");
  auto config = scaffold_config(root.path());
  ASSERT_FALSE(config);
  fs::remove(root / "docker-compose.yml");
  fs::create_symlink(root / "missing.yml", root / "docker-compose.yml");
  EXPECT_TRUE(scaffold_config(root.path()));  // a dangling link is no compose file
}

// The runner follows the pnpm files: a pnpm-workspace.yaml in web or a pnpm-lock.yaml at the root
// switches to pnpm exec, while a lock file in the package's own directory, web/app, leaves npx.
TEST(ScaffoldConfig, NodeRunnerByPackageManager) {
  struct Case {
    const char* pnpm_file;  // nullptr: none
    const char* want_command;
    Names want_args;
  };
  const Case cases[] = {
      {nullptr, "npx", {"vitest", "run", "--coverage"}},
      {"web/pnpm-workspace.yaml", "pnpm", {"exec", "vitest", "run", "--coverage"}},
      {"pnpm-lock.yaml", "pnpm", {"exec", "vitest", "run", "--coverage"}},
      {"web/app/pnpm-lock.yaml", "npx", {"vitest", "run", "--coverage"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pnpm_file ? c.pnpm_file : "no pnpm file");
    TempDir root;
    write_file(root / "web/app/package.json", VITEST_JSON);
    if (c.pnpm_file) write_file(root / c.pnpm_file, "");
    auto config = scaffold_config(root.path());
    ASSERT_TRUE(config) << config.error().alternate();
    const auto& package = config->projects.at("web").packages.at("web-app");
    ASSERT_TRUE(package.unit);
    EXPECT_EQ(package.unit->command, c.want_command);
    EXPECT_EQ(package.unit->args, c.want_args);
    EXPECT_EQ(package.unit->cwd, fs::path("web/app"));
    EXPECT_EQ(package.runtime, PackageRuntime::Node);
    // web is the project because web/app has two components, and the project's path is its only
    // package's directory.
    EXPECT_EQ(config->projects.at("web").path, "web/app");
  }
}

// A Playwright config in a package's directory adds the ui kind, and the ui command uses pnpm here
// because of web/pnpm-workspace.yaml.
TEST(ScaffoldConfig, PlaywrightConfigGivesTheUiKindAndRunner) {
  TempDir root;
  // Vitest and Playwright in one package, and a package with Playwright alone.
  write_file(root / "web/app/package.json", VITEST_JSON);
  write_file(root / "web/app/playwright.config.ts", "export default {};\n");
  write_file(root / "web/e2e/package.json", R"({"name": "web-e2e", "devDependencies": {"@playwright/test": "1"}})");
  write_file(root / "web/e2e/playwright.config.mjs", "export default {};\n");
  write_file(root / "web/pnpm-workspace.yaml", "");
  // Neither Vitest nor a Playwright config: no package.
  write_file(root / "web/docs/package.json", R"({"name": "web-docs"})");
  auto config = scaffold_config(root.path());
  ASSERT_TRUE(config) << config.error().alternate();
  const auto& packages = config->projects.at("web").packages;
  ASSERT_EQ(packages.size(), 2u);

  const auto& app = packages.at("web-app");
  EXPECT_EQ(app.kinds, (Names{"unit", "ui"}));
  ASSERT_TRUE(app.unit);
  EXPECT_EQ(app.unit->args, (Names{"exec", "vitest", "run", "--coverage"}));
  ASSERT_TRUE(app.ui);
  EXPECT_EQ(app.ui->adapter, "playwright");
  EXPECT_EQ(app.ui->command, "pnpm");
  EXPECT_EQ(app.ui->args, (Names{"exec", "playwright", "test"}));
  EXPECT_EQ(app.ui->cwd, fs::path("web/app"));

  const auto& e2e = packages.at("web-e2e");
  // A Playwright dependency and a config without Vitest give ui alone and no unit command, while
  // the runtime stays Node.
  EXPECT_EQ(e2e.kinds, Names{"ui"});
  EXPECT_EQ(e2e.runtime, PackageRuntime::Node);
  EXPECT_EQ(e2e.manifest, fs::path("web/e2e/package.json"));
  EXPECT_FALSE(e2e.unit);
  ASSERT_TRUE(e2e.ui);
  EXPECT_EQ(e2e.ui->args, (Names{"exec", "playwright", "test"}));
  EXPECT_EQ(e2e.ui->cwd, fs::path("web/e2e"));
}

// Two packages under services/ share the project services, while demo-a and demo-b, each one level
// down, meet in demo through their names.
TEST(ScaffoldConfig, ProjectsFromPackageDirectories) {
  TempDir root;
  write_file(root / "services/api/Cargo.toml", "[package]\nname = \"zeta\"\n");
  write_file(root / "services/worker/pom.xml", "<project><artifactId>alpha</artifactId></project>");
  write_file(root / "a/Cargo.toml", "[package]\nname = \"demo-a\"\n");
  write_file(root / "b/CMakeLists.txt", "project(demo-b)\n");
  auto config = scaffold_config(root.path());
  ASSERT_TRUE(config) << config.error().alternate();
  EXPECT_EQ(config->config_path, root / "test.yaml");
  ASSERT_EQ(config->projects.size(), 2u);
  const auto& services = config->projects.at("services");
  EXPECT_EQ(services.path, "services");
  EXPECT_EQ(services.diff_base, "main");
  // The adapter follows the manifest, maven for a pom.xml and cmake for a CMakeLists.txt, while a
  // Rust crate has none.
  EXPECT_EQ(services.packages.at("alpha").adapter, "maven");
  EXPECT_EQ(services.packages.at("alpha").manifest, fs::path("services/worker/pom.xml"));
  EXPECT_EQ(services.packages.at("zeta").adapter, std::nullopt);
  const auto& demo = config->projects.at("demo");
  // The packages of demo lie in a and b, and the project's path is written as ".".
  EXPECT_EQ(demo.path, ".");
  EXPECT_EQ(demo.packages.at("demo-b").adapter, "cmake");

  TempDir empty;
  write_file(empty / "README.md", "");
  // A repository without a supported manifest fails with the message that names the root by its
  // native path.
  EXPECT_EQ(scaffold_config(empty.path()).error().chain,
            Names{fmt::format("no supported test packages found under {}", empty.path().native())});
}

// Crates `app` and `app-ui` land in one project; the run takes them as they are.
TEST(ScaffoldConfig, PackagesNamedLikeAnotherPackagesPhaseInitialise) {
  TempDir root;
  // All three crates sit one level down, so their names cut at the first `-` all give the project
  // app.
  write_file(root / "app/Cargo.toml", "[package]\nname = \"app\"\n");
  write_file(root / "app-ui/Cargo.toml", "[package]\nname = \"app-ui\"\n");
  write_file(root / "app-integration/Cargo.toml", "[package]\nname = \"app-integration\"\n");
  auto config = scaffold_config(root.path());
  ASSERT_TRUE(config) << config.error().alternate();
  ASSERT_EQ(config->projects.size(), 1u);
  EXPECT_EQ(config->projects.at("app").packages.size(), 3u);
  // Initialising from the scaffolded configuration must keep the three packages as members of the
  // first group.
  auto plan = korvex::init::initialize_with_config(root.path(), *config, std::nullopt, korvex::progress::Mode::Quiet);
  ASSERT_TRUE(plan) << plan.error().alternate();
  EXPECT_EQ(plan->groups.at(0).members.size(), 3u);
}

TEST(ScaffoldScopes, FromAttributesAndProjectCalls) {
  struct Case {
    const char* what;
    const char* source;
    std::map<std::string, Names> want;
  };
  // Worked cases over the projects a, b and c: project calls are collected without duplicates and
  // sorted; scope needs spaces around `=`; "None" in any case names no scope; unknown projects are
  // dropped, and when nothing is left the scope gets every project.
  const Case cases[] = {
      {"no project call: every project", "#[korvex(scope = \"db\")]\nasync fn t() {}\n", {{"db", {"a", "b", "c"}}}},
      {"project calls, sorted",
       "#[korvex(scope = \"db\")]\nasync fn t() {\n  h.project(\"b\").project( \"a\" ).project(\"b\");\n}\n",
       {{"db", {"a", "b"}}}},
      {"scope with auth, read as the preflight does", "#[korvex(scope = \"db\", auth = \"ci\")]\nasync fn t() {}\n",
       {{"db", {"a", "b", "c"}}}},
      {"no spaces around = names no scope", "#[korvex(scope=\"db\")]\nasync fn t() {}\n", {}},
      {"none in any case names no scope", "#[korvex(scope = \"None\")]\nasync fn t() { x.project(\"a\") }\n", {}},
      {"unknown projects dropped", "#[korvex(scope = \"db\")]\nasync fn t() { x.project(\"zz\").project(\"c\") }\n",
       {{"db", {"c"}}}},
      {"only unknown projects: every project", "#[korvex(scope = \"db\")]\nasync fn t() { x.project(\"zz\") }\n",
       {{"db", {"a", "b", "c"}}}},
      {"calls before the function body are not the test's",
       "#[korvex(scope = \"db\")]\n// .project(\"a\")\nasync fn t(p = x.project(\"b\")) { }\n",
       {{"db", {"a", "b", "c"}}}},
      {"later calls in the file count",
       "#[korvex(scope = \"db\")]\nasync fn t() {}\n#[korvex(scope = \"api\")]\nasync fn u() { x.project(\"b\") }\n",
       {{"api", {"b"}}, {"db", {"b"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    write_file(root / "svc/tests/flows.rs", c.source);
    write_file(root / "web/tests/flows.rs", "#[korvex(scope = \"web\")]\nasync fn t() {}\n");  // not a Rust package
    // Only the Rust package's sources are read; the Node package's tests name the scope web, which
    // must not appear.
    const std::vector<DiscoveredPackage> packages = {
        {"svc", "a", "svc/Cargo.toml", "svc", {"unit", "integration"}, PackageRuntime::Rust},
        {"web", "a", "web/package.json", "web", {"unit"}, PackageRuntime::Node}};
    const std::map<std::string, ProjectConfig> projects = {{"a", {}}, {"b", {}}, {"c", {}}};
    auto scopes = infer_scopes(root.path(), packages, projects);
    ASSERT_TRUE(scopes) << scopes.error().alternate();
    std::map<std::string, Names> got;
    for (const auto& [name, scope] : *scopes) got[name] = scope.projects;
    EXPECT_EQ(got, c.want);
  }
}

// Only a configuration that declares no project is scaffolded on its own: one that no longer
// matches the repository is the user's to mend (initialisation names what is missing).
TEST(ScaffoldNeeds, OnlyAConfigurationWithoutProjects) {
  TempDir root;
  write_file(root / "a/Cargo.toml", "");
  // Writes test.yaml, loads it and asks config_needs_scaffold; a load failure fails the test and
  // counts as no need.
  auto needs = [&](const std::string& yaml) {
    write_file(root / "test.yaml", yaml);
    auto config = KorvexConfig::load(root.path());
    EXPECT_TRUE(config) << config.error().alternate();
    return config && config_needs_scaffold(*config);
  };
  EXPECT_TRUE(needs("defaults:\n  strict: true\n"));
  // An empty file loads as a configuration without projects, so it needs scaffolding just as a
  // file with only defaults does.
  EXPECT_TRUE(needs(""));
  EXPECT_FALSE(needs("projects:\n  a:\n    packages:\n      x: {}\n"));
  // Declared projects are kept even when their path or manifest no longer matches the repository,
  // as in the following cases.
  EXPECT_FALSE(needs("projects:\n  p:\n    path: a\n    packages:\n      x:\n        manifest: a/Cargo.toml\n"));
  EXPECT_FALSE(needs("projects:\n  p:\n    path: moved\n    packages:\n      x: {}\n"));
  EXPECT_FALSE(needs("projects:\n  a:\n    packages:\n      x:\n        manifest: a/gone.toml\n"));
  fs::remove(root / "test.yaml");
  // With test.yaml removed the load still succeeds, giving no projects, so scaffolding is needed.
  auto none = KorvexConfig::load(root.path());
  ASSERT_TRUE(none);
  EXPECT_TRUE(config_needs_scaffold(*none));
}

// The polyglot repository scaffolds into the golden test.yaml, which loads back unchanged.
TEST(ScaffoldWrite, PolyglotRepositoryGolden) {
  TempDir root;
  fs::copy(korvex_test::fixtures_dir() / "scaffold/polyglot", root.path(), fs::copy_options::recursive);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Mode::Shown is used so that the empty standard error proves that no manifest was left out and
  // no backup was made.
  auto config = scaffold_and_write(root.path(), korvex::progress::Mode::Shown);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(config) << config.error().alternate();
  // The fixture yields five projects with six packages between them, and the message names the
  // written file under the root's native path.
  EXPECT_EQ(out, fmt::format("korvex: created {}/test.yaml (5 projects, 6 packages)\n", root.path().native()));
  const std::string written = read_file(root / "test.yaml");
  EXPECT_EQ(written, korvex_test::golden_text("golden/scaffold-test.yaml", written));
  auto loaded = KorvexConfig::load(root.path());
  ASSERT_TRUE(loaded) << loaded.error().alternate();
  // Loading the written file back must give the same configuration that scaffold_and_write
  // returned.
  EXPECT_EQ(*loaded, *config);
  // Scaffolding must leave no target directory at the root.
  EXPECT_FALSE(fs::exists(root / "target"));
}

// However often the configuration is regenerated, the hand-written file is still kept.
TEST(ScaffoldWrite, RepeatedRegenerationKeepsTheHandWrittenFile) {
  TempDir root;
  write_file(root / "app/Cargo.toml", "[package]\nname = \"app\"\n");
  const std::string own = "projects:\n  app:\n    path: app\n    packages:\n      app:\n        kinds: [unit]\n";
  write_file(root / "test.yaml", own);
  // Regenerates and returns standard error, which carries only the backup messages; standard
  // output is captured and discarded.
  auto regenerate = [&] {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto written = scaffold_and_write(root.path(), korvex::progress::Mode::Shown);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(written) << written.error().alternate();
    return testing::internal::GetCapturedStderr();
  };
  EXPECT_EQ(regenerate(), "korvex: previous test.yaml kept as test.yaml.bak\n");
  const std::string first = read_file(root / "test.yaml");
  // Nothing changed: the same file, nothing to keep.
  EXPECT_EQ(regenerate(), "");
  write_file(root / "web/Cargo.toml", "[package]\nname = \"web\"\n");
  // Adding a crate changes the file; because test.yaml.bak already holds the hand-written text,
  // the previous version goes to test.yaml.bak.1.
  EXPECT_EQ(regenerate(), "korvex: previous test.yaml kept as test.yaml.bak.1\n");
  EXPECT_EQ(read_file(root / "test.yaml.bak"), own);
  EXPECT_EQ(read_file(root / "test.yaml.bak.1"), first);
  EXPECT_NE(read_file(root / "test.yaml").find("web:"), std::string::npos);
  // Three regenerations leave two backups, because the unchanged run kept nothing.
  EXPECT_FALSE(fs::exists(root / "test.yaml.bak.2"));
}

TEST(ScaffoldWrite, RegenerationKeepsTheOldFiles) {
  TempDir root;
  write_file(root / "app/Cargo.toml", "[package]\nname = \"app\"\n");
  write_file(root / "test.yaml", "# hand-written\nprojects: {}\n");
  write_file(root / "test.yaml.bak", "an older backup");
  testing::internal::CaptureStderr();
  // Quiet suppresses the backup message, but the backup is still made.
  ASSERT_TRUE(scaffold_and_write(root.path(), korvex::progress::Mode::Quiet));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // An earlier backup is never overwritten: the file goes to the first free name.
  EXPECT_EQ(read_file(root / "test.yaml.bak"), "an older backup");
  EXPECT_EQ(read_file(root / "test.yaml.bak.1"), "# hand-written\nprojects: {}\n");
  EXPECT_NE(read_file(root / "test.yaml").find("app:"), std::string::npos);

  // A TOML configuration would be hidden by the new test.yaml: it is renamed, and both are named.
  TempDir toml;
  write_file(toml / "app/Cargo.toml", "[package]\nname = \"app\"\n");
  write_file(toml / "test.toml", "[projects]\n");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // Only test.yaml is written, and test.toml is renamed afterwards because the new file would
  // shadow it.
  auto config = scaffold_and_write(toml.path(), korvex::progress::Mode::Shown);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "korvex: previous test.toml kept as test.toml.bak\n");
  ASSERT_TRUE(config) << config.error().alternate();
  EXPECT_TRUE(fs::exists(toml / "test.yaml"));
  EXPECT_FALSE(fs::exists(toml / "test.toml"));
  EXPECT_EQ(read_file(toml / "test.toml.bak"), "[projects]\n");
  auto loaded = KorvexConfig::load(toml.path());
  ASSERT_TRUE(loaded);
  // After the rename, loading finds test.yaml as the configuration.
  EXPECT_EQ(loaded->config_path, toml / "test.yaml");

  // A failed scaffold touches nothing.
  TempDir nothing;
  write_file(nothing / "test.yaml", "old");
  // This root holds no package, so scaffolding fails, makes no backup and leaves the old test.yaml
  // as it was.
  EXPECT_FALSE(scaffold_and_write(nothing.path(), korvex::progress::Mode::Shown));
  EXPECT_FALSE(fs::exists(nothing / "test.yaml.bak"));
  EXPECT_EQ(read_file(nothing / "test.yaml"), "old");
}

}  // namespace
