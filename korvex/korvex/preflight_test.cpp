/*
 * Covers the preflight in three layers. Table cases pin the text rules of scan_korvex_attributes
 * and parse_string_attr. Filesystem tests pin walk_rs_files. Fixture tests run
 * build_preflight_plan on temporary roots that have a test.yaml. Docker's answer comes from a fake
 * docker put first on PATH and steered by a scenario file, which PreflightPlanTest::docker writes
 * before a plan is built. ScopedFixture supplies two packages whose test names overlap across
 * several scopes, and both docker tests use it.
 */
#include "korvex/preflight.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "korvex_core/config.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::discover::ProjectGroup;
using korvex::discover::WorkspaceMember;
using korvex::preflight::AttributedFunction;
using korvex::preflight::build_preflight_plan;
using korvex::discover::DiscoveredTest;
using korvex::preflight::parse_string_attr;
using korvex::preflight::scan_korvex_attributes;
using korvex::preflight::SkippedTest;
using korvex::preflight::walk_rs_files;
using korvex_core::config::KorvexConfig;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::write_file;
using Opt = std::optional<std::string>;

TEST(PreflightScanner, AttributesAndTheirFunctions) {
  struct Case {
    const char* what;
    const char* source;
    std::vector<AttributedFunction> want;
  };
  const Case cases[] = {
      {"one line",
       "#[korvex(scope = \"db\", auth = \"ci\")]\nasync fn a_project_b_suite_c_test() {}\n",
       {{"a_project_b_suite_c_test", "db", "ci", 2, 1}}},
      {"three lines joined with single spaces",
       "  #[korvex(\n      scope = \"db\",\n      auth = \"ci\")]\n  async fn t() {}\n",
       {{"t", "db", "ci", 4, 1}}},
      {"the last key wins", "#[korvex(scope = \"a\", scope = \"b\")]\nasync fn t()\n", {{"t", "b", std::nullopt, 2, 1}}},
      {"text match only: myscope counts, no spaces does not",
       "#[korvex(myscope = \"m\", auth=\"x\")]\nasync fn t()\n",
       {{"t", "m", std::nullopt, 2, 1}}},
      {"no arguments", "#[korvex]\nasync fn t()\n", {{"t", std::nullopt, std::nullopt, 2, 1}}},
      {"blank and comment lines passed over",
       "#[korvex(scope = \"none\")]\n\n// why\nasync fn t(x: u8)\n",
       {{"t", "none", std::nullopt, 4, 1}}},
      {"another attribute ends the look", "#[korvex(scope = \"db\")]\n#[tokio::test]\nasync fn t()\n", {}},
      {"the stopping #[ line is no new attribute start",
       "#[korvex(scope = \"a\")]\n#[korvex(scope = \"b\")]\nasync fn t()\n",
       {}},
      {"pub async fn passed over, a later async fn taken",
       "#[korvex(scope = \"db\")]\npub async fn p()\nfn other() {}\nasync fn later()\n",
       {{"later", "db", std::nullopt, 4, 1}}},
      {"a name without parenthesis is the whole rest", "#[korvex]\n  async fn  spaced  \n", {{"spaced", std::nullopt, std::nullopt, 2, 1}}},
      {"crlf lines are trimmed", "#[korvex(scope = \"db\")]\r\nasync fn t() {\r\n", {{"t", "db", std::nullopt, 2, 1}}},
      {"end of file ends the look", "#[korvex(scope = \"db\")]\nfn plain() {}\n", {}},
      {"an unclosed attribute runs to the end", "#[korvex(scope = \"db\"\nasync fn t()\n", {}},
      {"two tests", "#[korvex]\nasync fn a()\n#[korvex(auth = \"p\")]\nasync fn b()\n",
       {{"a", std::nullopt, std::nullopt, 2, 1}, {"b", std::nullopt, "p", 4, 3}}},
  };
  // SCOPED_TRACE labels any failure with the case's description, since all cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(scan_korvex_attributes(c.source), c.want);
  }
}

