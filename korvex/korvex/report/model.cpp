#include "korvex/report/model.hpp"

#include <fmt/format.h>

#include "korvex/report/test_view.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/naming.hpp"

namespace korvex::report::model {

using nlohmann::json;

namespace {

// The largest part of a response body kept in a failure reason, in characters.
constexpr std::size_t BODY_CHARS = 500;

using korvex_common::json_reader::member;
using korvex_common::json_reader::string_member;

std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<IntegrationRow> row_from_value(const json& value) {
  auto project = string_member(value, "project");
  auto suite = string_member(value, "suite");
  auto test = string_member(value, "test");
  if (!project || !suite || !test) return std::nullopt;

  IntegrationRow row;
  row.project = std::move(*project);
  row.suite = std::move(*suite);
  row.test = std::move(*test);
  row.full_name = string_member(value, "full_name")
                      .value_or(korvex_core::naming::test_name(row.project, row.suite, row.test));
  row.scope = string_member(value, "scope").value_or("");
  row.method = string_member(value, "method").value_or("");
  row.url = string_member(value, "url").value_or("");
  if (const json* elapsed = member(value, "elapsed_ms"); elapsed && elapsed->is_number_unsigned()) {
    row.elapsed_ms = elapsed->get<std::uint64_t>();
  }
  auto target_project = non_empty(string_member(value, "target_project"));
  row.target = target_project
                   ? fmt::format("{}.{}", *target_project, string_member(value, "target_service").value_or(""))
                   : "-";
  row.tags = test_view::derive_tags(row.project, row.suite, row.scope, row.test);

  auto reason = non_empty(string_member(value, "reason"));
  const json* status = member(value, "status");
  if (status && status->is_string()) {
    row.status = status->get<std::string>();
    if (row.status == STATUS_SKIPPED) {
      row.http = reason.value_or("");
    } else {
      row.http = row.status;
    }
    row.reason = std::move(reason);
    return row;
  }

  std::uint64_t code = 0;
  if (status && status->is_number_unsigned()) code = status->get<std::uint64_t>();
  row.http = code == 0 ? "ERR" : std::to_string(code);
  const json* passed_value = member(value, "passed");
  bool passed = passed_value && passed_value->is_boolean() ? passed_value->get<bool>() : code >= 200 && code <= 299;
  if (passed) {
    row.status = STATUS_OK;
    return row;
  }
  row.status = STATUS_FAIL;
  if (reason) {
    row.reason = std::move(reason);
    return row;
  }
  std::string built = code == 0 ? "HTTP ERR" : fmt::format("HTTP {}", code);
  auto body = string_member(value, "response_body");
  std::string_view trimmed = body ? korvex_common::text::trim(*body) : std::string_view{};
  if (!trimmed.empty()) {
    built = fmt::format("{}: {}", built, trimmed.substr(0, korvex_common::text::char_prefix_bytes(trimmed, BODY_CHARS)));
  }
  row.reason = std::move(built);
  return row;
}

TestCounts count_rows(const std::vector<IntegrationRow>& rows, std::uint64_t preflight_skipped) {
  TestCounts counts;
  if (rows.empty()) {
    counts.skipped = preflight_skipped;
    return counts;
  }
  for (const IntegrationRow& row : rows) {
    if (row.status == STATUS_SKIPPED) {
      ++counts.skipped;
      continue;
    }
    ++counts.run;
    if (row.status == STATUS_FAIL) ++counts.failed;
  }
  return counts;
}

}  // namespace korvex::report::model
