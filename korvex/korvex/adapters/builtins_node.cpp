// The Node test runners: Vitest and Playwright, started through the scripts of the tested
// project's own node_modules, reporting through their JSON reporters.
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
#include "korvex/adapters/log_tail.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex/node_runtime.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::adapters::builtins {
namespace {

namespace error = korvex_common::error;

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

// Why the runner left no report, in its own words (and, for a package it misses, which to install).
Error without_report(Error error, const AdapterRequest& request, std::string_view runner) {
  error = log_tail::with_said(std::move(error), request.output, "tests", runner);
  if (auto package = missing_dependency(log_tail::last_lines(request.output, "tests"))) {
    error.chain.push_back(fmt::format("install the package {} in {}", *package, lossy_text(request.cwd)));
  }
  return error;
}

}  // namespace

Result<AdapterResponse> node(std::string_view name, AdapterRequest request) {
  const bool playwright = name == "playwright";
  if (!playwright && name != "vitest") return error::fail("unknown bundled adapter " + std::string(name));

  const fs::path report = request.output / "results.json";
  const fs::path coverage_dir = request.output / "coverage";
  std::vector<std::string> args;
  std::string script;
  if (playwright) {
    request.env["PLAYWRIGHT_JSON_OUTPUT_FILE"] = lossy_text(report);
    args = node_runtime::playwright_run_args(request.args);
    script = "node_modules/@playwright/test/cli.js";
  } else {
    request.env["VITEST_JSON_REPORT"] = lossy_text(report);
    if (request.coverage) request.env["VITEST_COVERAGE_DIR"] = lossy_text(coverage_dir);
    args = node_runtime::vitest_run_args(request.args);
    script = "node_modules/vitest/vitest.mjs";
  }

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
    if (!names_reporter(args)) args.emplace_back("--reporter=default");
    args.insert(args.end(), {"--reporter=json", "--outputFile.json=" + lossy_text(report)});
    if (request.coverage) {
      args.insert(args.end(), {"--coverage.reporter=lcov", "--coverage.reportsDirectory=" + lossy_text(coverage_dir)});
    }
  }
  if (!request.coverage) std::erase(args, "--coverage");
  args.insert(args.begin(), lossy_text(request.cwd / script));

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
        without_report(std::move(text.error()).context("runner did not write its JSON report"), request, name));
  }

  AdapterResponse response;
  KORVEX_TRY_ASSIGN(response.tests, playwright ? formats::playwright(*text) : formats::vitest(*text));
  KORVEX_TRY_ASSIGN(response.coverage, formats::files(coverage_dir, "info"));
  response.success = exited_ok;
  return response;
}

}  // namespace korvex::adapters::builtins