TEST(PreflightScanner, StringAttributeValues) {
  struct Case {
    const char* attribute;
    const char* key;
    Opt want;
  };
  // `scope="db"` misses because the spaces are missing, and `scope = "db)]` misses because no
  // closing quote follows. `myscope` answers for `scope` because the match is on text only, and
  // the empty value is an empty string rather than nullopt.
  const Case cases[] = {
      {"#[korvex(scope = \"db\")]", "scope", "db"},
      {"#[korvex(scope = \"\")]", "scope", ""},
      {"#[korvex(scope = \"a\", scope = \"b\")]", "scope", "b"},
      {"#[korvex(scope=\"db\")]", "scope", std::nullopt},
      {"#[korvex(scope = \"db)]", "scope", std::nullopt},
      {"#[korvex(auth = \"ci\")]", "scope", std::nullopt},
      {"#[korvex(myscope = \"m\")]", "scope", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    EXPECT_EQ(parse_string_attr(c.attribute, c.key), c.want);
  }
}

// The tree holds a hidden directory, a `target` directory, a non-Rust file and a file named only
// `.rs`. A symlink inside `target` points back at `tests`, which makes a cycle.
TEST(PreflightWalk, RustFilesBelowADirectoryOnceEvenThroughALinkCycle) {
  TempDir dir;
  write_file(dir / "tests/a.rs", "");
  write_file(dir / "tests/.hidden/b.rs", "");
  write_file(dir / "tests/target/c.rs", "");
  write_file(dir / "tests/notes.txt", "");
  write_file(dir / "tests/.rs", "");  // no extension: a dot file
  // The link sends the walk back into `tests`, and it must not list those files a second time.
  fs::create_directory_symlink(dir / "tests", dir / "tests/target/loop");
  auto files = walk_rs_files(dir / "tests");
  ASSERT_TRUE(files) << files.error().alternate();
  std::set<fs::path> got(files->begin(), files->end());
  // A set as large as the list proves that no path came twice, despite the loop.
  EXPECT_EQ(files->size(), got.size());
  EXPECT_EQ(got, (std::set<fs::path>{dir / "tests/a.rs", dir / "tests/.hidden/b.rs", dir / "tests/target/c.rs"}));
  // A missing path and a regular file both give an empty success, not an error.
  EXPECT_TRUE(walk_rs_files(dir / "missing")->empty());
  EXPECT_TRUE(walk_rs_files(dir / "tests/a.rs")->empty());
}

TEST(PreflightWalk, AnUnlistableDirectoryIsTheError) {
  // Root bypasses permission bits, so the locked directory would list and no error would arise.
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every directory";
  TempDir dir;
  fs::create_directories(dir / "tests/locked");
  ::chmod((dir / "tests/locked").c_str(), 0);
  // The walk runs while the directory has mode 0, and the mode is restored straight after so the
  // temporary directory can be removed.
  auto files = walk_rs_files(dir / "tests");
  ::chmod((dir / "tests/locked").c_str(), 0755);
  ASSERT_FALSE(files);
  // The error text is the OS message with its code as alternate() renders it, with no path added.
  EXPECT_EQ(files.error().alternate(), "Permission denied (os error 13)");
}

// A root with the given test.yaml, loaded.
KorvexConfig load(const TempDir& root, const std::string& yaml) {
  write_file(root / "test.yaml", yaml);
  auto config = KorvexConfig::load(root.path());
  // A failed load is still reported as a test failure, but a default config is returned so the
  // test can go on.
  EXPECT_TRUE(config) << config.error().alternate();
  return config ? *config : KorvexConfig{};
}

// Runs with docker answering as asked, through the fake docker.
class PreflightPlanTest : public testing::Test {
 protected:
  void docker(bool available) {
    // An empty scenario lets the fake docker answer normally. The line `info exit 1` is the
    // scenario for docker being unavailable.
    write_file(scenario_dir_ / "scenario", available ? "" : "info exit 1\n");
    // The fakes directory goes first on PATH so the fake docker is found before any other. The
    // variables are held in optionals so that docker() can set them and they last for the whole
    // test.
    path_.emplace("PATH", korvex_test::path_with_first(korvex_test::fakes_dir()));
    scenario_.emplace("KORVEX_FAKE_DOCKER_SCENARIO", (scenario_dir_ / "scenario").native());
  }
  TempDir scenario_dir_;
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> scenario_;
};

TEST_F(PreflightPlanTest, RustTestsWithTheirScopesAndNodeTestsInMemberOrder) {
  TempDir root;
  // Kinds are written in mixed case (Unit, unit, UNIT) to show that matching ignores letter case.
  auto config = load(root, R"(defaults:
  scope: none
projects:
  shop:
    packages:
      api:
        kinds: [Unit, Integration]
      plain:
        kinds: [unit]
      web:
        runtime: node
        kinds: [UNIT]
)");
  // The third function has a scope but its name fails the grammar, so it appears nowhere in the
  // plan.
  write_file(root / "shop/api/tests/flows.rs",
             "#[korvex(scope = \"db\", auth = \"ci\")]\nasync fn shop_project_orders_suite_create_test() {}\n"
             "#[korvex]\nasync fn shop_project_orders_suite_list_test() {}\n"
             "#[korvex(scope = \"db\")]\nasync fn not_a_test_name() {}\n");
  // This test is absent from the plan: plain has only the unit kind and is no node package, so
  // neither scan reaches it.
  write_file(root / "shop/plain/tests/x.rs", "#[korvex]\nasync fn shop_project_a_suite_b_test() {}\n");
  write_file(root / "shop/web/src/cart.test.ts", "it('adds an item', () => {})\n");
  const std::vector<ProjectGroup> groups = {{"shop",
                                             {{"api", "shop/api/Cargo.toml", "shop", false},
                                              {"plain", "shop/plain/Cargo.toml", "shop", false},
                                              {"web", "shop/web/package.json", "shop", true}}}};
  docker(true);
  auto plan = build_preflight_plan(root.path(), groups, config, korvex::progress::Mode::Shown);
  ASSERT_TRUE(plan) << plan.error().alternate();
  // The order follows the members: api's two Rust tests, then web's Node test. The unscoped list
  // test takes the default scope none, while create keeps db from its attribute.
  const std::vector<DiscoveredTest> want = {
      {"api", "shop_project_orders_suite_create_test", "db", "shop", "orders", "create", "shop/api/tests/flows.rs",
       "db", "ci", 2},
      {"api", "shop_project_orders_suite_list_test", "none", "shop", "orders", "list", "shop/api/tests/flows.rs",
       std::nullopt, std::nullopt, 4},
      {"web", "shop_project_unit_suite_adds_an_item_test", "none", "shop", "unit", "adds_an_item",
       "shop/web/src/cart.test.ts", std::nullopt, std::nullopt, 1},
  };
  EXPECT_EQ(plan->tests, want);
  // Only db appears, because none needs no docker.
  EXPECT_EQ(plan->docker_scopes, std::vector<std::string>{"db"});
  EXPECT_TRUE(plan->skipped.empty());
}

TEST_F(PreflightPlanTest, AManifestAtTheRootAndAnUnreadableSource) {
  TempDir root;
  // The member's manifest is `Cargo.toml` at the root, so its `tests` directory is the root's own.
  auto config = load(root, "defaults:\n  scope: none\nprojects:\n  p:\n    packages:\n      a: {}\n");
  write_file(root / "tests/ok.rs", "#[korvex]\nasync fn p_project_s_suite_t_test() {}\n");
  // The `\xff` byte makes this file invalid UTF-8. It is passed over without failing the plan, so
  // only ok.rs remains.
  write_file(root / "tests/bad.rs", "#[korvex]\nasync fn p_project_s_suite_bad\xff_test() {}\n");
  auto plan = build_preflight_plan(root.path(), {{"p", {{"a", "Cargo.toml", "p", false}}}}, config, korvex::progress::Mode::Quiet);
  ASSERT_TRUE(plan) << plan.error().alternate();
  ASSERT_EQ(plan->tests.size(), 1u);
  EXPECT_EQ(plan->tests[0].file, "tests/ok.rs");
}

TEST_F(PreflightPlanTest, ANamedPipeAmongTheSourcesIsNotWaitedOn) {
  TempDir root;
  auto config = load(root, "defaults:\n  scope: none\nprojects:\n  p:\n    packages:\n      a: {}\n");
  write_file(root / "tests/ok.rs", "#[korvex]\nasync fn p_project_s_suite_t_test() {}\n");
  // The pipe ends in `.rs`, so walk_rs_files lists it. A blocking read of it would hang the
  // preflight.
  korvex_test::UnwrittenPipe pipe(root / "tests/pipe.rs");
  auto plan = build_preflight_plan(root.path(), {{"p", {{"a", "Cargo.toml", "p", false}}}}, config, korvex::progress::Mode::Quiet);
  EXPECT_FALSE(pipe.released()) << "the preflight waited on the pipe";
  ASSERT_TRUE(plan) << plan.error().alternate();
  ASSERT_EQ(plan->tests.size(), 1u);
  // The pipe is no regular file, so it adds no test and only ok.rs contributes.
  EXPECT_EQ(plan->tests[0].file, "tests/ok.rs");
}

// Two packages whose tests share a name, in the scopes db (default), api, db and none.
struct ScopedFixture {
  TempDir root;
  KorvexConfig config;
  std::vector<ProjectGroup> groups = {{"p", {{"a", "a/Cargo.toml", "p", false}, {"b", "b/Cargo.toml", "p", false}}}};
  ScopedFixture() {
    // The default scope is db, so every unattributed test in both packages needs docker.
    config = load(root, "defaults:\n  scope: db\nprojects:\n  p:\n    packages:\n      a: {}\n      b: {}\n");
    // Package a gives `same` in db by default and `api` in scope api.
    write_file(root / "a/tests/t.rs",
               "#[korvex]\nasync fn p_project_s_suite_same_test() {}\n"
               "#[korvex(scope = \"api\")]\nasync fn p_project_s_suite_api_test() {}\n");
    // Package b gives another `same` in db, and `free` in scope `None`, which needs no docker.
    write_file(root / "b/tests/t.rs",
               "#[korvex]\nasync fn p_project_s_suite_same_test() {}\n"
               "#[korvex(scope = \"None\")]\nasync fn p_project_s_suite_free_test() {}\n");
  }
};

TEST_F(PreflightPlanTest, DockerMissingSkipsEveryScopedTestWithWarnings) {
  ScopedFixture f;
  docker(false);
  testing::internal::CaptureStderr();
  auto plan = build_preflight_plan(f.root.path(), f.groups, f.config, korvex::progress::Mode::Shown);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(plan) << plan.error().alternate();
  // Warnings follow the order of plan.tests: a's two tests, then b's `same`, each with its
  // effective scope.
  EXPECT_EQ(err,
            "warning: Docker not available; skipping scoped integration test(s):\n"
            "  - p_project_s_suite_same_test (scope=db)\n"
            "  - p_project_s_suite_api_test (scope=api)\n"
            "  - p_project_s_suite_same_test (scope=db)\n");
  // The shared name appears twice, once for each package, because skipped_names is not made
  // distinct.
  EXPECT_EQ(plan->skipped_names, (std::vector<std::string>{"p_project_s_suite_same_test", "p_project_s_suite_api_test",
                                                           "p_project_s_suite_same_test"}));
  const std::vector<SkippedTest> want = {
      {"a", "p_project_s_suite_same_test", "db", "p", "s", "same", "no docker"},
      {"a", "p_project_s_suite_api_test", "api", "p", "s", "api", "no docker"},
      {"b", "p_project_s_suite_same_test", "db", "p", "s", "same", "no docker"},
  };
  EXPECT_EQ(plan->skipped, want);
  // With docker unavailable, no scope is recorded as needed.
  EXPECT_TRUE(plan->docker_scopes.empty());
  // All four tests stay in the plan, the three skipped ones included.
  EXPECT_EQ(plan->tests.size(), 4u);

  // Quiet: the same skips, nothing printed.
  testing::internal::CaptureStderr();
  // Quiet mode gives the same skips with nothing written to standard error.
  auto quiet = build_preflight_plan(f.root.path(), f.groups, f.config, korvex::progress::Mode::Quiet);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->skipped, want);
}

