// The Vitest JSON reports that Node projects leave under the run's reports/unit directory, turned
// into report rows (one per assertion) of the same form as the rows of saved adapter results. A
// file's project is its name up to the first "-": demo-web.json belongs to `demo`.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "korvex_common/error.hpp"

namespace korvex::vitest_report {

// The rows of every "*.json" file directly in `<reports>/unit`, files in the order the directory
// lists them; no directory gives no rows.
korvex_common::error::Result<std::vector<nlohmann::json>> read_unit_rows(const std::filesystem::path& reports);

// The rows of one report file, given its text and its file stem.
korvex_common::error::Result<std::vector<nlohmann::json>> parse_vitest_json(std::string_view text, std::string_view stem);

}  // namespace korvex::vitest_report
