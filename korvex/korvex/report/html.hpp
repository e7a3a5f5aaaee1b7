// The HTML report of one configuration root's run: `phases.html` and `index.html` in the run's
// reports directory, and whether and how the index page is opened in the browser afterwards.
//
// The run driver calls, in this order: `write_html_report` (when the HTML report is enabled), then
// `should_open_report` and, when it says so, `open_html_report`. Every error here is the driver's
// warning; whether the root fails for it is the driver's decision.
#pragma once

#include <filesystem>
#include <string>

#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex::report::html {

namespace fs = std::filesystem;
using korvex_common::error::Status;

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

}  // namespace korvex::report::html
