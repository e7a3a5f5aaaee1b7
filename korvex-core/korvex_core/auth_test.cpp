/*
 * Exercises the token module against a local token server that answers from a JSON file, which is
 * rewritten before each call, and records every request it receives. The fixture gives each test a
 * temporary repository root and clears the profile's export variables and the identity-service
 * URL. It also points every proxy variable at a dead loopback port, so a request reaches the
 * server only if loopback is exempt from proxies. Most cases run the whole preflight with the
 * clock fixed at NOW. They then check the error prefix, the recorded requests, the export, the
 * cache content and mode, and that no credential shows in any error or printed output.
 */
#include "korvex_core/auth.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <limits>
#include <memory>

#include <nlohmann/json.hpp>

#include "test_support.hpp"

namespace fs = std::filesystem;
namespace auth = korvex_core::auth;
using korvex_core::config::AuthProfileConfig;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::read_file;
using korvex_test::write_file;

namespace {

// A fixed clock value; every expiry in the cases is written relative to it, so no decision depends
// on the real time.
constexpr std::uint64_t NOW = 1'700'000'000;
const std::string SECRET = "s3cr3t value&=";
// The form encoding of SECRET: the space becomes "+", "&" becomes %26 and "=" becomes %3D, so a
// message that hid only the raw secret would still be caught.
const std::string ENCODED_SECRET = "s3cr3t+value%26%3D";
// The prefix a recorded request is compared against: method, path and content type, followed by
// the body.
const std::string FORM = "POST /token application/x-www-form-urlencoded ";
// The email's "+" and "@" appear as %2B and %40, by the same encoding rule as the secret.
const std::string GRANT_BODY = "grant_type=korvex&email=dev%2Bci%40example.com&client_id=korvex-ci&client_secret=" + ENCODED_SECRET;
const std::string REFRESH_BODY =
    "grant_type=refresh_token&refresh_token=cached-refresh&client_id=korvex-ci&client_secret=" + ENCODED_SECRET;
// Every credential a case handles; none may show in any message.
const std::vector<std::string> CREDENTIALS = {"s3cr3t",       "cached-access", "cached-refresh",    "grant-access",
                                              "grant-refresh", "refreshed-access", "refreshed-refresh", "grant_type="};

// A successful token reply; token_type is a key TokenResponse does not keep, so each reply also
// passes through the rule that other keys are ignored.
std::string reply(const std::string& access, const std::string& refresh, std::uint64_t expires_in) {
  return nlohmann::json{{"access_token", access}, {"refresh_token", refresh}, {"expires_in", expires_in}, {"token_type", "Bearer"}}
      .dump();
}

// One scripted answer of the server: a status and a body.
nlohmann::json answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

// A cache file holding the "cached-" tokens with the given expiry times, in the key layout that
// CacheFileLayout checks.
std::string cache_text(std::uint64_t access_expires, std::uint64_t refresh_expires) {
  return nlohmann::json{{"access_token", "cached-access"},
                        {"refresh_token", "cached-refresh"},
                        {"access_expires_at", access_expires},
                        {"refresh_expires_at", refresh_expires}}
      .dump();
}

// Permission bits only, or 0 when stat fails, so a missing file never compares equal to 0600.
unsigned mode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

class Auth : public testing::Test {
 protected:
  TempDir temp;
  // The cache path is root joined with the profile's relative cache_path, which is where the
  // module reads and writes it.
  fs::path root = temp / "repo";
  fs::path cache = root / ".cache" / "token.json";
  fs::path answers = temp / "answers.json";
  // Each test starts with the "ci-bot" profile's two export variables and the identity-service URL
  // absent; "ci-bot" maps to the CI_BOT names.
  ScopedEnv access_var{"KORVEX_AUTH_CI_BOT_ACCESS_TOKEN", std::nullopt};
  ScopedEnv type_var{"KORVEX_AUTH_CI_BOT_TOKEN_TYPE", std::nullopt};
  ScopedEnv service_url{"KORVEX_DEMO_IDP_API_URL", std::nullopt};
  // Proxies that lead nowhere: loopback requests must not go through them.
  std::vector<std::unique_ptr<ScopedEnv>> proxies;

  void SetUp() override {
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
      proxies.push_back(std::make_unique<ScopedEnv>(name, "http://127.0.0.1:9"));
    }
    for (const char* name : {"no_proxy", "NO_PROXY"}) proxies.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  }

