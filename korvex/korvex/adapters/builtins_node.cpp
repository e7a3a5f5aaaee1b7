// The Node test runners: Vitest and Playwright, started through the scripts of the tested
// project's own node_modules (or its workspace's), reporting through their JSON reporters; and
// the Node packages scaffolding finds for them.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
#include "korvex/adapters/log_tail.hpp"
#include "korvex/adapters/node_package.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex/node_runtime.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::adapters::builtins {
namespace {

namespace error = korvex_common::error;

enum class NodeTool { Vitest, Playwright };

using error::Error;
using korvex_common::paths::lossy_text;

bool names_reporter(const std::vector<std::string>& args) {
  return std::ranges::any_of(args, [](const std::string& arg) { return arg == "--reporter" || arg.starts_with("--reporter="); });
}

// The package Vitest said it could not find ("Cannot find dependency '@vitest/coverage-v8'"), as
// it does for a coverage provider the project has not installed.
std::optional<std::string> missing_dependency(const std::vector<std::string>& lines) {
  constexpr std::string_view marker = "Cannot find dependency '";
  for (const auto& line : lines) {
    const std::size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const std::size_t start = at + marker.size();
    const std::size_t end = line.find('\'', start);
    if (end != std::string::npos && end > start) return line.substr(start, end - start);
  }
  return std::nullopt;
}

// Why the runner left no report, in its own words (and, for a package it misses, which to install;
// for a config whose own reporters were kept, the line it lacks).
Error without_report(Error error, const AdapterRequest& request, std::string_view runner,
                     const std::optional<fs::path>& reporting_config) {
  error = log_tail::with_said(std::move(error), request.output, "tests", runner);
  if (auto package = missing_dependency(log_tail::last_lines(request.output, "tests"))) {
    error.chain.push_back(fmt::format("install the package {} in {}", *package, lossy_text(request.cwd)));
  }
  if (reporting_config) {
    error.chain.push_back(fmt::format(
        "{} names its own reporters, which korvex keeps: add ['json', {{ outputFile: process.env.VITEST_JSON_REPORT }}] "
        "to its test.reporters",
        lossy_text(*reporting_config)));
  }
  return error;
}

// The directories Node looks in for a package of a script run in the request's cwd: the cwd, then
// each directory above it up to the configuration root (a workspace installs its packages once,
// at its root).
std::vector<fs::path> resolution_dirs(const AdapterRequest& request) {
  std::vector<fs::path> dirs = {request.cwd};
  for (fs::path dir = request.cwd; !korvex_common::paths::same_path(dir, request.root);) {
    const fs::path parent = dir.parent_path();
    if (parent == dir || !korvex_common::paths::starts_with(parent, request.root)) break;
    dirs.push_back(parent);
    dir = parent;
  }
  return dirs;
}

// The package manager whose lock file is nearest: the one to install with.
std::string_view package_manager(const std::vector<fs::path>& dirs) {
  constexpr std::array<std::pair<std::string_view, std::string_view>, 5> LOCK_FILES = {{
      {"package-lock.json", "npm"},
      {"pnpm-lock.yaml", "pnpm"},
      {"yarn.lock", "yarn"},
      {"bun.lock", "bun"},
      {"bun.lockb", "bun"},
  }};
  for (const auto& dir : dirs) {
    for (const auto& [lock_file, manager] : LOCK_FILES) {
      if (korvex_common::files::exists(dir / lock_file)) return manager;
    }
  }
  return "npm";
}

// The runner's script (`script` below node_modules) where Node would find it, or the error that
// the package is not installed.
Result<fs::path> installed_script(const AdapterRequest& request, std::string_view package, std::string_view script) {
  const std::vector<fs::path> dirs = resolution_dirs(request);
  for (const auto& dir : dirs) {
    const fs::path path = dir / "node_modules" / package / script;
    if (korvex_common::files::is_file(path)) return path;
  }
  return error::fail(fmt::format("{} is not installed in {}; run {} install", package, lossy_text(request.cwd),
                                 package_manager(dirs)));
}

// The Vitest config of the run: the one `--config` (`-c`) names, else the first that Vitest looks
// for in the cwd.
std::optional<fs::path> vitest_config(const AdapterRequest& request, const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].starts_with("--config=")) return request.cwd / args[i].substr(9);
    if ((args[i] == "--config" || args[i] == "-c") && i + 1 < args.size()) return request.cwd / args[i + 1];
  }
  for (const char* name : {"vitest.config", "vite.config"}) {
    for (const char* extension : {".ts", ".mts", ".cts", ".js", ".mjs", ".cjs"}) {
      const fs::path path = request.cwd / (std::string(name) + extension);
      if (korvex_common::files::is_file(path)) return path;
    }
  }
  return std::nullopt;
}

// The config, when it names reporters of its own (its text mentions `reporters`): reporters on
// the command line would replace them.
std::optional<fs::path> config_with_reporters(const AdapterRequest& request, const std::vector<std::string>& args) {
  auto config = vitest_config(request, args);
  if (!config) return std::nullopt;
  auto text = korvex_common::files::read_bytes(*config);
  if (!text || text->find("reporters") == std::string::npos) return std::nullopt;
  return config;
}

