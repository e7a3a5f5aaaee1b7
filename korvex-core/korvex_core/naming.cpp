/*
 * Parses and builds test names of the form {project}_project_{suite}_suite_{test}_test, and turns
 * free-form titles into the test part of such a name. parse_test_name strips the "_test" suffix,
 * splits the rest at the last "_suite_" and then at the first "_project_" before it, and returns
 * the three parts with the original name. test_name is the reverse formatter. slug normalizes a
 * title into lower-case ASCII words joined by single underscores.
 */
#include "korvex_core/naming.hpp"

#include <fmt/format.h>

#include "korvex_common/text.hpp"

namespace korvex_core::naming {

using korvex_common::error::fail;
using korvex_common::error::Result;

Result<TestId> parse_test_name(std::string_view name) {
  constexpr std::string_view test_suffix = "_test";
  constexpr std::string_view suite_marker = "_suite_";
  constexpr std::string_view project_marker = "_project_";
  // The suffix check runs first, so only a name lacking "_test" gets the longer message that
  // spells out the expected form; every later problem goes through malformed.
  if (!korvex_common::text::ends_with(name, test_suffix)) {
    return fail(fmt::format(
        "korvex name `{}` must end with `_test`; expected {{project}}_project_{{suite}}_suite_{{test}}_test", name));
  }
  auto malformed = [&] {
    return fail(fmt::format("korvex name `{}` must match {{project}}_project_{{suite}}_suite_{{test}}_test", name));
  };
  std::string_view head = name.substr(0, name.size() - test_suffix.size());
  // Searching from the end lets the suite hold "_suite_" but not the test part; e.g.
  // "a_project_b_suite_c_suite_d_test" gives suite "b_suite_c" and test "d".
  auto suite_at = head.rfind(suite_marker);
  if (suite_at == std::string_view::npos) return malformed();
  std::string_view test = head.substr(suite_at + suite_marker.size());
  std::string_view before_suite = head.substr(0, suite_at);
  // find here, unlike rfind above, lets the suite hold "_project_" but not the project;
  // "a_suite_b_project_c_test" fails because "a" has no project marker.
  auto project_at = before_suite.find(project_marker);
  if (project_at == std::string_view::npos) return malformed();
  std::string_view project = before_suite.substr(0, project_at);
  std::string_view suite = before_suite.substr(project_at + project_marker.size());
  // Catches markers that touch, e.g. "a_project__suite_c_test" leaves the suite empty.
  if (project.empty() || suite.empty() || test.empty()) return malformed();
  return TestId{std::string(project), std::string(suite), std::string(test), std::string(name)};
}

std::string test_name(std::string_view project, std::string_view suite, std::string_view test) {
  return fmt::format("{}_project_{}_suite_{}_test", project, suite, test);
}

std::string slug(std::string_view title) {
  std::string out;
  // gap is set only once out has content, so leading separators add nothing, and trailing ones set
  // gap with nothing after it, so no "_" ends the result.
  bool gap = false;
  for (const char c : title) {
    const bool upper = c >= 'A' && c <= 'Z';
    const bool kept = upper || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!kept) {
      gap = !out.empty();
      continue;
    }
    if (gap) out += '_';
    gap = false;
    // Lower-cases by offset, so only ASCII letters change; bytes of non-ASCII characters fail
    // every range check and act as separators, e.g. "a  -  b" becomes "a_b".
    out += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out.empty() ? "unnamed" : out;
}

}  // namespace korvex_core::naming
