// The runner loop of one configuration root: every phase in order, every project group and
// package in it, each package's adapter run with its scopes booted and tokens obtained, its
// coverage imported and its response saved; then each package's LCOV files merged and its
// coverage measured. Returns what the run driver turns into reports and an exit status.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/adapters/invoke.hpp"
#include "korvex/discover.hpp"
#include "korvex/tracefile.hpp"
#include "korvex/preflight.hpp"
#include "korvex/progress.hpp"
#include "korvex/report/run_result.hpp"
#include "korvex/run_dir.hpp"
#include "korvex_common/adapter.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex::runner {

struct RunOutcome;

// What the driver lends the runner for one root; every field is the driver's.
struct RunContext {
  const std::filesystem::path& root;                // canonical
  const std::vector<std::string>& cargo_test_args;  // the command line's arguments after `--`
  const std::vector<std::string>& kinds;            // `--kinds`; empty selects every phase
  const run_dir::RunDir& run_dir;
  const korvex_core::config::KorvexConfig& config;
  const coverage_ignore::CoverageIgnore& coverage_ignore;  // the root's rules, read once for the run
  bool coverage = false;
  progress::Mode progress = progress::Mode::Shown;
  // Called once the last adapter has ended, with the outcome as `run_projects` returns it: from
  // then on the runner no longer changes the environment.
  std::function<void(RunOutcome&)> adapters_done = {};
};

// A package's merged LCOV file, which `write_package_lcov_files` writes from its phase files (in
// import order) and the package's tracefile, the outcome's `coverage[result]`.
struct PackageLcov {
  std::filesystem::path merged;
  std::vector<std::filesystem::path> phases;
  std::size_t result = 0;
  bool operator==(const PackageLcov&) const = default;
};

struct RunOutcome {
  // One per package that took part in at least one phase, sorted by project, then package.
  std::vector<report::ProjectRunResult> results;
  std::vector<PackageLcov> lcov_files;  // each package's merged LCOV file, same order; not written yet
  // Each result's tracefiles as imported, same order: the figures, the merged file and the reports
  // take them from here rather than reading the files again.
  std::vector<coverage::PackageTracefiles> coverage;
  // Every response saved, as its `result.json` holds it, in saving order: the reports take them
  // from here rather than reading the files again.
  std::vector<adapters::StoredResult> saved;
  bool failed = false;          // a package did not pass, a teardown failed, or (strict) none took part
  bool scopes_started = false;  // some package in some phase needed a scope
  // The runner's copy of the preflight plan after the run: with the tests the authentication
  // preflight skipped, so the reports show them as skipped.
  preflight::PreflightPlan preflight;
  bool operator==(const RunOutcome&) const = default;
};

// Runs every selected phase of every member of `groups` (from the `TestPlan`). `preflight` is
// copied; the copy collects the authentication preflight's skips and is returned in the outcome.
// Soft failures of one package (scope boot, adapter, response, coverage import) fail that package
// only; a teardown that fails is a warning and fails the run, not ends it. "unknown test kind {}",
// coverage directories that cannot be made and a response that cannot be saved end the run with
// the error (scopes booted before the error are torn down first). An interrupt while scopes are up
// tears them down and ends the program with status 130.
korvex_common::error::Result<RunOutcome> run_projects(const std::vector<discover::ProjectGroup>& groups,
                                                      const RunContext& context,
                                                      const preflight::PreflightPlan& preflight);

// Writes each package's merged LCOV file of the outcome; the first that fails ends it with its error.
korvex_common::error::Status write_package_lcov_files(const RunOutcome& outcome);

// Takes every booted scope down (`teardown_scopes`); whether that succeeded. A failure is warned
// of on standard error, once per compose project, also when quiet: "warning: {error};
// compose project {name} may be left behind (clean up with `docker compose -p {name} down`)". An
// interrupt meanwhile neither stops the teardown nor is lost: once it is done the program ends
// with status 130.
bool tear_down_scopes();

// ---- the steps of one package, for the loop and its tests ----

// Loads the group's `.env.test` into the process environment: the root's file when it is a
// regular file, else the one in the directory named by the group id. `NAME=VALUE` lines, trimmed;
// blank lines, `#` comments and lines without `=` are passed over, and so are lines whose name is
// empty or holds a NUL (nothing could be set). A file that is not UTF-8 text is ignored. A
// variable the run set itself (`env::set_var`: endpoints and tokens, KORVEX_PHASE, KORVEX_RUN_*
// and the like) is never replaced.
void load_env_test(const std::filesystem::path& root, std::string_view group_id);
// The variables of one `.env.test` text, in file order.
std::vector<std::pair<std::string, std::string>> parse_env_test(std::string_view text);

// Whether a variable may travel in a request (into `request.json` and onto a container's command
// line): it starts with KORVEX_ and names no secret (AUTH, TOKEN, SECRET, PASSWORD, PASSWD,
// CREDENTIAL, in any case), unless it is one of `endpoints`, the address variables of booted
// services.
bool is_request_variable(std::string_view name, const std::set<std::string>& endpoints);
// The request variables of the process environment now, sorted by name.
std::map<std::string, std::string> request_env(const std::set<std::string>& endpoints);

// The adapter of a phase: the runner's, else the package's, else the built-in adapter that serves
// the phase by default for the package's runtime ("command" for functional, "playwright" for ui
// and visual, "vitest" on Node and "cargo" otherwise).
std::string adapter_name(std::string_view phase, const korvex_core::config::ExternalRunner* runner,
                         const korvex_core::config::PackageConfig& package);

// The package's options with the runner's laid over them, and the runner's non-empty `command`
// as the option "command".
korvex_core::config::Options request_options(const korvex_core::config::PackageConfig& package,
                                             const korvex_core::config::ExternalRunner* runner);

// What the progress line "  failed: {}" says of an unsuccessful response: its failed tests
// ("failed tests: a, b") and then its diagnostics, joined by "; ", so that a note on coverage never
// hides a failed test and the line never ends empty.
std::string failure_text(const korvex_common::adapter::AdapterResponse& response);

}  // namespace korvex::runner
