#include "korvex_core/auth.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/interrupt.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/json_writer.hpp"
#include "korvex_common/record_fields.hpp"
#include "korvex_common/text.hpp"

namespace korvex_core::auth {

namespace json_reader = korvex_common::json_reader;
namespace record_fields = korvex_common::record_fields;
namespace text = korvex_common::text;
using korvex_common::error::Error;
using korvex_common::error::fail;

namespace {

constexpr long CONNECT_LIMIT_SECS = 30;
constexpr long REQUEST_LIMIT_SECS = 60;
// Far beyond any token reply; an endpoint streaming without end must not exhaust memory.
constexpr std::size_t MAX_REPLY_BYTES = 16 * 1024 * 1024;
// A token is used, or refreshed, only until this long before it expires.
constexpr std::uint64_t EXPIRY_MARGIN_SECS = 30;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// --- JSON records, read without ever quoting the input ---------------------------------------

std::string kind_name(const json_reader::Node& node) {
  using Kind = json_reader::Node::Kind;
  switch (node.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Unsigned: return "integer";
    case Kind::Negative: return "negative integer";
    case Kind::Float: return "floating point";
    case Kind::String: return "string";
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

struct Wanted {
  std::string_view key;
  bool number;  // an unsigned 64-bit integer; otherwise a string
};

// The values of the wanted members of an object, in the order of `wanted`. Other keys are
// skipped; a wanted key must occur once with a value of its type.
Result<std::vector<json_reader::Node>> read_record(std::string_view text, std::string_view record,
                                                   const std::vector<Wanted>& wanted) {
  KORVEX_TRY_ASSIGN(const json_reader::Node root, json_reader::parse(text));
  // Offsets one past a character, so columns count from 1 like the reader's own.
  auto at = [&](std::string message, std::size_t offset) {
    return fail(json_reader::to_error(text, json_reader::Failure{std::move(message), offset}));
  };
  if (root.kind != json_reader::Node::Kind::Object) {
    return at(fmt::format("invalid type: {}, expected {}", kind_name(root), record_fields::record_description(record)),
              root.start + 1);
  }
  std::vector<const json_reader::Node*> found(wanted.size(), nullptr);
  for (const auto& member : root.members) {
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (member.key != wanted[i].key) continue;
      if (found[i]) return at(record_fields::duplicate_field(wanted[i].key), member.key_end);
      const json_reader::Node& value = member.value;
      if (wanted[i].number) {
        if (value.kind == json_reader::Node::Kind::Negative) {
          return at("invalid value: negative integer, expected u64", value.start + 1);
        }
        if (value.kind != json_reader::Node::Kind::Unsigned) {
          return at(fmt::format("invalid type: {}, expected u64", kind_name(value)), value.start + 1);
        }
      } else if (value.kind != json_reader::Node::Kind::String) {
        return at(fmt::format("invalid type: {}, expected a string", kind_name(value)), value.start + 1);
      }
      found[i] = &value;
    }
  }
  std::vector<json_reader::Node> values;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (!found[i]) return at(record_fields::missing_field(wanted[i].key), root.end);
    values.push_back(*found[i]);
  }
  return values;
}

Result<OAuthCache> parse_cache(std::string_view text) {
  KORVEX_TRY_ASSIGN(const auto f, read_record(text, "OAuthCache",
                                              {{"access_token", false}, {"refresh_token", false},
                                               {"access_expires_at", true}, {"refresh_expires_at", true}}));
  return OAuthCache{f[0].string, f[1].string, f[2].unsigned_value, f[3].unsigned_value};
}

// --- HTTP ------------------------------------------------------------------------------------

// libcurl's functions, loaded when the first request needs them rather than with the program:
// libcurl and the thirty libraries it needs made up most of each start of korvex, which starts
// once more as the adapter of every package in every phase, and only a token request uses them.
struct Curl {
  decltype(&curl_global_init) global_init = nullptr;
  decltype(&curl_easy_init) easy_init = nullptr;
  decltype(&curl_easy_setopt) easy_setopt = nullptr;
  decltype(&curl_easy_perform) easy_perform = nullptr;
  decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
  decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
  decltype(&curl_easy_strerror) easy_strerror = nullptr;
  decltype(&curl_slist_append) slist_append = nullptr;
  decltype(&curl_slist_free_all) slist_free_all = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_set) url_set = nullptr;
  decltype(&curl_url_get) url_get = nullptr;
  decltype(&curl_url_cleanup) url_cleanup = nullptr;
  decltype(&curl_url_strerror) url_strerror = nullptr;
  decltype(&curl_free) free = nullptr;
};

#if defined(__APPLE__)
constexpr const char* CURL_LIBRARY = "libcurl.4.dylib";
#else
constexpr const char* CURL_LIBRARY = "libcurl.so.4";
#endif

// Loaded and initialised once for the process; the library stays loaded to its end.
Result<const Curl*> curl() {
  static std::once_flag once;
  static Curl loaded;
  static std::string failure;
  std::call_once(once, [] {
    void* library = ::dlopen(CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const char* why = ::dlerror();
      failure = fmt::format("cannot load {}: {}", CURL_LIBRARY, why ? why : "unknown error");
      return;
    }
    auto bind = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
      if (function == nullptr && failure.empty()) failure = fmt::format("{} lacks {}", CURL_LIBRARY, name);
    };
    bind(loaded.global_init, "curl_global_init");
    bind(loaded.easy_init, "curl_easy_init");
    bind(loaded.easy_setopt, "curl_easy_setopt");
    bind(loaded.easy_perform, "curl_easy_perform");
    bind(loaded.easy_getinfo, "curl_easy_getinfo");
    bind(loaded.easy_cleanup, "curl_easy_cleanup");
    bind(loaded.easy_strerror, "curl_easy_strerror");
    bind(loaded.slist_append, "curl_slist_append");
    bind(loaded.slist_free_all, "curl_slist_free_all");
    bind(loaded.url, "curl_url");
    bind(loaded.url_set, "curl_url_set");
    bind(loaded.url_get, "curl_url_get");
    bind(loaded.url_cleanup, "curl_url_cleanup");
    bind(loaded.url_strerror, "curl_url_strerror");
    bind(loaded.free, "curl_free");
    if (failure.empty()) loaded.global_init(CURL_GLOBAL_DEFAULT);
  });
  if (!failure.empty()) return fail(failure);
  return &loaded;
}

