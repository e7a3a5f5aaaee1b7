#include "korvex/lcov_text.hpp"

#include <charconv>
#include <iterator>

#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::lcov_text {
namespace {

namespace text = korvex_common::text;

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
  if (!line.starts_with(key)) return std::nullopt;
  return text::trim(line.substr(key.size()));
}

std::uint64_t counter(std::string_view value) { return text::parse_u64(value).value_or(0); }

std::optional<std::pair<std::uint32_t, std::uint64_t>> parse_da(std::string_view value) {
  // A number that starts and ends with a digit has no white space to trim, which is by far the
  // most common case and saves the Unicode-aware trim on millions of lines.
  auto number_text = [](std::string_view piece) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return !piece.empty() && digit(piece.front()) && digit(piece.back()) ? piece : text::trim(piece);
  };
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto line = text::parse_u32(number_text(value.substr(0, comma)));
  if (!line) return std::nullopt;
  std::string_view rest = value.substr(comma + 1);
  rest = rest.substr(0, rest.find(','));
  return std::pair{*line, text::parse_u64(number_text(rest)).value_or(0)};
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
  out += "DA:";
  append_number(out, line);
  out += ',';
  append_number(out, count);
  out += '\n';
}

void write_record_end(std::string& out, std::uint64_t lines_found, std::uint64_t lines_hit) {
  append_pair(out, "LF:", lines_found, "LH:", lines_hit);
  out += "end_of_record\n";
}

}  // namespace korvex::lcov_text
