#include "korvex/coverage_ignore.hpp"

#include <algorithm>

#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/config.hpp"

namespace korvex::coverage_ignore {
namespace {

namespace text = korvex_common::text;

using korvex_common::paths::forward_slashes;

bool has_star(std::string_view s) { return s.find('*') != std::string_view::npos; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// A segment against the rest of a "**/" pattern: "T*" is a prefix test, anything else is equality.
bool segment_matches(std::string_view segment, std::string_view rest) {
  // Example: rest "gen*" gives head "gen", which accepts segment "generated". For rest "*_test*",
  // the head "*_test" still holds a star, so only an exact segment "*_test*" matches.
  if (!rest.empty() && rest.back() == '*') {
    std::string_view head = rest.substr(0, rest.size() - 1);
    if (!has_star(head)) return text::starts_with(segment, head);
  }
  return segment == rest;
}

bool pattern_matches(std::string_view q, std::string_view p) {
  // "**/X/**": a directory X at any depth.
  if (q.size() >= 6 && text::starts_with(q, "**/") && text::ends_with(q, "/**")) {
    std::string_view x = q.substr(3, q.size() - 6);
    if (!has_star(x)) {
      return contains(p, "/" + std::string(x) + "/") || text::starts_with(p, std::string(x) + "/");
    }
  }
  // No star: the whole path or its trailing components.
  if (!has_star(q)) return p == q || text::ends_with(p, "/" + std::string(q));
  if (text::starts_with(q, "**/")) {
    std::string_view r = q.substr(3);
    if (!has_star(r)) return text::ends_with(p, r);
    if (r.front() == '*' && !has_star(r.substr(1))) return text::ends_with(p, r.substr(1));
    std::string_view unstarred = r.substr(std::min(r.find_first_not_of('*'), r.size()));
    if (text::ends_with(p, unstarred)) return true;
    std::size_t start = 0;
    // Each "/"-separated segment, the last one included, is tested against the whole rest r.
    while (true) {
      std::size_t end = p.find('/', start);
      std::string_view segment = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      if (segment_matches(segment, r)) return true;
      if (end == std::string_view::npos) return false;
      start = end + 1;
    }
  }
  if (std::count(q.begin(), q.end(), '*') == 1) {
    std::size_t star = q.find('*');
    return text::starts_with(p, q.substr(0, star)) && text::ends_with(p, q.substr(star + 1));
  }
  // Several stars in no known form: only the same text matches.
  return p == q;
}

}  // namespace

CoverageIgnore CoverageIgnore::parse(std::string_view content) {
  CoverageIgnore rules;
  text::for_each_line(content, [&](std::string_view line) {
    // A "#" counts as a comment only at the start of the trimmed line, so "a.rs #note" stays a
    // pattern as a whole.
    line = text::trim(line);
    if (!line.empty() && line.front() != '#') rules.patterns.emplace_back(line);
  });
  return rules;
}

CoverageIgnore CoverageIgnore::load(const std::filesystem::path& root, const korvex_core::config::KorvexConfig& config) {
  // If the setting is absolute, `operator/` replaces `root` with it.
  const std::filesystem::path file = root / config.defaults.coverage_ignore;
  // A missing, unreadable or non-UTF-8 file ignores nothing.
  auto content = korvex_common::files::read_utf8(file);
  if (!content) return {};
  return parse(*content);
}

bool CoverageIgnore::is_ignored(std::string_view path) const {
  // With no patterns, the path is not normalised at all.
  if (patterns.empty()) return false;
  // The path is normalised once per call, while each pattern is normalised again on every call.
  const std::string p = forward_slashes(path);
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return pattern_matches(forward_slashes(pattern), p); });
}

}  // namespace korvex::coverage_ignore
