// The test rows that the reports read: the rows korvex builds itself (from saved adapter results
// and from Vitest unit reports), and the integration records, JSON Lines files that integration
// tests write while they run, one object per test, directly in the `integration` directory of a
// run's reports directory. Nothing in korvex writes those; the report snapshot reads them with the
// other test rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex_common/adapter.hpp"

namespace korvex_core::report {

// The report's status words, on which the terminal and HTML reports rely: "ok", "FAIL", "skipped".
const char* status_word(korvex_common::adapter::TestStatus status);

// A test row that korvex builds. `method` and `url` are written only when set, so that each kind
// of row keeps exactly its own keys.
struct TestRow {
  std::uint64_t elapsed_ms = 0;
  std::string full_name;
  std::string project;
  std::optional<std::string> reason;  // null when none
  std::string scope = "none";
  std::string status;  // a `status_word`
  std::string suite;
  std::string target_project;
  std::string target_service;
  std::string test;
  std::optional<std::string> method;
  std::optional<std::string> url;
};

// The row as a JSON object, its keys in ascending order.
nlohmann::json to_json(const TestRow& row);

// What a reader of test rows gives back when it leaves bad input out rather than failing: the
// values it read, in reading order, and one warning line (starting with "warning: ") per file or
// line it left out.
struct RowsRead {
  std::vector<nlohmann::json> rows;
  std::vector<std::string> warnings;
};

// Every non-blank line of every "*.json" file (the extension exactly, lower case) directly in
// `<reports>/integration`, files in directory listing order. A line ends at "\n" (one "\r"
// before it dropped) and holds one JSON value with nothing after it. No directory gives nothing;
// a listing that fails, an unreadable file, or a line that is not UTF-8 JSON is left out with a
// warning naming the file (and the line and column); the rest is still read. Never fails.
RowsRead read_all_records(const std::filesystem::path& reports);

}  // namespace korvex_core::report