  // A relative cache_path and a secret holding form-special characters; an absent token_url leaves
  // only the service URL as an endpoint.
  AuthProfileConfig profile(std::optional<std::string> token_url) const {
    AuthProfileConfig p;
    p.client_id = "korvex-ci";
    p.client_secret = SECRET;
    p.email = "dev+ci@example.com";
    p.cache_path = ".cache/token.json";
    p.token_url = std::move(token_url);
    return p;
  }

  // "<unset>" keeps an absent variable apart from an empty one.
  static std::string exported() {
    const char* value = std::getenv("KORVEX_AUTH_CI_BOT_ACCESS_TOKEN");
    return value ? value : "<unset>";
  }
};

// One call of the whole token rule against a live endpoint, with the clock at NOW.
TEST_F(Auth, DecisionTable) {
  // Answer lists sit under keys equal to the grant_type each form sends, "korvex" and
  // "refresh_token". A 3600 s grant yields `granted` below: access NOW + 3600 and refresh NOW +
  // 28800, the refresh lifetime coming from the profile rather than the reply.
  const nlohmann::json grant_ok = {{"korvex", {answer(200, reply("grant-access", "grant-refresh", 3600))}}};
  nlohmann::json refresh_and_grant = grant_ok;
  // A 600 s refresh reply gives access NOW + 600, while the refresh expiry is still NOW + 28800.
  refresh_and_grant["refresh_token"] = {answer(200, reply("refreshed-access", "refreshed-refresh", 600))};
  nlohmann::json refused_refresh = grant_ok;
  refused_refresh["refresh_token"] = {answer(400, "invalid_grant")};
  const auth::OAuthCache granted{"grant-access", "grant-refresh", NOW + 3600, NOW + 28800};

  struct Case {
    std::string name;
    std::optional<std::string> cache;  // the cache file before the call, mode 0644
    nlohmann::json answers;
    std::vector<std::string> requests;
    std::string error;  // beginning of the expected error; empty: success
    std::string exported = "<unset>";
    std::optional<auth::OAuthCache> cache_after = std::nullopt;
    // Port 1 on loopback is closed, so connecting fails and the "korvex token request: " wrapping
    // of transport errors is checked.
    std::string token_url = "/token";  // "": none; "unreachable": a closed port
    // When set, KORVEX_DEMO_IDP_API_URL is exported as the server URL plus this suffix, and it
    // takes precedence over token_url and the cache.
    std::optional<std::string> service_suffix = std::nullopt;
  };
  // The first two cases fix the margin: an access expiry of NOW + 31 is used without a request,
  // while NOW + 30 is refreshed, so a token must outlive the clock by more than 30 s. "both
  // expired" applies the same margin to the refresh token. The service-URL case has a valid cache
  // yet still grants, and the two corrupt-cache cases make no request at all.
  const std::vector<Case> cases = {
      {"cached token still valid", cache_text(NOW + 31, NOW + 3600), refresh_and_grant, {}, "", "cached-access",
       auth::OAuthCache{"cached-access", "cached-refresh", NOW + 31, NOW + 3600}},
      {"thirty seconds before expiry the token is refreshed", cache_text(NOW + 30, NOW + 3600), refresh_and_grant,
       {FORM + REFRESH_BODY}, "", "refreshed-access",
       auth::OAuthCache{"refreshed-access", "refreshed-refresh", NOW + 600, NOW + 28800}},
      {"refused refresh falls back to a grant", cache_text(0, NOW + 3600), refused_refresh,
       {FORM + REFRESH_BODY, FORM + GRANT_BODY}, "", "grant-access", granted},
      {"both expired", cache_text(5, NOW + 30), refresh_and_grant, {FORM + GRANT_BODY}, "", "grant-access", granted},
      {"no cache", std::nullopt, grant_ok, {FORM + GRANT_BODY}, "", "grant-access", granted},
      {"corrupt cache", "{\"access_token\": \"cached-access\", ", grant_ok, {}, "parse oauth cache: EOF while parsing"},
      {"cache of the wrong shape", "{\"access_token\": \"cached-access\", \"refresh_token\": 7}", grant_ok, {},
       "parse oauth cache: invalid type: integer, expected a string at line 1 column"},
      {"service URL with trailing slashes skips the cache", cache_text(NOW + 3600, NOW + 7200), grant_ok,
       {"POST /oauth2/default/v1/token application/x-www-form-urlencoded " + GRANT_BODY}, "", "grant-access", granted,
       "", "//"},
      {"no URL at all", std::nullopt, grant_ok, {}, "token_url missing and idp_api service URL unavailable", "<unset>",
       std::nullopt, ""},
      {"grant refused", std::nullopt, {{"korvex", {answer(401, R"({"error": "invalid_client"})")}}}, {FORM + GRANT_BODY},
       "korvex grant failed: HTTP 401 (invalid_client)"},
      {"a refusal that echoes the request shows none of it", std::nullopt,
       {{"korvex", {answer(400, "bad form " + GRANT_BODY + ", secret " + SECRET + " or " + ENCODED_SECRET)}}},
       {FORM + GRANT_BODY}, "korvex grant failed: HTTP 400"},
      {"redirect is not followed", std::nullopt,
       {{"korvex", {{{"status", 307}, {"body", ""}, {"headers", {{"Location", "/elsewhere"}}}}}}}, {FORM + GRANT_BODY},
       "korvex grant failed: redirect status 307 not followed"},
      {"reply without refresh token", std::nullopt,
       {{"korvex", {answer(200, R"({"access_token": "grant-access", "expires_in": 60})")}}}, {FORM + GRANT_BODY},
       "parse token response: missing field `refresh_token` at line 1 column"},
      {"unreachable endpoint", std::nullopt, grant_ok, {}, "korvex token request: ", "<unset>", std::nullopt,
       "unreachable"},
  };
  write_file(answers, "{}");
  korvex_test::TokenServer server(answers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each case, so no cache file carries over from the one before.
    fs::remove_all(root);
    fs::create_directories(root);
    if (c.cache) {
      // Written group- and world-readable, so the mode check below shows that even a case which
      // only reads the file narrows it to 0600.
      write_file(cache, *c.cache);
      ::chmod(cache.c_str(), 0644);
    }
    // A mark of its own, so that every case counts its answers from the first.
    nlohmann::json case_answers = c.answers;
    case_answers["case"] = {answer(400, c.name)};
    write_file(answers, case_answers.dump());
    // Only this case's requests are compared.
    server.clear_requests();
    std::optional<std::string> token_url;
    if (c.token_url == "unreachable") {
      token_url = "http://127.0.0.1:1/token";
    } else if (!c.token_url.empty()) {
      token_url = server.url(c.token_url);
    }
    std::optional<ScopedEnv> service;
    if (c.service_suffix) service.emplace("KORVEX_DEMO_IDP_API_URL", server.url(*c.service_suffix));
    // The previous case may have exported a token; clearing it here makes the export check see
    // only this call.
    ScopedEnv access_reset("KORVEX_AUTH_CI_BOT_ACCESS_TOKEN", std::nullopt);

    // Both streams are captured so that the credential scan covers anything printed, not just the
    // returned error.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto done = auth::ensure_profile_token_blocking(root, "ci-bot", profile(token_url), [] { return NOW; });
    std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();

    std::string error = done ? "" : done.error().alternate();
    if (c.error.empty()) {
      EXPECT_TRUE(done) << error;
    } else {
      EXPECT_EQ(error.substr(0, c.error.size()), c.error) << error;
    }
    EXPECT_EQ(server.requests(), c.requests);
    EXPECT_EQ(exported(), c.exported);
    // The token type is checked only when a token was exported.
    if (c.exported != "<unset>") {
      EXPECT_STREQ(std::getenv("KORVEX_AUTH_CI_BOT_TOKEN_TYPE"), "Bearer");
    }
    if (c.cache_after) {
      auto after = auth::read_cache(cache);
      ASSERT_TRUE(after) << after.error().alternate();
      EXPECT_EQ(*after, c.cache_after);
    }
    // This also covers the corrupt-cache cases, in which the file is only read.
    if (fs::exists(cache)) {
      EXPECT_EQ(mode_of(cache), 0600u) << "created, replaced or read, the cache is owner-only";
    }
    // "grant_type=" in CREDENTIALS catches any echo of a form body, whichever credential it holds.
    for (const auto& credential : CREDENTIALS) {
      EXPECT_EQ(error.find(credential), std::string::npos) << credential << " in: " << error;
      EXPECT_EQ(printed.find(credential), std::string::npos) << credential << " in: " << printed;
    }
  }
}

