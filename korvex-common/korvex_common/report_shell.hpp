// The page shell of the HTML report pages: one self-contained document with a header bar (a
// one-line status and the theme button), the page's main content, and the embedded stylesheet and
// scripts.
//
// The markup the pages generate and the embedded assets meet at these names, which must match:
// - theme: the button `#theme-toggle`; `html[data-theme]` ("dark" or "light"), saved in the
//   browser's local storage under "korvex-theme".
// - accents (text colour): `.ok .skip .fail .covered .uncovered .low .neutral .muted .sub`.
// - diff and snippet rows: `.diff > .row` with `.no`, `.mark` and `.code` spans; row classes
//   `ctx add del covered uncovered fail-line highlight`; a snippet is `.test-snippet.diff`, with
//   `.fail` when its test failed.
// - folds: `details` (`.project .module .file .test-project .test-suite .test-case`) whose summary
//   is `.fold-summary` with `.fold-title` and `.fold-stats`.
// - tests section: `#tests[data-view="grouped"|"flat"]` with the controls `#test-view-toggle`,
//   `#test-filter`, `#test-tag`, `#test-status` (all, fail, skip) and `#test-sort` (default, fast,
//   slow); the list `#test-list-grouped` (projects > suites > blocks > cases), printed whole, and
//   `#test-list-flat`, empty, which the filter script fills with the same cases in blocks. Each
//   block `div.test-block` holds at most a hundred cases and carries, for them in order,
//   `data-status` and `data-ms` (space separated) and `data-find` (per case its tags, space
//   separated, on one line and its label on the next); each case `.test-case` (a `details` with
//   its line in its `summary` when it has details, else a `div` that is its line) has no
//   attributes; its line is the name in a `bdi`, scope and target, and its status span and
//   duration. The filter hides what does not match through one style rule of its own.
// - phases page: a section's results in `ul.results` lists, each name in a `bdi`; its measured
//   sources in `div.sources` groups, each source in `details.source` > `pre.listing`, its covered lines in `span.line-hit` runs and its
//   uncovered ones in `span.line-miss` runs.
// - tables: `.table-wrap.table-scroll` around a table; `th.num`/`td.num` right-aligned,
//   `.cell-detail` unwrapped; `.test-toolbar`, `.test-path`, `.test-meta`, `.test-detail`,
//   `.test-reason`.
// The filter script does nothing on a page without `#test-filter`. The scripts change the page
// only through classes, attributes, text and element order; each guards its own failures.
#pragma once

#include <string>
#include <string_view>

namespace korvex_common::report_shell {

// The embedded assets, each without its file's final line feed and free of "</style", "<script",
// "</script" and "<!--", so that they cannot end or open an element of the page.
extern const std::string_view REPORT_CSS;
extern const std::string_view THEME_JS;
extern const std::string_view FILTER_JS;

// The one escaping rule of the report pages: "&" first, then "<", ">" and the double quote. The
// apostrophe is left alone, so escaped text goes into double-quoted attributes only.
std::string html_escape(std::string_view text);
// The same appended to `out`, for pages that write much text (every line of a source file).
void html_escape_into(std::string& out, std::string_view text);


// The whole page: the title is escaped; the status and main fragments are markup and go in
// unchanged, so every text from the data in them must already be escaped. Ends with a line feed
// after "</html>".
std::string render_combined_report_document(std::string_view title, std::string_view status_html,
                                            std::string_view main_html);
// The same page in pieces, for one written as it is made: the head up to the main fragment, and
// the tail after it. Head, main fragment and tail together are `render_combined_report_document`.
std::string report_document_head(std::string_view title, std::string_view status_html);
std::string report_document_tail();

}  // namespace korvex_common::report_shell
