// The Cargo adapter: `cargo test` (or `cargo llvm-cov test` for coverage) of one package, and in
// the unit phase its doc tests, with the test runner's pretty output parsed from the logs; and the
// Cargo packages scaffolding finds for it.
#include <algorithm>
#include <array>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
#include "korvex/adapters/log_tail.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex/coverage_probe.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/toml_document.hpp"

namespace korvex::adapters::builtins {

namespace error = korvex_common::error;
using korvex_common::adapter::ExecutionMode;
using korvex_common::adapter::TestStatus;
using korvex_common::error::Status;
using korvex_common::paths::lossy_text;

namespace {

// korvex's own crates, which are never packages to test.
constexpr std::array<std::string_view, 3> OWN_CRATES = {"korvex", "korvex-core", "korvex-macros"};

// Whether a Cargo manifest declares workspace members beside its own package (`[package]` and
// `[workspace] members = [...]` in one file): the members below it are packages too. A bare
// `[workspace]`, which only keeps an enclosing workspace off a crate, declares none.
bool declares_workspace_members(std::string_view manifest) {
  bool in_workspace = false;
  bool found = false;
  korvex_common::text::for_each_line(manifest, [&](std::string_view line) {
    line = korvex_common::text::trim(line);
    if (line.starts_with('[')) {
      in_workspace = line.starts_with("[workspace]");
    } else if (in_workspace && line.starts_with("members") && korvex_common::text::trim(line.substr(7)).starts_with('=')) {
      found = true;
    }
  });
  return found;
}

// Kept under the root between runs, outside every run directory: a fresh target directory per
// run and phase would rebuild every crate from nothing each time.
fs::path cargo_target_dir(const AdapterRequest& request) { return request.root / "target" / "korvex" / "cargo"; }

// Whether each test target cargo ran is an integration target (`tests/`), in the order cargo
// names them on standard error ("Running unittests src/lib.rs (...)", "Running tests/api.rs (...)").
std::vector<bool> integration_targets(std::string_view err) {
  std::vector<bool> targets;
  korvex_common::text::for_each_line(err, [&](std::string_view line) {
    line = korvex_common::text::trim(line);
    if (!line.starts_with("Running ")) return;
    targets.push_back(!line.substr(8).starts_with("unittests "));
  });
  return targets;
}

// The test runner's output of each target: from one "running N tests" line to the next.
std::vector<std::string> target_outputs(std::string_view out) {
  std::vector<std::string> outputs;
  korvex_common::text::for_each_line(out, [&](std::string_view line) {
    if (line.starts_with("running ") && (line.ends_with(" test") || line.ends_with(" tests"))) outputs.emplace_back();
    if (!outputs.empty()) outputs.back().append(line).push_back('\n');
  });
  return outputs;
}

// The unit phase's tests: everything cargo ran but the ignored tests of the integration targets,
// which belong to the integration phase (it runs them with --ignored). When the targets cannot be
// told apart, nothing is left out.
std::vector<TestResult> unit_phase_tests(std::string_view out, std::string_view err) {
  const std::vector<bool> integration = integration_targets(err);
  const std::vector<std::string> outputs = target_outputs(out);
  if (outputs.empty() || integration.size() != outputs.size()) return formats::rust_tests(out);
  std::vector<TestResult> tests;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    for (auto& test : formats::rust_tests(outputs[i])) {
      if (integration[i] && test.status == TestStatus::Skipped) continue;
      tests.push_back(std::move(test));
    }
  }
  return tests;
}

// The test runner's arguments after `--`: the request's, then the pretty, uncoloured output that
// the parser reads.
std::vector<std::string> runner_args(const AdapterRequest& request) {
  std::vector<std::string> args = {"--"};
  if (request.phase == "integration") args.insert(args.end(), {"--ignored", "--test-threads=1"});
  args.insert(args.end(), request.args.begin(), request.args.end());
  args.insert(args.end(), {"--format", "pretty", "--color", "never"});
  return args;
}

// Whether `cargo test` runs doc tests of the package, decided from its manifest as cargo decides
// it: a library target (a `[lib]` table, or `src/lib.rs` unless `autolib = false`) whose doc
// tests are on (`doctest`) and one of whose crate types rustdoc tests (lib, rlib, proc-macro; a
// `cdylib` alone has none). A binary-only package has none: `cargo test --doc` would fail there.
// Read here rather than asked of `cargo metadata`, which costs a small crate's run a good part
// of its time. A manifest that does not parse has none: the test run's own failure says why.
bool runs_doc_tests(const fs::path& manifest_path) {
  auto text = korvex_common::files::read_utf8(manifest_path);
  if (!text) return false;
  auto parsed = korvex_core::toml_document::parse(*text);
  if (!parsed) return false;
  const toml::table& manifest = *parsed;
  const toml::table* lib = manifest["lib"].as_table();
  if (!lib) {
    return manifest["package"]["autolib"].value_or(true) &&
           korvex_common::files::is_file(manifest_path.parent_path() / "src/lib.rs");
  }
  if (!(*lib)["doctest"].value_or(true)) return false;
  if ((*lib)["proc-macro"].value_or(false) || (*lib)["proc_macro"].value_or(false)) return true;
  const toml::array* types = (*lib)["crate-type"].as_array();
  if (!types) types = (*lib)["crate_type"].as_array();
  if (!types) return true;
  return std::ranges::any_of(*types, [](const toml::node& type) {
    const auto name = type.value<std::string>();
    return name && (*name == "lib" || *name == "rlib" || *name == "proc-macro");
  });
}

// The doc tests of the package (`cargo test --doc`, logged as "doctests"), run without coverage:
// the llvm-cov extension measures doc tests only on nightly Rust. Adds their results, and the
// reason of a run that failed without a failed doc test, to the response.
Status run_doc_tests(const AdapterRequest& request, AdapterResponse& response) {
  std::vector<std::string> args = {"test", "--manifest-path", lossy_text(request.manifest), "--package",
                                   request.package, "--doc", "--no-fail-fast"};
  std::ranges::copy(runner_args(request), std::back_inserter(args));
  KORVEX_TRY_ASSIGN(const bool passed, process::run(request, "cargo", args, "doctests"));
  const fs::path log_file = request.output / "doctests.stdout";
  KORVEX_TRY_ASSIGN(const std::string log,
                    error::with_context(korvex_common::files::read_bytes(log_file), "read " + lossy_text(log_file)));
  std::vector<TestResult> tests = formats::rust_tests(log);
  if (!passed && !any_failed(tests)) {
    response.diagnostics.push_back(log_tail::failed_without_failed_test(request.output, "doctests", "cargo"));
  }
  std::ranges::move(tests, std::back_inserter(response.tests));
  response.success = response.success && passed;
  return {};
}

}  // namespace