// A refusal shows its status and the reply's OAuth `error` and `error_description`, redacted,
// and nothing else of the body, however the body spells the secret.
TEST_F(Auth, RefusedGrantShowsOnlyStatusAndOAuthError) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  // Traces: a non-JSON body gives only the status. A JSON error object adds "(error)" or "(error:
  // description)". A description holding the raw secret is redacted in part, and one holding a
  // differently percent-encoded secret is replaced whole. A newline and ESC become U+FFFD, and
  // non-string error fields leave only the status.
  const std::vector<Case> cases = {
      {401, "invalid_client", "korvex grant failed: HTTP 401"},
      {400, R"({"error": "invalid_client", "error_description": "Client authentication failed"})",
       "korvex grant failed: HTTP 400 (invalid_client: Client authentication failed)"},
      // JSON-escaped, and percent-encoded in another way than the form's.
      {400, R"({"error": "invalid_request", "echo": "s3cr3t value\u0026\u003d"})", "korvex grant failed: HTTP 400 (invalid_request)"},
      {400, "client_secret=s3cr3t%20value%26%3d", "korvex grant failed: HTTP 400"},
      {400, R"({"error": "invalid_client", "error_description": "secret s3cr3t value&= is wrong"})",
       "korvex grant failed: HTTP 400 (invalid_client: secret [redacted] is wrong)"},
      {400, R"({"error": "invalid_client", "error_description": "got s3cr3t%20value%26%3d"})",
       "korvex grant failed: HTTP 400 (invalid_client: [redacted])"},
      {400, R"({"error": "invalid_client", "error_description": "two\nlines\u001b[31m"})",
       "korvex grant failed: HTTP 400 (invalid_client: two\uFFFDlines\uFFFD[31m)"},
      {500, R"({"error": 7, "error_description": ["x"]})", "korvex grant failed: HTTP 500"},
  };
  korvex_test::TokenServer server(answers);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    write_file(answers, nlohmann::json{{"korvex", {answer(c.status, c.body)}}}.dump());
    // A fresh client for each case, so no connection is reused between answers.
    auto client = auth::HttpClient::create();
    ASSERT_TRUE(client);
    auto granted = auth::korvex_grant(*client, server.url("/token"), profile(std::nullopt), [] { return NOW; });
    ASSERT_FALSE(granted);
    EXPECT_EQ(granted.error().alternate(), c.error);
  }
}

