#include "korvex/report/theme.hpp"

#include <unistd.h>

#include <cmath>

#include <fmt/format.h>

#include "korvex/report/snapshot.hpp"
#include "korvex_common/env.hpp"

namespace korvex::report::theme {

std::string_view accent_class(Accent accent) {
  switch (accent) {
    case Accent::Ok: return "ok";
    case Accent::Skip: return "skip";
    case Accent::Fail: return "fail";
    case Accent::Covered: return "covered";
    case Accent::Uncovered: return "uncovered";
    case Accent::Low: return "low";
    case Accent::Neutral: return "neutral";
  }
  return "neutral";
}

std::string_view accent_start(Accent accent) {
  switch (accent) {
    case Accent::Ok: return "\x1b[32m";
    case Accent::Skip: return "\x1b[33m";
    case Accent::Fail: return "\x1b[31m";
    case Accent::Covered: return "\x1b[94m";
    case Accent::Uncovered: return "\x1b[33m";
    case Accent::Low: return "\x1b[33m";
    case Accent::Neutral: return "";
  }
  return "";
}

Accent status_accent(std::string_view status) {
  if (status == "ok" || status == "OK") return Accent::Ok;
  if (status == "skipped") return Accent::Skip;
  if (status == "FAIL" || status == "fail") return Accent::Fail;
  return Accent::Neutral;
}

Accent pct_accent(double pct) {
  if (std::isnan(pct)) return Accent::Neutral;
  return pct < 50.0 ? Accent::Low : Accent::Ok;
}

double percent_of(std::uint64_t hit, std::uint64_t found) {
  if (found == 0) return std::nan("");
  return static_cast<double>(hit) / static_cast<double>(found) * 100.0;
}

std::string percent_text(double pct, int decimals) {
  if (!std::isfinite(pct)) return "-";
  return decimals <= 0 ? fmt::format("{:.0f}%", pct) : fmt::format("{:.1f}%", pct);
}

bool colour_enabled() {
  if (korvex_common::env::var("NO_COLOR").has_value()) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string painted(std::string_view text, Accent accent) {
  std::string out(accent_start(accent));
  out += text;
  out += RESET;
  return out;
}

std::string paint(std::string_view text, Accent accent) {
  return colour_enabled() ? painted(text, accent) : std::string(text);
}

namespace {

// Every occurrence of a count such as "fail:3" painted, except those already painted in that
// accent and those that are the start of a larger number ("fail:31").
std::string paint_every(std::string_view line, std::string_view needle, Accent accent) {
  const std::string start(accent_start(accent));
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = line.find(needle, from)) != std::string_view::npos; from = at + needle.size()) {
    out.append(line, from, at - from);
    std::size_t after = at + needle.size();
    bool longer = after < line.size() && line[after] >= '0' && line[after] <= '9';
    bool done = !start.empty() && out.ends_with(start);
    out += longer || done ? std::string(needle) : painted(needle, accent);
  }
  out.append(line, from);
  return out;
}

std::string paint_first(std::string_view line, std::string_view needle, Accent accent) {
  std::size_t at = line.find(needle);
  if (at == std::string_view::npos) return std::string(line);
  return std::string(line.substr(0, at)) + painted(needle, accent) + std::string(line.substr(at + needle.size()));
}

double lines_pct_or_zero(const coverage::CoverageSummary& s) {
  return s.lines_found == 0 ? 0.0 : percent_of(s.lines_hit, s.lines_found);
}

}  // namespace

std::string colorize_cov_segment(std::string_view line, std::string_view label, double pct) {
  std::size_t at = line.find(label);
  if (at == std::string_view::npos) return std::string(line);
  std::size_t start = at + label.size();
  std::size_t end = line.find(' ', start);
  if (end == std::string_view::npos) end = line.size();
  std::string_view value = line.substr(start, end - start);
  if (value == "-") return std::string(line);
  return std::string(line.substr(0, start)) + painted(value, pct_accent(pct)) + std::string(line.substr(end));
}

std::string colorize_status_line(std::string_view line, const model::ReportSnapshot& s) {
  if (!colour_enabled()) return std::string(line);
  std::string out = s.ok ? paint_first(line, "korvex OK", Accent::Ok) : paint_first(line, "korvex FAIL", Accent::Fail);
  if (s.packages_failed != 0) {
    const std::string head = fmt::format("pkg {}/{} ", s.packages_passed, s.packages_total);
    const std::string count = fmt::format("fail:{}", s.packages_failed);
    if (std::size_t at = out.find(head + count); at != std::string::npos) {
      out.replace(at, head.size() + count.size(), head + painted(count, Accent::Fail));
    } else {
      out = paint_every(out, count, Accent::Fail);
    }
  }
  if (s.tests_skipped != 0) out = paint_every(out, fmt::format("skip:{}", s.tests_skipped), Accent::Skip);
  if (s.tests_failed != 0) out = paint_every(out, fmt::format("fail:{}", s.tests_failed), Accent::Fail);
  if (s.coverage_on) {
    out = colorize_cov_segment(out, "all:", lines_pct_or_zero(s.totals.total));
    if (s.totals.unit) out = colorize_cov_segment(out, " unit:", lines_pct_or_zero(*s.totals.unit));
    if (s.totals.integration) out = colorize_cov_segment(out, " it:", lines_pct_or_zero(*s.totals.integration));
    out = colorize_cov_segment(out, " diff:", lines_pct_or_zero(s.changed_total));
  }
  return out;
}

}  // namespace korvex::report::theme
