#include "korvex/report/html.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "korvex/report/adapter_view.hpp"
#include "korvex/report/coverage_cell.hpp"
#include "korvex/report/diff_view.hpp"
#include "korvex/report/test_view.hpp"
#include "korvex/report/theme.hpp"
#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/platform.hpp"
#include "korvex_common/report_shell.hpp"
#include "korvex_common/text.hpp"

namespace korvex::report::html {

namespace env = korvex_common::env;
namespace text = korvex_common::text;
using korvex_common::error::fail;

namespace {

namespace cell = korvex::report::coverage_cell;
using cell::html_escape;
using cell::span_accent;
using korvex_common::report_shell::html_escape_into;
using theme::Accent;
using model::ReportSnapshot;

std::string pct_span(const std::optional<coverage::CoverageSummary>& summary) {
  Accent accent = !summary || summary->lines_found == 0
                      ? Accent::Neutral
                      : theme::pct_accent(theme::percent_of(summary->lines_hit, summary->lines_found));
  return span_accent(status_pct_opt(summary), accent);
}

// `ok`: whether the root passed, as far as this page can tell.
std::string status_html(const ReportSnapshot& s, bool ok) {
  std::string out = ok ? span_accent("korvex OK", Accent::Ok) : span_accent("korvex FAIL", Accent::Fail);
  out += fmt::format(" | pkg {}/{}", s.packages_passed, s.packages_total);
  if (s.packages_failed != 0) out += fmt::format(" <span class=\"fail\">pkg-fail:{}</span>", s.packages_failed);
  out += fmt::format(" | tests run:{}", s.tests_run);
  out += s.tests_skipped == 0 ? std::string(" skip:0") : " " + span_accent(fmt::format("skip:{}", s.tests_skipped), Accent::Skip);
  out += s.tests_failed == 0 ? std::string(" fail:0") : " " + span_accent(fmt::format("fail:{}", s.tests_failed), Accent::Fail);
  out += " ok:";
  if (s.tests_run == 0) {
    out += "-";
  } else {
    std::uint64_t passed = s.tests_failed > s.tests_run ? 0 : s.tests_run - s.tests_failed;
    out += theme::percent_text(static_cast<double>(passed) / static_cast<double>(s.tests_run) * 100.0, 0);
  }
  if (!s.coverage_on) return out + " | cov:-";
  const auto& total = s.totals.total;
  double all = total.lines_found == 0 ? 0.0 : theme::percent_of(total.lines_hit, total.lines_found);
  out += " | all:" + span_accent(theme::percent_text(all, 1), theme::pct_accent(all));
  out += " unit:" + pct_span(s.totals.unit);
  out += " it:" + pct_span(s.totals.integration);
  out += " | diff:";
  out += s.changed_total.lines_found == 0 ? std::string("-") : cell::lines_cell_html(s.changed_total);
  return out;
}

std::string status_word_span(bool passed) {
  return passed ? span_accent("ok", Accent::Ok) : span_accent("FAIL", Accent::Fail);
}

// A line of the projects table: a package's changed-file coverage or, in the footer, the run's.
struct CoverageLine {
  std::string_view project;
  std::string_view package;
  const std::optional<coverage::CoverageSummary>& unit;
  const std::optional<coverage::CoverageSummary>& integration;
  const coverage::CoverageSummary& total;
  std::string status_html;
  // The package's whole record, for a column that shows more of it; null in the footer.
  const model::ProjectReport* report = nullptr;
};

// One column of the projects table: its header, the class of its header and cells, and its cell.
struct ProjectColumn {
  std::string_view header;
  std::string_view css_class;  // "" for none
  std::string (*cell)(const CoverageLine& line);
};

constexpr std::string_view COVERAGE_CLASS = "num cell-detail";

constexpr ProjectColumn PROJECT_COLUMNS[] = {
    {"project", "", [](const CoverageLine& l) { return html_escape(l.project); }},
    {"package", "", [](const CoverageLine& l) { return html_escape(l.package); }},
    {"unit", COVERAGE_CLASS, [](const CoverageLine& l) { return cell::lines_cell_html(l.unit); }},
    {"unit_fn", COVERAGE_CLASS, [](const CoverageLine& l) { return cell::fn_cell_html(l.unit); }},
    {"it", COVERAGE_CLASS, [](const CoverageLine& l) { return cell::lines_cell_html(l.integration); }},
    {"it_fn", COVERAGE_CLASS, [](const CoverageLine& l) { return cell::fn_cell_html(l.integration); }},
    {"merged", COVERAGE_CLASS, [](const CoverageLine& l) { return cell::lines_cell_html(l.total); }},
    {"status", "", [](const CoverageLine& l) { return l.status_html; }},
};

std::string class_attribute(std::string_view css_class) {
  return css_class.empty() ? std::string() : fmt::format(" class=\"{}\"", css_class);
}

std::string projects_header_html() {
  std::string out = "<tr>";
  for (const ProjectColumn& column : PROJECT_COLUMNS) {
    out += fmt::format("<th{}>{}</th>", class_attribute(column.css_class), column.header);
  }
  return out + "</tr>";
}

std::string projects_row_html(const CoverageLine& line) {
  std::string out = "<tr>";
  for (const ProjectColumn& column : PROJECT_COLUMNS) {
    out += fmt::format("<td{}>{}</td>", class_attribute(column.css_class), column.cell(line));
  }
  return out + "</tr>";
}

std::string projects_html(const ReportSnapshot& s) {
  std::string table = "<table><thead>" + projects_header_html() + "</thead><tbody>";
  for (const auto& row : s.projects) {
    table += projects_row_html({.project = row.project,
                                .package = row.package,
                                .unit = row.changed_unit,
                                .integration = row.changed_integration,
                                .total = row.changed_total,
                                .status_html = status_word_span(row.passed),
                                .report = &row});
  }
  if (s.coverage_on) {
    table += projects_row_html({.project = "ALL",
                                .package = "(changed)",
                                .unit = s.changed_unit,
                                .integration = s.changed_integration,
                                .total = s.changed_total,
                                .status_html = "ALL"});
  }
  table += "</tbody></table>";
  return "<section id=\"projects_summary\"><h2>projects</h2><div class=\"table-wrap table-scroll\">" + table +
         "</div></section><p><a href=\"phases.html\">Test phases, screenshots, logs and source coverage</a></p>";
}

std::string fold_summary(std::string_view title_html, std::string_view stats_html) {
  return fmt::format("<summary class=\"fold-summary\"><span class=\"fold-title\">{}</span><span "
                     "class=\"fold-stats\">{}</span></summary>",
                     title_html, stats_html);
}

// Cases in one block of a tests list: a block off screen costs the browser no layout (the page's
// stylesheet gives it `content-visibility: auto`), and a filter updates the blocks, not the page.
constexpr std::size_t CASES_PER_BLOCK = 100;
// The height the browser gives a block until it has laid it out: its cases, closed.
constexpr std::size_t CASE_ROW_PX = 30;
// The characters of a tag the tag menu shows: a long test name would widen it past the window.
constexpr std::size_t MENU_TAG_CHARS = 60;

// What the filter compares of a case appended escaped, on one line: a line break in it would
// start another.
void append_find_line(std::string& out, std::string_view text) {
  const std::size_t from = out.size();
  html_escape_into(out, text);
  std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), [](char c) { return c == '\n' || c == '\r'; },
                  ' ');
}

