/*
 * Tests for init's plan building and its cargo workspace query. Each test writes a test.yaml and
 * files into a fresh temporary root, loads the configuration, calls initialize_with_config, and
 * then checks either the exact error chain or the groups, tests and printed text. Tools are
 * replaced by fakes put first on PATH. Scoped environment variables point those fakes at scenario,
 * log and output files, so results do not depend on the machine. Captured stdout and stderr show
 * what Shown mode prints and that Quiet mode prints nothing.
 */
#include "korvex/init.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using korvex::discover::ProjectGroup;
using korvex::discover::WorkspaceMember;
using korvex::init::initialize_with_config;
using korvex_core::config::KorvexConfig;
using korvex_test::read_file;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::write_file;

// Loads the root's configuration. A load failure is recorded as a test failure with the error's
// text, and a default KorvexConfig is returned so the caller still reaches initialize_with_config
// and its own checks.
KorvexConfig load(const fs::path& root) {
  auto config = KorvexConfig::load(root);
  EXPECT_TRUE(config) << config.error().alternate();
  return config ? *config : KorvexConfig{};
}

// Docker answers "not available" through the fake docker, whatever the machine has.
struct NoDocker {
  TempDir dir;
  // The fakes directory goes first on PATH, so a lookup of docker finds the fake before any real
  // one.
  ScopedEnv path{"PATH", korvex_test::path_with_first(korvex_test::fakes_dir())};
  ScopedEnv scenario{"KORVEX_FAKE_DOCKER_SCENARIO", (dir / "scenario").native()};
  // Written in the body, after `dir` and both variables are set up. The fake reads this line,
  // which makes its `info` command exit with status 1, and that is how Docker shows as not
  // available.
  NoDocker() { write_file(dir / "scenario", "info exit 1\n"); }
};

TEST(Init, ErrorsWithTheirExactTexts) {
  struct Case {
    const char* what;
    const char* yaml;  // nullptr: no configuration file
    std::vector<const char*> files;
    std::optional<std::string> filter;
    std::string want;  // "{root}" stands for the root
  };
  // Each case fails on its first fault: in the missing-path case, project `b` has no packages, yet
  // only `a` is reported. With no configuration file, the message names no path after "to".
  const Case cases[] = {
      {"no file", nullptr, {}, std::nullopt, "no projects configured; add projects to "},
      {"no projects", "defaults:\n  strict: true\n", {}, std::nullopt,
       "no projects configured; add projects to {root}/test.yaml"},
      {"missing path, later projects not examined",
       "projects:\n  a:\n    path: services/api\n    packages:\n      x: {}\n  b:\n    packages: {}\n",
       {},
       std::nullopt,
       "project `a` path `{root}/services/api` does not exist; correct test.yaml or run `korvex --force-init` to "
       "regenerate it"},
      {"no packages", "projects:\n  a:\n    packages: {}\n", {"a/keep"}, std::nullopt,
       "project `a` has no packages configured"},
      {"missing manifest under the project path",
       "projects:\n  api:\n    path: services/api\n    packages:\n      server: {}\n",
       {"services/api/keep"},
       std::nullopt,
       "manifest for `server` not found at {root}/services/api/server/Cargo.toml; correct test.yaml or run "
       "`korvex --force-init` to regenerate it"},
      {"missing node manifest", "projects:\n  a:\n    packages:\n      web:\n        runtime: node\n", {"a/keep"},
       std::nullopt,
       "manifest for `web` not found at {root}/a/web/package.json; correct test.yaml or run `korvex --force-init` to "
       "regenerate it"},
      {"project key that names a directory", "projects:\n  '..':\n    path: a\n    packages:\n      x: {}\n", {"a/keep"},
       std::nullopt, "project key `..` cannot name a file"},
      {"empty package key", "projects:\n  a:\n    packages:\n      '': {}\n", {"a/keep"}, std::nullopt,
       "package key `` in project `a` cannot name a file"},
      {"package key climbing out of the run directory",
       "projects:\n  a:\n    packages:\n      x/../../y:\n        manifest: a/keep\n", {"a/keep"}, std::nullopt,
       "package key `x/../../y` in project `a` cannot name a file"},
      {"package key holding a NUL", "projects:\n  a:\n    packages:\n      \"x\\0y\":\n        manifest: a/keep\n",
       {"a/keep"}, std::nullopt, std::string("package key `x\0y` in project `a` cannot name a file", 51)},
      {"absolute project key", "projects:\n  /tmp/x:\n    path: a\n    packages:\n      x: {}\n", {"a/keep"},
       std::nullopt, "project key `/tmp/x` cannot name a file"},
      {"unknown filter",
       "projects:\n  a:\n    packages:\n      a1:\n        manifest: a/a1.toml\n"
       "  b:\n    packages:\n      b1:\n        manifest: b/b1.toml\n      b2:\n        manifest: b/b2.toml\n",
       {"a/a1.toml", "b/b1.toml", "b/b2.toml"},
       "zzz",
       "unknown filter 'zzz'. Valid project groups: [a, b]. Valid packages: [a1, b1, b2]"},
  };
  // Every case gets a fresh root, so no file from an earlier case is seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    if (c.yaml) write_file(root / "test.yaml", c.yaml);
    // Empty files are enough: they create the directories and manifests whose existence init
    // checks.
    for (const char* file : c.files) write_file(root / file, "");
    // Stdout is captured although the mode is Shown, to prove a failing init prints nothing.
    testing::internal::CaptureStdout();
    auto plan = initialize_with_config(root.path(), load(root.path()), c.filter, korvex::progress::Mode::Shown);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_FALSE(plan);
    std::string want = c.want;
    // Only the first "{root}" is replaced (6 is its length); no expected text holds it twice.
    if (auto at = want.find("{root}"); at != std::string::npos) want.replace(at, 6, root.path().native());
    // The chain has exactly one message: these errors carry no added context.
    EXPECT_EQ(plan.error().chain, std::vector<std::string>{want});
  }
}

