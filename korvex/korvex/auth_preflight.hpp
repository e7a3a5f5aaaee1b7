// The authentication preflight: before integration tests that name authentication profiles run,
// every such profile gets an access token in the environment, or its tests are skipped with the
// reason "auth unavailable". It never fails.
#pragma once

#include <filesystem>
#include <string_view>

#include "korvex/preflight.hpp"
#include "korvex_core/config.hpp"

namespace korvex::auth_preflight {

// For the runner, once per integration phase in which a selected test names a profile (also when
// that phase boots no scope, since a profile with its own `token_url` needs none), after the
// phase's scopes are up (a token endpoint served by a scope is known only then) and before the
// adapter of the package being prepared starts. `plan` is the runner's own copy: the skips added
// here reach only the `--skip` arguments built afterwards.
//
// Every distinct profile of the plan's tests (all packages, skipped tests included), in byte
// order, gets one token attempt (`korvex_core::auth::ensure_profile_token_blocking` with `root`,
// the configuration root). Success prints "auth preflight: profile `{}` ready" on standard
// output; an unknown profile or a failed attempt goes to `mark_auth_skip` with the error's whole
// chain as the reason. `quiet` silences every line but changes no skip.
void run_auth_preflight(const std::filesystem::path& root, const korvex_core::config::KorvexConfig& config,
                        preflight::PreflightPlan& plan, bool quiet);

// Warns "warning: auth profile `{}` unavailable: {}" on standard error and records every test of
// the profile as skipped ("auth unavailable"), listing each with "  - {} (auth={})". A test already
// skipped (same package and name) is left as it is.
void mark_auth_skip(preflight::PreflightPlan& plan, std::string_view profile, std::string_view reason, bool quiet);

}  // namespace korvex::auth_preflight