// A block's opening tag appended, with what the filter and sorting read of its cases, in their
// order, so that a choice reads a few attributes rather than every case: their statuses and
// durations (space separated), and per case its tags (space separated) on one line and its label
// on the next.
void block_open(std::string& out, std::span<const test_view::TestCaseView> cases) {
  out += "<div class=\"test-block\" style=\"contain-intrinsic-block-size:auto ";
  text::append_decimal(out, cases.size() * CASE_ROW_PX);
  out += "px\" data-status=\"";
  for (const auto& c : cases) {
    if (&c != &cases.front()) out += ' ';
    html_escape_into(out, c.status);
  }
  out += "\" data-ms=\"";
  for (const auto& c : cases) {
    if (&c != &cases.front()) out += ' ';
    text::append_decimal(out, c.elapsed_ms);
  }
  out += "\" data-find=\"";
  for (const auto& c : cases) {
    if (&c != &cases.front()) out += '\n';
    for (std::size_t i = 0; i < c.tags.size(); ++i) {
      if (i > 0) out += ' ';
      append_find_line(out, c.tags[i]);
    }
    out += '\n';
    for (const std::string* label : {&c.test, &c.suite, &c.project}) {
      if (label != &c.test) out += ' ';
      append_find_line(out, *label);
    }
  }
  out += "\">";
}

