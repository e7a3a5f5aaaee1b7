#include "korvex/lib.hpp"

#include <cstdio>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/cli.hpp"
#include "korvex/coverage.hpp"
#include "korvex/coverage_ignore.hpp"
#include "korvex/coverage_merge.hpp"
#include "korvex/coverage_probe.hpp"
#include "korvex/git_diff.hpp"
#include "korvex/init.hpp"
#include "korvex/progress.hpp"
#include "korvex/report/diff_view.hpp"
#include "korvex/report/html.hpp"
#include "korvex/report/snapshot.hpp"
#include "korvex/report/terminal.hpp"
#include "korvex/run_dir.hpp"
#include "korvex/runner.hpp"
#include "korvex/scaffold.hpp"
#include "korvex/update.hpp"
#include "korvex_common/background.hpp"
#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/git_diff.hpp"
#include "korvex_common/interrupt.hpp"
#include "korvex_common/log.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/platform.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/config.hpp"
#include "korvex_core/repo_root.hpp"

namespace korvex {

namespace {

namespace fs = std::filesystem;
using korvex_common::error::Error;
using korvex_common::error::Result;
using korvex_common::error::Status;
using korvex_common::files::write_stream;
using korvex_common::paths::lossy_text;
using korvex_core::config::KorvexConfig;
using progress::Mode;

void progress_line(Mode progress, const std::string& line) {
  if (progress == Mode::Shown) write_stream(stdout, line);
}

// An error's messages joined for a warning line. They can quote what tools and adapters wrote, so
// control characters are replaced, as in the report tables.
std::string shown(const Error& error) { return korvex_common::text::without_controls(error.alternate()); }

// How many configuration roots the run goes over: with several, each is named as it starts, and a
// filter may name a package of another root only.
enum class Roots { One, Several };

// How one configuration root ended, when it did not end the run.
enum class RootEnd { Done, Failed, NoFilterMatch };

struct RootResult {
  RootEnd end = RootEnd::Done;
  std::optional<Error> filter_error;  // for NoFilterMatch
};

// The first member that would run on the cargo adapter by its own configuration (not on Node, no
// adapter or "cargo"); phase runners do not count.
bool has_cargo_member(const init::TestPlan& plan) {
  for (const auto& group : plan.groups) {
    for (const auto& member : group.members) {
      if (member.node) continue;
      const auto* package = plan.config.package(group.id, member.name);
      const std::optional<std::string> adapter = package ? package->adapter : std::nullopt;
      const adapters::builtins::Builtin* runs =
          adapter ? adapters::builtins::find(*adapter)
                  : adapters::builtins::default_for("unit", korvex_core::config::PackageRuntime::Rust);
      if (runs && runs->runs_cargo_tests) return true;
    }
  }
  return false;
}

// The root's configuration: loaded, or scaffolded and written when there is none to load or the
// command line forces it, with the command line's settings laid over it. A configuration that
// declares projects is the user's: only --force-init replaces it, and one that no longer matches
// the repository is an initialisation error that says so.
Result<KorvexConfig> load_or_scaffold(const fs::path& root, const cli::RunCli& options, Mode progress) {
  KORVEX_TRY_ASSIGN(KorvexConfig config, KorvexConfig::load(root));
  if (scaffold::config_needs_scaffold(config) || options.force_init) {
    KORVEX_TRY_ASSIGN(config, scaffold::scaffold_and_write(root, progress));
  }
  if (options.execution) {
    config.defaults.execution = *options.execution == "container" ? korvex_common::adapter::ExecutionMode::Container
                                                                  : korvex_common::adapter::ExecutionMode::Local;
  }
  if (options.strict) config.defaults.strict = true;
  return config;
}

// The root's test plan, or how the root ends without one: no testable member (a failure only
// when strict), or, with several roots, a filter that names nothing in this one.
Result<std::variant<init::TestPlan, RootResult>> plan_root(const fs::path& root, KorvexConfig config,
                                                           const cli::RunCli& options, Roots roots, Mode progress) {
  auto initialised = init::initialize_with_config(root, std::move(config), options.filter, progress);
  if (initialised) return std::move(*initialised);
  const Error& error = initialised.error();
  if (error.kind == korvex_common::error::Kind::NothingToRun) {
    write_stream(stderr, error.message() + "\n");
    return RootResult{options.strict ? RootEnd::Failed : RootEnd::Done, std::nullopt};
  }
  if (roots == Roots::Several && options.filter && error.kind == korvex_common::error::Kind::UnknownName) {
    progress_line(progress, fmt::format("korvex: `{}` names no project group or package in {}; passed over\n",
                                        *options.filter, lossy_text(root)));
    return RootResult{RootEnd::NoFilterMatch, error};
  }
  return std::unexpected(error);
}

// Whether the run measures coverage; warns when the cargo members cannot.
bool coverage_on(const init::TestPlan& plan, const cli::RunCli& options) {
  const bool on =
      plan.config.defaults.coverage && !options.no_coverage && !korvex_common::env::flag("KORVEX_SKIP_COVERAGE");
  if (on && has_cargo_member(plan) && !coverage::llvm_cov_available()) {
    write_stream(stderr,
                 "warning: cargo-llvm-cov not found; running tests without coverage. Install: cargo install "
                 "cargo-llvm-cov && rustup component add llvm-tools-preview\n");
  }
  return on;
}

// The run's directory, created and announced, with the variables that tell child processes of it.
Result<run_dir::RunDir> start_run(const fs::path& root, const KorvexConfig& config, Mode progress) {
  KORVEX_TRY_ASSIGN(run_dir::RunDir run, run_dir::RunDir::create(root, config.defaults.runs_base));
  progress_line(progress, fmt::format("korvex run: {} ({})\n\n", run.id, lossy_text(run.dir)));
  run.export_env();
  korvex_common::env::set_var("KORVEX_RUN_ID", run.id);
  korvex_common::env::set_var("KORVEX_COMPOSE_PROJECT", "korvex-" + run.id);
  return run;
}

// The run's figures as the merged file holds them: a source that several packages measured counts
// once, with the lines any of them covered.
// Once merged.lcov is written, the package tracefiles keep what their figures and lines need.
Result<coverage::PackageCoverage> run_totals(const run_dir::RunDir& run, runner::RunOutcome& outcome,
                                             const coverage::CoverageIgnore& ignore) {
  std::vector<const coverage::Tracefile*> unit, integration, packages;
  for (const coverage::PackageTracefiles& package : outcome.coverage) {
    if (const auto* phase = package.phase("unit")) unit.push_back(phase);
    if (const auto* phase = package.phase("integration")) integration.push_back(phase);
    if (package.package) packages.push_back(&*package.package);
  }
  std::vector<fs::path> package_files;
  for (const runner::PackageLcov& lcov : outcome.lcov_files) package_files.push_back(lcov.merged);
  KORVEX_TRY(coverage::write_merged(package_files, packages, run.merged_lcov()));
  for (coverage::PackageTracefiles& package : outcome.coverage) {
    if (package.package) coverage::keep_figures_only(*package.package);
  }
  coverage::PackageCoverage totals;
  totals.total = coverage::merged_summary(packages, ignore);
  if (!unit.empty()) totals.unit = coverage::merged_summary(unit, ignore);
  if (!integration.empty()) totals.integration = coverage::merged_summary(integration, ignore);
  return totals;
}

// The HTML pages (opened when asked), the `latest` link and the terminal report; whether the root
// passed. A page or a link that fails is a warning, and a page that fails fails the root.
// `phases_page` is the phases page being written, when the HTML report is on.
bool write_reports(const fs::path& root, const run_dir::RunDir& run, report::model::ReportSnapshot& snapshot,
                   const KorvexConfig& config, std::future<Status>& phases_page, const cli::RunCli& options,
                   Mode progress) {
  const bool quiet = progress == Mode::Quiet;
  // Made while the pages are written; a page that fails changes its status row, and it is made again.
  auto terminal_report =
      korvex_common::background::start([&] { return report::aggregate_report_text(snapshot, !quiet); });
  bool html_failed = false;
  if (phases_page.valid()) {
    progress_line(progress, "==> html report\n");
    if (auto written = report::html::write_index_page(snapshot, [&] { return phases_page.get(); }); !written) {
      html_failed = true;
      if (!quiet) write_stream(stderr, fmt::format("warning: html report failed: {}\n", shown(written.error())));
    } else if (report::html::should_open_report(options.no_open, config.defaults)) {
      if (auto opened = report::html::open_html_report(snapshot.html_path); !opened && !quiet) {
        write_stream(stderr, fmt::format("warning: could not open html report: {}\n", shown(opened.error())));
      }
    }
  }

  if (auto linked = run.update_latest_symlink(root, config.defaults.runs_base); !linked && !quiet) {
    write_stream(stderr, fmt::format("warning: latest symlink failed: {}\n", shown(linked.error())));
  }
  std::string shown_report = terminal_report.get();
  if (html_failed && snapshot.ok) {
    snapshot.ok = false;
    shown_report = report::aggregate_report_text(snapshot, !quiet);
  }
  write_stream(stdout, shown_report);
  return snapshot.ok;
}

Result<RootResult> run_root(const fs::path& resolved_root, const cli::RunCli& options, Roots roots) {
  const Mode progress = progress::from_quiet(options.quiet);
  // Canonical once, before any path is joined onto it: the coverage import and the adapters'
  // checks compare canonical paths against it.
  const fs::path root = korvex_common::paths::canonical_or_self(resolved_root);
  if (roots == Roots::Several) progress_line(progress, fmt::format("korvex: config root {}\n", lossy_text(root)));
  korvex_common::env::set_var("KORVEX_WORKSPACE_ROOT", lossy_text(root));

  KORVEX_TRY_ASSIGN(KorvexConfig config, load_or_scaffold(root, options, progress));
  if (options.init_only) return RootResult{};
  KORVEX_TRY_ASSIGN(auto planned, plan_root(root, std::move(config), options, roots, progress));
  if (auto* end = std::get_if<RootResult>(&planned)) return std::move(*end);
  const init::TestPlan plan = std::move(std::get<init::TestPlan>(planned));

  const bool with_coverage = coverage_on(plan, options);
  KORVEX_TRY_ASSIGN(const run_dir::RunDir run, start_run(root, plan.config, progress));
  // Read once: the runner's package figures, the totals and the snapshot all honour the same rules.
  const auto ignore = coverage_ignore::CoverageIgnore::load(root, plan.config);
  // As soon as the last adapter has ended, git is asked and the phases page, which only shows the
  // saved results, is written, while the packages' LCOV files are merged, the figures made and the
  // snapshot built: the runner changes the environment, which git's children inherit, only until then.
  auto repo_diffs = std::make_unique<korvex_common::git_diff::RepoDiffs>();
  std::future<Result<git_diff::ChangesByProject>> changes;
  std::vector<adapters::SavedResultRead> saved;
  std::future<Status> phases_page;
  auto start_reports = [&, diffs = repo_diffs.get()](runner::RunOutcome& ran) {
    changes = korvex_common::background::start([&, diffs] {
      auto changed = git_diff::changes_by_project(root, plan.groups, plan.config);
      if (changed) report::diff_view::ask_ahead(*changed, *diffs);
      return changed;
    });
    saved = report::model::read_run_results(run, ran);
    if (plan.config.defaults.html_report && !options.no_html) {
      phases_page = korvex_common::background::start(
          [&] { return report::html::write_phases_page(run.reports, root, saved); });
    }
  };
  const runner::RunContext context{root, options.cargo_test_args, options.kinds, run, plan.config, ignore,
                                   with_coverage, progress, start_reports};
  KORVEX_TRY_ASSIGN(runner::RunOutcome outcome, runner::run_projects(plan.groups, context, plan.preflight));
  if (!changes.valid()) start_reports(outcome);
  // What a failed teardown of the runner left up is tried once more, before the reports, so that
  // their verdict counts a teardown that fails again; the reports are written all the same.
  if (outcome.scopes_started && !runner::tear_down_scopes()) outcome.failed = true;

  // The packages' LCOV files, `merged.lcov` and the run's figures are made while the snapshot reads
  // the test rows.
  auto totals = korvex_common::background::start([&]() -> Result<coverage::PackageCoverage> {
    KORVEX_TRY(runner::write_package_lcov_files(outcome));
    if (!with_coverage) return coverage::PackageCoverage{};
    return run_totals(run, outcome, ignore);
  });
  progress_line(progress, "==> report snapshot\n");
  // The runner's plan: a test skipped for want of a token shows as skipped.
  KORVEX_TRY_ASSIGN(auto snapshot, report::model::build_report_snapshot(
                                       root, run, plan.groups, outcome, outcome.preflight,
                                       [&] { return totals.get(); },
                                       plan.config, ignore,
                                       with_coverage, [&] { return changes.get(); }, *repo_diffs, saved));
  // The snapshot holds every figure and changed line now: the pages are written without the
  // tracefiles and git's diffs (with large changed files, each as large as the index page).
  outcome.coverage = {};
  if (changes.valid()) changes.wait();
  repo_diffs.reset();
  const bool passed = write_reports(root, run, snapshot, plan.config, phases_page, options, progress);
  return RootResult{passed ? RootEnd::Done : RootEnd::Failed, std::nullopt};
}

Result<int> run_default(const cli::RunCli& options) {
  KORVEX_TRY_ASSIGN(const auto roots, korvex_core::repo_root::resolve_config_roots(options.root, options.filter));
  const Roots how_many = roots.size() > 1 ? Roots::Several : Roots::One;
  bool any_failed = false;
  bool filter_matched = false;
  std::optional<Error> filter_error;
  for (const auto& root : roots) {
    KORVEX_TRY_ASSIGN(const RootResult result, run_root(root, options, how_many));
    if (result.end == RootEnd::NoFilterMatch) {
      if (!filter_error) filter_error = result.filter_error;
      continue;
    }
    filter_matched = true;
    if (result.end == RootEnd::Failed) {
      any_failed = true;
      if (!options.keep_going) return 1;
    }
  }
  if (!filter_matched && filter_error) return std::unexpected(*filter_error);
  return any_failed ? 1 : 0;
}

}  // namespace

Result<int> run(cli::Cli cli) {
  if (cli.command) {
    return std::visit(
        [](const auto& command) -> Result<int> {
          if constexpr (std::is_same_v<std::decay_t<decltype(command)>, cli::AdapterCli>) {
            return adapters::cli(command);
          } else {
            return update::run_update(command);
          }
        },
        *cli.command);
  }
  return run_default(cli.run);
}

}  // namespace korvex

