// Initialisation of one configuration root: the checked project groups, filtered, with the
// preflight plan of their tests, as the `TestPlan` the rest of the run works from.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "korvex/discover.hpp"
#include "korvex/preflight.hpp"
#include "korvex/progress.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex::init {

struct TestPlan {
  korvex_core::config::KorvexConfig config;      // moved in, command-line overrides applied
  std::vector<discover::ProjectGroup> groups;    // left by the filter, in project-key order
  std::vector<discover::DiscoveredTest> tests;  // a copy of `preflight.tests`
  preflight::PreflightPlan preflight;            // as built here; the runner gets a copy
};

// Turns the loaded configuration of `root` into its plan, in this order; the first failure ends it
// with a single-message error:
//   "no projects configured; add projects to {config file}";
//   "project key `{}` cannot name a file" (empty, "." or ".."; keys name coverage files and
//     directories);
//   "project `{}` path `{}` does not exist; correct {config file name} or run `korvex --force-init`
//     to regenerate it" (a project directory that is no directory);
//   "project `{}` has no packages configured";
//   "package key `{}` in project `{}` cannot name a file" (as for projects);
//   "package `{}` in project `{}` is not a workspace member" (root Cargo.toml with [workspace]:
//     cargo packages, those without `adapter` and not on node, must be members);
//   "manifest for `{}` not found at {}; correct ..." (the same hint);
//   the filter's error (see filter::apply_filter);
//   "no testable workspace members found" of kind NothingToRun (nothing left after the filter:
//     the driver skips the root on this kind, and fails it under --strict);
//   the preflight's error (see preflight::build_preflight_plan).
// A root Cargo.toml that exists but cannot be read is its system error. Unless `Mode::Quiet`, checks
// once that node starts (for the first node member; "warning: node not found; node packages may
// fail" on standard error when no node works) and prints the init summary on standard output.
korvex_common::error::Result<TestPlan> initialize_with_config(const std::filesystem::path& root,
                                                              korvex_core::config::KorvexConfig config,
                                                              const std::optional<std::string>& filter,
                                                              progress::Mode progress);

// The members of the Cargo workspace whose manifest is `root`/Cargo.toml, as `cargo metadata`
// reports them.
struct CargoWorkspace {
  std::set<std::string> names;                // their package names
  std::set<std::filesystem::path> manifests;  // their manifests, canonical
};
// None when that file has no "[workspace]" or cargo cannot tell (the reason is dropped), and none
// for a workspace without members. Reading the file is the only error.
korvex_common::error::Result<std::optional<CargoWorkspace>> cargo_workspace(const std::filesystem::path& root);
// The members' package names alone.
korvex_common::error::Result<std::optional<std::set<std::string>>> cargo_workspace_members(
    const std::filesystem::path& root);

// The init summary: the totals line, one line per member with its kinds and test counts, and an
// empty line.
std::string init_summary(const std::vector<discover::ProjectGroup>& groups,
                         const korvex_core::config::KorvexConfig& config,
                         const std::vector<discover::DiscoveredTest>& tests);

}  // namespace korvex::init