std::string menu_text(std::string_view tag) {
  const std::size_t bytes = text::char_prefix_bytes(tag, MENU_TAG_CHARS);
  return bytes == tag.size() ? std::string(tag) : std::string(tag.substr(0, bytes)) + "…";
}

// The tests section up to its lists: the toolbar. A tag longer than a menu can show is cut in the
// menu's text (its value stays whole).
std::string tests_head_html(const test_view::TestsReport& tests) {
  std::string out =
      "<section id=\"tests\" data-view=\"grouped\"><h2>tests</h2><div class=\"test-toolbar\">"
      "<button type=\"button\" id=\"test-view-toggle\" aria-label=\"toggle grouped and flat test views\">grouped</button>"
      "<input type=\"search\" id=\"test-filter\" placeholder=\"filter text or tag\">"
      "<select id=\"test-tag\"><option value=\"\">all tags</option>";
  // The empty tag (a row without a scope) would only repeat "all tags".
  for (const auto& tag : tests.tags) {
    if (tag.empty()) continue;
    out += fmt::format("<option value=\"{}\">{}</option>", html_escape(tag), html_escape(menu_text(tag)));
  }
  out +=
      "</select><select id=\"test-status\"><option value=\"all\">all</option><option value=\"fail\">failures</option>"
      "<option value=\"skip\">skipped</option></select><select id=\"test-sort\"><option value=\"default\">default "
      "order</option><option value=\"fast\">fastest first</option><option value=\"slow\">slowest first</option>"
      "</select></div>";
  return out;
}

// A case's details, when it has any: the reason of a failed or skipped case, the request of a
// failed one, the source snippet.
std::string case_detail_html(const test_view::TestCaseView& c) {
  std::string detail;
  const bool failed = c.status == model::STATUS_FAIL;
  if ((failed || c.status == model::STATUS_SKIPPED) && c.reason) {
    detail += "<div class=\"test-reason\"><span class=\"neutral\">reason</span>: " + html_escape(*c.reason) + "</div>";
  }
  if (failed && (!c.method.empty() || !c.url.empty())) {
    detail += "<div class=\"test-meta\">" + html_escape(fmt::format("{} {}", c.method, c.url)) + " · HTTP " +
              html_escape(c.http) + "</div>";
  }
  if (!c.snippet.empty()) {
    detail += fmt::format("<div class=\"test-snippet diff{}\">", failed ? " fail" : "");
    for (const auto& line : c.snippet) {
      detail += fmt::format("<div class=\"row{}\"><span class=\"no\">{}</span><span class=\"mark\"> </span><span "
                            "class=\"code\">{}</span></div>",
                            line.highlight ? " highlight" : "", line.no, html_escape(line.text));
    }
    detail += "</div>";
  }
  return detail.empty() ? detail : "<div class=\"test-detail\">" + detail + "</div>";
}

// One case, with few elements and no attributes of its own: a list can hold a hundred thousand,
// and its block carries what the filter reads. Its line: the name isolated, scope and target,
// status and duration. A case with details (a reason, a request, a snippet) is a closed fold of
// them; one without is the line alone.
void case_html(std::string& out, const test_view::TestCaseView& c) {
  const std::string detail = case_detail_html(c);
  out += detail.empty() ? "<div class=\"test-case\">" : "<details class=\"test-case\"><summary>";
  out += "<bdi>";
  html_escape_into(out, c.test);
  out += "</bdi> · scope ";
  html_escape_into(out, c.scope);
  out += " · target ";
  html_escape_into(out, c.target);
  out += "<span class=\"";
  out += theme::accent_class(theme::status_accent(c.status));
  out += "\">";
  html_escape_into(out, c.status);
  out += "</span> · ";
  text::append_decimal(out, c.elapsed_ms);
  out += "ms";
  if (detail.empty()) {
    out += "</div>";
  } else {
    out += "</summary>";
    out += detail;
    out += "</details>";
  }
}

