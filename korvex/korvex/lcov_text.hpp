// The LCOV tracefile text, one key line at a time: reading a tracefile and the values of its
// lines, and writing each key. Every reader and writer of tracefiles (the coverage readers, the
// merge, the import of an adapter's files, the JaCoCo conversion) goes through here, so the text
// form is stated once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex_common/error.hpp"

namespace korvex::lcov_text {

// The text of a tracefile that exists, which must be UTF-8; nullopt when nothing is at the path.
// Error: "read {path}" around the cause.
korvex_common::error::Result<std::optional<std::string>> read_existing(const std::filesystem::path& path);

// The trimmed value after `key` when the line starts with it exactly.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key);
// A counter's value; an unreadable one is 0.
std::uint64_t counter(std::string_view value);
// A "DA:" value, line "," count ["," ...]: the line and its count, or none when the line number is
// unreadable. An unreadable count is 0.
std::optional<std::pair<std::uint32_t, std::uint64_t>> parse_da(std::string_view value);

// A record's entries (lines, functions) sorted by key, a repeated key keeping its reading order and
// folded into the first entry of its key. Entries mostly come ascending, and then need no sorting.
template <class Key, class Value, class Fold>
void settle(std::vector<std::pair<Key, Value>>& entries, Fold fold) {
  auto not_ascending = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  if (std::adjacent_find(entries.begin(), entries.end(), not_ascending) == entries.end()) return;
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].first == entries[i].first) {
      fold(entries[kept - 1].second, entries[i].second);
    } else {
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  }
  entries.resize(kept);
}

// Each appends its key lines to `out`, every line ended by "\n".
void write_test_name(std::string& out, std::string_view name);                             // TN:{name}
void write_source(std::string& out, std::string_view path);                                // SF:{path}
void write_function(std::string& out, std::string_view lines, std::string_view name);      // FN:{lines},{name}
void write_function_hits(std::string& out, std::uint64_t hits, std::string_view name);     // FNDA:{hits},{name}
void write_function_totals(std::string& out, std::uint64_t found, std::uint64_t hit);      // FNF:{found} FNH:{hit}
// BRDA:{line},{block,branch},{taken}, "-" for a branch never evaluated.
void write_branch(std::string& out, std::uint32_t line, std::string_view block_branch,
                  std::optional<std::uint64_t> taken);
void write_branch_totals(std::string& out, std::uint64_t found, std::uint64_t hit);        // BRF:{found} BRH:{hit}
void write_line(std::string& out, std::uint32_t line, std::uint64_t count);                // DA:{line},{count}
// LF:{found} LH:{hit} end_of_record: the totals of the lines, closing the record.
void write_record_end(std::string& out, std::uint64_t lines_found, std::uint64_t lines_hit);

}  // namespace korvex::lcov_text