TEST_F(PreflightPlanTest, DockerAvailableListsDistinctScopesAndSkipsNothing) {
  ScopedFixture f;
  docker(true);
  testing::internal::CaptureStderr();
  auto plan = build_preflight_plan(f.root.path(), f.groups, f.config, korvex::progress::Mode::Shown);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(plan) << plan.error().alternate();
  // db is listed once though two tests use it, and it comes before api by first appearance.
  EXPECT_EQ(plan->docker_scopes, (std::vector<std::string>{"db", "api"}));
  EXPECT_TRUE(plan->skipped.empty());
  EXPECT_TRUE(plan->skipped_names.empty());
}

TEST_F(PreflightPlanTest, NoScopedTestMeansDockerIsNotAsked) {
  TempDir root;
  auto config = load(root, "projects:\n  p:\n    packages:\n      a: {}\n");
  // `NONE` in upper case also counts as needing no docker.
  write_file(root / "a/tests/t.rs", "#[korvex(scope = \"NONE\")]\nasync fn p_project_s_suite_t_test() {}\n");
  const fs::path log = root / "docker.log";
  // The fake is given a log path. No log file afterwards shows docker was never run.
  ScopedEnv record("KORVEX_FAKE_DOCKER_LOG", log.native());
  docker(false);
  auto plan = build_preflight_plan(root.path(), {{"p", {{"a", "a/Cargo.toml", "p", false}}}}, config, korvex::progress::Mode::Shown);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->tests.size(), 1u);
  EXPECT_TRUE(plan->skipped.empty());
  EXPECT_FALSE(fs::exists(log));
}

}  // namespace
