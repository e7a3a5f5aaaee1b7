#include "korvex/lcov_text.hpp"

#include <charconv>
#include <iterator>
#include <limits>

#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::lcov_text {
namespace {

namespace text = korvex_common::text;

// A number of a DA line in any form `plain_da` leaves: trimmed, then read.
template <class Unsigned>
std::optional<Unsigned> number(std::string_view piece) {
  if constexpr (sizeof(Unsigned) == sizeof(std::uint32_t)) {
    return text::parse_u32(text::trim(piece));
  } else {
    return text::parse_u64(text::trim(piece));
  }
}

// The digits from `at` on, read into `value`; how many there were, counting no further than
// `max_digits` + 1: more than `max_digits` is too long for `value`, which is then of no use.
template <class Unsigned>
std::size_t read_digits(std::string_view text, std::size_t at, std::size_t max_digits, Unsigned& value) {
  std::size_t count = 0;
  value = 0;
  while (at + count < text.size() && count <= max_digits && text[at + count] >= '0' && text[at + count] <= '9') {
    value = static_cast<Unsigned>(value * 10 + static_cast<Unsigned>(text[at + count] - '0'));
    ++count;
  }
  return count;
}

// A DA value of the plain form "{digits},{digits}" (a further "," and what follows left
// unread), read in one pass; none for any other form, which `parse_da` reads the general way.
std::optional<std::pair<std::uint32_t, std::uint64_t>> plain_da(std::string_view value) {
  constexpr auto line_digits = static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::digits10);
  constexpr auto count_digits = static_cast<std::size_t>(std::numeric_limits<std::uint64_t>::digits10);
  std::uint32_t line = 0;
  const std::size_t line_end = read_digits(value, 0, line_digits, line);
  if (line_end == 0 || line_end > line_digits || line_end >= value.size() || value[line_end] != ',') return std::nullopt;
  std::uint64_t count = 0;
  const std::size_t count_size = read_digits(value, line_end + 1, count_digits, count);
  const std::size_t count_end = line_end + 1 + count_size;
  if (count_size == 0 || count_size > count_digits || (count_end < value.size() && value[count_end] != ',')) {
    return std::nullopt;
  }
  return std::pair{line, count};
}

// Digits by hand: a merged tracefile has millions of numbers, and this is the cheapest way.
void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, static_cast<std::size_t>(std::to_chars(std::begin(digits), std::end(digits), value).ptr - digits));
}

void append_key_line(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += value;
  out += '\n';
}

// "{key}{number},{name}\n".
void append_numbered(std::string& out, std::string_view key, std::uint64_t number, std::string_view name) {
  out += key;
  append_number(out, number);
  out += ',';
  out += name;
  out += '\n';
}

// "{first}{a}\n{second}{b}\n".
void append_pair(std::string& out, std::string_view first, std::uint64_t a, std::string_view second, std::uint64_t b) {
  out += first;
  append_number(out, a);
  out += '\n';
  out += second;
  append_number(out, b);
  out += '\n';
}

}  // namespace

korvex_common::error::Result<std::optional<std::string>> read_existing(const std::filesystem::path& path) {
  if (!korvex_common::files::exists(path)) return std::nullopt;
  auto content = korvex_common::files::read_utf8(path);
  if (!content) {
    return std::unexpected(std::move(content.error()).context("read " + korvex_common::paths::lossy_text(path)));
  }
  return std::optional(std::move(*content));
}

std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  if (!has_key(line, key)) return std::nullopt;
  return text::trim(line.substr(key.size()));
}

std::uint64_t counter(std::string_view value) { return text::parse_u64(value).value_or(0); }

std::optional<std::pair<std::uint32_t, std::uint64_t>> parse_da(std::string_view value) {
  if (auto plain = plain_da(value)) return plain;
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto line = number<std::uint32_t>(value.substr(0, comma));
  if (!line) return std::nullopt;
  std::string_view rest = value.substr(comma + 1);
  rest = rest.substr(0, rest.find(','));
  return std::pair{*line, number<std::uint64_t>(rest).value_or(0)};
}

void write_test_name(std::string& out, std::string_view name) { append_key_line(out, "TN:", name); }

void write_source(std::string& out, std::string_view path) { append_key_line(out, "SF:", path); }

void write_function(std::string& out, std::string_view lines, std::string_view name) {
  out += "FN:";
  out += lines;
  out += ',';
  out += name;
  out += '\n';
}

void write_function_hits(std::string& out, std::uint64_t hits, std::string_view name) {
  append_numbered(out, "FNDA:", hits, name);
}

void write_function_totals(std::string& out, std::uint64_t found, std::uint64_t hit) {
  append_pair(out, "FNF:", found, "FNH:", hit);
}

void write_branch(std::string& out, std::uint32_t line, std::string_view block_branch,
                  std::optional<std::uint64_t> taken) {
  out += "BRDA:";
  append_number(out, line);
  out += ',';
  out += block_branch;
  out += ',';
  if (taken) {
    append_number(out, *taken);
  } else {
    out += '-';
  }
  out += '\n';
}

void write_branch_totals(std::string& out, std::uint64_t found, std::uint64_t hit) {
  append_pair(out, "BRF:", found, "BRH:", hit);
}

void write_line(std::string& out, std::uint32_t line, std::uint64_t count) {
  // Put together on the stack and appended once: most lines of a tracefile are DA lines.
  char text[3 + 10 + 1 + 20 + 1] = {'D', 'A', ':'};
  char* end = std::to_chars(text + 3, std::end(text), line).ptr;
  *end++ = ',';
  end = std::to_chars(end, std::end(text), count).ptr;
  *end++ = '\n';
  out.append(text, end);
}

void write_record_end(std::string& out, std::uint64_t lines_found, std::uint64_t lines_hit) {
  append_pair(out, "LF:", lines_found, "LH:", lines_hit);
  out += "end_of_record\n";
}

}  // namespace korvex::lcov_text
