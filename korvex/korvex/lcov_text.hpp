// The LCOV tracefile text, one key line at a time: reading a tracefile and the values of its
// lines, and writing each key. Every reader and writer of tracefiles (the coverage readers, the
// merge, the import of an adapter's files, the JaCoCo conversion) goes through here, so the text
// form is stated once.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <numeric>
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

// Whether the line starts with `key`, compared a byte at a time: a key is a few bytes, and the
// library's comparison calls memcmp for each of millions of lines.
constexpr bool has_key(std::string_view line, std::string_view key) {
  if (line.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (line[i] != key[i]) return false;
  }
  return true;
}
// The trimmed value after `key` when the line starts with it exactly.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key);
// A counter's value; an unreadable one is 0.
std::uint64_t counter(std::string_view value);
// A "DA:" value, line "," count ["," ...]: the line and its count, or none when the line number is
// unreadable. An unreadable count is 0.
std::optional<std::pair<std::uint32_t, std::uint64_t>> parse_da(std::string_view value);

// Whether the entries' keys ascend, each key once: what `settle` leaves.
template <class Key, class Value>
bool is_settled(const std::vector<std::pair<Key, Value>>& entries) {
  auto not_ascending = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  return std::adjacent_find(entries.begin(), entries.end(), not_ascending) == entries.end();
}

// The positions of the entries by key, a repeated key's in reading order: the order `settle` puts
// them in. Positions are sorted rather than entries, so that each entry then moves once.
template <class Key, class Value>
std::vector<std::size_t> settled_order(const std::vector<std::pair<Key, Value>>& entries) {
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const auto by_key = entries[a].first <=> entries[b].first;
    return by_key < 0 || (by_key == 0 && a < b);
  });
  return order;
}

// `settle` with the order `settled_order` gave for these entries, or for others with the same keys
// in the same places.
template <class Key, class Value, class Fold>
void settle_in_order(std::vector<std::pair<Key, Value>>& entries, const std::vector<std::size_t>& order, Fold fold) {
  std::vector<std::pair<Key, Value>> settled;
  settled.reserve(entries.size());
  for (std::size_t i : order) {
    if (!settled.empty() && settled.back().first == entries[i].first) {
      fold(settled.back().second, entries[i].second);
    } else {
      settled.push_back(std::move(entries[i]));
    }
  }
  entries = std::move(settled);
}

// A record's entries (lines, functions) sorted by key, a repeated key keeping its reading order and
// folded into the first entry of its key. Entries mostly come ascending, and then need no sorting.
template <class Key, class Value, class Fold>
void settle(std::vector<std::pair<Key, Value>>& entries, Fold fold) {
  if (!is_settled(entries)) settle_in_order(entries, settled_order(entries), fold);
}

// `settle` of `into` followed by `more`, for two that `settle` left so: an entry of a key already
// there is folded in place and one of a new key appended, then merged in when out of order.
template <class Key, class Value, class Fold>
void join_settled(std::vector<std::pair<Key, Value>>& into, const std::vector<std::pair<Key, Value>>& more, Fold fold) {
  if (more.empty()) return;
  if (!is_settled(into) || !is_settled(more)) {
    into.insert(into.end(), more.begin(), more.end());
    settle(into, fold);
    return;
  }
  const std::size_t old_end = into.size();
  std::size_t at = 0;
  for (const auto& entry : more) {
    while (at < old_end && into[at].first < entry.first) ++at;
    if (at < old_end && into[at].first == entry.first) {
      fold(into[at].second, entry.second);
    } else {
      into.push_back(entry);
    }
  }
  if (old_end > 0 && old_end < into.size() && !(into[old_end - 1].first < into[old_end].first)) {
    std::inplace_merge(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(old_end), into.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
  }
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
