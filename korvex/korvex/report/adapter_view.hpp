// The phases page, `phases.html` in the run's reports directory: for every saved adapter
// invocation (one package in one phase) what the adapter answered, built only from what the run
// saved: the results as the run saved them (`report::model::read_run_results`: those the runner
// holds, others read once) and the `request.json` beside each: its
// diagnostics, its test results with messages and attachments (PNG screenshots inline), and every
// source file its LCOV files measured below the run's root, in full with covered lines green and
// uncovered lines red. It links back to `index.html`. Everything is printed, so that the page shows
// it with its scripts blocked; the markup is kept cheap for the browser instead: results in lists
// and sources in closed folds that cost no layout off screen, a source's lines in runs of lines
// measured alike rather than an element each.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/adapters/invoke.hpp"
#include "korvex_common/error.hpp"

namespace korvex::report::adapter_view {

namespace fs = std::filesystem;
using korvex_common::error::Result;
using korvex_common::error::Status;

// The page text, with a section for each of the `saved` result directories that holds a
// `request.json` (one without is passed over). The root is the run's own: a request on disk may
// have been rewritten by its adapter, so it gives only the section's heading and the working
// directory and execution mode that place the sources its LCOV files name. One missing or unreadable item (a saved pair,
// an LCOV file, a measured source, an attachment file) is left out with a short note; LCOV files
// are read by the coverage module's rules, so a malformed "DA:" line is skipped or read as not
// covered, and noted. Errors: the reports directory not resolving, and an attachment that resolves
// (through "..", a link or an absolute path) outside the reports directory: "report artifact
// outside reports".
// A source's figure counts its DA lines, or without them the LF and LH its records state. A source
// that several sections print is placed and read once for the page, and its text kept until the
// page is done.
Result<std::string> render(const fs::path& reports, const fs::path& root,
                           const std::vector<adapters::SavedResultRead>& saved);

// Writes `render`'s page to `{reports}/phases.html`, replacing any earlier file; on error nothing
// is written.
Status write(const fs::path& reports, const fs::path& root, const std::vector<adapters::SavedResultRead>& saved);

}  // namespace korvex::report::adapter_view
