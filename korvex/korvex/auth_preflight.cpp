/*
 * Obtains access tokens for the auth profiles named by a preflight plan's tests, and marks the
 * tests of a profile that gets none as skipped. The full `run_auth_preflight` walks distinct
 * profile names, consulting `settled` across calls so each profile is tried at most once. A
 * profile whose token endpoint is not yet known waits unless `needed` names it. The short overload
 * starts a fresh `settled` and treats every profile as needed. `mark_auth_skip` prints the warning
 * and appends skip entries to both plan lists.
 */
#include "korvex/auth_preflight.hpp"

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include <fmt/format.h>

#include "korvex_common/files.hpp"
#include "korvex_common/interrupt.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/auth.hpp"

namespace korvex::auth_preflight {

using korvex_common::files::write_stream;

namespace {

// The set removes duplicates and orders names bytewise, which fixes the order of attempts.
// Profiles of already skipped tests are included.
std::set<std::string> profiles_of(const preflight::PreflightPlan& plan) {
  std::set<std::string> profiles;
  for (const auto& test : plan.tests) {
    if (test.auth) profiles.insert(*test.auth);
  }
  return profiles;
}

}  // namespace

void run_auth_preflight(const std::filesystem::path& root, const korvex_core::config::KorvexConfig& config,
                        preflight::PreflightPlan& plan, progress::Mode progress, std::set<std::string>& settled,
                        const std::set<std::string>& needed) {
  for (const auto& name : profiles_of(plan)) {
    if (settled.contains(name)) continue;
    // Checked before each profile, so an interrupt stops further requests and leaves the rest
    // unsettled.
    if (korvex_common::interrupt::requested()) return;
    auto profile = config.auth_profile(name);
    // An unknown profile is settled at once, and its tests are skipped with the lookup error as
    // the reason.
    if (!profile) {
      settled.insert(name);
      mark_auth_skip(plan, name, profile.error().message(), progress);
      continue;
    }
    // Its identity service is a scope service that a later package of the phase may boot.
    if (!needed.contains(name) && !korvex_core::auth::token_endpoint_known(**profile)) continue;
    // Settled before the request, so a failed or interrupted attempt is not repeated in this
    // phase.
    settled.insert(name);
    auto token = korvex_core::auth::ensure_profile_token_blocking(root, name, **profile);
    // An interrupted request says nothing of the profile; the run is ending.
    if (korvex_common::interrupt::requested()) return;
    if (!token) {
      mark_auth_skip(plan, name, token.error().alternate(), progress);
      continue;
    }
    if (progress == progress::Mode::Shown) write_stream(stdout, fmt::format("auth preflight: profile `{}` ready\n", name));
  }
}

void run_auth_preflight(const std::filesystem::path& root, const korvex_core::config::KorvexConfig& config,
                        preflight::PreflightPlan& plan, progress::Mode progress) {
  std::set<std::string> settled;
  // Passing every profile as needed means none is deferred.
  run_auth_preflight(root, config, plan, progress, settled, profiles_of(plan));
}

void mark_auth_skip(preflight::PreflightPlan& plan, std::string_view profile, std::string_view reason,
                    progress::Mode progress) {
  // Quiet silences output only; the skips recorded are the same.
  const bool quiet = progress == progress::Mode::Quiet;
  // The reason can quote the token endpoint's reply: shown as text, never obeyed by the terminal.
  if (!quiet) {
    write_stream(stderr, fmt::format("warning: auth profile `{}` unavailable: {}\n", profile,
                                     korvex_common::text::without_controls(reason)));
  }
  for (const auto& test : plan.tests) {
    if (!test.auth || *test.auth != profile) continue;
    // The same name in another package is another test.
    bool skipped = std::any_of(plan.skipped.begin(), plan.skipped.end(), [&](const preflight::SkippedTest& s) {
      return s.package == test.package && s.name == test.name;
    });
    if (skipped) continue;
    if (!quiet) write_stream(stderr, fmt::format("  - {} (auth={})\n", test.name, profile));
    // `skipped_names` holds bare names, so the same name can appear twice when it comes from two
    // packages.
    plan.skipped_names.push_back(test.name);
    plan.skipped.push_back({test.package, test.name, test.scope, test.project, test.suite, test.test, "auth unavailable"});
  }
}

}  // namespace korvex::auth_preflight
