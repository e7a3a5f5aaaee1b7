// The integration records: JSON Lines files that integration tests write while they run, one
// object per test, directly in the `integration` directory of a run's reports directory. Nothing
// in korvex writes them; the report snapshot reads them with the other test rows.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace korvex_core::report {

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
