#include "korvex/lib.hpp"

#include <cstdio>
#include <optional>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "korvex/adapters/cli.hpp"
#include "korvex/coverage.hpp"
#include "korvex/coverage_ignore.hpp"
#include "korvex/coverage_merge.hpp"
#include "korvex/coverage_probe.hpp"
#include "korvex/init.hpp"
#include "korvex/report/html.hpp"
#include "korvex/report/snapshot.hpp"
#include "korvex/report/terminal.hpp"
#include "korvex/run_dir.hpp"
#include "korvex/runner.hpp"
#include "korvex/scaffold.hpp"
#include "korvex/update.hpp"
#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/interrupt.hpp"
#include "korvex_common/log.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/config.hpp"
#include "korvex_core/repo_root.hpp"

namespace korvex {

namespace {

namespace fs = std::filesystem;
using korvex_common::error::Error;
using korvex_common::error::Result;
using korvex_common::files::write_stream;
using korvex_common::paths::lossy_text;
using korvex_core::config::KorvexConfig;

constexpr std::string_view NO_TESTABLE_MEMBERS = "no testable workspace members found";
constexpr std::string_view UNKNOWN_FILTER = "unknown filter '";

void progress(bool quiet, const std::string& line) {
  if (!quiet) write_stream(stdout, line);
}

// An error's messages joined for a warning line. They can quote what tools and adapters wrote, so
// control characters are replaced, as in the report tables.
std::string shown(const Error& error) { return korvex_common::text::without_controls(error.alternate()); }

// How one configuration root ended, when it did not end the run.
enum class RootEnd { Done, Failed, NoFilterMatch };

struct RootResult {
  RootEnd end = RootEnd::Done;
  std::optional<Error> filter_error;  // for NoFilterMatch
};

bool skip_coverage_env() {
  auto value = korvex_common::env::var("KORVEX_SKIP_COVERAGE");
  return value && (*value == "1" || korvex_common::text::ascii_iequals(*value, "true"));
}

// The first member that would run on the cargo adapter by its own configuration (not on Node, no
// adapter or "cargo"); phase runners do not count.
bool has_cargo_member(const init::TestPlan& plan) {
  for (const auto& group : plan.groups) {
    for (const auto& member : group.members) {
      if (member.node) continue;
      std::optional<std::string> adapter;
      if (auto project = plan.config.projects.find(group.id); project != plan.config.projects.end()) {
        if (auto package = project->second.packages.find(member.name); package != project->second.packages.end()) {
          adapter = package->second.adapter;
        }
      }
      if (!adapter || *adapter == "cargo") return true;
    }
  }
  return false;
}

// The run's figures as the merged file holds them: a source that several packages measured counts
// once, with the lines any of them covered.
Result<coverage::PackageCoverage> run_totals(const run_dir::RunDir& run, const runner::RunOutcome& outcome,
                                             const coverage::CoverageIgnore& ignore) {
  coverage::PackageCoverage totals;
  const fs::path merged = run.coverage / "merged.lcov";
  if (auto done = coverage::merge_lcov_files(outcome.lcov_files, merged); !done) return std::unexpected(done.error());
  auto total = coverage::merged_summary({merged}, ignore);
  if (!total) return std::unexpected(total.error());
  totals.total = total->value_or(coverage::CoverageSummary{});
  auto unit = coverage::merged_summary(outcome.unit_lcov_files, ignore);
  if (!unit) return std::unexpected(unit.error());
  totals.unit = *unit;
  auto integration = coverage::merged_summary(outcome.integration_lcov_files, ignore);
  if (!integration) return std::unexpected(integration.error());
  totals.integration = *integration;
  return totals;
}

Result<RootResult> run_root(const fs::path& resolved_root, const cli::RunCli& options, bool several_roots) {
  const bool quiet = options.quiet;
  // Canonical once, before any path is joined onto it: the coverage import and the adapters'
  // checks compare canonical paths against it.
  const fs::path root = korvex_common::paths::canonical_or_self(resolved_root);
  if (several_roots) progress(quiet, fmt::format("korvex: config root {}\n", lossy_text(root)));
  korvex_common::env::set_var("KORVEX_WORKSPACE_ROOT", lossy_text(root));

  auto loaded = KorvexConfig::load(root);
  if (!loaded) return std::unexpected(loaded.error());
  KorvexConfig config = std::move(*loaded);

  // A configuration that declares projects is the user's: only --force-init replaces it, and one
  // that no longer matches the repository is an initialisation error that says so.
  if (scaffold::config_needs_scaffold(config, root) || options.force_init) {
    auto scaffolded = scaffold::scaffold_and_write(root, quiet);
    if (!scaffolded) return std::unexpected(scaffolded.error());
    config = std::move(*scaffolded);
  }

  if (options.execution) {
    config.defaults.execution = *options.execution == "container" ? korvex_common::adapter::ExecutionMode::Container
                                                                  : korvex_common::adapter::ExecutionMode::Local;
  }
  if (options.strict) config.defaults.strict = true;
  if (options.init_only) return RootResult{};

  auto initialised = init::initialize_with_config(root, std::move(config), options.filter, quiet);
  if (!initialised) {
    const Error& error = initialised.error();
    if (error.message().find(NO_TESTABLE_MEMBERS) != std::string::npos) {
      write_stream(stderr, std::string(NO_TESTABLE_MEMBERS) + "\n");
      return RootResult{options.strict ? RootEnd::Failed : RootEnd::Done, std::nullopt};
    }
    // With several roots, a filter may name a package of another root only.
    if (several_roots && options.filter && error.message().starts_with(UNKNOWN_FILTER)) {
      progress(quiet, fmt::format("korvex: `{}` names no project group or package in {}; passed over\n", *options.filter,
                                  lossy_text(root)));
      return RootResult{RootEnd::NoFilterMatch, error};
    }
    return std::unexpected(error);
  }
  init::TestPlan plan = std::move(*initialised);

  const bool coverage_on = plan.config.defaults.coverage && !options.no_coverage && !skip_coverage_env();
  if (coverage_on && has_cargo_member(plan) && !coverage::llvm_cov_available()) {
    write_stream(stderr,
                 "warning: cargo-llvm-cov not found; running tests without coverage. Install: cargo install "
                 "cargo-llvm-cov && rustup component add llvm-tools-preview\n");
  }

  auto created = run_dir::RunDir::create(root, plan.config.defaults.runs_base);
  if (!created) return std::unexpected(created.error());
  const run_dir::RunDir run = std::move(*created);
  progress(quiet, fmt::format("korvex run: {} ({})\n\n", run.id, lossy_text(run.dir)));
  run.export_env();
  korvex_common::env::set_var("KORVEX_RUN_ID", run.id);
  korvex_common::env::set_var("KORVEX_COMPOSE_PROJECT", "korvex-" + run.id);

  const runner::RunContext context{root, options.cargo_test_args, options.kinds, run, plan.config, coverage_on, quiet};
  auto ran = runner::run_projects(plan.groups, context, plan.preflight);
  if (!ran) return std::unexpected(ran.error());
  runner::RunOutcome outcome = std::move(*ran);
  // What a failed teardown of the runner left up is tried once more, before the reports, so that
  // their verdict counts a teardown that fails again; the reports are written all the same.
  if (outcome.scopes_started && !runner::tear_down_scopes()) outcome.failed = true;

  const auto ignore = coverage_ignore::CoverageIgnore::load(root, plan.config);
  coverage::PackageCoverage totals;
  if (coverage_on) {
    auto computed = run_totals(run, outcome, ignore);
    if (!computed) return std::unexpected(computed.error());
    totals = std::move(*computed);
  }

  progress(quiet, "==> report snapshot\n");
  // The runner's plan: a test skipped for want of a token shows as skipped.
  auto snapshot = report::model::build_report_snapshot(root, run, plan.groups, outcome, outcome.preflight, totals,
                                                       plan.config, coverage_on);
  if (!snapshot) return std::unexpected(snapshot.error());

  bool html_failed = false;
  if (plan.config.defaults.html_report && !options.no_html) {
    progress(quiet, "==> html report\n");
    if (auto written = report::html::write_html_report(*snapshot); !written) {
      html_failed = true;
      if (!quiet) write_stream(stderr, fmt::format("warning: html report failed: {}\n", shown(written.error())));
    } else if (report::html::should_open_report(options.no_open, plan.config.defaults)) {
      if (auto opened = report::html::open_html_report(snapshot->html_path); !opened && !quiet) {
        write_stream(stderr, fmt::format("warning: could not open html report: {}\n", shown(opened.error())));
      }
    }
  }

  if (auto linked = run.update_latest_symlink(root, plan.config.defaults.runs_base); !linked && !quiet) {
    write_stream(stderr, fmt::format("warning: latest symlink failed: {}\n", shown(linked.error())));
  }
  if (html_failed) snapshot->ok = false;
  report::print_aggregate_report(*snapshot, !quiet);
  return RootResult{snapshot->ok ? RootEnd::Done : RootEnd::Failed, std::nullopt};
}

Result<int> run_default(const cli::RunCli& options) {
  auto roots = korvex_core::repo_root::resolve_config_roots(options.root, options.filter);
  if (!roots) return std::unexpected(roots.error());
  const bool several = roots->size() > 1;
  bool any_failed = false;
  bool filter_matched = false;
  std::optional<Error> filter_error;
  for (const auto& root : *roots) {
    auto result = run_root(root, options, several);
    if (!result) return std::unexpected(result.error());
    if (result->end == RootEnd::NoFilterMatch) {
      if (!filter_error) filter_error = result->filter_error;
      continue;
    }
    filter_matched = true;
    if (result->end == RootEnd::Failed) {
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

int main_entry(std::vector<std::string> args, bool as_cargo_subcommand) {
  korvex_common::log::install_from_env();
  // Once for the whole program: a running adapter's group dies with us.
  (void)korvex_common::interrupt::install();
  if (as_cargo_subcommand && args.size() > 1 && args[1] == "korvex") args.erase(args.begin() + 1);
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