// Keys of any size (a generated artifact name, say) are quoted by their beginning.
TEST(Init, ErrorsQuoteALongKeyByItsBeginning) {
  const std::string key(5000, 'k');
  // The quoted form is the key's first 200 characters followed by an ellipsis, U+2026.
  const std::string quoted = std::string(200, 'k') + "\u2026";
  TempDir root;
  // The YAML explicit-key form "? key" is used because YAML limits a plain implicit key to 1024
  // characters.
  write_file(root / "test.yaml", "projects:\n  ? " + key + "\n  :\n    path: gone\n    packages:\n      x: {}\n");
  auto missing = initialize_with_config(root.path(), load(root.path()), std::nullopt, korvex::progress::Mode::Quiet);
  ASSERT_FALSE(missing);
  // Only the key is cut short; the path is shown in full.
  EXPECT_EQ(missing.error().message(), "project `" + quoted + "` path `" + (root / "gone").native() +
                                           "` does not exist; correct test.yaml or run `korvex --force-init` to "
                                           "regenerate it");

  // Path "." and a manifest that exists let this project pass every path check, so init goes on to
  // the filter.
  write_file(root / "test.yaml", "projects:\n  ? " + key + "\n  :\n    path: .\n    packages:\n      x:\n"
                                 "        manifest: test.yaml\n");
  // The filter is the key plus "!", so it matches nothing. It is quoted by its beginning too,
  // which gives the same 200-character text as the key.
  auto filtered = initialize_with_config(root.path(), load(root.path()), key + "!", korvex::progress::Mode::Quiet);
  ASSERT_FALSE(filtered);
  EXPECT_EQ(filtered.error().message(),
            "unknown filter '" + quoted + "'. Valid project groups: [" + quoted + "]. Valid packages: [x]");
}

TEST(Init, MembersWithManifestsRelativeToTheRootAndFiltered) {
  // `elsewhere` holds a manifest outside the root, given to init as an absolute path.
  TempDir root, elsewhere;
  write_file(elsewhere / "ext/Cargo.toml", "");
  // `server` has no manifest and gets {path}/server/Cargo.toml. `web` has no path and uses its key
  // as its directory, as web/app/package.json shows.
  write_file(root / "test.yaml", "projects:\n  api:\n    path: services/api\n    packages:\n      server: {}\n"
                                 "      ext:\n        manifest: " + (elsewhere / "ext/Cargo.toml").native() + "\n"
                                 "  web:\n    packages:\n      app:\n        runtime: node\n        kinds: [functional]\n");
  write_file(root / "services/api/server/Cargo.toml", "");
  write_file(root / "web/app/package.json", "{}");
  // A root Cargo.toml without [workspace]: no membership check, even for keys naming no crate.
  write_file(root / "Cargo.toml", "[package]\nname = \"other\"\n");
  auto plan = initialize_with_config(root.path(), load(root.path()), std::nullopt, korvex::progress::Mode::Quiet);
  ASSERT_TRUE(plan) << plan.error().alternate();
  // A manifest inside the root is kept relative to it, while the outside one stays absolute. `ext`
  // comes before `server` although test.yaml lists `server` first. The third field is the group
  // id, and the fourth is true only for the node package.
  const std::vector<ProjectGroup> want = {
      {"api",
       {{"ext", elsewhere / "ext/Cargo.toml", "api", false}, {"server", "services/api/server/Cargo.toml", "api", false}}},
      {"web", {{"app", "web/app/package.json", "web", true}}}};
  EXPECT_EQ(plan->groups, want);
  // The plan's config keeps both projects even though the plan is for all members.
  EXPECT_EQ(plan->config.projects.size(), 2u);

  // "app" names a package, not a group, and leaves only the web group with its one member.
  auto filtered = initialize_with_config(root.path(), load(root.path()), "app", korvex::progress::Mode::Quiet);
  ASSERT_TRUE(filtered) << filtered.error().alternate();
  EXPECT_EQ(filtered->groups, (std::vector<ProjectGroup>{want[1]}));
}

