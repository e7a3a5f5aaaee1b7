// The authentication preflight: before integration tests that name authentication profiles run,
// every such profile gets an access token in the environment, or its tests are skipped with the
// reason "auth unavailable". It never fails.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "korvex/preflight.hpp"
#include "korvex/progress.hpp"
#include "korvex_core/config.hpp"

namespace korvex::auth_preflight {

// For the runner, in the integration phase, before the adapter of the package being prepared
// starts: after the phase's first boot (a token endpoint served by a scope is known only then), or
// at a package whose tests name a profile (one with its own `token_url` needs no scope). `plan` is
// the runner's own copy: the skips added here reach only the `--skip` arguments built afterwards.
//
// Every distinct profile of the plan's tests (all packages, skipped tests included) that is not in
// `settled`, in byte order, gets one token attempt (`korvex_core::auth::ensure_profile_token_blocking`
// with `root`, the configuration root) and joins `settled`, so that each is requested at most once
// a phase. Success prints "auth preflight: profile `{}` ready" on standard output; an unknown
// profile or a failed attempt goes to `mark_auth_skip` with the error's whole chain as the reason.
// A profile whose token endpoint is a service of a scope not up yet (no `token_url`, no exported
// service URL) is left for a later call, after a later boot, unless `needed` names it: the package
// about to start has tests of it. `Mode::Quiet` silences every line but changes no skip. An interrupt
// ends the attempts at once, with nothing marked for the one it cut short.
void run_auth_preflight(const std::filesystem::path& root, const korvex_core::config::KorvexConfig& config,
                        preflight::PreflightPlan& plan, progress::Mode progress, std::set<std::string>& settled,
                        const std::set<std::string>& needed);
// The same for every profile at once, each one needed now.
void run_auth_preflight(const std::filesystem::path& root, const korvex_core::config::KorvexConfig& config,
                        preflight::PreflightPlan& plan, progress::Mode progress);

// Warns "warning: auth profile `{}` unavailable: {}" on standard error and records every test of
// the profile as skipped ("auth unavailable"), listing each with "  - {} (auth={})". A test already
// skipped (same package and name) is left as it is.
void mark_auth_skip(preflight::PreflightPlan& plan, std::string_view profile, std::string_view reason,
                    progress::Mode progress);

}  // namespace korvex::auth_preflight