Result<AdapterResponse> node(NodeTool tool, AdapterRequest request) {
  const bool playwright = tool == NodeTool::Playwright;
  const std::string_view name = playwright ? "playwright" : "vitest";

  const fs::path report = request.output / "results.json";
  const fs::path coverage_dir = request.output / "coverage";
  std::vector<std::string> args;
  if (playwright) {
    request.env["PLAYWRIGHT_JSON_OUTPUT_FILE"] = lossy_text(report);
    args = node_runtime::playwright_run_args(request.args);
  } else {
    request.env["VITEST_JSON_REPORT"] = lossy_text(report);
    if (request.coverage) request.env["VITEST_COVERAGE_DIR"] = lossy_text(coverage_dir);
    args = node_runtime::vitest_run_args(request.args);
  }
  KORVEX_TRY_ASSIGN(const fs::path script, playwright ? installed_script(request, "@playwright/test", "cli.js")
                                                      : installed_script(request, "vitest", "vitest.mjs"));
  // Reporters asked for on the command line replace those of the config: a config that names its
  // own (a JUnit file for the project's CI, say) keeps them, and writes korvex's JSON report to
  // VITEST_JSON_REPORT itself.
  std::optional<fs::path> reporting_config;
  if (!playwright && !names_reporter(args)) reporting_config = config_with_reporters(request, args);

  // The subcommand is decided on the user's list alone, before the adapter's own flags go in.
  // Playwright runs tests only as `test`, whatever the list starts with.
  if (playwright && (args.empty() || args.front() != "test")) {
    args.insert(args.begin(), "test");
  } else if (args.empty()) {
    args.emplace_back("run");
  }
  if (playwright) {
    args.insert(args.end(), {"--reporter=json", "--output", lossy_text(request.output / "attachments")});
  } else {
    if (request.coverage && std::ranges::find(args, "--coverage") == args.end()) {
      // A bare --coverage after the user's own coverage options would reset them.
      const bool own_options =
          std::ranges::any_of(args, [](const std::string& arg) { return arg.starts_with("--coverage."); });
      args.emplace_back(own_options ? "--coverage.enabled" : "--coverage");
    }
    // Asked for here rather than left to the project's config, which seldom names either: the
    // JSON report beside the default reporter (or the user's own), and LCOV into the output.
    if (!reporting_config) {
      if (!names_reporter(args)) args.emplace_back("--reporter=default");
      args.insert(args.end(), {"--reporter=json", "--outputFile.json=" + lossy_text(report)});
    }
    if (request.coverage) {
      args.insert(args.end(), {"--coverage.reporter=lcov", "--coverage.reportsDirectory=" + lossy_text(coverage_dir)});
    }
  }
  if (!request.coverage) std::erase(args, "--coverage");
  args.insert(args.begin(), lossy_text(script));

  // Locally, the Node that discovery finds (one of nvm's, say, off the search path): the one
  // initialisation found working. A container brings its own.
  std::string node = "node";
  if (request.execution == korvex_common::adapter::ExecutionMode::Local) {
    node = node_runtime::resolve_node_binary().value_or("node");
  }
  KORVEX_TRY_ASSIGN(const bool exited_ok, process::run(request, node, args, "tests"));

  auto text = error::with_context(korvex_common::files::read_bytes(report), "read " + lossy_text(report));
  if (!text) {
    return std::unexpected(
        without_report(std::move(text.error()).context("runner did not write its JSON report"), request, name,
                       reporting_config));
  }

  AdapterResponse response;
  KORVEX_TRY_ASSIGN(response.tests, playwright ? formats::playwright(*text) : formats::vitest(*text));
  KORVEX_TRY_ASSIGN(response.coverage, formats::files(coverage_dir, "info"));
  response.success = exited_ok;
  return response;
}

}  // namespace

Result<AdapterResponse> vitest(AdapterRequest request) { return node(NodeTool::Vitest, std::move(request)); }
Result<AdapterResponse> playwright(AdapterRequest request) { return node(NodeTool::Playwright, std::move(request)); }

// The Node package of the directory, if its package.json uses Vitest or the directory holds a
// Vitest config (the unit kind, run by `vitest run --coverage`; a workspace package finds the
// Vitest its workspace root installed), or it holds a Playwright config (the ui kind, run by
// `playwright test`).
Result<std::optional<ScaffoldedPackage>> node_scaffolded_package(const Builtin&, const SearchedDir& at) {
  KORVEX_TRY_ASSIGN(const std::optional<nlohmann::json> manifest, node_package::read_manifest(at.dir));
  if (!manifest) return std::nullopt;
  korvex_core::config::PackageConfig config;
  if (node_package::names(*manifest, "vitest") || node_package::has_config(at.dir, "vitest")) {
    config.kinds.emplace_back("unit");
    config.unit = node_package::tool_runner(at, {"vitest", "run", "--coverage"});
  }
  if (node_package::has_config(at.dir, "playwright")) {
    config.kinds.emplace_back("ui");
    config.ui = node_package::tool_runner(at, {"playwright", "test"});
    config.ui->adapter = "playwright";
  }
  return node_package::package_of(at, *manifest, std::move(config));
}

}  // namespace korvex::adapters::builtins
