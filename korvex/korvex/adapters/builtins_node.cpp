// The Node test runners: Vitest and Playwright, started through the scripts of the tested
// project's own node_modules, reporting through their JSON reporters.
#include <algorithm>
#include <string>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex/node_runtime.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::adapters::builtins {
namespace {

namespace error = korvex_common::error;

using korvex_common::paths::lossy_text;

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
  if (args.empty()) args.emplace_back(playwright ? "test" : "run");
  if (playwright) {
    args.insert(args.end(), {"--reporter=json", "--output", lossy_text(request.output / "attachments")});
  } else if (request.coverage && std::ranges::find(args, "--coverage") == args.end()) {
    args.emplace_back("--coverage");
  }
  if (!request.coverage) std::erase(args, "--coverage");
  args.insert(args.begin(), lossy_text(request.cwd / script));

  // Locally, the Node that discovery finds (one of nvm's, say, off the search path): the one
  // initialisation found working. A container brings its own.
  std::string node = "node";
  if (request.execution == korvex_common::adapter::ExecutionMode::Local) {
    node = node_runtime::resolve_node_binary().value_or("node");
  }
  auto exited_ok = process::run(request, node, args, "tests");
  if (!exited_ok) return std::unexpected(exited_ok.error());

  auto text = error::with_context(korvex_common::files::read_bytes(report), "read " + lossy_text(report));
  if (!text) return std::unexpected(std::move(text.error()).context("runner did not write its JSON report"));
  auto tests = playwright ? formats::playwright(*text) : formats::vitest(*text);
  if (!tests) return std::unexpected(tests.error());

  auto coverage = formats::files(coverage_dir, "info");
  if (!coverage) return std::unexpected(coverage.error());

  AdapterResponse response;
  response.success = *exited_ok;
  response.tests = std::move(*tests);
  response.coverage = std::move(*coverage);
  return response;
}

}  // namespace korvex::adapters::builtins
