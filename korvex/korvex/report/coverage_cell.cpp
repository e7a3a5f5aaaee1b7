/*
 * Turns a coverage summary (lines and functions hit and found) into table cells: HTML spans for
 * the index page and plain or coloured text for terminal tables. The anonymous helpers derive the
 * uncovered count and the two percentages, and `theme` supplies the one-decimal text and the
 * accent for a percentage. Each HTML or coloured cell gives "-" when the summary is absent or its
 * found count is 0. The coloured text cells first build the plain cell, then swap its percentage
 * text for the painted version.
 */
#include "korvex/report/coverage_cell.hpp"

#include <fmt/format.h>

#include "korvex_common/text.hpp"

namespace korvex::report::coverage_cell {

namespace {

using theme::Accent;

// Clamped so that more hits than lines found, e.g. 5 of 4, gives 0 instead of wrapping around in
// the unsigned subtraction.
std::uint64_t uncovered(const CoverageSummary& s) { return s.lines_hit > s.lines_found ? 0 : s.lines_found - s.lines_hit; }

double lines_pct(const CoverageSummary& s) { return theme::percent_of(s.lines_hit, s.lines_found); }
double fn_pct(const CoverageSummary& s) { return theme::percent_of(s.functions_hit, s.functions_found); }

// The percentage shown with one decimal, its class picked by `pct_accent`; the tests show 75.0% as
// "ok" and 33.3% as "low".
std::string pct_span(double pct) { return span_accent(theme::percent_text(pct, 1), theme::pct_accent(pct)); }

}  // namespace

// Only the text is escaped; the class name from `accent_class` is inserted as it is.
std::string span_accent(std::string_view text, Accent accent) {
  return fmt::format("<span class=\"{}\">{}</span>", theme::accent_class(accent), html_escape(text));
}

std::string lines_cell_html(const std::optional<CoverageSummary>& summary) {
  // A zero found count gives the dash, so no "0/0" cell and no percentage of nothing is shown.
  if (!summary || summary->lines_found == 0) return "-";
  const CoverageSummary& s = *summary;
  // The hit count appears twice, once in the ratio and once as "cov". The ratio is formatted first
  // and then escaped as a whole.
  return fmt::format("<span class=\"sub\">{}</span> · {} cov · <span class=\"low\">{} unc</span> · {}",
                     html_escape(fmt::format("{}/{}", s.lines_hit, s.lines_found)), s.lines_hit, uncovered(s),
                     pct_span(lines_pct(s)));
}

std::string fn_cell_html(const std::optional<CoverageSummary>& summary) {
  if (!summary || summary->functions_found == 0) return "-";
  const CoverageSummary& s = *summary;
  return fmt::format("<span class=\"sub\">{}</span> · {}",
                     html_escape(fmt::format("{}/{}", s.functions_hit, s.functions_found)), pct_span(fn_pct(s)));
}

std::string format_lines_summary(const CoverageSummary& s, Layout layout) {
  // Unlike the other cells this never gives a dash. With nothing found it formats 0.0 itself, so
  // an empty summary reads "0/0·0c·0u·0.0%".
  std::string pct = theme::percent_text(s.lines_found == 0 ? 0.0 : lines_pct(s), 1);
  // Compact drops the spaces and shortens "cov" and "unc" to "c" and "u"; 1 of 3 gives
  // "1/3·1c·2u·33.3%".
  return layout == Layout::Compact ? fmt::format("{}/{}·{}c·{}u·{}", s.lines_hit, s.lines_found, s.lines_hit, uncovered(s), pct)
                 : fmt::format("{}/{} · {} cov · {} unc · {}", s.lines_hit, s.lines_found, s.lines_hit, uncovered(s), pct);
}

std::string format_fn_cell(const std::optional<CoverageSummary>& summary, Layout layout) {
  if (!summary || summary->functions_found == 0) return "-";
  const CoverageSummary& s = *summary;
  std::string pct = theme::percent_text(fn_pct(s), 1);
  return layout == Layout::Compact ? fmt::format("{}/{}·{}", s.functions_hit, s.functions_found, pct)
                 : fmt::format("{}/{} · {}", s.functions_hit, s.functions_found, pct);
}

std::string format_lines_cell_colored(const std::optional<CoverageSummary>& summary, Layout layout) {
  if (!summary || summary->lines_found == 0) return "-";
  // Built from the same summary and precision as `pct_text` below, so the cell ends with exactly
  // that text.
  std::string cell = format_lines_summary(*summary, layout);
  double pct = lines_pct(*summary);
  std::string pct_text = theme::percent_text(pct, 1);
  std::string coloured = theme::paint(pct_text, theme::pct_accent(pct));
  // Painting only the trailing suffix leaves the counts before it untouched. `replace_all` is the
  // fallback when the cell does not end that way.
  if (cell.ends_with(pct_text)) return cell.substr(0, cell.size() - pct_text.size()) + coloured;
  return korvex_common::text::replace_all(cell, pct_text, coloured);
}

std::string format_fn_cell_colored(const std::optional<CoverageSummary>& summary, Layout layout) {
  if (!summary || summary->functions_found == 0) return "-";
  double pct = fn_pct(*summary);
  std::string pct_text = theme::percent_text(pct, 1);
  // The percentage is the only part of this cell with a "%", so replacing all its occurrences
  // paints just that part.
  return korvex_common::text::replace_all(format_fn_cell(summary, layout), pct_text,
                                          theme::paint(pct_text, theme::pct_accent(pct)));
}

}  // namespace korvex::report::coverage_cell
