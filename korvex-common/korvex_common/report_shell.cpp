#include "korvex_common/report_shell.hpp"

namespace korvex_common::report_shell {

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string render_combined_report_document(std::string_view title, std::string_view status_html,
                                            std::string_view main_html) {
  std::string page;
  page.reserve(REPORT_CSS.size() + THEME_JS.size() + FILTER_JS.size() + status_html.size() + main_html.size() + 1024);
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
  page += main_html;
  page += "\n</main>\n<script>\n";
  page += THEME_JS;
  page += '\n';
  page += FILTER_JS;
  page += "\n</script>\n</body>\n</html>\n";
  return page;
}

}  // namespace korvex_common::report_shell
