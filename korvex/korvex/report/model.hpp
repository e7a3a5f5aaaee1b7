// The rows every report view is rendered from: one `ProjectReport` per package of the run and one
// `IntegrationRow` per test row. The report snapshot fills them; the views only read them and copy
// what they keep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/coverage.hpp"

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

}  // namespace korvex::report::model
