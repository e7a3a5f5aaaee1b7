// The HTML report of one configuration root's run: `phases.html` and `index.html` in the run's
// reports directory, and whether and how the index page is opened in the browser afterwards.
//
// The run driver calls, in this order (when the HTML report is enabled): `write_phases_page` on a
// thread of its own while it builds the snapshot, `write_index_page`, then `should_open_report`
// and, when it says so, `open_html_report`; `write_html_report` is both pages in one call. Every
// error here is meant to be shown as a warning; a page's error fails the root, `open_html_report`'s
// leaves the exit status alone.
//
// The index page is one self-contained document (the page shell of korvex_common::report_shell):
// a header bar with the run's status line and the theme button; the packages table with the
// coverage of their changed files and a link to the phases page; the tests, grouped by project and
// suite or flat, with the filter toolbar; and the changed files with their diff lines coloured by
// coverage. Every text from the data is escaped. Every case, message, snippet line and diff row is
// printed, so that the page shows them with its scripts blocked; the markup is kept cheap for the
// browser instead: few elements per case, cases and changed files closed, long lists in blocks that
// cost no layout off screen. The scripts only filter, sort and switch what is printed.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "korvex/adapters/invoke.hpp"
#include "korvex/coverage.hpp"
#include "korvex/report/snapshot.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex::report::html {

namespace fs = std::filesystem;
using korvex_common::error::Status;

// Writes `phases.html` of the saved results and then `index.html` into the directory of the
// snapshot's `html_path`, creating it first ("create {dir}"). A phases page that fails (an
// attachment outside the reports directory, a malformed saved result) does not cost the index
// page: `index.html` is still written and the phases page's error is returned. Writing
// `index.html` fails with "write {path}".
Status write_html_report(const model::ReportSnapshot& snapshot, const std::vector<adapters::SavedResultRead>& saved);
// The same in two steps, for a driver that writes the phases page while it builds the snapshot:
// `write_phases_page` once the saved results are read, then `write_index_page`, which asks
// `phases` for what that returned only once the page but its status line is made.
Status write_phases_page(const fs::path& reports, const fs::path& root, const std::vector<adapters::SavedResultRead>& saved);
Status write_index_page(const model::ReportSnapshot& snapshot, const std::function<Status()>& phases);

// The index page's text; a pure function of the snapshot.
std::string render_html(const model::ReportSnapshot& snapshot);

// Whether the variable counts as set by a CI system: present as UTF-8 and neither empty, nor "0",
// nor "false" in any letter case (the value is not trimmed).
bool ci_env_set(const std::string& name);

// True only when no CI variable is set (`CI`, `GITHUB_ACTIONS`, `GITLAB_CI`, `BUILD_ID`), the
// `--no-open` flag is off, `KORVEX_NO_OPEN` is neither "1" nor "true" in any letter case, and the
// configuration's `open_report` is on.
bool should_open_report(bool no_open, const korvex_core::config::Defaults& defaults);

// Opens the page with the desktop's opener and waits for it; outside a graphical session nothing
// is started and the result is success (see korvex_common::platform). Errors: "html report not
// found at {path}"; the opener not starting, under "open {path}"; "open {path} failed" for an exit
// status other than 0.
Status open_html_report(const fs::path& page);

// The pieces of the index page.

// "-" without a summary, "0.0%" when it found no lines, else lines hit over found as "{:.1f}%".
std::string status_pct_opt(const std::optional<coverage::CoverageSummary>& summary);

// "{covered} covered / {uncovered} uncovered" in `covered` and `uncovered` spans, each "{:.0f}%" or
// "-" when not a number.
std::string diff_coverage_stats_html(double covered_pct, double uncovered_pct);

}  // namespace korvex::report::html
