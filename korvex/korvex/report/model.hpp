// The report snapshot: everything the terminal and HTML reports show of one configuration root's
// run, as one self-contained value, with the rows every view is rendered from (one
// `ProjectReport` per package, one `IntegrationRow` per test row). The views only read it and copy
// what they keep.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex/coverage.hpp"
#include "korvex_core/report.hpp"

namespace korvex::report::model {

// The report's status words, compared exactly. Every count, colour and filter uses them; any other
// status text counts as run and not failed (and as ok in the tests view's statistics).
inline constexpr std::string_view STATUS_OK = "ok";
inline constexpr std::string_view STATUS_FAIL = "FAIL";
inline constexpr std::string_view STATUS_SKIPPED = "skipped";

// One package of the run, with the coverage of its changed files only (not its whole coverage).
struct ProjectReport {
  // The package's unit-phase LCOV file over the changed files; present exactly when the package
  // has changed files (zero when the file is missing).
  std::optional<coverage::CoverageSummary> changed_unit;
  // The same for the integration-phase file.
  std::optional<coverage::CoverageSummary> changed_integration;
  // The same for the package file; zero when there are no changed files.
  coverage::CoverageSummary changed_total;
  std::string project;
  std::string package;
  std::vector<coverage::ChangedFileCoverage> changed_files;  // sorted by path
  bool passed = false;
  bool operator==(const ProjectReport&) const = default;
};

// One test row, from an integration record, a Vitest unit report or a saved adapter result.
// Texts are UTF-8 but otherwise as the source wrote them (control characters included): each
// view escapes or replaces what its medium needs.
struct IntegrationRow {
  std::string project;
  std::string suite;
  std::string test;
  std::string full_name;
  std::string scope;
  std::string target;  // "{project}.{service}" of the target, or "-"
  std::string status;  // normally one of the status words
  std::string http;    // the HTTP status in decimal, "ERR", or the status text
  std::string method;
  std::string url;
  std::vector<std::string> tags;  // sorted, distinct
  std::optional<std::string> reason;
  std::uint64_t elapsed_ms = 0;
  bool operator==(const IntegrationRow&) const = default;
};

// The tags of a row, those a person would pick from a menu: project, suite and scope, each split
// at white space so that no tag holds a blank (an empty one gives the empty tag, once), then the
// words of the test name: its pieces between ASCII characters other than letters and digits
// ("_", "::", blanks, brackets), each with more letters than digits, so that case numbers and
// numbered names give none. Sorted in byte order, distinct.
std::vector<std::string> derive_tags(std::string_view project, std::string_view suite, std::string_view scope,
                                     std::string_view test);

// The row of one test-row value (an integration record, a Vitest unit row or an adapter row); none
// for a value without a string `project`, `suite` and `test`.
// - target: "{target_project}.{target_service}" when `target_project` is a non-empty string, else "-".
// - a string status "skipped": status "skipped", http the record's `reason` ("" without one), reason
//   that text when not empty;
// - any other string status S: status and http S, reason the record's non-empty `reason`;
// - otherwise (a number, or nothing): http the status when it is a positive integer, else "ERR"
//   (counting as 0); a bool `passed` decides, else 200..299 passes. A pass is "ok" without reason;
//   a failure "FAIL" with the record's non-empty `reason`, else "HTTP {n}" or "HTTP ERR" and, when
//   the trimmed `response_body` is not empty, ": " and its first 500 characters.
// - elapsed_ms: a non-negative integer, else 0; tags from project, suite, scope and test.
std::optional<IntegrationRow> row_from_value(const nlohmann::json& value);
// The row of an adapter's test row: what `row_from_value` gives for its JSON form, without
// making that form.
IntegrationRow row_from_test_row(korvex_core::report::TestRow row);

// The test counts of a list of rows.
struct TestCounts {
  std::uint64_t run = 0;      // every row but "skipped"
  std::uint64_t skipped = 0;  // "skipped"
  std::uint64_t failed = 0;   // "FAIL"
  bool operator==(const TestCounts&) const = default;
};
// With no rows at all, `skipped` is the number of tests the preflight plan skipped.
TestCounts count_rows(const std::vector<IntegrationRow>& rows, std::uint64_t preflight_skipped);

}  // namespace korvex::report::model
