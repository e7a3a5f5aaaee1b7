/*
 * Turns Vitest JSON reports into report rows. read_unit_rows lists the .json files of the unit
 * reports directory, reads each one, and passes its text and stem to parse_vitest_json. That
 * function picks the project with project_for_stem and builds one row per assertion through row().
 * A failure to list, read or parse becomes a warning naming the path, and the remaining files
 * still give their rows.
 */
#include "korvex/vitest_report.hpp"

#include <optional>

#include "korvex/adapters/formats.hpp"
#include "korvex/run_dir.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/naming.hpp"

namespace korvex::vitest_report {

namespace fs = std::filesystem;
using korvex_common::error::Result;
using nlohmann::json;

namespace {

using korvex_common::json_reader::array_member;
using korvex_common::json_reader::member;
using korvex_common::json_reader::string_member;
namespace formats = korvex::adapters::formats;
namespace naming = korvex_core::naming;

// Fills every row field. The suite is always "unit" and method and url are always empty, so
// full_name depends only on the project and the slugged title. A missing or non-string title slugs
// "unnamed".
korvex_core::report::TestRow row(const json& assertion, const std::string& project) {
  korvex_core::report::TestRow row;
  row.test = naming::slug(string_member(assertion, "title").value_or("unnamed"));
  const auto status = formats::vitest_status(member(assertion, "status"));
  row.status = korvex_core::report::status_word(status);
  // Nearest rounding turns a duration of 2.5 into 3 and 12.4 into 12.
  row.elapsed_ms = formats::vitest_duration_ms(member(assertion, "duration"), formats::Rounding::Nearest);
  if (status == korvex_common::adapter::TestStatus::Failed) {
    // Only the first failure message, and only when it is text.
    const json* messages = array_member(assertion, "failureMessages");
    if (messages && !messages->empty() && messages->front().is_string()) row.reason = messages->front().get<std::string>();
  } else if (status == korvex_common::adapter::TestStatus::Skipped) {
    row.reason = "skipped";
  }
  row.full_name = naming::test_name(project, "unit", row.test);
  row.method = "";
  row.project = project;
  row.suite = "unit";
  row.url = "";
  return row;
}

}  // namespace

std::string project_for_stem(std::string_view stem, const std::vector<std::string>& project_keys) {
  std::optional<std::string_view> best;
  for (std::string_view key : project_keys) {
    // A key names the stem when it equals the stem or is followed by "-" in it. For "web-app-e2e",
    // both "web" and "web-app" match, and the longer key wins. "webapp" matches neither, because
    // "web" is followed by "a" there.
    bool names = stem == key || (stem.size() > key.size() && stem.starts_with(key) && stem[key.size()] == '-');
    if (names && (!best || key.size() > best->size())) best = key;
  }
  // With no match, the result is the text before the first "-", or the whole stem when it has
  // none, since substr with npos takes the rest. "-x" therefore gives an empty project.
  return std::string(best ? *best : stem.substr(0, stem.find('-')));
}

Result<std::vector<json>> parse_vitest_json(std::string_view text, std::string_view stem,
                                            const std::vector<std::string>& project_keys) {
  // Text that is not JSON is the only error this function returns.
  KORVEX_TRY_ASSIGN(const json root, korvex_common::json_reader::parse_json(text));
  // A stem that is not UTF-8 was already replaced by the empty one; lossy keeps the rows writable.
  std::string project = korvex_common::text::lossy_utf8(project_for_stem(stem, project_keys));
  std::vector<json> rows;
  // Unlike the adapter's reader, a document without these arrays gives fewer rows, not an error.
  const json* files = array_member(root, "testResults");
  if (!files) return rows;
  for (const json& file : *files) {
    const json* assertions = array_member(file, "assertionResults");
    // A file entry without an assertionResults array adds nothing.
    if (!assertions) continue;
    for (const json& assertion : *assertions) rows.push_back(korvex_core::report::to_json(row(assertion, project)));
  }
  return rows;
}

korvex_core::report::RowsRead read_unit_rows(const fs::path& reports, const std::vector<std::string>& project_keys) {
  korvex_core::report::RowsRead out;
  const fs::path dir = run_dir::unit_reports(reports);
  auto left_out = [&](const fs::path& path, const std::string& why) {
    out.warnings.push_back("warning: unit report " + korvex_common::paths::report_text(path) + " left out: " + why);
  };
  auto found = korvex_common::files::entries_with_extension(dir, "json");
  if (!found) {
    // A directory that cannot be listed gives one warning naming the directory, and no rows.
    left_out(dir, found.error().alternate());
    return out;
  }
  for (const fs::path& path : *found) {
    std::string stem = path.stem().native();
    // A non-UTF-8 stem is cleared, so the project then comes from an empty stem.
    if (!korvex_common::text::is_utf8(stem)) stem.clear();
    auto content = korvex_common::files::read_bytes(path);
    if (!content) {
      left_out(path, content.error().alternate());
      continue;
    }
    auto file_rows = parse_vitest_json(*content, stem, project_keys);
    if (!file_rows) {
      left_out(path, file_rows.error().alternate());
      continue;
    }
    // Rows are appended file by file, keeping each file's assertion order.
    for (auto& r : *file_rows) out.rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvex::vitest_report