TEST_F(Auth, NothingIsExportedWhenTheCacheCannotBeWritten) {
  write_file(answers, nlohmann::json{{"korvex", {answer(200, reply("grant-access", "grant-refresh", 3600))}}}.dump());
  korvex_test::TokenServer server(answers);
  // A plain file where the cache directory must go makes write_cache fail after a successful
  // grant: the one request was made, yet no token is exported and the error does not carry it.
  write_file(root / ".cache", "a file where the cache directory belongs");
  auto done = auth::ensure_profile_token_blocking(root, "ci-bot", profile(server.url("/token")), [] { return NOW; });
  ASSERT_FALSE(done);
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(exported(), "<unset>");
  EXPECT_EQ(done.error().alternate().find("grant-access"), std::string::npos) << done.error().alternate();
}

TEST_F(Auth, CacheFileLayout) {
  auto written = auth::write_cache(cache, {"a", "r", 1700003600, 1700028800});
  ASSERT_TRUE(written) << written.error().alternate();
  // Two-space-indented JSON with the keys in the record's field order.
  EXPECT_EQ(read_file(cache), R"({
  "access_token": "a",
  "refresh_token": "r",
  "access_expires_at": 1700003600,
  "refresh_expires_at": 1700028800
})");
  EXPECT_EQ(mode_of(cache), 0600u);
  // A missing file reads as success with no record, not as an error.
  auto missing = auth::read_cache(temp / "none.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(Auth, CertificateThatNoTrustStoreKnowsIsRefused) {
  KORVEX_REQUIRE_TOOL("openssl");
  write_file(answers, nlohmann::json{{"korvex", {answer(200, reply("grant-access", "grant-refresh", 3600))}}}.dump());
  // Over HTTPS the server's certificate is one no trust store knows, so the handshake fails: the
  // form is never sent, nothing is exported and no cache is created.
  korvex_test::TokenServer server(answers, korvex_test::TokenServer::Transport::Https);
  auto done = auth::ensure_profile_token_blocking(root, "ci-bot", profile(server.url("/token")), [] { return NOW; });
  ASSERT_FALSE(done);
  const std::string error = done.error().alternate();
  EXPECT_EQ(error.rfind("korvex token request: ", 0), 0u) << error;
  EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << error;
  EXPECT_TRUE(server.requests().empty()) << "the form never left";
  EXPECT_EQ(exported(), "<unset>");
  EXPECT_FALSE(fs::exists(cache));
}

