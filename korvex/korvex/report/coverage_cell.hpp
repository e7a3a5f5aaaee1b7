// Coverage summaries as cells: HTML cells for the index page and text cells for the terminal
// tables. h, f, fh and ff are the lines hit and found and the functions hit and found; u is f - h
// (0 when h exceeds f); percentages are "{:.1f}%" of hit over found.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvex/coverage.hpp"
#include "korvex/report/theme.hpp"
#include "korvex_common/report_shell.hpp"

namespace korvex::report::coverage_cell {

using coverage::CoverageSummary;
using korvex_common::report_shell::html_escape;

// `<span class="{accent}">{escaped text}</span>`.
std::string span_accent(std::string_view text, theme::Accent accent);

// `<span class="sub">h/f</span> · h cov · <span class="low">u unc</span> · ` and the percentage
// in a span of its accent; "-" when absent or nothing was found.
std::string lines_cell_html(const std::optional<CoverageSummary>& summary);
// `<span class="sub">fh/ff</span> · ` and the percentage span; "-" when absent or ff is 0.
std::string fn_cell_html(const std::optional<CoverageSummary>& summary);

// How a text cell is laid out: spaced, or compact for the terminal's narrow columns.
enum class Layout { Spaced, Compact };

// "h/f · h cov · u unc · p", compact "h/f·hc·uu·p"; 0.0% when nothing was found.
std::string format_lines_summary(const CoverageSummary& summary, Layout layout);
// "fh/ff · p", compact "fh/ff·p"; "-" when absent or ff is 0.
std::string format_fn_cell(const std::optional<CoverageSummary>& summary, Layout layout);
// `format_lines_summary` with the percentage painted in its accent; "-" when absent or f is 0.
std::string format_lines_cell_colored(const std::optional<CoverageSummary>& summary, Layout layout);
// `format_fn_cell` with the percentage painted in its accent.
std::string format_fn_cell_colored(const std::optional<CoverageSummary>& summary, Layout layout);

}  // namespace korvex::report::coverage_cell
