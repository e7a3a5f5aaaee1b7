#include "korvex/runner.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex/adapters/build_dir.hpp"
#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/invoke.hpp"
#include "korvex/auth_preflight.hpp"
#include "korvex/test_kind.hpp"
#include "korvex/coverage.hpp"
#include "korvex/coverage_ignore.hpp"
#include "korvex/coverage_merge.hpp"
#include "korvex/report/package_coverage.hpp"
#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/interrupt.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/scope.hpp"
#include "korvex_core/workspace.hpp"

namespace korvex::runner {

namespace fs = std::filesystem;
namespace text = korvex_common::text;
using config::TestKind;
using discover::ProjectGroup;
using discover::WorkspaceMember;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::error::Error;
using korvex_common::error::fail;
using korvex_common::error::Result;
using korvex_common::error::Status;
using korvex_core::config::ExternalRunner;
using korvex_core::config::KorvexConfig;
using korvex_core::config::Options;
using korvex_core::config::PackageConfig;
using korvex_core::config::PackageRecord;

namespace {

using PackageKey = std::pair<std::string, std::string>;  // (group id, member name)

// What one phase has done so far: the scopes it booted and the profiles whose tokens it sought.
struct PhaseState {
  std::set<std::string> booted;
  // A boot was tried: one that failed half-way may have left services up.
  bool boot_tried = false;
  std::set<std::string> settled_profiles;
  // Held from the first boot until the phase's teardown: an interrupt then stops the services.
  std::optional<korvex_common::interrupt::Deferral> deferral;
};

// A package's imported coverage: its phase files in import order, and their tracefiles, every
// phase merged into the package's as it comes.
struct PackageImports {
  std::vector<fs::path> files;
  coverage::PackageTracefiles tracefiles;
};

// A phase's tracefile is asked only for figures: of each source alone, and merged over the
// packages that measured it in the phase. So a source that no other package measured keeps its
// sums alone, which saves most of what a large run would hold; one that a later package measures
// too is read whole again from the earlier package's file (seldom: packages mostly measure their
// own sources). Each source of a phase with the package that measured it first.
using FirstMeasured = std::map<std::string, PackageKey>;

// Everything one run of the loop collects.
struct LoopState {
  preflight::PreflightPlan plan;
  std::map<PackageKey, bool> passed;
  std::map<PackageKey, PackageImports> imported;
  std::map<std::string, FirstMeasured> first_measured;  // by phase name
  std::vector<adapters::StoredResult> saved;
  std::set<std::string> endpoint_variables;
  bool scopes_started = false;
  // Some scope of the current phase may be up and not yet torn down.
  bool scopes_up = false;
  // A teardown failed: services may be left running, and the run fails.
  bool teardown_failed = false;
};

void tear_down_and_exit_when_interrupted() {
  if (!korvex_common::interrupt::requested()) return;
  (void)tear_down_scopes();
  korvex_common::interrupt::exit_interrupted();
}

// A member without an entry of its own takes every default.
const PackageConfig& package_config(const PackageRecord& record) {
  static const PackageConfig none;
  return record.package ? *record.package : none;
}

const ExternalRunner* phase_runner(TestKind phase, const PackageRecord& record) {
  auto own = [](const std::optional<ExternalRunner>& runner) { return runner ? &*runner : nullptr; };
  const PackageConfig& package = package_config(record);
  switch (phase) {
    case TestKind::Unit:
      return own(package.unit);
    case TestKind::Integration:
      return own(package.integration);
    case TestKind::Functional:
      return record.functional_runner();
    case TestKind::Ui:
      return record.ui_runner();
    case TestKind::Visual:
      return own(package.visual);
  }
  return nullptr;
}

// The member's kinds checked, and whether one of them is the phase. Kinds are compared
// lower-cased everywhere, so `Unit` takes part in the unit phase.
Result<bool> takes_part(const PackageRecord& record, TestKind phase) {
  bool part = false;
  for (const std::string& written : record.kinds()) {
    auto kind = TestKind::parse(written);
    if (!kind) return fail(fmt::format("unknown test kind {}", text::excerpt(written)));
    if (*kind == phase) part = true;
  }
  return part;
}

AdapterResponse failed_response(const Error& error) {
  AdapterResponse response;
  response.success = false;
  response.diagnostics.push_back(error.alternate());
  return response;
}

// Whether the adapter is cargo's test runner (see `Builtin::runs_cargo_tests`).
bool runs_cargo_tests(std::string_view adapter) {
  const adapters::builtins::Builtin* builtin = adapters::builtins::find(adapter);
  return builtin && builtin->runs_cargo_tests;
}

// The scopes the member needs in this phase, in boot order (repetitions possible).
std::vector<std::string> scopes_to_boot(TestKind phase, std::string_view adapter, const preflight::PreflightPlan& plan,
                                        const WorkspaceMember& member, const ExternalRunner* runner) {
  std::vector<std::string> scopes;
  if (phase == TestKind::Integration && runs_cargo_tests(adapter)) {
    for (const auto& test : plan.tests) {
      if (test.package != member.name) continue;
      if (std::ranges::find(plan.docker_scopes, test.scope) != plan.docker_scopes.end()) scopes.push_back(test.scope);
    }
  }
  if (runner && runner->scope && korvex_core::scope::needs_docker(*runner->scope)) scopes.push_back(*runner->scope);
  return scopes;
}

// Boots what is not yet up in this phase; the first failure is the member's error.
std::optional<Error> boot_scopes(const std::vector<std::string>& scopes, PhaseState& phase, LoopState& state) {
  for (const std::string& scope : scopes) {
    if (phase.booted.contains(scope)) continue;
    if (!phase.deferral) phase.deferral.emplace();
    phase.boot_tried = true;
    state.scopes_up = true;
    auto endpoints = korvex_core::workspace::boot_scope(scope);
    tear_down_and_exit_when_interrupted();
    if (!endpoints) return endpoints.error();
    for (const auto& [key, endpoint] : *endpoints) {
      const std::string prefix = korvex_core::workspace::endpoint_prefix(endpoint.project, endpoint.service);
      for (const char* suffix : {"_HOST", "_PORT", "_URL"}) state.endpoint_variables.insert(prefix + suffix);
    }
    phase.booted.insert(scope);
  }
  return std::nullopt;
}

// Puts back, read again from the phase file, the whole records of those of `paths` that the phase
// tracefile kept the sums of alone.
Status restore_sources(coverage::Tracefile& tracefile, const fs::path& file, const std::set<std::string>& paths) {
  std::set<std::string> summed;
  for (const std::string& path : paths) {
    const coverage::SourceRecord* record = coverage::find_source(tracefile, path);
    if (record != nullptr && record->lines.empty() && record->function_hits.empty()) summed.insert(path);
  }
  if (summed.empty()) return {};
  KORVEX_TRY_ASSIGN(std::optional<coverage::Tracefile> read, coverage::read_tracefile(file));
  if (!read) return {};
  coverage::keep_figures_only(*read);
  for (const std::string& path : summed) {
    if (auto found = read->sources.find(path); found != read->sources.end()) tracefile.sources[path] = std::move(found->second);
  }
  return {};
}

// Appends the imported file to the member's lists; on failure, fails the response instead.
void import_coverage(const AdapterRequest& request, TestKind phase, const fs::path& canonical_root, const fs::path& target,
                     const run_dir::RunDir& run, AdapterResponse& response, LoopState& state) {
  auto source_path = [&](std::string_view sf) { return adapters::builtins::source_path(request, sf); };
  auto imported = coverage::import_lcov(response.coverage, canonical_root, target, source_path);
  if (!imported) {
    response.success = false;
    response.diagnostics.push_back(fmt::format("coverage import failed: {}", imported.error().alternate()));
    return;
  }
  if (imported->first_outside) {
    response.diagnostics.push_back(fmt::format("coverage source outside workspace left out: {}", *imported->first_outside));
  }
  const PackageKey key{request.project, request.package};
  const std::string phase_name(phase.as_str());
  // The sources another package measured in this phase before, each with that package.
  std::map<PackageKey, std::set<std::string>> shared;
  std::set<std::string> shared_here;
  FirstMeasured& first_measured = state.first_measured[phase_name];
  for (const auto& [path, record] : imported->tracefile.sources) {
    auto [first, fresh] = first_measured.try_emplace(path, key);
    if (fresh || first->second == key) continue;
    shared[first->second].insert(path);
    shared_here.insert(path);
  }
  for (const auto& [earlier, paths] : shared) {
    PackageImports& other = state.imported[earlier];
    auto restored = restore_sources(other.tracefiles.phases[phase_name],
                                    coverage::CoveragePaths(run, earlier.first).kind_lcov_file(earlier.second, phase),
                                    paths);
    if (!restored) {
      response.success = false;
      response.diagnostics.push_back(fmt::format("coverage import failed: {}", restored.error().alternate()));
      return;
    }
  }
  PackageImports& package = state.imported[key];
  package.files.push_back(target);
  coverage::PackageTracefiles& tracefiles = package.tracefiles;
  if (!tracefiles.package) tracefiles.package.emplace();
  coverage::Tracefile phase_figures = coverage::sums_only(imported->tracefile, shared_here);
  coverage::merge_into(*tracefiles.package, std::move(imported->tracefile));
  tracefiles.phases.insert_or_assign(phase_name, std::move(phase_figures));
}

// The request of the member in this phase, but for its arguments and variables, which the scopes
// and the preflight still decide.
AdapterRequest base_request(const ProjectGroup& group, const WorkspaceMember& member, std::string_view phase,
                            const RunContext& context, const PackageConfig& package, const ExternalRunner* runner) {
  AdapterRequest request;
  request.project = group.id;
  request.package = member.name;
  request.phase = std::string(phase);
  request.root = context.root;
  request.manifest = context.root / member.manifest;
  if (runner && runner->cwd) {
    request.cwd = context.root / *runner->cwd;
  } else {
    request.cwd = request.manifest.has_parent_path() ? request.manifest.parent_path() : context.root;
  }
  request.output = context.run_dir.adapter_dir(group.id, member.name, phase);
  request.execution = package.execution.value_or(context.config.defaults.execution);
  request.coverage = context.coverage;
  request.strict = context.config.defaults.strict;
  request.options = request_options(package, runner);
  return request;
}

// Once a scope is up (a token endpoint served by a scope is known only then), or at a member
// whose tests name a profile (one with its own `token_url` needs no scope). A profile still
// waiting for its scope is tried again at the next member; each is requested once a phase.
void settle_tokens(const WorkspaceMember& member, const RunContext& context, PhaseState& phase_state, LoopState& state) {
  std::set<std::string> needed_profiles;
  for (const auto& test : state.plan.tests) {
    if (test.package == member.name && test.auth) needed_profiles.insert(*test.auth);
  }
  if (phase_state.booted.empty() && needed_profiles.empty()) return;
  auth_preflight::run_auth_preflight(context.root, context.config, state.plan, context.progress,
                                     phase_state.settled_profiles, needed_profiles);
  tear_down_and_exit_when_interrupted();
}

// The runner's arguments, and for cargo the command line's and one `--skip` per test the
// preflight skipped in the integration phase. Returns those skipped tests.
std::vector<const preflight::SkippedTest*> add_arguments(AdapterRequest& request, std::string_view adapter, TestKind phase,
                                                        const ExternalRunner* runner, const RunContext& context,
                                                        const LoopState& state) {
  std::vector<const preflight::SkippedTest*> skipped_here;
  if (runner) request.args = runner->args;
  if (!runs_cargo_tests(adapter)) return skipped_here;
  request.args.insert(request.args.end(), context.cargo_test_args.begin(), context.cargo_test_args.end());
  if (phase != TestKind::Integration) return skipped_here;
  for (const auto& skipped : state.plan.skipped) {
    if (skipped.package != request.package) continue;
    request.args.push_back("--skip");
    request.args.push_back(skipped.name);
    skipped_here.push_back(&skipped);
  }
  return skipped_here;
}

AdapterResponse run_adapter(const std::string& adapter, const RunContext& context, const AdapterRequest& request) {
  std::optional<korvex_common::adapter::AdapterConfig> configured;
  if (auto found = context.config.adapters.find(adapter); found != context.config.adapters.end()) {
    configured = found->second;
  }
  // A kept build directory is this run's alone until its adapter has ended.
  std::optional<korvex_common::files::OwnedFd> build_dir_lock;
  const adapters::builtins::Builtin* builtin = adapters::builtins::find(adapter);
  if (!configured && builtin && builtin->keeps_build_dir) {
    auto held = adapters::build_dir::hold(request, adapters::BUILTIN_ADAPTER_LIMIT_SECS, [&](const std::string& line) {
      if (context.progress == progress::Mode::Shown) korvex_common::files::write_stream(stdout, line + "\n");
    });
    tear_down_and_exit_when_interrupted();
    if (!held) return failed_response(held.error());
    build_dir_lock = std::move(*held);
  }
  auto invoked = adapters::invoke(adapter, configured, request);
  tear_down_and_exit_when_interrupted();
  return invoked ? std::move(*invoked) : failed_response(invoked.error());
}

// Cargo says nothing of a test left out with --skip: without these it would vanish from the
// reports rather than show as skipped, with the reason.
void add_skipped_tests(AdapterResponse& response, const std::vector<const preflight::SkippedTest*>& skipped_here,
                       bool strict) {
  for (const preflight::SkippedTest* skipped : skipped_here) {
    korvex_common::adapter::TestResult test;
    test.name = skipped->name;
    test.status = korvex_common::adapter::TestStatus::Skipped;
    test.message = skipped->reason;
    response.tests.push_back(std::move(test));
  }
  // As for a test the adapter itself reports skipped: strict mode counts it against the package.
  if (strict && !skipped_here.empty()) response.success = false;
}

// The member's coverage imported and its response saved; its verdict joins the package's.
Status save_member(const AdapterRequest& request, AdapterResponse response, TestKind phase, const RunContext& context,
                   const fs::path& canonical_root, LoopState& state) {
  const coverage::CoveragePaths paths(context.run_dir, request.project);
  KORVEX_TRY(paths.ensure_dirs());
  if (!response.coverage.empty()) {
    import_coverage(request, phase, canonical_root, paths.kind_lcov_file(request.package, phase), context.run_dir, response,
                    state);
  }

  // Said of the response as the adapter gave it: the "runner" test that saving adds to a response
  // without a failed test only repeats its diagnostics.
  const std::string failure = response.success ? std::string() : failure_text(response);
  KORVEX_TRY_ASSIGN(adapters::StoredResult stored, adapters::save(request, std::move(response), context.run_dir.reports));
  const bool success = stored.saved.response.success;
  state.saved.push_back(std::move(stored));

  auto [entry, fresh] = state.passed.try_emplace({request.project, request.package}, true);
  entry->second = entry->second && success;
  if (!success && context.progress == progress::Mode::Shown) {
    // The adapter's own words: shown as text, as the report tables show them.
    korvex_common::files::write_stream(stderr, fmt::format("  failed: {}\n", text::without_controls(failure)));
  }
  return {};
}

Status run_member(const ProjectGroup& group, const WorkspaceMember& member, TestKind phase, const RunContext& context,
                  const fs::path& canonical_root, PhaseState& phase_state, LoopState& state) {
  // An interrupt noted since the last check (while a response was saved, say) ends the run
  // before another adapter starts.
  tear_down_and_exit_when_interrupted();
  const PackageRecord record = context.config.package_record(group.id, member.name);
  KORVEX_TRY_ASSIGN(const bool part, takes_part(record, phase));
  if (!part) return {};

  const std::string_view phase_name = phase.as_str();
  const PackageConfig& package = package_config(record);
  const ExternalRunner* runner = phase_runner(phase, record);
  const std::string adapter = adapter_name(phase_name, runner, package);
  AdapterRequest request = base_request(group, member, phase_name, context, package, runner);

  const std::vector<std::string> scopes = scopes_to_boot(phase, adapter, state.plan, member, runner);
  if (!scopes.empty()) state.scopes_started = true;
  const std::optional<Error> member_error = boot_scopes(scopes, phase_state, state);
  if (!member_error && phase == TestKind::Integration) settle_tokens(member, context, phase_state, state);
  // Fixed after the preflight, so the tests it skipped are left out of this very run.
  const auto skipped_here = add_arguments(request, adapter, phase, runner, context, state);
  request.env = request_env(state.endpoint_variables);

  if (context.progress == progress::Mode::Shown) {
    korvex_common::files::write_stream(stdout, fmt::format("==> {}/{}/{} ({})\n", group.id, member.name, phase_name, adapter));
  }
  AdapterResponse response = member_error ? failed_response(*member_error) : run_adapter(adapter, context, request);
  add_skipped_tests(response, skipped_here, request.strict);
  return save_member(request, std::move(response), phase, context, canonical_root, state);
}

bool phase_selected(TestKind phase, const std::vector<std::string>& kinds) {
  return kinds.empty() || std::ranges::find(kinds, phase.as_str()) != kinds.end();
}

Status run_phases(const std::vector<ProjectGroup>& groups, const RunContext& context, const fs::path& canonical_root,
                  LoopState& state) {
  for (TestKind phase : TestKind::all()) {
    if (!phase_selected(phase, context.kinds)) continue;
    korvex_common::env::set_var("KORVEX_PHASE", std::string(phase.as_str()));
    PhaseState phase_state;
    for (const ProjectGroup& group : groups) {
      load_env_test(context.root, group.id);
      for (const WorkspaceMember& member : group.members) {
        KORVEX_TRY(run_member(group, member, phase, context, canonical_root, phase_state, state));
      }
    }
    if (phase_state.boot_tried) {
      state.scopes_up = false;  // a failed teardown is not tried again on the way out
      if (!tear_down_scopes()) state.teardown_failed = true;
    }
    state.scopes_up = false;
  }
  return {};
}

Result<RunOutcome> finish(const RunContext& context, LoopState& state) {
  RunOutcome outcome;
  const coverage_ignore::CoverageIgnore& ignore = context.coverage_ignore;
  for (const auto& [key, passed] : state.passed) {
    const auto& [project, package] = key;
    coverage::PackageTracefiles tracefiles;
    if (auto imported = state.imported.find(key); imported != state.imported.end()) {
      outcome.lcov_files.push_back({.merged = coverage::CoveragePaths(context.run_dir, project).lcov_file(package),
                                    .phases = std::move(imported->second.files),
                                    .result = outcome.results.size()});
      tracefiles = std::move(imported->second.tracefiles);
    }
    outcome.results.push_back(
        {.coverage = report::package_coverage_of(tracefiles, ignore), .project = project, .package = package, .passed = passed});
    outcome.coverage.push_back(std::move(tracefiles));
  }
  outcome.failed = state.teardown_failed ||
                   (outcome.results.empty()
                        ? context.config.defaults.strict
                        : std::ranges::any_of(outcome.results, [](const auto& result) { return !result.passed; }));
  outcome.scopes_started = state.scopes_started;
  outcome.saved = std::move(state.saved);
  outcome.preflight = std::move(state.plan);
  if (context.adapters_done) context.adapters_done(outcome);
  return outcome;
}

}  // namespace

Result<RunOutcome> run_projects(const std::vector<ProjectGroup>& groups, const RunContext& context,
                                const preflight::PreflightPlan& preflight) {
  LoopState state;
  state.plan = preflight;
  const fs::path canonical_root = korvex_common::paths::canonical_or_self(context.root);
  Status ran = run_phases(groups, context, canonical_root, state);
  if (!ran && state.scopes_up) (void)tear_down_scopes();
  KORVEX_TRY(ran);
  return finish(context, state);
}

Status write_package_lcov_files(const RunOutcome& outcome) {
  for (const PackageLcov& lcov : outcome.lcov_files) {
    std::vector<const coverage::Tracefile*> phases;  // the package's holds them all
    if (lcov.phases.size() > 1) phases.push_back(&*outcome.coverage[lcov.result].package);
    KORVEX_TRY(coverage::write_merged(lcov.phases, phases, lcov.merged));
  }
  return {};
}

bool tear_down_scopes() {
  korvex_common::error::Status down;
  {
    korvex_common::interrupt::Deferral deferral;
    korvex_common::interrupt::Sparing sparing;
    down = korvex_core::workspace::teardown_scopes();
  }
  if (!down) {
    // Once per compose project: a later teardown of the same run tries again, but has nothing new
    // to say.
    static std::string warned_project;
    const std::string project = korvex_core::workspace::compose_project();
    if (project != warned_project) {
      warned_project = project;
      korvex_common::files::write_stream(
          stderr, fmt::format("warning: {}; compose project {} may be left behind (clean up with `docker compose -p {} down`)\n",
                              down.error().alternate(), project, project));
    }
  }
  if (korvex_common::interrupt::requested()) korvex_common::interrupt::exit_interrupted();
  return down.has_value();
}

std::vector<std::pair<std::string, std::string>> parse_env_test(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> vars;
  text::for_each_line(content, [&](std::string_view raw) {
    std::string_view line = text::trim(raw);
    if (line.empty() || line.front() == '#') return;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view name = text::trim(line.substr(0, eq));
    std::string_view value = text::trim(line.substr(eq + 1));
    // Such a line cannot become a variable; setting part of it would be worse.
    if (name.empty() || name.find('\0') != std::string_view::npos || value.find('\0') != std::string_view::npos) return;
    vars.emplace_back(std::string(name), std::string(value));
  });
  return vars;
}

void load_env_test(const fs::path& root, std::string_view group_id) {
  fs::path file = root / ".env.test";
  if (!korvex_common::files::is_file(file)) {
    file = root / group_id / ".env.test";
    if (!korvex_common::files::is_file(file)) return;
  }
  auto content = korvex_common::files::read_utf8(file);
  if (!content) return;
  // Defaults for runs without docker: an endpoint of a booted scope or a variable of the run's
  // own stays as the run set it.
  for (const auto& [name, value] : parse_env_test(*content)) (void)korvex_common::env::set_default_var(name, value);
}

bool is_request_variable(std::string_view name, const std::set<std::string>& endpoints) {
  if (!name.starts_with("KORVEX_")) return false;
  if (endpoints.contains(std::string(name))) return true;
  const std::string upper = text::to_upper(name);
  for (std::string_view secret : {"AUTH", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL"}) {
    if (upper.find(secret) != std::string::npos) return false;
  }
  return true;
}

std::map<std::string, std::string> request_env(const std::set<std::string>& endpoints) {
  std::map<std::string, std::string> env;
  for (auto& [name, value] : korvex_common::env::vars()) {
    if (is_request_variable(name, endpoints)) env.insert_or_assign(std::move(name), std::move(value));
  }
  return env;
}

std::string failure_text(const AdapterResponse& response) {
  std::vector<std::string_view> failed;
  for (const auto& test : response.tests) {
    if (test.status == korvex_common::adapter::TestStatus::Failed) failed.push_back(test.name);
  }
  std::vector<std::string> parts;
  if (!failed.empty()) parts.push_back(fmt::format("failed tests: {}", fmt::join(failed, ", ")));
  parts.insert(parts.end(), response.diagnostics.begin(), response.diagnostics.end());
  if (parts.empty()) return "unsuccessful without diagnostics or failed tests";
  return fmt::format("{}", fmt::join(parts, "; "));
}

std::string adapter_name(std::string_view phase, const ExternalRunner* runner, const PackageConfig& package) {
  if (runner && runner->adapter) return *runner->adapter;
  if (package.adapter) return *package.adapter;
  const adapters::builtins::Builtin* builtin = adapters::builtins::default_for(phase, package.runtime);
  return builtin ? std::string(builtin->name) : std::string();
}

Options request_options(const PackageConfig& package, const ExternalRunner* runner) {
  Options options = package.options;
  if (!runner) return options;
  for (const auto& [key, value] : runner->options) options.insert_or_assign(key, value);
  if (!runner->command.empty()) options.insert_or_assign("command", nlohmann::json(runner->command));
  return options;
}

}  // namespace korvex::runner