// Cases in blocks of CASES_PER_BLOCK appended to `out`, which goes to `put` after each block.
template <class Put>
void case_blocks(std::string& out, const std::vector<test_view::TestCaseView>& cases, Put&& put) {
  for (std::size_t i = 0; i < cases.size(); i += CASES_PER_BLOCK) {
    const std::size_t end = std::min(cases.size(), i + CASES_PER_BLOCK);
    block_open(out, std::span(cases).subspan(i, end - i));
    for (std::size_t k = i; k < end; ++k) case_html(out, cases[k]);
    out += "</div>";
    put(out);
    out.clear();
  }
}

void append_line_no(std::string& out, const std::optional<std::uint32_t>& no) {
  if (no) {
    text::append_decimal(out, *no);
  } else {
    out += '-';
  }
}

// One element a row: a change can have hundreds of thousands of rows. Its line numbers
// right-aligned in nine columns, its mark, its text.
void diff_row_html(std::string& out, const diff_view::DiffRow& row) {
  using diff_view::LineState;
  using diff_view::RowKind;
  std::string_view kind = row.kind == RowKind::Added ? "add" : row.kind == RowKind::Deleted ? "del" : "ctx";
  std::string_view mark = row.kind == RowKind::Added ? "+" : row.kind == RowKind::Deleted ? "-" : " ";
  std::string_view state = row.coverage == LineState::Covered         ? " covered"
                           : row.coverage == LineState::Uncovered     ? " uncovered"
                           : row.coverage == LineState::FailedPackage ? " fail-line"
                                                                      : "";
  out += "<div class=\"row ";
  out += kind;
  out += state;
  out += "\">";
  constexpr std::size_t NUMBERS_WIDTH = 9;
  const std::size_t numbers = out.size();
  append_line_no(out, row.old_no);
  out += '/';
  append_line_no(out, row.new_no);
  if (const std::size_t width = out.size() - numbers; width < NUMBERS_WIDTH) out.insert(numbers, NUMBERS_WIDTH - width, ' ');
  out += ' ';
  out += mark;
  out += ' ';
  html_escape_into(out, row.text);
  out += "</div>";
}

std::string file_html(const diff_view::FileDiffSection& file) {
  std::string stats = fmt::format("+{} -{} · {}", file.added, file.deleted,
                                  diff_coverage_stats_html(file.covered_pct, file.uncovered_pct));
  if (file.failed_lines != 0) stats += " · " + span_accent(fmt::format("{} fail", file.failed_lines), Accent::Fail);
  std::string out = "<details class=\"file\">" + fold_summary(html_escape(file.path), stats);
  if (file.hunks.empty()) {
    if (file.unparsed) out += "<p class=\"muted\">binary or unparsed diff</p>";
  } else {
    // Closed: the browser lays the rows out when the file is opened.
    out += "<div class=\"diff\">";
    for (const auto& hunk : file.hunks) {
      for (const auto& row : hunk.rows) diff_row_html(out, row);
    }
    out += "</div>";
  }
  return out + "</details>";
}

// The tests section, handed to `put` a block of cases at a time: every case printed once, in the
// grouped list; the flat list is the same cases in the same order, which the filter script makes
// from them when the reader first switches to it.
template <class Put>
void tests_parts(const test_view::TestsReport& tests, Put&& put) {
  if (tests.projects.empty()) {
    put("<section id=\"tests\"><h2>tests</h2><p class=\"muted\">no integration tests recorded</p></section>");
    return;
  }
  std::string out = tests_head_html(tests) + "<div id=\"test-list-grouped\" class=\"test-view\">";
  for (const auto& project : tests.projects) {
    out += fmt::format("<details class=\"test-project\" data-project=\"{}\" open>", html_escape(project.name));
    out += fold_summary(html_escape(project.name), html_escape(test_view::format_timing_stats(project.stats)));
    for (const auto& suite : project.suites) {
      out += fmt::format("<details class=\"test-suite\" data-suite=\"{}\" open>", html_escape(suite.name));
      out += fold_summary(html_escape(suite.name), html_escape(test_view::format_timing_stats(suite.stats)));
      case_blocks(out, suite.cases, put);
      out += "</details>";
    }
    out += "</details>";
  }
  out += "</div><div id=\"test-list-flat\" class=\"test-view\"></div></section>";
  put(out);
}

