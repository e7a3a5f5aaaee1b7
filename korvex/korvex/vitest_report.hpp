// The Vitest JSON reports that Node projects leave under the run's reports/unit directory, turned
// into report rows (one per assertion) of the same form as the rows of saved adapter results. A
// file's project is the longest configured project key that is its stem or is followed by "-" in
// it (web-app-e2e.json belongs to `web-app` when that project exists), else its stem up to the
// first "-" (demo-web.json belongs to `demo`).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex_common/error.hpp"
#include "korvex_core/report.hpp"

namespace korvex::vitest_report {

// The rows of every "*.json" file directly in `<reports>/unit`, files in the order the directory
// lists them; no directory gives no rows. A file that cannot be read or is not JSON is left out
// with a warning naming it, and so is the directory when it cannot be listed; the other files
// still give their rows.
korvex_core::report::RowsRead read_unit_rows(const std::filesystem::path& reports,
                                             const std::vector<std::string>& project_keys);

// The project of a report file with this stem, by the rule above.
std::string project_for_stem(std::string_view stem, const std::vector<std::string>& project_keys);

// The rows of one report file, given its text and its file stem.
korvex_common::error::Result<std::vector<nlohmann::json>> parse_vitest_json(std::string_view text, std::string_view stem,
                                                                            const std::vector<std::string>& project_keys = {});

}  // namespace korvex::vitest_report
