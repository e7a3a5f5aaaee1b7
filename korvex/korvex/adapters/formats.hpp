// Turns what the toolchains leave behind into protocol values: the Cargo test runner's output,
// JUnit XML, Vitest and Playwright JSON become test results, a JaCoCo XML report becomes LCOV text,
// and `files` finds result and coverage files below a directory. Every parser takes the whole text
// of one file and returns a complete result or an error, never a partial list.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "korvex_common/adapter.hpp"
#include "korvex_common/error.hpp"

namespace korvex::adapters::formats {

namespace fs = std::filesystem;
using korvex_common::adapter::TestResult;
using korvex_common::adapter::TestStatus;
using korvex_common::error::Result;

// The regular files below `path` (or `path` itself) whose extension is `extension` exactly, in
// component order. Symbolic links inside directories are skipped, and so are FIFOs, sockets and
// devices; a missing path gives nothing.
Result<std::vector<fs::path>> files(const fs::path& path, std::string_view extension);

// The "test <name> ... <outcome>" lines of the Cargo test runner's pretty output; the runner's
// " - should panic" after a name is not part of it.
std::vector<TestResult> rust_tests(std::string_view output);

// A JUnit XML report: one result per testcase, then one per suite-level error or failure.
Result<std::vector<TestResult>> junit(std::string_view xml);

// A JaCoCo XML report converted to LCOV.
struct JacocoLcov {
  std::string lcov;                   // per source: SF, DA, LF, LH and end_of_record lines; empty without packages
  std::vector<std::string> left_out;  // one diagnostic per source that resolves to no file or to several
};

// Converts a JaCoCo XML report, each source file resolved against exactly one of `source_roots`;
// a source that does not resolve so is left out of the LCOV with a diagnostic.
Result<JacocoLcov> jacoco(std::string_view xml, const std::vector<fs::path>& source_roots);

// Parses one XML text into `doc` the way every reader here does (document type declarations
// refused, nothing loaded from outside, whitespace-only text kept) and returns its elements in
// document order. Error: the parser's description with the byte offset.
Result<std::vector<pugi::xml_node>> xml_elements(pugi::xml_document& doc, const std::string& xml);

// Vitest's JSON reporter output. A report without a `testResults` array, or a file entry without
// an `assertionResults` array, is an error; durations are truncated (`Rounding::TowardZero`).
Result<std::vector<TestResult>> vitest(std::string_view json);

// The status of a Vitest assertion, for both readers of Vitest reports: "passed" passes;
// "skipped", "pending" and "todo" are skipped; any other value, a missing one or one that is not
// a string fails.
TestStatus vitest_status(const nlohmann::json* status);

// How a Vitest duration becomes whole milliseconds: truncated toward zero (the adapter's test
// results), or to the nearest, halves away from zero (the unit report rows).
enum class Rounding { TowardZero, Nearest };

// A Vitest `duration` in whole milliseconds: a negative number gives 0, and so does a missing
// value or one that is no number; values beyond the range saturate.
std::uint64_t vitest_duration_ms(const nlohmann::json* duration, Rounding rounding);

// Playwright's JSON reporter output, with the attachments of every try.
Result<std::vector<TestResult>> playwright(std::string_view json);

}  // namespace korvex::adapters::formats