// The changes section, handed to `put` a file at a time: a large change is tens of megabytes.
template <class Put>
void changes_parts(const ReportSnapshot& s, Put&& put) {
  if (s.diff.empty()) {
    put("<section><h2>changes</h2><p class=\"muted\">no changed files</p></section>");
    return;
  }
  put("<section id=\"changes\"><h2>changes</h2>");
  for (const auto& project : s.diff) {
    // Each changed source once, however many of the project's packages measured it.
    const auto measured = s.changed_by_project.find(project.name);
    std::string coverage_part = measured != s.changed_by_project.end() && measured->second.lines_found != 0
                                    ? cell::lines_cell_html(measured->second)
                                    : diff_coverage_stats_html(project.covered_pct, project.uncovered_pct);
    std::string head = fmt::format("<details class=\"project\" id=\"project-{}\" open>", html_escape(project.name));
    head += fold_summary(html_escape(project.name), fmt::format("{} files · {} · {}", project.file_count, coverage_part,
                                                                status_word_span(project.all_passed)));
    if (project.modules.empty()) head += "<p class=\"muted\">no changed files</p>";
    put(head);
    for (const auto& module : project.modules) {
      put("<details class=\"module\" open>" +
          fold_summary(html_escape(module.name), fmt::format("{} files · {}", module.file_count,
                                                             diff_coverage_stats_html(module.covered_pct, module.uncovered_pct))));
      for (const auto& file : module.files) put(file_html(file));
      put("</details>");
    }
    put("</details>");
  }
  put("</section>");
}

}  // namespace

std::string status_pct_opt(const std::optional<coverage::CoverageSummary>& summary) {
  if (!summary) return "-";
  if (summary->lines_found == 0) return theme::percent_text(0.0, 1);
  return theme::percent_text(theme::percent_of(summary->lines_hit, summary->lines_found), 1);
}

std::string diff_coverage_stats_html(double covered_pct, double uncovered_pct) {
  auto [covered, uncovered] = diff_view::format_covered_uncovered_pair(covered_pct, uncovered_pct);
  return span_accent(covered, Accent::Covered) + " covered / " + span_accent(uncovered, Accent::Uncovered) + " uncovered";
}