std::optional<std::string> cargo_package_name(std::string_view manifest) {
  namespace text = korvex_common::text;
  while (!manifest.empty()) {
    const auto newline = manifest.find('\n');
    const auto line = text::trim(manifest.substr(0, newline));
    manifest = newline == std::string_view::npos ? std::string_view() : manifest.substr(newline + 1);
    if (line.starts_with('[') || !line.starts_with("name") || line.size() <= 3) continue;
    const auto rest = text::trim(line.substr(4));
    if (!rest.starts_with('=')) continue;
    auto value = text::trim(rest.substr(1));
    const auto first = value.find_first_not_of('"');
    if (first == std::string_view::npos) continue;
    value = value.substr(first, value.find_last_not_of('"') - first + 1);
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

Result<std::optional<ScaffoldedPackage>> cargo_scaffolded_package(const Builtin&, const SearchedDir& at) {
  const fs::path manifest = at.dir / "Cargo.toml";
  if (!korvex_common::files::is_file(manifest)) return std::nullopt;
  KORVEX_TRY_ASSIGN(const std::string content, korvex_common::files::read_utf8(manifest));
  auto name = cargo_package_name(content);
  if (!name || std::ranges::find(OWN_CRATES, *name) != OWN_CRATES.end()) return std::nullopt;
  korvex_core::config::PackageConfig config;
  config.kinds = {"unit"};
  return ScaffoldedPackage{.name = std::move(*name),
                           .manifest = "Cargo.toml",
                           .config = std::move(config),
                           .below = declares_workspace_members(content) ? Below::Members : Below::Nothing};
}

Result<AdapterResponse> cargo(AdapterRequest request) {
  bool llvm = false;
  if (request.coverage) {
    // The image is trusted to carry the extension: probing the host would say nothing about it.
    llvm = request.execution == ExecutionMode::Container || korvex::coverage::llvm_cov_available();
  }
  if (request.coverage && !llvm && request.strict) return error::fail("cargo-llvm-cov is required for coverage");

  const fs::path lcov = request.output / "coverage.lcov";
  std::vector<std::string> args;
  if (llvm) args.push_back("llvm-cov");
  args.insert(args.end(), {"test", "--manifest-path", lossy_text(request.manifest), "--package", request.package});
  if (llvm) args.insert(args.end(), {"--lcov", "--output-path", lossy_text(lcov)});
  // Every test `cargo test` runs runs in one phase: the unit phase takes every test target
  // (library, binaries and `tests/`) and then the doc tests, the integration phase the ignored
  // tests of `tests/`. A failing target does not keep the others from running.
  if (request.phase == "unit") {
    args.push_back("--tests");
  } else if (request.phase == "integration") {
    args.insert(args.end(), {"--test", "*"});
  } else {
    return error::fail("Cargo adapter supports unit and integration phases");
  }
  args.push_back("--no-fail-fast");
  std::ranges::copy(runner_args(request), std::back_inserter(args));

  request.env["CARGO_TARGET_DIR"] = lossy_text(cargo_target_dir(request));
  KORVEX_TRY_ASSIGN(const bool passed, process::run(request, "cargo", args, "tests"));

  const fs::path log_file = request.output / "tests.stdout";
  KORVEX_TRY_ASSIGN(const std::string log,
                    error::with_context(korvex_common::files::read_bytes(log_file), "read " + lossy_text(log_file)));

  AdapterResponse response;
  response.success = passed;
  if (request.phase == "unit") {
    auto err = korvex_common::files::read_bytes(request.output / "tests.stderr");
    response.tests = unit_phase_tests(log, err ? *err : std::string());
  } else {
    response.tests = formats::rust_tests(log);
  }
  if (!passed && !any_failed(response.tests)) {
    response.diagnostics.push_back(log_tail::failed_without_failed_test(request.output, "tests", "cargo"));
  }
  if (request.phase == "unit") {
    // Also after failed tests, as `cargo test --no-fail-fast` runs them.
    if (runs_doc_tests(request.manifest)) KORVEX_TRY(run_doc_tests(request, response));
  }
  if (korvex_common::files::is_file(lcov)) response.coverage.push_back(lcov);
  if (request.coverage && !llvm) response.diagnostics.push_back("cargo-llvm-cov unavailable; coverage was not measured");
  return response;
}

}  // namespace korvex::adapters::builtins
