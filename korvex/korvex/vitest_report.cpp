#include "korvex/vitest_report.hpp"

#include <cmath>
#include <optional>

#include "korvex_common/files.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::vitest_report {

namespace fs = std::filesystem;
using korvex_common::error::fail;
using korvex_common::error::Result;
using nlohmann::json;

namespace {

// Lower-case ASCII letters and digits; every run of anything else becomes one "_".
std::string slug(std::string_view title) {
  std::string out;
  bool gap = false;
  for (char c : title) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (letter || digit) {
      if (gap) out += '_';
      gap = false;
      out += letter && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      gap = !out.empty();
    }
  }
  return out.empty() ? "unnamed" : out;
}

const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

json row(const json& assertion, const std::string& project) {
  const json* title = member(assertion, "title");
  std::string test = slug(title && title->is_string() ? title->get<std::string>() : "unnamed");
  const json* status_value = member(assertion, "status");
  std::string word = status_value && status_value->is_string() ? status_value->get<std::string>() : "";
  std::string status = word == "passed"                                          ? "ok"
                       : word == "skipped" || word == "pending" || word == "todo" ? "skipped"
                                                                                  : "FAIL";
  std::uint64_t elapsed = 0;
  if (const json* duration = member(assertion, "duration"); duration && duration->is_number()) {
    elapsed = korvex_common::text::saturating_u64(std::round(duration->get<double>()));
  }
  json reason = nullptr;
  if (status == "FAIL") {
    const json* messages = member(assertion, "failureMessages");
    if (messages && messages->is_array() && !messages->empty() && messages->front().is_string()) {
      reason = messages->front();
    }
  } else if (status == "skipped") {
    reason = "skipped";
  }
  json out = json::object();
  out["elapsed_ms"] = elapsed;
  out["full_name"] = project + "_project_unit_suite_" + test + "_test";
  out["method"] = "";
  out["project"] = project;
  out["reason"] = std::move(reason);
  out["scope"] = "none";
  out["status"] = status;
  out["suite"] = "unit";
  out["target_project"] = "";
  out["target_service"] = "";
  out["test"] = test;
  out["url"] = "";
  return out;
}

}  // namespace

std::string project_for_stem(std::string_view stem, const std::vector<std::string>& project_keys) {
  std::optional<std::string_view> best;
  for (std::string_view key : project_keys) {
    bool names = stem == key || (stem.size() > key.size() && stem.starts_with(key) && stem[key.size()] == '-');
    if (names && (!best || key.size() > best->size())) best = key;
  }
  return std::string(best ? *best : stem.substr(0, stem.find('-')));
}

Result<std::vector<json>> parse_vitest_json(std::string_view text, std::string_view stem,
                                            const std::vector<std::string>& project_keys) {
  auto root = korvex_common::json_reader::parse_json(text);
  if (!root) return fail(root.error());
  // A stem that is not UTF-8 was already replaced by the empty one; lossy keeps the rows writable.
  std::string project = korvex_common::text::lossy_utf8(project_for_stem(stem, project_keys));
  std::vector<json> rows;
  const json* files = member(*root, "testResults");
  if (!files || !files->is_array()) return rows;
  for (const json& file : *files) {
    const json* assertions = member(file, "assertionResults");
    if (!assertions || !assertions->is_array()) continue;
    for (const json& assertion : *assertions) rows.push_back(row(assertion, project));
  }
  return rows;
}

korvex_core::report::RowsRead read_unit_rows(const fs::path& reports, const std::vector<std::string>& project_keys) {
  korvex_core::report::RowsRead out;
  const fs::path dir = reports / "unit";
  auto left_out = [&](const fs::path& path, const std::string& why) {
    out.warnings.push_back("warning: unit report " + korvex_common::paths::report_text(path) + " left out: " + why);
  };
  auto found = korvex_common::files::entries_with_extension(dir, "json");
  if (!found) {
    left_out(dir, found.error().alternate());
    return out;
  }
  for (const fs::path& path : *found) {
    std::string stem = path.stem().native();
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
    for (auto& r : *file_rows) out.rows.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvex::vitest_report
