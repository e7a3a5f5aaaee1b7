#include "korvex_common/report_shell.hpp"

#include <cstdint>
#include <cstring>

#include "korvex_common/text.hpp"

namespace korvex_common::report_shell {

namespace {

// The length of the run at the start of `text` without a character to replace, looked for eight
// bytes at a time: a word holds one when one of its bytes equals one of the four.
std::size_t plain_length(std::string_view text) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t LOWS = 0x7F7F7F7F7F7F7F7FULL;
  // A high bit in each byte of `word` that is zero, and in no other.
  auto zero_bytes = [](std::uint64_t word) { return ~(((word & LOWS) + LOWS) | word | LOWS); };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    if ((zero_bytes(word ^ (ONES * '&')) | zero_bytes(word ^ (ONES * '<')) | zero_bytes(word ^ (ONES * '>')) |
         zero_bytes(word ^ (ONES * '"'))) != 0) {
      break;
    }
  }
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&' || c == '<' || c == '>' || c == '"') break;
  }
  return i;
}

}  // namespace

void html_escape_into(std::string& out, std::string_view text) {
  // Runs without a character to replace are copied whole.
  while (!text.empty()) {
    const std::size_t special = plain_length(text);
    out.append(text.substr(0, special));
    if (special == text.size()) return;
    switch (text[special]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += "&quot;"; break;
    }
    text.remove_prefix(special + 1);
  }
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  html_escape_into(out, text);
  return out;
}

std::string report_document_head(std::string_view title, std::string_view status_html) {
  std::string page;
  page.reserve(REPORT_CSS.size() + status_html.size() + 512);
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  page += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  page += "<title>";
  page += html_escape(title);
  page += "</title>\n<style>\n";
  page += REPORT_CSS;
  page += "\n</style>\n</head>\n<body>\n<header>\n<div class=\"page header-bar\"><div class=\"status\">";
  page += status_html;
  page += "</div><button type=\"button\" id=\"theme-toggle\" aria-label=\"theme\">\u2600</button></div></header>\n";
  page += "<main class=\"page\">\n";
  return page;
}

std::string report_document_tail() {
  std::string page;
  page.reserve(THEME_JS.size() + FILTER_JS.size() + 64);
  page += "\n</main>\n<script>\n";
  page += THEME_JS;
  page += '\n';
  page += FILTER_JS;
  page += "\n</script>\n</body>\n</html>\n";
  return page;
}

std::string render_combined_report_document(std::string_view title, std::string_view status_html,
                                            std::string_view main_html) {
  std::string page = report_document_head(title, status_html);
  const std::string tail = report_document_tail();
  page.reserve(page.size() + main_html.size() + tail.size());
  page += main_html;
  page += tail;
  return page;
}

}  // namespace korvex_common::report_shell
