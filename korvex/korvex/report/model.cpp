#include "korvex/report/model.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "korvex_common/json_reader.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/naming.hpp"

namespace korvex::report::model {

namespace text = korvex_common::text;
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

void add_blank_separated(std::vector<std::string_view>& tags, std::string_view part) {
  auto pieces = text::split_white_space(part);
  if (pieces.empty()) tags.emplace_back();
  tags.insert(tags.end(), pieces.begin(), pieces.end());
}

// Calls `take` with each word of a piece of a test name: its parts between ASCII characters that are
// neither letters nor digits ("_", "::", ".", blanks, brackets ...), each only when it has more
// letters than digits, so that case numbers and numbered names ("12", "f00017") give no tag.
// Bytes outside ASCII count as letters: a word in any script is one (white space outside ASCII is
// split off before).
template <class Take>
void for_each_word(std::string_view name, Take&& take) {
  auto is_digit = [](unsigned char c) { return c >= '0' && c <= '9'; };
  auto is_word_byte = [&](unsigned char c) { return c >= 0x80 || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t start = 0;
  while (start < name.size()) {
    while (start < name.size() && !is_word_byte(static_cast<unsigned char>(name[start]))) ++start;
    std::size_t end = start;
    std::size_t digits = 0;
    while (end < name.size() && is_word_byte(static_cast<unsigned char>(name[end]))) {
      digits += is_digit(static_cast<unsigned char>(name[end])) ? 1 : 0;
      ++end;
    }
    if (end > start && end - start - digits > digits) take(name.substr(start, end - start));
    start = end;
  }
}

}  // namespace

std::vector<std::string> derive_tags(std::string_view project, std::string_view suite, std::string_view scope,
                                     std::string_view test) {
  // Sorted and made distinct as views of the texts, then copied once each: every row has tags.
  std::vector<std::string_view> tags;
  add_blank_separated(tags, project);
  add_blank_separated(tags, suite);
  add_blank_separated(tags, scope);
  for (auto piece : text::split_white_space(test)) for_each_word(piece, [&](std::string_view word) { tags.push_back(word); });
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return {tags.begin(), tags.end()};
}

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
  row.tags = derive_tags(row.project, row.suite, row.scope, row.test);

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

IntegrationRow row_from_test_row(korvex_core::report::TestRow test_row) {
  IntegrationRow row;
  row.project = std::move(test_row.project);
  row.suite = std::move(test_row.suite);
  row.test = std::move(test_row.test);
  row.full_name = std::move(test_row.full_name);
  row.scope = std::move(test_row.scope);
  row.method = std::move(test_row.method).value_or("");
  row.url = std::move(test_row.url).value_or("");
  row.elapsed_ms = test_row.elapsed_ms;
  row.target = test_row.target_project.empty() ? "-" : test_row.target_project + "." + test_row.target_service;
  row.tags = derive_tags(row.project, row.suite, row.scope, row.test);
  row.reason = non_empty(std::move(test_row.reason));
  row.status = std::move(test_row.status);
  row.http = row.status == STATUS_SKIPPED ? row.reason.value_or("") : row.status;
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