// The membership query cargo is asked, word for word, and the members read from its answer.
TEST(Init, CargoIsAskedForTheWorkspaceMembersAlone) {
  TempDir root, bin;
  // The recording fake answers to the name "cargo" from its own bin directory, which goes first on
  // PATH.
  fs::create_symlink(korvex_test::fakes_dir() / "cargo-record", bin / "cargo");
  write_file(root / "Cargo.toml", "[workspace]\nmembers = [\"a\"]\n");
  // Two packages are listed, but only alpha's id is in workspace_members. Members are read by id
  // and reported by name, so `other` is left out.
  write_file(root / "metadata.json",
             R"({"packages": [{"name": "alpha", "id": "alpha 0.1.0"}, {"name": "other", "id": "other 1.0.0"}],)"
             R"( "workspace_members": ["alpha 0.1.0"]})");
  ScopedEnv path("PATH", korvex_test::path_with_first(bin.path()));
  ScopedEnv log("KORVEX_FAKE_CARGO_LOG", (bin / "cargo.log").native());
  ScopedEnv output("KORVEX_FAKE_CARGO_OUTPUT", (root / "metadata.json").native());
  auto members = korvex::init::cargo_workspace_members(root.path());
  ASSERT_TRUE(members) << members.error().alternate();
  EXPECT_EQ(*members, (std::set<std::string>{"alpha"}));
  std::vector<std::string> args;
  // The fake logs each argument on its own line after "arg ".
  for (const auto& line : korvex_test::lines_of(read_file(bin / "cargo.log"))) {
    if (line.starts_with("arg ")) args.push_back(line.substr(4));
  }
  // The query is exactly this list, with --no-deps and the root's Cargo.toml as the manifest path.
  EXPECT_EQ(args, (std::vector<std::string>{"metadata", "--format-version", "1", "--no-deps", "--manifest-path",
                                            (root / "Cargo.toml").native()}));
}

// The root manifest's own package is a member of the workspace it declares: a crate configured
// alone needs no answer from cargo. Another package does, and cargo's answer decides.
TEST(Init, CargoIsAskedOnlyAboutPackagesOtherThanTheRootsOwn) {
  TempDir root, bin;
  fs::create_symlink(korvex_test::fakes_dir() / "cargo-record", bin / "cargo");
  // The root manifest is both package `solo` and the workspace it declares.
  write_file(root / "Cargo.toml", "[package]\nname = \"solo\"\nversion = \"0.1.0\"\n\n[workspace]\n");
  write_file(root / "extra/Cargo.toml", "[package]\nname = \"extra\"\n");
  // Cargo's answer names only solo, so any other package asked about is refused.
  write_file(root / "metadata.json",
             R"({"packages": [{"name": "solo", "id": "solo 0.1.0"}], "workspace_members": ["solo 0.1.0"]})");
  const std::string solo = "projects:\n  solo:\n    path: .\n    packages:\n      solo:\n        manifest: Cargo.toml\n";
  ScopedEnv path("PATH", korvex_test::path_with_first(bin.path()));
  ScopedEnv log("KORVEX_FAKE_CARGO_LOG", (bin / "cargo.log").native());
  ScopedEnv output("KORVEX_FAKE_CARGO_OUTPUT", (root / "metadata.json").native());

  write_file(root / "test.yaml", solo);
  auto plan = initialize_with_config(root.path(), load(root.path()), std::nullopt, korvex::progress::Mode::Quiet);
  ASSERT_TRUE(plan) << plan.error().alternate();
  // No log file means cargo was never run: the root's own package alone needs no query.
  EXPECT_FALSE(fs::exists(bin / "cargo.log"));

  // Adding `extra` makes init ask cargo, and extra is missing from the answer.
  write_file(root / "test.yaml", solo + "      extra:\n        manifest: extra/Cargo.toml\n");
  auto refused = initialize_with_config(root.path(), load(root.path()), std::nullopt, korvex::progress::Mode::Quiet);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "package `extra` in project `solo` is not a workspace member");
  EXPECT_TRUE(fs::exists(bin / "cargo.log"));
}

