// The Cargo adapter: `cargo test` (or `cargo llvm-cov test` for coverage) of one package, with the
// test runner's pretty output parsed from the log.
#include <system_error>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex/coverage_probe.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::adapters::builtins {

namespace error = korvex_common::error;
using korvex_common::adapter::ExecutionMode;
using korvex_common::paths::lossy_text;

namespace {

// Kept under the root between runs, outside every run directory: a fresh target directory per
// run and phase would rebuild every crate from nothing each time.
fs::path cargo_target_dir(const AdapterRequest& request) { return request.root / "target" / "korvex" / "cargo"; }

}  // namespace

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
  if (request.phase == "unit") {
    args.push_back("--lib");
  } else if (request.phase == "integration") {
    args.insert(args.end(), {"--test", "*"});
  } else {
    return error::fail("Cargo adapter supports unit and integration phases");
  }
  args.push_back("--");
  if (request.phase == "integration") args.insert(args.end(), {"--ignored", "--test-threads=1"});
  args.insert(args.end(), request.args.begin(), request.args.end());
  args.insert(args.end(), {"--format", "pretty", "--color", "never"});

  request.env["CARGO_TARGET_DIR"] = lossy_text(cargo_target_dir(request));
  auto passed = process::run(request, "cargo", args, "tests");
  if (!passed) return std::unexpected(std::move(passed.error()));

  const fs::path log_file = request.output / "tests.stdout";
  auto log = error::with_context(korvex_common::files::read_bytes(log_file), "read " + lossy_text(log_file));
  if (!log) return std::unexpected(std::move(log.error()));

  AdapterResponse response;
  response.success = *passed;
  response.tests = formats::rust_tests(*log);
  std::error_code ec;
  if (fs::is_regular_file(lcov, ec)) response.coverage.push_back(lcov);
  if (request.coverage && !llvm) response.diagnostics.push_back("cargo-llvm-cov unavailable; coverage was not measured");
  return response;
}

}  // namespace korvex::adapters::builtins
