/*
 * Tests the auth preflight against a local token server that replays one successful reply from
 * answers.json, and against profiles that cannot be served. Before each test the fixture unsets
 * the token variables the preflight exports and the identity-service URL. `add_profile` builds
 * profiles whose cache path is relative to the root passed in. The cases cover attempt order and
 * the once-only rule, skip records and their messages, waiting for a scope's service URL, and a
 * warning with nothing left to mark.
 */
#include "korvex/auth_preflight.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace fs = std::filesystem;
namespace ap = korvex::auth_preflight;
using korvex::discover::DiscoveredTest;
using korvex::preflight::PreflightPlan;
using korvex::preflight::SkippedTest;
using korvex_core::config::AuthProfileConfig;
using korvex_core::config::KorvexConfig;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;

namespace {

// Only package, name and auth vary; the fixed fields make SkippedTest comparisons hinge on those
// three.
DiscoveredTest test(std::string package, std::string name, std::optional<std::string> auth) {
  DiscoveredTest t;
  t.package = std::move(package);
  t.name = std::move(name);
  t.scope = "global";
  t.project = "shop";
  t.suite = "api";
  t.test = "t";
  t.auth = std::move(auth);
  return t;
}

// Mirrors the fields `mark_auth_skip` copies into a skip entry.
SkippedTest skipped(const DiscoveredTest& t, std::string reason) {
  return {t.package, t.name, t.scope, t.project, t.suite, t.test, std::move(reason)};
}

class AuthPreflight : public testing::Test {
 protected:
  TempDir temp;
  fs::path answers = temp / "answers.json";
  std::vector<std::unique_ptr<ScopedEnv>> guarded;
  KorvexConfig config;

  // Each guard holds its variable unset until teardown.
  void SetUp() override {
    for (const char* name : {"KORVEX_AUTH_A_ACCESS_TOKEN", "KORVEX_AUTH_A_TOKEN_TYPE", "KORVEX_AUTH_B_ACCESS_TOKEN",
                             "KORVEX_AUTH_B_TOKEN_TYPE", "KORVEX_DEMO_IDP_API_URL"}) {
      guarded.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    korvex_test::write_file(
        answers,
        nlohmann::json{{"korvex",
                        {{{"status", 200},
                          {"body", R"({"access_token": "tok-123", "refresh_token": "ref-456", "expires_in": 60})"}}}}}
            .dump());
  }

  void add_profile(const std::string& name, std::optional<std::string> token_url) {
    AuthProfileConfig p;
    p.client_id = "id-" + name;
    p.client_secret = "hush-" + name;
    p.email = name + "@example.com";
    p.cache_path = ".cache/" + name + ".json";
    p.token_url = std::move(token_url);
    config.auth[name] = p;
  }
};

// Tests list `b` first, yet `a` is requested first (set order). All of `a`'s tests are already
// skipped, yet its token is still sought and the plan stays unchanged. The cache lands under the
// root because `cache_path` is relative.
TEST_F(AuthPreflight, EachProfileOnceInByteOrder) {
  korvex_test::TokenServer server(answers);
  add_profile("a", server.url("/token"));
  add_profile("b", server.url("/token"));
  PreflightPlan plan;
  plan.tests = {test("p", "x1", "b"), test("p", "x2", "a"), test("q", "x3", std::nullopt), test("q", "x4", "b")};
  // Every test of `a` is skipped already: its token is still sought.
  plan.skipped_names = {"x2"};
  plan.skipped = {skipped(plan.tests[1], "no docker")};
  const PreflightPlan before = plan;

  testing::internal::CaptureStdout();
  ap::run_auth_preflight(temp.path(), config, plan, korvex::progress::Mode::Shown);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "auth preflight: profile `a` ready\nauth preflight: profile `b` ready\n");

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].find("email=a%40example.com"), std::string::npos) << requests[0];
  EXPECT_NE(requests[1].find("email=b%40example.com"), std::string::npos) << requests[1];
  EXPECT_EQ(plan, before) << "nothing skipped";
  EXPECT_STREQ(std::getenv("KORVEX_AUTH_A_ACCESS_TOKEN"), "tok-123");
  EXPECT_TRUE(fs::exists(temp / ".cache" / "b.json")) << "the cache lies under the configuration root";
}

