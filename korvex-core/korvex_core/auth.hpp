// OAuth access tokens of the authentication profiles: a cached token while it is valid, a refresh
// while the refresh token is valid, otherwise a new grant from the identity service's token
// endpoint. The token is kept in the profile's cache file (owner-only) and exported as
// KORVEX_AUTH_<PROFILE>_ACCESS_TOKEN and KORVEX_AUTH_<PROFILE>_TOKEN_TYPE ("Bearer").
//
// Requests are blocking HTTP/1.1 POSTs of URL-encoded forms: no redirect is followed, certificates
// and host names are verified against the system's trust store, proxies come from the usual
// variables except for loopback addresses, 30 s to connect and 60 s in all. A request is given up
// ("interrupted") within about a second once an interrupt is pending. No message of this module
// holds the client secret, a token or a form body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex_core::auth {

namespace fs = std::filesystem;
using korvex_common::error::Result;
using korvex_common::error::Status;
using korvex_core::config::AuthProfileConfig;

// The token cache record, and the content of the cache file.
struct OAuthCache {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t access_expires_at = 0;   // Unix seconds
  std::uint64_t refresh_expires_at = 0;  // Unix seconds
  bool operator==(const OAuthCache&) const = default;
};

// The token endpoint's reply; other keys of the reply are ignored.
struct TokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
  bool operator==(const TokenResponse&) const = default;
};

// The current Unix time in whole seconds, 0 before 1970.
std::uint64_t now_secs();
// Where the token rules read the time; tests set their own.
using Clock = std::function<std::uint64_t()>;

using FormFields = std::vector<std::pair<std::string, std::string>>;

// application/x-www-form-urlencoded: every byte but letters, digits and "*-._" percent-encoded,
// a space as "+".
std::string form_encode(const FormFields& fields);

struct HttpReply {
  long status = 0;
  std::string body;
};

// A blocking HTTP client for token requests, holding one connection cache.
class HttpClient {
 public:
  static Result<HttpClient> create();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // POSTs the form and returns the status and body, whatever the status. Error: the request could
  // not be built or sent (libcurl's words; never the URL's query, the body or a header).
  Result<HttpReply> post_form(const std::string& url, const FormFields& fields);

 private:
  struct State;
  explicit HttpClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The reply of a token request read as JSON. Errors say what is wrong and where parsing stopped,
// never a quote of the reply.
Result<TokenResponse> parse_token_response(std::string_view body);

// Gets the profile a valid access token and exports it (for the authentication preflight, once
// per profile and phase). Order: a service URL exported by a booted scope (then the cache is not
// read, but still replaced); else the profile's `token_url` with the cache, refreshing or making a
// new grant as the clock says. A failed refresh falls back to a grant; a corrupt cache is an
// error ("parse oauth cache"), not a grant. Nothing is exported unless the cache write succeeded.
// `root` is the configuration root, against which a relative `cache_path` is taken.
Status ensure_profile_token_blocking(const fs::path& root, std::string_view profile_name,
                                     const AuthProfileConfig& profile, const Clock& clock = now_secs);

// The system's own grant: grant_type=korvex, email, client_id, client_secret. A status outside
// 200-299 is "korvex grant failed: HTTP {status}", followed by " ({error}: {error_description})"
// when the reply is an OAuth error object (each field redacted, without control characters); the
// rest of the body is never shown. A redirect is "redirect status {status} not followed".
Result<OAuthCache> korvex_grant(HttpClient& client, const std::string& token_url, const AuthProfileConfig& profile,
                                const Clock& clock = now_secs);
// grant_type=refresh_token, refresh_token, client_id, client_secret. Any failure is an error.
Result<OAuthCache> refresh_token(HttpClient& client, const std::string& token_url, std::string_view refresh,
                                 const AuthProfileConfig& profile, const Clock& clock = now_secs);

// "{KORVEX_<P>_<S>_URL without trailing '/'}/oauth2/default/v1/token" for the profile's identity
// service (project "demo", service "idp_api" unless configured).
Result<std::string> service_token_url(const AuthProfileConfig& profile);
// Whether a token request of the profile has somewhere to go now: its identity service's URL is
// exported, or it has a `token_url`. Not yet, for a profile served by a scope that is not up.
bool token_endpoint_known(const AuthProfileConfig& profile);

// The cache file's record; nullopt when the file cannot be looked at (it does not exist). A file
// that others may read or write is narrowed to 0600 first.
Result<std::optional<OAuthCache>> read_cache(const fs::path& path);
// Both expiry times saturate rather than wrap.
OAuthCache build_cache(const AuthProfileConfig& profile, const TokenResponse& response, std::uint64_t now);
// Replaces the file atomically with mode 0600, creating its directories.
Status write_cache(const fs::path& path, const OAuthCache& cache);

// Sets the access-token variable to the token and the token-type variable to "Bearer".
void export_token(std::string_view profile_name, std::string_view access_token);
// "KORVEX_AUTH_{NAME}_ACCESS_TOKEN", NAME the profile name upper-cased with '-' turned into '_'.
std::string env_var_for_profile(std::string_view profile_name);

}  // namespace korvex_core::auth