namespace {

// The page in its parts, each a whole element (so none cuts a character), handed to `put` in
// order. A record's texts, a source line or a file name may hold control characters (a NUL written
// as "\u0000" in JSON, an escape sequence, a form feed) or bytes that are not UTF-8: the page gets
// U+FFFD in their place, as the terminal does, keeping only tabs and line breaks (`append_clean`).
// The head, whose status line says whether the root passed, is apart from the rest of the page.
std::string page_head(const ReportSnapshot& snapshot, bool ok) {
  return korvex_common::report_shell::report_document_head("korvex report", status_html(snapshot, ok));
}

template <class Put>
void page_body_parts(const ReportSnapshot& snapshot, Put&& put) {
  put(projects_html(snapshot));
  tests_parts(snapshot.tests, put);
  changes_parts(snapshot, put);
  put(korvex_common::report_shell::report_document_tail());
}

// A part appended to the page and cleaned there, copied once.
void append_clean(std::string& page, std::string_view part) {
  const std::size_t from = page.size();
  page += part;
  text::without_controls_from(page, from, true);
}

std::string render_body(const ReportSnapshot& snapshot) {
  std::string body;
  page_body_parts(snapshot, [&](std::string_view part) { append_clean(body, part); });
  return body;
}

std::string render_page(const ReportSnapshot& snapshot, bool ok) {
  std::string page;
  append_clean(page, page_head(snapshot, ok));
  page += render_body(snapshot);
  return page;
}

// The body's beginning the page holds before its head is written.
constexpr std::size_t HELD_BODY_BYTES = std::size_t{16} << 20;

// The page's body is made first, up to HELD_BODY_BYTES of it, so that the question of `ok`, which
// may wait for the phases page, is asked only when the head is due; the rest is written part by
// part, so that a page of tens of megabytes is never held whole.
Status write_page(const fs::path& target, const ReportSnapshot& snapshot, const std::function<bool()>& ok) {
  std::string held;
  std::optional<korvex_common::files::Replacement> page;
  Status written;
  auto begin_page = [&] {
    const bool passed = ok();
    auto begun = korvex_common::files::Replacement::begin(target);
    if (!begun) {
      written = std::unexpected(std::move(begun.error()));
      return;
    }
    page.emplace(std::move(*begun));
    append_clean(page->buffer(), page_head(snapshot, passed));
    written = page->write(held);
    held = std::string();
  };
  page_body_parts(snapshot, [&](std::string_view part) {
    if (!written) return;
    if (page) {
      append_clean(page->buffer(), part);
      written = page->spill();
      return;
    }
    append_clean(held, part);
    if (held.size() >= HELD_BODY_BYTES) begin_page();
  });
  if (written && !page) begin_page();
  if (!written) return written;
  return page->commit();
}

fs::path pages_dir(const fs::path& index_page) {
  fs::path dir = index_page.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

std::string render_html(const ReportSnapshot& snapshot) { return render_page(snapshot, snapshot.ok); }

Status write_phases_page(const fs::path& reports, const fs::path& root, const std::vector<adapters::SavedResultRead>& saved) {
  if (auto made = korvex_common::files::create_dirs(reports); !made) {
    return fail(std::move(made.error()).context(fmt::format("create {}", korvex_common::paths::lossy_text(reports))));
  }
  return adapter_view::write(reports, root, saved);
}

Status write_index_page(const ReportSnapshot& snapshot, const std::function<Status()>& phases) {
  const fs::path dir = pages_dir(snapshot.html_path);
  if (auto made = korvex_common::files::create_dirs(dir); !made) {
    return fail(std::move(made.error()).context(fmt::format("create {}", korvex_common::paths::lossy_text(dir))));
  }
  // The index page is written even when the phases page failed, so that one bad item does not cost
  // both pages; the phases page's error still fails the report, and with it the root, which the
  // index page then says.
  std::optional<Status> phases_written;
  auto passed = [&] {
    phases_written = phases();
    return snapshot.ok && phases_written->has_value();
  };
  Status index = korvex_common::error::with_context(
      write_page(snapshot.html_path, snapshot, passed),
      fmt::format("write {}", korvex_common::paths::lossy_text(snapshot.html_path)));
  if (!phases_written) phases_written = phases();
  if (!*phases_written) return *phases_written;
  return index;
}

Status write_html_report(const ReportSnapshot& snapshot, const std::vector<adapters::SavedResultRead>& saved) {
  const Status phases = write_phases_page(pages_dir(snapshot.html_path), snapshot.root, saved);
  return write_index_page(snapshot, [&] { return phases; });
}

bool ci_env_set(const std::string& name) {
  auto value = env::var(name);
  return value && !value->empty() && *value != "0" && !text::ascii_iequals(*value, "false");
}

bool should_open_report(bool no_open, const korvex_core::config::Defaults& defaults) {
  for (const char* name : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILD_ID"}) {
    if (ci_env_set(name)) return false;
  }
  if (no_open) return false;
  if (env::flag("KORVEX_NO_OPEN")) return false;
  return defaults.open_report;
}

Status open_html_report(const fs::path& page) {
  const std::string shown = korvex_common::paths::lossy_text(page);
  if (!korvex_common::files::exists(page)) return fail(fmt::format("html report not found at {}", shown));
  auto exit = korvex_common::platform::open_file(page);
  if (!exit) return fail(std::move(exit.error()).context(fmt::format("open {}", shown)));
  if (exit->has_value() && !(*exit)->success()) return fail(fmt::format("open {} failed", shown));
  return {};
}

}  // namespace korvex::report::html
