#include "korvex/vitest_report.hpp"

#include <cmath>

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

Result<std::vector<json>> parse_vitest_json(std::string_view text, std::string_view stem) {
  auto root = korvex_common::json_reader::parse_json(text);
  if (!root) return fail(root.error());
  // A stem that is not UTF-8 was already replaced by the empty one; lossy keeps the rows writable.
  std::string project = korvex_common::text::lossy_utf8(stem.substr(0, stem.find('-')));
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

Result<std::vector<json>> read_unit_rows(const fs::path& reports) {
  const fs::path dir = reports / "unit";
  std::error_code ec;
  fs::file_status status = fs::status(dir, ec);
  if (ec || !fs::exists(status)) return std::vector<json>{};
  std::vector<json> rows;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(korvex_common::error::os_message(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    const fs::path path = it->path();
    const std::string name = path.filename().native();
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    std::string stem = name.substr(0, dot);
    if (!korvex_common::text::is_utf8(stem)) stem.clear();
    auto content = korvex_common::files::read_bytes(path);
    if (!content) return fail(content.error().context("read " + korvex_common::paths::report_text(path)));
    auto file_rows = parse_vitest_json(*content, stem);
    if (!file_rows) return fail(file_rows.error());
    for (auto& r : *file_rows) rows.push_back(std::move(r));
  }
  if (ec) return fail(korvex_common::error::os_message(ec));
  return rows;
}

}  // namespace korvex::vitest_report
