/*
 * Converts report rows to JSON and reads integration records from the ".json" files under
 * reports/integration, one JSON value per non-blank line. A directory, file or line that cannot be
 * read or parsed adds a warning and is left out instead of failing the read, so RowsRead carries
 * both the rows and the warnings. read_all_records lists the files and hands each regular one to
 * read_file, which parses it line by line.
 */
#include "korvex_core/report.hpp"

#include <fmt/format.h>

#include "korvex_common/error.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex_core::report {

namespace fs = std::filesystem;
namespace json_reader = korvex_common::json_reader;
using korvex_common::adapter::TestStatus;

const char* status_word(TestStatus status) {
  switch (status) {
    case TestStatus::Passed: return "ok";
    case TestStatus::Failed: return "FAIL";
    case TestStatus::Skipped: return "skipped";
  }
  // Reached only for a value outside the three listed statuses, which is then shown as a failure.
  return "FAIL";
}

nlohmann::json to_json(const TestRow& row) {
  // method and url are left out when absent, while reason is always present and null when empty.
  nlohmann::json out = nlohmann::json::object();
  out["elapsed_ms"] = row.elapsed_ms;
  out["full_name"] = row.full_name;
  if (row.method) out["method"] = *row.method;
  out["project"] = row.project;
  out["reason"] = row.reason ? nlohmann::json(*row.reason) : nlohmann::json(nullptr);
  out["scope"] = row.scope;
  out["status"] = row.status;
  out["suite"] = row.suite;
  out["target_project"] = row.target_project;
  out["target_service"] = row.target_service;
  out["test"] = row.test;
  if (row.url) out["url"] = *row.url;
  return out;
}

namespace {

// Shared wording for a file or directory whose records are all lost.
std::string left_out(const fs::path& path, std::string_view why) {
  return fmt::format("warning: integration records {} left out: {}", korvex_common::paths::report_text(path), why);
}

void read_file(const fs::path& path, RowsRead& out) {
  auto content = korvex_common::files::read_bytes(path);
  if (!content) {
    out.warnings.push_back(left_out(path, content.error().alternate()));
    return;
  }
  // Counts from 1 and includes blank lines, so the number reported is the line's position in the
  // file.
  std::size_t number = 0;
  korvex_common::text::for_each_line(*content, [&](std::string_view line) {
    ++number;
    // Blank or whitespace-only lines are passed over without a warning.
    if (korvex_common::text::trim(line).empty()) return;
    const std::string where = fmt::format("{}:{}", korvex_common::paths::report_text(path), number);
    if (!korvex_common::text::is_utf8(line)) {
      out.warnings.push_back(fmt::format("warning: integration record left out: {}: not valid UTF-8", where));
      return;
    }
    std::size_t index = 0;
    // parse_value moves index past one value; check_end then rejects whatever follows, e.g. two
    // objects on one line.
    auto value = json_reader::parse_value(line, index);
    std::optional<json_reader::Failure> failure;
    if (!value) {
      failure = value.error();
    } else {
      failure = json_reader::check_end(line, index);
    }
    if (failure) {
      // The reader's columns count from 1 and name the byte where reading stopped.
      out.warnings.push_back(fmt::format("warning: integration record left out: {}:{}: {}", where, failure->at.value_or(1),
                                         failure->message));
      return;
    }
    // Rows keep file order and, within a file, line order.
    out.rows.push_back(json_reader::to_json(*value));
  });
}

}  // namespace

RowsRead read_all_records(const fs::path& reports) {
  RowsRead out;
  const fs::path dir = reports / "integration";
  auto found = korvex_common::files::entries_with_extension(dir, "json");
  // A missing or unreadable directory gives a single warning and no rows.
  if (!found) {
    out.warnings.push_back(left_out(dir, found.error().alternate()));
    return out;
  }
  for (const fs::path& path : *found) {
    // Entries that are not regular files, such as a directory named with ".json", are passed over
    // without a warning.
    if (korvex_common::files::is_file(path)) read_file(path, out);
  }
  return out;
}

}  // namespace korvex_core::report
