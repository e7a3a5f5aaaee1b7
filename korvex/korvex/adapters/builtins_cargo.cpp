// The Cargo adapter: `cargo test` (or `cargo llvm-cov test` for coverage) of one package, with the
// test runner's pretty output parsed from the log.
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex/coverage_probe.hpp"
#include "korvex_common/text.hpp"

namespace korvex::adapters::builtins {

namespace error = korvex_common::error;
using korvex_common::adapter::ExecutionMode;

namespace {

std::string lossy(const fs::path& path) { return korvex_common::text::lossy_utf8(path.native()); }

Result<std::string> read_bytes(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return error::fail(error::os_error("read " + lossy(path), errno));
  std::string text;
  char buffer[65536];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  const int saved = errno;
  std::fclose(file);
  if (failed) {
    errno = saved;
    return error::fail(error::os_error("read " + lossy(path), errno));
  }
  return text;
}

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
  args.insert(args.end(), {"test", "--manifest-path", lossy(request.manifest), "--package", request.package});
  if (llvm) args.insert(args.end(), {"--lcov", "--output-path", lossy(lcov)});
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

  request.env["CARGO_TARGET_DIR"] = lossy(request.output / "target");
  auto passed = process::run(request, "cargo", args, "tests");
  if (!passed) return std::unexpected(std::move(passed.error()));

  auto log = read_bytes(request.output / "tests.stdout");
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