// Loopback hosts are never reached through a proxy: the form would cross it in clear text.
bool is_loopback_host(std::string host) {
  host = text::ascii_lower(host);
  if (host == "localhost" || text::ends_with(host, ".localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// The URL's host, or libcurl's reason why the URL cannot be used.
Result<std::string> url_host(const std::string& url) {
  KORVEX_TRY_ASSIGN(const Curl* api, curl());
  CURLU* parsed = api->url();
  if (parsed == nullptr) return fail("out of memory");
  CURLUcode rc = api->url_set(parsed, CURLUPART_URL, url.c_str(), 0);
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = api->url_get(parsed, CURLUPART_HOST, &host, 0);
  Result<std::string> result = rc == CURLUE_OK ? Result<std::string>(std::string(host))
                                               : fail(fmt::format("invalid URL: {}", api->url_strerror(rc)));
  api->free(host);
  api->url_cleanup(parsed);
  return result;
}

struct ReplySink {
  std::string body;
  bool too_large = false;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<ReplySink*>(user);
  std::size_t bytes = size * count;
  if (sink->body.size() + bytes > MAX_REPLY_BYTES) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Gives a transfer up once an interrupt is pending: libcurl calls it at least about once a
// second, also while the endpoint keeps silent, so Ctrl-C need not wait for the time limit.
int abort_when_interrupted(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return korvex_common::interrupt::requested() ? 1 : 0;
}

// --- the token rules -------------------------------------------------------------------------

std::string variable_stem(std::string_view profile_name) {
  std::string name = text::to_upper(profile_name);
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

// The text with every %XX escape decoded and '+' read as a space, as a form would be read.
std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A field of the reply with the request's secrets cut out: an endpoint may echo what it was
// sent. A field that still holds a secret once percent-decoded is withheld whole.
std::string redacted(std::string_view value, const FormFields& fields) {
  constexpr std::string_view HIDDEN = "[redacted]";
  std::string shown = text::replace_all(value, form_encode(fields), HIDDEN);
  for (const auto& [name, secret] : fields) {
    if (secret.empty() || (name != "client_secret" && name != "refresh_token")) continue;
    shown = text::replace_all(shown, secret, HIDDEN);
    shown = text::replace_all(shown, form_encode({{name, secret}}).substr(name.size() + 1), HIDDEN);
    if (percent_decoded(shown).find(secret) != std::string::npos) return std::string(HIDDEN);
  }
  // One line, and nothing that could steer the terminal.
  return text::without_controls(shown);
}

// What a refused request says: its status and, when the reply is an OAuth error object, its
// `error` and `error_description` (redacted). The rest of the body may repeat the form in any
// encoding, so it is never shown.
std::string refusal(long status, const std::string& body, const FormFields& fields) {
  if (status >= 300 && status <= 399) return fmt::format("redirect status {} not followed", status);
  std::string shown = fmt::format("HTTP {}", status);
  auto reply = json_reader::parse(body);
  if (!reply || reply->kind != json_reader::Node::Kind::Object) return shown;
  std::vector<std::string> parts;
  for (std::string_view key : {"error", "error_description"}) {
    for (const auto& member : reply->members) {
      if (member.key != key || member.value.kind != json_reader::Node::Kind::String || member.value.string.empty()) continue;
      parts.push_back(redacted(member.value.string, fields));
      break;
    }
  }
  if (!parts.empty()) shown += fmt::format(" ({})", fmt::join(parts, ": "));
  return shown;
}

// What a token request asks for, which its messages name.
enum class TokenRequest { Grant, Refresh };

Result<OAuthCache> request_tokens(HttpClient& client, const std::string& url, const FormFields& fields,
                                  const AuthProfileConfig& profile, const Clock& clock, TokenRequest request) {
  const bool grant = request == TokenRequest::Grant;
  auto reply = client.post_form(url, fields);
  if (!reply) return fail(std::move(reply.error()).context(grant ? "korvex token request" : "refresh token request"));
  if (reply->status < 200 || reply->status > 299) {
    return fail(fmt::format("{}: {}", grant ? "korvex grant failed" : "token refresh failed",
                            refusal(reply->status, reply->body, fields)));
  }
  auto response = parse_token_response(reply->body);
  if (!response) return fail(std::move(response.error()).context("parse token response"));
  return build_cache(profile, *response, clock());
}

Status store_and_export(const fs::path& cache_path, std::string_view profile_name, const OAuthCache& cache) {
  KORVEX_TRY(write_cache(cache_path, cache));
  export_token(profile_name, cache.access_token);
  return {};
}

}  // namespace

// --- public ----------------------------------------------------------------------------------

std::uint64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::string form_encode(const FormFields& fields) {
  auto encode = [](std::string& out, std::string_view part) {
    for (unsigned char c : part) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                  c == '.' || c == '_';
      if (keep) {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += fmt::format("%{:02X}", c);
      }
    }
  };
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    encode(out, name);
    out += '=';
    encode(out, value);
  }
  return out;
}

struct HttpClient::State {
  const Curl* api = nullptr;
  CURL* handle = nullptr;
  curl_slist* headers = nullptr;
  ~State() {
    if (handle != nullptr) api->easy_cleanup(handle);
    if (headers != nullptr) api->slist_free_all(headers);
  }
};

HttpClient::HttpClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create() {
  KORVEX_TRY_ASSIGN(const Curl* api, curl());
  auto state = std::make_unique<State>();
  state->api = api;
  state->handle = api->easy_init();
  if (state->handle == nullptr) return fail("could not create an HTTP client");
  state->headers = api->slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  CURL* h = state->handle;
  // Named as the library's own, so that curl's compile-time checks of the options still apply.
  const auto curl_easy_setopt = api->easy_setopt;
  // Never CURLOPT_VERBOSE nor a debug callback: the body holds the client secret.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, abort_when_interrupted);
  // A 307 or 308 would post the secret again to wherever it points, and a redirect may leave https.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_LIMIT_SECS);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, REQUEST_LIMIT_SECS);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, state->headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  return HttpClient(std::move(state));
}

Result<HttpReply> HttpClient::post_form(const std::string& url, const FormFields& fields) {
  CURL* h = state_->handle;
  const Curl* api = state_->api;
  const auto curl_easy_setopt = api->easy_setopt;
  KORVEX_TRY_ASSIGN(const std::string host, url_host(url));
  // An empty proxy text switches proxies off; none at all leaves them to the usual variables.
  curl_easy_setopt(h, CURLOPT_PROXY, is_loopback_host(host) ? "" : nullptr);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  std::string body = form_encode(fields);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  ReplySink sink;
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  char message[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);
  CURLcode rc = api->easy_perform(h);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  if (sink.too_large) return fail(fmt::format("reply larger than {} bytes", MAX_REPLY_BYTES));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail("interrupted");
  if (rc != CURLE_OK) return fail(message[0] != '\0' ? std::string(message) : std::string(api->easy_strerror(rc)));
  long status = 0;
  api->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpReply{status, std::move(sink.body)};
}

Result<TokenResponse> parse_token_response(std::string_view body) {
  KORVEX_TRY_ASSIGN(const auto f, read_record(body, "TokenResponse",
                                              {{"access_token", false}, {"refresh_token", false},
                                               {"expires_in", true}}));
  return TokenResponse{f[0].string, f[1].string, f[2].unsigned_value};
}

OAuthCache build_cache(const AuthProfileConfig& profile, const TokenResponse& response, std::uint64_t now) {
  return OAuthCache{response.access_token, response.refresh_token, text::saturating_add(now, response.expires_in),
                    text::saturating_add(now, profile.refresh_ttl_secs)};
}

Result<std::optional<OAuthCache>> read_cache(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::optional<OAuthCache>();
  // The file holds bearer credentials.
  if ((st.st_mode & 077) != 0) (void)::chmod(path.c_str(), 0600);
  KORVEX_TRY_ASSIGN(const std::string content, korvex_common::files::read_utf8(path));
  auto cache = parse_cache(content);
  if (!cache) return fail(std::move(cache.error()).context("parse oauth cache"));
  return std::optional<OAuthCache>(std::move(*cache));
}

Status write_cache(const fs::path& path, const OAuthCache& cache) {
  if (path.has_parent_path()) KORVEX_TRY(korvex_common::files::create_dirs(path.parent_path()));
  nlohmann::ordered_json object = {
      {"access_token", cache.access_token},
      {"refresh_token", cache.refresh_token},
      {"access_expires_at", cache.access_expires_at},
      {"refresh_expires_at", cache.refresh_expires_at},
  };
  return korvex_common::files::replace(path, korvex_common::json_writer::pretty(object), 0600);
}

std::string env_var_for_profile(std::string_view profile_name) {
  return fmt::format("KORVEX_AUTH_{}_ACCESS_TOKEN", variable_stem(profile_name));
}

void export_token(std::string_view profile_name, std::string_view access_token) {
  korvex_common::env::set_var(env_var_for_profile(profile_name), std::string(access_token));
  korvex_common::env::set_var(fmt::format("KORVEX_AUTH_{}_TOKEN_TYPE", variable_stem(profile_name)), "Bearer");
}

Result<std::string> service_token_url(const AuthProfileConfig& profile) {
  std::string project = text::to_upper(profile.idp_api_project.value_or("demo"));
  std::string service = text::to_upper(profile.idp_api_service.value_or("idp_api"));
  auto base = korvex_common::env::var(fmt::format("KORVEX_{}_{}_URL", project, service));
  if (!base) return fail(Error("environment variable not found").context("idp_api service URL not exported; boot docker scope first"));
  std::string_view trimmed = *base;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return fmt::format("{}/oauth2/default/v1/token", trimmed);
}

bool token_endpoint_known(const AuthProfileConfig& profile) {
  return profile.token_url.has_value() || service_token_url(profile).has_value();
}

Result<OAuthCache> korvex_grant(HttpClient& client, const std::string& token_url, const AuthProfileConfig& profile,
                                const Clock& clock) {
  FormFields form = {{"grant_type", "korvex"},
                     {"email", profile.email},
                     {"client_id", profile.client_id},
                     {"client_secret", profile.client_secret}};
  return request_tokens(client, token_url, form, profile, clock, TokenRequest::Grant);
}

Result<OAuthCache> refresh_token(HttpClient& client, const std::string& token_url, std::string_view refresh,
                                 const AuthProfileConfig& profile, const Clock& clock) {
  FormFields form = {{"grant_type", "refresh_token"},
                     {"refresh_token", std::string(refresh)},
                     {"client_id", profile.client_id},
                     {"client_secret", profile.client_secret}};
  return request_tokens(client, token_url, form, profile, clock, TokenRequest::Refresh);
}

Status ensure_profile_token_blocking(const fs::path& root, std::string_view profile_name,
                                     const AuthProfileConfig& profile, const Clock& clock) {
  if (!korvex_common::env::can_be_in_name(profile_name)) {
    return fail(fmt::format("auth profile `{}` cannot be part of an environment variable name",
                            text::lossy_utf8(profile_name)));
  }
  const fs::path cache_path = profile.cache_path.is_absolute() ? profile.cache_path : root / profile.cache_path;
  KORVEX_TRY_ASSIGN(HttpClient client, HttpClient::create());

  auto service_url = service_token_url(profile);
  std::string token_url;
  if (service_url) {
    token_url = *service_url;
  } else if (profile.token_url) {
    token_url = *profile.token_url;
  } else {
    return fail("token_url missing and idp_api service URL unavailable");
  }

  // A token endpoint of a booted scope is a fresh identity service: its tokens from an earlier
  // run mean nothing to it.
  if (!service_url) {
    KORVEX_TRY_ASSIGN(const std::optional<OAuthCache> cached, read_cache(cache_path));
    if (cached) {
      const OAuthCache& cache = *cached;
      const std::uint64_t now = clock();
      if (now < saturating_sub(cache.access_expires_at, EXPIRY_MARGIN_SECS)) {
        export_token(profile_name, cache.access_token);
        return {};
      }
      if (now < saturating_sub(cache.refresh_expires_at, EXPIRY_MARGIN_SECS)) {
        auto refreshed = refresh_token(client, token_url, cache.refresh_token, profile, clock);
        if (refreshed) return store_and_export(cache_path, profile_name, *refreshed);
        // A refused refresh is not the end: a new grant may still succeed.
      }
    }
  }
  KORVEX_TRY_ASSIGN(const OAuthCache granted, korvex_grant(client, token_url, profile, clock));
  return store_and_export(cache_path, profile_name, granted);
}

}  // namespace korvex_core::auth