namespace korvex::lib {

namespace {

// Continues a multi-line cause under its first line.
std::string indent_continuation(const std::string& text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

std::string error_report(const korvex_common::error::Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message());
  const auto& chain = error.chain;
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
      out += fmt::format("    {}\n", indent_continuation(chain[1], "    "));
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i) {
        out += fmt::format("{:>5}: {}\n", i - 1, indent_continuation(chain[i], "       "));
      }
    }
  }
  // Errors quote what tools and adapters printed: shown, never obeyed by the terminal.
  return korvex_common::text::without_controls(out, true);
}

int main_entry(std::vector<std::string> args, Invocation invocation) {
  korvex_common::platform::fix_large_block_threshold();
  korvex_common::log::install_from_env();
  // Once for the whole program: a running adapter's group dies with us.
  (void)korvex_common::interrupt::install();
  if (invocation == Invocation::CargoSubcommand && args.size() > 1 && args[1] == "korvex") args.erase(args.begin() + 1);
  std::vector<std::string> words;
  if (!args.empty()) words.assign(args.begin() + 1, args.end());
  auto parsed = cli::parse(words);
  if (!parsed) {
    korvex_common::files::write_stream(parsed.error().to_stdout() ? stdout : stderr, parsed.error().text);
    return parsed.error().status;
  }
  auto status = korvex::run(std::move(*parsed));
  if (!status) {
    korvex_common::files::write_stream(stderr, error_report(status.error()));
    return 1;
  }
  return *status;
}

}  // namespace korvex::lib