// A root with a Rust package with attributed tests (one scoped), a Node package with two tests, and
// a command package; its summary is the golden text.
TEST(Init, SummaryAndPlan) {
  TempDir root;
  // `api` has no manifest and gets services/shop/api/Cargo.toml. `tools` has no path, and its
  // command package's manifest is given relative to the root.
  write_file(root / "test.yaml", R"(projects:
  shop:
    path: services/shop
    packages:
      api:
        kinds: [Unit, integration, e2e]
      web:
        runtime: node
        kinds: [unit]
  tools:
    packages:
      lint:
        adapter: command
        manifest: tools/lint/run.sh
        kinds: [unit]
)");
  write_file(root / "services/shop/api/Cargo.toml", "");
  // Two attributed tests: one needs the "db" scope, the other has scope "none".
  write_file(root / "services/shop/api/tests/flows.rs",
             "#[korvex(scope = \"db\")]\nasync fn shop_project_orders_suite_create_test() {}\n"
             "#[korvex(scope = \"none\")]\nasync fn shop_project_orders_suite_list_test() {}\n");
  write_file(root / "services/shop/web/package.json", "{}");
  // Two `it` calls, so two Node tests.
  write_file(root / "services/shop/web/src/cart.test.ts", "it('adds', () => {})\nit('removes', () => {})\n");
  write_file(root / "tools/lint/run.sh", "");
  // With Docker unavailable, a test that needs a scope is skipped and warned about.
  NoDocker docker;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto plan = initialize_with_config(root.path(), load(root.path()), std::nullopt, korvex::progress::Mode::Shown);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(plan) << plan.error().alternate();
  EXPECT_EQ(out, korvex_test::golden_text("golden/init-summary.txt", out));
  // Only the db-scoped test is listed; scope "none" needs no Docker.
  EXPECT_EQ(err,
            "warning: Docker not available; skipping scoped integration test(s):\n"
            "  - shop_project_orders_suite_create_test (scope=db)\n");
  EXPECT_EQ(plan->tests, plan->preflight.tests);
  // Four tests: the two Rust tests and the two Node tests, the db-scoped one included though it is
  // skipped.
  ASSERT_EQ(plan->tests.size(), 4u);
  EXPECT_EQ(plan->preflight.skipped_names, std::vector<std::string>{"shop_project_orders_suite_create_test"});

  // Quiet: the same plan, nothing printed.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto quiet = initialize_with_config(root.path(), load(root.path()), std::nullopt, korvex::progress::Mode::Quiet);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(quiet);
  // Quiet mode changes only the printing: the preflight is identical.
  EXPECT_EQ(quiet->preflight, plan->preflight);
}

TEST(Init, OneNodeWarningForManyNodePackages) {
  // The test skips when node sits at one of these fixed paths, since clearing PATH and the other
  // variables would not stop init from finding it there.
  for (const char* fixed : {"/opt/homebrew/bin/node", "/usr/local/bin/node"}) {
    if (fs::exists(fixed)) GTEST_SKIP() << fixed << " exists here";
  }
  TempDir root, empty;
  write_file(root / "test.yaml",
             "projects:\n  web:\n    packages:\n      a:\n        runtime: node\n      b:\n        runtime: node\n");
  write_file(root / "web/a/package.json", "{}");
  write_file(root / "web/b/package.json", "{}");
  // PATH holds only an empty directory; NVM_BIN and HOME are unset, so there is nowhere left to
  // find node.
  ScopedEnv path("PATH", empty.path().native());
  ScopedEnv nvm("NVM_BIN", std::nullopt);
  ScopedEnv home("HOME", std::nullopt);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto plan = initialize_with_config(root.path(), load(root.path()), std::nullopt, korvex::progress::Mode::Shown);
  // The summary is read only to end the capture; its text is not checked here.
  testing::internal::GetCapturedStdout();
  // Two node packages give one warning, not one each.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: node not found; node packages may fail\n");
  // A missing node is a warning only: the plan is still built.
  ASSERT_TRUE(plan) << plan.error().alternate();
}

}  // namespace