TEST_F(Auth, TokenResponseErrorsNeverQuoteTheReply) {
  struct Case {
    std::string body;
    std::string error;
  };
  // A valid prefix whose expires_in value each case completes; every error gives a line and column
  // but never repeats the TOPSECRET values.
  const std::string head = R"({"access_token": "TOPSECRET", "refresh_token": "TOPSECRET", "expires_in": )";
  // 18446744073709551616 is one above the largest u64 and is read as a floating point number, so
  // it fails as a type error; a duplicate key is rejected rather than either value winning.
  const std::vector<Case> cases = {
      {head + "-5}", "invalid value: negative integer, expected u64 at line 1 column 75"},
      {head + "1.5}", "invalid type: floating point, expected u64 at line 1 column 75"},
      {head + "18446744073709551616}", "invalid type: floating point, expected u64 at line 1 column 75"},
      {head + "\"60\"}", "invalid type: string, expected u64 at line 1 column 75"},
      {head + "60, \"expires_in\": 61}", "duplicate field `expires_in` at line 1 column 90"},
      {R"(["TOPSECRET"])", "invalid type: sequence, expected struct TokenResponse at line 1 column 1"},
      {R"({"access_token": "TOPSECRET")", "EOF while parsing an object at line 1 column 28"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto parsed = auth::parse_token_response(c.body);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().alternate(), c.error);
  }
  // The largest u64 itself parses.
  auto largest = auth::parse_token_response(head + "18446744073709551615}");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->expires_in, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(Auth, ExpiryTimesSaturate) {
  AuthProfileConfig p = profile(std::nullopt);
  p.refresh_ttl_secs = std::numeric_limits<std::uint64_t>::max();
  // NOW + (max - 1) would wrap around; instead both expiries are clamped to max.
  auto cache_record = auth::build_cache(p, {"a", "r", std::numeric_limits<std::uint64_t>::max() - 1}, NOW);
  EXPECT_EQ(cache_record.access_expires_at, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cache_record.refresh_expires_at, std::numeric_limits<std::uint64_t>::max());
  // With the profile's default refresh lifetime, a 60 s reply gives NOW + 60 and NOW + 28800.
  auto plain = auth::build_cache(profile(std::nullopt), {"a", "r", 60}, NOW);
  EXPECT_EQ(plain.access_expires_at, NOW + 60);
  EXPECT_EQ(plain.refresh_expires_at, NOW + 28800);
}

TEST_F(Auth, FormEncodingAndVariableNames) {
  // Only letters, digits and "*-._" are kept as they are: "~" and "/" become %7E and %2F, each
  // UTF-8 byte of "é" is encoded on its own, and a space becomes "+".
  EXPECT_EQ(auth::form_encode({{"a b", "x&y=z+1"}, {"k", "\xC3\xA9*-._~/"}}), "a+b=x%26y%3Dz%2B1&k=%C3%A9*-._%7E%2F");
  // "-" becomes "_" and letters are upper-cased.
  EXPECT_EQ(auth::env_var_for_profile("ci-bot"), "KORVEX_AUTH_CI_BOT_ACCESS_TOKEN");
  auth::export_token("ci-bot", "t0k");
  EXPECT_STREQ(std::getenv("KORVEX_AUTH_CI_BOT_ACCESS_TOKEN"), "t0k");
  EXPECT_STREQ(std::getenv("KORVEX_AUTH_CI_BOT_TOKEN_TYPE"), "Bearer");
}

TEST_F(Auth, ProfileNameThatCannotNameAVariableIsAnError) {
  for (const std::string& name : {std::string("a=b"), std::string("a\0b", 3)}) {
    // The token_url is a closed port, so a call that got as far as a request would fail with a
    // transport error instead of the name check.
    auto done = auth::ensure_profile_token_blocking(root, name, profile("http://127.0.0.1:1/token"), [] { return NOW; });
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message().rfind("auth profile `a", 0), 0u) << done.error().message();
    EXPECT_NE(done.error().message().find("cannot be part of an environment variable name"), std::string::npos);
  }
}

TEST_F(Auth, ServiceTokenUrl) {
  AuthProfileConfig p = profile(std::nullopt);
  // With the default project and service and no exported variable, the lookup fails with the boot
  // hint.
  auto missing = auth::service_token_url(p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "idp_api service URL not exported; boot docker scope first");
  p.idp_api_project = "billing-api";
  p.idp_api_service = "idp";
  // The variable name keeps the project's "-" while upper-casing it, unlike the profile's export
  // variable, and the trailing "/" is dropped before the token path is appended.
  ScopedEnv url("KORVEX_BILLING-API_IDP_URL", "http://127.0.0.1:4000/");
  auto found = auth::service_token_url(p);
  ASSERT_TRUE(found) << found.error().alternate();
  EXPECT_EQ(*found, "http://127.0.0.1:4000/oauth2/default/v1/token");
}

}  // namespace