// `broken` has no token_url and no service URL, `down` points at port 1, and `ghost` is not
// configured. Entries follow byte order broken, down, ghost. Package p's `shared` was already
// skipped, so only q's is added, while `skipped_names` gains a second "shared".
TEST_F(AuthPreflight, UnavailableProfilesSkipTheirTestsOnce) {
  add_profile("broken", std::nullopt);
  add_profile("down", "http://127.0.0.1:1/token");
  const auto ghost = test("p", "g1", "ghost");
  const auto docker_skipped = test("p", "shared", "broken");
  const auto same_name_elsewhere = test("q", "shared", "broken");
  const auto unreachable = test("p", "d1", "down");
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "loud");
    PreflightPlan plan;
    plan.tests = {ghost, docker_skipped, same_name_elsewhere, unreachable, test("p", "plain", std::nullopt)};
    plan.skipped_names = {"shared"};
    plan.skipped = {skipped(docker_skipped, "no docker")};

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ap::run_auth_preflight(temp.path(), config, plan, korvex::progress::from_quiet(quiet));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(plan.skipped_names, (std::vector<std::string>{"shared", "shared", "d1", "g1"}));
    EXPECT_EQ(plan.skipped, (std::vector<SkippedTest>{skipped(docker_skipped, "no docker"),
                                                      skipped(same_name_elsewhere, "auth unavailable"),
                                                      skipped(unreachable, "auth unavailable"),
                                                      skipped(ghost, "auth unavailable")}));
    EXPECT_EQ(out, "");
    if (quiet) {
      EXPECT_EQ(err, "");
      continue;
    }
    const std::string broken =
        "warning: auth profile `broken` unavailable: token_url missing and idp_api service URL unavailable\n"
        "  - shared (auth=broken)\n";
    const std::string down = "warning: auth profile `down` unavailable: korvex token request: ";
    const std::string ghost_lines =
        "warning: auth profile `ghost` unavailable: unknown auth profile `ghost` in test.yaml\n"
        "  - g1 (auth=ghost)\n";
    // Only the prefix of `down`'s warning is pinned; the request error text after it is left open.
    EXPECT_EQ(err.substr(0, broken.size() + down.size()), broken + down) << err;
    EXPECT_NE(err.find("\n  - d1 (auth=down)\n" + ghost_lines), std::string::npos) << err;
    EXPECT_TRUE(err.ends_with(ghost_lines)) << err;
    // The client secret must not appear in any message.
    EXPECT_EQ(err.find("hush-"), std::string::npos) << "no client secret in: " << err;
  }
}

// A profile served by a scope that is not up yet waits for a later call, unless the package about
// to start needs it; a settled profile is never requested again.
TEST_F(AuthPreflight, AProfileWaitingForItsScopeIsLeftForLater) {
  korvex_test::TokenServer server(answers);
  add_profile("a", server.url("/token"));
  add_profile("b", std::nullopt);
  PreflightPlan plan;
  plan.tests = {test("p", "x1", "a"), test("q", "x2", "b")};
  std::set<std::string> settled;

  testing::internal::CaptureStderr();
  ap::run_auth_preflight(temp.path(), config, plan, korvex::progress::Mode::Quiet, settled, {"a"});
  EXPECT_EQ(settled, (std::set<std::string>{"a"}));
  EXPECT_TRUE(plan.skipped.empty());

  // Its scope is up now: the identity service's URL is exported.
  ScopedEnv service("KORVEX_DEMO_IDP_API_URL", server.url());
  ap::run_auth_preflight(temp.path(), config, plan, korvex::progress::Mode::Quiet, settled, {});
  EXPECT_EQ(settled, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_STREQ(std::getenv("KORVEX_AUTH_B_ACCESS_TOKEN"), "tok-123");
  ap::run_auth_preflight(temp.path(), config, plan, korvex::progress::Mode::Quiet, settled, {"a", "b"});
  EXPECT_EQ(server.requests().size(), 2u) << "once a phase";

  // Needed now, and still nowhere to ask: unavailable for good.
  PreflightPlan waiting;
  waiting.tests = {test("q", "x2", "b")};
  std::set<std::string> none_yet;
  ScopedEnv no_service("KORVEX_DEMO_IDP_API_URL", std::nullopt);
  ap::run_auth_preflight(temp.path(), config, waiting, korvex::progress::Mode::Quiet, none_yet, {"b"});
  EXPECT_EQ(none_yet, (std::set<std::string>{"b"}));
  EXPECT_EQ(waiting.skipped, (std::vector<SkippedTest>{skipped(waiting.tests[0], "auth unavailable")}));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The warning is printed even when every test of the profile was already skipped, and `skipped`
// keeps its single entry.
TEST_F(AuthPreflight, WarningStandsWhenNoTestIsLeftToMark) {
  const auto t = test("p", "only", "ghost");
  PreflightPlan plan;
  plan.tests = {t};
  plan.skipped_names = {"only"};
  plan.skipped = {skipped(t, "no docker")};
  testing::internal::CaptureStderr();
  ap::mark_auth_skip(plan, "ghost", "why", korvex::progress::Mode::Shown);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: auth profile `ghost` unavailable: why\n");
  EXPECT_EQ(plan.skipped.size(), 1u);
}

}  // namespace
