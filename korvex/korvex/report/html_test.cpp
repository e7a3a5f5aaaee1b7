#include "korvex/report/html.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

#include "korvex/report/diff_view.hpp"
#include "korvex/report/test_view.hpp"
#include "adapter_test_support.hpp"
#include "korvex_common/text.hpp"
#include "test_support.hpp"

namespace html = korvex::report::html;
namespace fs = std::filesystem;
using korvex::coverage::CoverageSummary;
using korvex::report::model::IntegrationRow;
using korvex::report::model::ProjectReport;
using korvex::report::model::ReportSnapshot;
using korvex::report::test_view::TestCaseView;
using korvex_test::ScopedEnv;

namespace {

// No CI variable and no KORVEX_NO_OPEN, whatever the test process inherited.
struct CleanOpenEnv {
  // Each member clears one of the variables that `should_open_report` reads, so that a variable
  // set on the machine running the tests cannot change what a case expects.
  ScopedEnv ci{"CI", std::nullopt};
  ScopedEnv github{"GITHUB_ACTIONS", std::nullopt};
  ScopedEnv gitlab{"GITLAB_CI", std::nullopt};
  ScopedEnv build{"BUILD_ID", std::nullopt};
  ScopedEnv no_open{"KORVEX_NO_OPEN", std::nullopt};
};

// The markup between `open` and `close` in the page.
std::string between(const std::string& page, const std::string& open, const std::string& close) {
  // When `open` is absent the result is a readable "missing …" text instead of an exception, so an
  // EXPECT_EQ against it fails with a message that names the missing marker.
  auto start = page.find(open);
  if (start == std::string::npos) return "missing " + open;
  start += open.size();
  // If `close` is not found, `find` gives npos and the length overflows to a huge value, which
  // `substr` clamps, so the rest of the page is returned.
  return page.substr(start, page.find(close, start) - start);
}

// The status div is followed at once by the theme button in the header bar; the cut depends on
// that adjacency.
std::string status_of(const ReportSnapshot& snapshot) {
  return between(html::render_html(snapshot), "<div class=\"status\">", "</div><button");
}

// The newlines are part of both markers, so the result starts and ends with the main element's own
// content.
std::string main_of(const ReportSnapshot& snapshot) {
  return between(html::render_html(snapshot), "<main class=\"page\">\n", "\n</main>");
}

IntegrationRow row(std::string project, std::string suite, std::string test, std::string status, std::uint64_t ms) {
  IntegrationRow r;
  r.project = std::move(project);
  r.suite = std::move(suite);
  r.test = std::move(test);
  // The full name is built from the three parts with fixed separators, so each row in a test gets
  // a distinct, predictable name.
  r.full_name = r.project + "_project_" + r.suite + "_suite_" + r.test + "_test";
  r.target = "-";
  r.status = std::move(status);
  // The HTTP field simply repeats the status text; these tests never read it as a code.
  r.http = r.status;
  r.elapsed_ms = ms;
  // The tags are derived with the scope left at its default, which gives the empty tag that the
  // toolbar test expects to be left out of the menu.
  r.tags = korvex::report::model::derive_tags(r.project, r.suite, r.scope, r.test);
  return r;
}

korvex::report::test_view::TestsReport tests_of(const std::vector<IntegrationRow>& rows) {
  // The second argument is empty and the path does not exist on the test machine, so the report is
  // built from the rows alone.
  return korvex::report::test_view::build_tests_report(rows, {}, "/nonexistent");
}

}  // namespace

// Table-driven: each case starts from cleared variables, sets at most one variable, and checks the
// decision. For example CI="FaLsE" still opens (case-insensitive "false"), CI=" false" does not
// (not trimmed, so set), and KORVEX_NO_OPEN="yes" opens because only "1" and "true" block.
TEST(HtmlOpen, CiVariablesFlagAndSettingDecide) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    bool no_open_flag;
    bool open_report;
    bool opens;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, false, true, true},
      {"CI", "", false, true, true},
      {"CI", "0", false, true, true},
      {"CI", "false", false, true, true},
      {"CI", "FaLsE", false, true, true},
      {"CI", "no", false, true, false},
      {"CI", "1", false, true, false},
      {"CI", " false", false, true, false},  // not trimmed
      {"CI", "\xff", false, true, true},     // not UTF-8 counts as unset
      {"GITHUB_ACTIONS", "true", false, true, false},
      {"GITLAB_CI", "true", false, true, false},
      {"BUILD_ID", "42", false, true, false},
      {"KORVEX_NO_OPEN", "1", false, true, false},
      {"KORVEX_NO_OPEN", "TRUE", false, true, false},
      {"KORVEX_NO_OPEN", "yes", false, true, true},
      {"KORVEX_NO_OPEN", "0", false, true, true},
      {nullptr, std::nullopt, true, true, false},
      {nullptr, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    // A fresh CleanOpenEnv each round clears whatever the previous case set. `set` is declared
    // after it, so it applies on top of the cleared state.
    CleanOpenEnv clean;
    std::optional<ScopedEnv> set;
    // A null variable marks the cases that test only the flag and the setting.
    if (c.variable) set.emplace(c.variable, c.value);
    korvex_core::config::Defaults defaults;
    defaults.open_report = c.open_report;
    EXPECT_EQ(html::should_open_report(c.no_open_flag, defaults), c.opens)
        << (c.variable ? c.variable : "-") << "=" << c.value.value_or("") << " flag " << c.no_open_flag << " setting "
        << c.open_report;
  }
  // `ci_env_set` called directly: "false" counts as unset, while any other non-empty value such as
  // "yes" counts as set.
  CleanOpenEnv clean;
  ScopedEnv ci("CI", "false");
  EXPECT_FALSE(html::ci_env_set("CI"));
  ScopedEnv gitlab("GITLAB_CI", "yes");
  EXPECT_TRUE(html::ci_env_set("GITLAB_CI"));
}

// The recorder is linked as `xdg-open` in a directory placed first on PATH, so it is the opener
// that gets started. It writes its argv under KORVEX_RECORD_DIR, and DISPLAY makes a graphical
// session appear present.
TEST(HtmlOpen, OpensThePageWithTheDesktopOpener) {
  korvex_test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(korvex_test::recorder(), dir / "bin" / "xdg-open");
  ScopedEnv path("PATH", korvex_test::path_with_first(dir / "bin"));
  ScopedEnv record("KORVEX_RECORD_DIR", (dir / "record").string());
  ScopedEnv display("DISPLAY", ":0");
  auto page = dir / "reports" / "index.html";

  // The page does not exist yet: the error comes before anything is started, and the missing
  // record directory proves the opener never ran.
  auto missing = html::open_html_report(page);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().alternate(), "html report not found at " + page.string());
  EXPECT_FALSE(std::filesystem::exists(dir / "record"));

  korvex_test::write_file(page, "<!DOCTYPE html>\n");
  ASSERT_TRUE(html::open_html_report(page));
  // One line in argv: the opener got exactly the page path as its only argument.
  EXPECT_EQ(korvex_test::read_file(dir / "record" / "argv"), page.string() + "\n");

  {
    // The recorder is told to exit with status 1, which must map to the "… failed" error instead
    // of success.
    ScopedEnv then("KORVEX_RECORD_THEN", "exit 1");
    auto failed = html::open_html_report(page);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().alternate(), "open " + page.string() + " failed");
  }
  {
    // With PATH pointing at a directory that does not exist, no opener can be started, which gives
    // the "open {path}" error as the message itself.
    ScopedEnv no_opener("PATH", (dir / "empty").string());
    auto not_started = html::open_html_report(page);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().message(), "open " + page.string());
  }
  // Without a graphical session the page is not opened, and that is no error.
  std::filesystem::remove_all(dir / "record");
  // With neither DISPLAY nor WAYLAND_DISPLAY set, no graphical session is seen: the call succeeds
  // and no record appears.
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_TRUE(html::open_html_report(page));
  EXPECT_FALSE(std::filesystem::exists(dir / "record"));
}

// Worked status lines. 8 run, 1 failed and 0 skipped gives ok 7/8 = 87.5%, shown as "ok:88%". With
// coverage off the tail is "cov:-". With no tests run, ok shows "-".
TEST(HtmlIndex, StatusLine) {
  ReportSnapshot failing;
  // `ok` is left false here, which is what makes the line open with "korvex FAIL".
  failing.packages_passed = 2;
  failing.packages_total = 3;
  failing.packages_failed = 1;
  failing.tests_run = 8;
  failing.tests_failed = 1;
  EXPECT_EQ(status_of(failing),
            "<span class=\"fail\">korvex FAIL</span> | pkg 2/3 <span class=\"fail\">pkg-fail:1</span> | tests run:8 "
            "skip:0 <span class=\"fail\">fail:1</span> ok:88% | cov:-");

  ReportSnapshot covered;
  covered.ok = true;
  covered.packages_passed = covered.packages_total = 1;
  covered.tests_skipped = 2;
  // With coverage on, an unset unit summary shows a neutral "-" and the it figure is 3/4 = 75.0%.
  // The all figure reads "0.0%" while `totals.total` is left untouched, and diff reads "-" without
  // `changed_total`.
  covered.coverage_on = true;
  covered.totals.integration =
      CoverageSummary{.lines_hit = 3, .lines_found = 4, .functions_hit = 0, .functions_found = 0};
  EXPECT_EQ(status_of(covered),
            "<span class=\"ok\">korvex OK</span> | pkg 1/1 | tests run:0 <span class=\"skip\">skip:2</span> fail:0 ok:- | "
            "all:<span class=\"low\">0.0%</span> unit:<span class=\"neutral\">-</span> it:<span class=\"ok\">75.0%</span> "
            "| diff:-");

  covered.totals.total = CoverageSummary{.lines_hit = 1, .lines_found = 3, .functions_hit = 0, .functions_found = 0};
  covered.totals.unit = CoverageSummary{.lines_hit = 0, .lines_found = 0, .functions_hit = 0, .functions_found = 0};
  covered.changed_total = CoverageSummary{.lines_hit = 3, .lines_found = 4, .functions_hit = 0, .functions_found = 0};
  EXPECT_EQ(status_of(covered),
            "<span class=\"ok\">korvex OK</span> | pkg 1/1 | tests run:0 <span class=\"skip\">skip:2</span> fail:0 ok:- | "
            "all:<span class=\"low\">33.3%</span> unit:<span class=\"neutral\">0.0%</span> it:<span class=\"ok\">75.0%</span> "
            "| diff:<span class=\"sub\">3/4</span> · 3 cov · <span class=\"low\">1 unc</span> · <span class=\"ok\">75.0%</span>");
}

// The projects table of the index page, by its golden texts: without and with the run's footer.
TEST(HtmlIndex, ProjectsTableShowsTheChangedFilesCoverage) {
  ReportSnapshot snapshot;
  ProjectReport core;
  core.project = "api";
  // The angle brackets in the package name exercise escaping inside the golden table.
  core.package = "core<1>";
  core.changed_unit = CoverageSummary{.lines_hit = 1, .lines_found = 4, .functions_hit = 1, .functions_found = 2};
  core.changed_total = CoverageSummary{.lines_hit = 1, .lines_found = 4, .functions_hit = 1, .functions_found = 2};
  core.passed = false;
  snapshot.projects = {core};
  const std::string rows = main_of(snapshot);
  EXPECT_EQ(rows, korvex_test::golden_text("report/index-projects.golden.html", rows));

  // The footer row appears only once coverage is on and the run-wide changed figures are present.
  snapshot.coverage_on = true;
  snapshot.changed_unit = core.changed_unit;
  snapshot.changed_total = core.changed_total;
  const std::string with_footer = main_of(snapshot);
  EXPECT_EQ(with_footer, korvex_test::golden_text("report/index-projects-footer.golden.html", with_footer));
}

TEST(HtmlIndex, TestCasesArePrintedWithTheirDetails) {
  // The project name and test name carry markup characters, so the expected markup also shows how
  // they are escaped.
  TestCaseView failed;
  failed.project = "a&b";
  failed.suite = "http";
  failed.test = "<b>login</b>";
  failed.scope = "db";
  failed.target = "api.db";
  failed.status = "FAIL";
  failed.http = "500";
  failed.method = "POST";
  failed.tags = {"a&b", "db", "http", "login"};
  failed.reason = "HTTP 500: <oops>";
  failed.elapsed_ms = 42;
  failed.snippet = {{"fn login() {", 9, false}, {"  assert!(a < b);", 10, true}};
  // The skipped and passed cases are copies of the failed one, so only the fields changed below
  // differ from it.
  TestCaseView skipped = failed;
  skipped.test = "later";
  skipped.status = "skipped";
  skipped.reason = "no docker";
  skipped.snippet.clear();
  skipped.elapsed_ms = 0;
  TestCaseView passed = skipped;
  passed.test = "works";
  passed.status = "ok";
  ReportSnapshot snapshot;
  // One project holding one suite with the three cases in order: failed, skipped, passed.
  snapshot.tests.projects = {{"a&b", {{"http", {failed, skipped, passed}, {}}}, {}}};
  const std::string main = main_of(snapshot);
  // What a case shows, closed: its name isolated, scope and target, status and duration; opened,
  // the reason of a failed or skipped case, the request of a failed one, its source snippet.
  const std::string detail =
      "<div class=\"test-detail\"><div class=\"test-reason\"><span class=\"neutral\">reason</span>: HTTP 500: "
      "&lt;oops&gt;</div><div class=\"test-meta\">POST  · HTTP 500</div><div class=\"test-snippet diff fail\"><div "
      "class=\"row\"><span class=\"no\">9</span><span class=\"mark\"> </span><span class=\"code\">fn login() {</span>"
      "</div><div class=\"row highlight\"><span class=\"no\">10</span><span class=\"mark\"> </span><span "
      "class=\"code\">  assert!(a &lt; b);</span></div></div></div>";
  const std::string grouped =
      "<div id=\"test-list-grouped\" class=\"test-view\"><details class=\"test-project\" data-project=\"a&amp;b\" "
      "open><summary class=\"fold-summary\"><span class=\"fold-title\">a&amp;b</span><span class=\"fold-stats\">0 run · "
      "0 ok · 0 fail · 0 skip</span></summary><details class=\"test-suite\" data-suite=\"http\" open><summary "
      "class=\"fold-summary\"><span class=\"fold-title\">http</span><span class=\"fold-stats\">0 run · 0 ok · 0 fail · "
      "0 skip</span></summary><div class=\"test-block\" style=\"contain-intrinsic-block-size:auto 90px\" "
      // What the filter and sorting read, per case in order.
      "data-status=\"FAIL skipped ok\" data-ms=\"42 0 0\" data-find=\"a&amp;b db http login\n&lt;b&gt;login&lt;/b&gt; "
      "http a&amp;b\na&amp;b db http login\nlater http a&amp;b\na&amp;b db http login\nworks http a&amp;b\">"
      "<details class=\"test-case\"><summary>"
      "<bdi>&lt;b&gt;login&lt;/b&gt;</bdi> · scope db · target api.db<span class=\"fail\">FAIL</span> · 42ms</summary>" +
      detail + "</details>"
      "<details class=\"test-case\"><summary>"
      "<bdi>later</bdi> · scope db · target api.db<span class=\"skip\">skipped</span> · 0ms</summary><div "
      "class=\"test-detail\"><div class=\"test-reason\"><span class=\"neutral\">reason</span>: no docker</div></div>"
      "</details>"
      // Nothing to open: the line alone.
      "<div class=\"test-case\"><bdi>works</bdi> · "
      "scope db · target api.db<span class=\"ok\">ok</span> · 0ms</div></div></details></details></div>"
      // The flat list is made by the page's script from these, when the reader asks for it.
      "<div id=\"test-list-flat\" class=\"test-view\"></div></section>";
  // The fold stats read "0 run · 0 ok …" although three cases are listed: these counts are not
  // taken from the listed cases. The block height of 90px is 30px for each of the 3 cases.
  EXPECT_NE(main.find(grouped), std::string::npos) << main;
  // Each case once.
  EXPECT_EQ(main.find("<bdi>works</bdi>", main.find("<bdi>works</bdi>") + 1), std::string::npos);
}

TEST(HtmlIndex, TestsSectionPrintsEveryCaseInBlocks) {
  std::vector<IntegrationRow> rows;
  // 150 cases in one suite exceed one block of 100. The two web/ui rows then test a line break in
  // a name and a 300-character name.
  for (int n = 0; n < 150; ++n) rows.push_back(row("api", "http", fmt::format("case_{:03}", n), "ok", 1));
  rows.push_back(row("web", "ui", "b_7\r\nb", "ok", 5));
  const std::string long_name(300, 'x');
  rows.push_back(row("web", "ui", long_name, "ok", 5));
  ReportSnapshot snapshot;
  snapshot.tests = tests_of(rows);
  std::string main = main_of(snapshot);
  // Tags sorted, the empty tag of the rows without a scope left out of the choice, a long one cut
  // in the menu's text.
  EXPECT_NE(main.find("<section id=\"tests\" data-view=\"grouped\"><h2>tests</h2><div class=\"test-toolbar\"><button "
                      "type=\"button\" id=\"test-view-toggle\" aria-label=\"toggle grouped and flat test views\">grouped"
                      "</button><input type=\"search\" id=\"test-filter\" placeholder=\"filter text or tag\"><select "
                      "id=\"test-tag\"><option value=\"\">all tags</option><option value=\"api\">api</option><option "
                      "value=\"b\">b</option><option value=\"case\">case</option><option value=\"http\">http</option><option value=\"ui\">ui</option>"
                      "<option value=\"web\">web</option><option value=\"" + long_name + "\">" + std::string(60, 'x') +
                      "…</option></select><select id=\"test-status\"><option value=\"all\">all</option><option "
                      "value=\"fail\">failures</option><option value=\"skip\">skipped</option></select><select "
                      "id=\"test-sort\"><option value=\"default\">default order</option><option value=\"fast\">fastest "
                      "first</option><option value=\"slow\">slowest first</option></select></div><div "
                      "id=\"test-list-grouped\" class=\"test-view\">"),
            std::string::npos)
      << main;
  // Every case, a hundred to a block; a suite starts a block of its own.
  auto count = [](std::string_view text, std::string_view what) {
    // Counts occurrences by stepping one byte past each hit.
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  const std::string_view open = "<div class=\"test-block\"";
  std::vector<std::size_t> sizes;
  // Splits `main` at each block opening; the last block runs to the end of `main` because npos is
  // passed as the length.
  for (std::size_t at = main.find(open); at != std::string::npos;) {
    const std::size_t next = main.find(open, at + 1);
    sizes.push_back(count(std::string_view(main).substr(at, next == std::string::npos ? next : next - at), "class=\"test-case\""));
    at = next;
  }
  // The 150 api/http cases fill blocks of 100 and 50. The web/ui suite starts a new block of 2
  // instead of joining the second one.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 50, 2}));
  // A line break in a name would split what the filter reads of its case in two.
  EXPECT_NE(main.find("\nb_7  b ui web\n"), std::string::npos);
  // The 50-case block is sized at 50 × 30px = 1500px.
  EXPECT_NE(main.find("style=\"contain-intrinsic-block-size:auto 1500px\""), std::string::npos);
  // The flat list is empty and, with no diff in the snapshot, the changes section says so.
  EXPECT_TRUE(main.ends_with("</div></details></details></div><div id=\"test-list-flat\" class=\"test-view\"></div>"
                             "</section><section><h2>changes</h2><p class=\"muted\">no changed files</p></section>"))
      << main.substr(main.size() - 300);
}

TEST(HtmlIndex, ChangesSection) {
  namespace dv = korvex::report::diff_view;
  korvex::coverage::LineMap lines{{1, true}, {2, false}};
  auto file = dv::file_diff_section("src/lib.rs", "@@ -1,2 +1,2 @@\n ctx();\n-old();\n+</div><script>\n",
                                    lines, dv::LineState::FailedPackage);
  ASSERT_TRUE(file);
  // An unparsed file shows "+0 -0", dashes for both figures and the "binary or unparsed diff" note
  // instead of rows.
  dv::FileDiffSection binary;
  binary.path = "logo.png";
  binary.unparsed = true;
  dv::ModuleDiffSection module{.name = "api/core",
                               .files = {*file, binary},
                               .file_count = 2,
                               .covered_pct = 50.0,
                               .uncovered_pct = 50.0,
                               .has_uncovered = true};
  dv::ProjectDiffSection project{.name = "api",
                                 .modules = {module},
                                 .file_count = 2,
                                 .covered_pct = 50.0,
                                 .uncovered_pct = 50.0,
                                 .all_passed = false};
  // With no files and NAN figures the project shows dashes and "no changed files"; `all_passed`
  // gives "ok".
  dv::ProjectDiffSection empty{.name = "docs",
                               .modules = {},
                               .file_count = 0,
                               .covered_pct = NAN,
                               .uncovered_pct = NAN,
                               .all_passed = true};
  ReportSnapshot snapshot;
  snapshot.diff = {project, empty};
  // A project entry with no changed-line figures, so the project header below keeps the covered
  // and uncovered percentages of the diff.
  ProjectReport unmeasured;
  unmeasured.project = "api";
  snapshot.projects = {unmeasured};

  const std::string expected =
      "<section id=\"changes\"><h2>changes</h2><details class=\"project\" id=\"project-api\" open><summary "
      "class=\"fold-summary\"><span class=\"fold-title\">api</span><span class=\"fold-stats\">2 files · <span "
      "class=\"covered\">50%</span> covered / <span class=\"uncovered\">50%</span> uncovered · <span "
      "class=\"fail\">FAIL</span></span></summary><details class=\"module\" open><summary class=\"fold-summary\"><span "
      "class=\"fold-title\">api/core</span><span class=\"fold-stats\">2 files · <span class=\"covered\">50%</span> "
      "covered / <span class=\"uncovered\">50%</span> uncovered</span></summary><details class=\"file\"><summary "
      "class=\"fold-summary\"><span class=\"fold-title\">src/lib.rs</span><span class=\"fold-stats\">+1 -1 · <span "
      "class=\"covered\">0%</span> covered / <span class=\"uncovered\">100%</span> uncovered · <span class=\"fail\">1 "
      "fail</span></span></summary><div class=\"diff\"><div class=\"row ctx covered\">      1/1   ctx();</div><div "
      "class=\"row del\">      2/- - old();</div><div class=\"row add fail-line\">      -/2 + &lt;/div&gt;&lt;script&gt;</div></div>"
      "</details><details class=\"file\"><summary "
      "class=\"fold-summary\"><span "
      "class=\"fold-title\">logo.png</span><span class=\"fold-stats\">+0 -0 · <span class=\"covered\">-</span> covered / "
      "<span class=\"uncovered\">-</span> uncovered</span></summary><p class=\"muted\">binary or unparsed diff</p>"
      "</details></details></details><details class=\"project\" id=\"project-docs\" open><summary "
      "class=\"fold-summary\"><span class=\"fold-title\">docs</span><span class=\"fold-stats\">0 files · <span "
      "class=\"covered\">-</span> covered / <span class=\"uncovered\">-</span> uncovered · <span "
      "class=\"ok\">ok</span></span></summary><p class=\"muted\">no changed files</p></details></section>";
  std::string main = main_of(snapshot);
  EXPECT_EQ(main.substr(main.find("<section id=\"changes\">")), expected);

  // With measured changed lines the project shows their lines cell instead: the project's own
  // figure, not the sum of two packages that measured the same source.
  snapshot.projects[0].changed_total =
      CoverageSummary{.lines_hit = 1, .lines_found = 2, .functions_hit = 0, .functions_found = 0};
  snapshot.projects.push_back(snapshot.projects[0]);
  snapshot.changed_by_project["api"] =
      CoverageSummary{.lines_hit = 1, .lines_found = 2, .functions_hit = 0, .functions_found = 0};
  main = main_of(snapshot);
  EXPECT_NE(main.find("<span class=\"fold-stats\">2 files · <span class=\"sub\">1/2</span> · 1 cov · <span class=\"low\">1 "
                      "unc</span> · <span class=\"ok\">50.0%</span> · <span class=\"fail\">FAIL</span></span>"),
            std::string::npos)
      << main;
}

TEST(HtmlIndex, HostileTextsStayText) {
  ReportSnapshot snapshot;
  auto hostile = row("a&b\"c", "suite", "<img src=x onerror=alert(1)>", "FAIL", 1);
  hostile.reason = "</div><script>alert(2)</script>";
  snapshot.tests = tests_of({hostile});
  ProjectReport report;
  report.project = "a&b\"c";
  report.package = "<script>";
  snapshot.projects = {report};
  namespace dv = korvex::report::diff_view;
  auto file = dv::file_diff_section("x.js", "@@ -1 +1 @@\n+</div><script>alert(3)</script>\n", std::nullopt,
                                    dv::LineState::Uncovered);
  ASSERT_TRUE(file);
  snapshot.diff = {dv::ProjectDiffSection{"a&b\"c", {dv::ModuleDiffSection{"a&b\"c/<m>", {*file}, 1, NAN, NAN, false}},
                                          1, NAN, NAN, false}};
  std::string page = html::render_html(snapshot);
  // The page's own script alone, ended where it was opened.
  std::string lower = korvex_common::text::ascii_lower(page);
  std::vector<std::string> opened;
  for (std::size_t at = lower.find("<script"); at != std::string::npos; at = lower.find("<script", at + 1)) {
    // Each opening tag is copied from the original page up to its first '>'.
    opened.push_back(page.substr(at, page.find('>', at) + 1 - at));
  }
  // Only the page's own bare script tag may open a script, and each closing tag must match an
  // opened one.
  EXPECT_EQ(opened, (std::vector<std::string>{"<script>"}));
  std::size_t closed = 0;
  for (std::size_t at = lower.find("</script"); at != std::string::npos; at = lower.find("</script", at + 1)) ++closed;
  EXPECT_EQ(closed, opened.size());
  EXPECT_EQ(lower.find("<img"), std::string::npos);
  // Each hostile text must appear in its escaped form, quotes included as &quot; inside
  // attributes.
  for (const char* escaped : {"<bdi>&lt;img src=x onerror=alert(1)&gt;</bdi>", "data-project=\"a&amp;b&quot;c\"",
                              "reason</span>: &lt;/div&gt;&lt;script&gt;alert(2)&lt;/script&gt;</div>",
                              "      -/1 + &lt;/div&gt;&lt;script&gt;alert(3)&lt;/script&gt;</div>",
                              "<td>&lt;script&gt;</td>", "id=\"project-a&amp;b&quot;c\""}) {
    EXPECT_NE(page.find(escaped), std::string::npos) << escaped;
  }
}

TEST(HtmlIndex, ControlCharactersOfRecordsNeverReachThePage) {
  // A record as a test wrote it: JSON escapes carry a NUL, an escape sequence, DEL and a C1 control.
  auto value = nlohmann::json::parse(R"({"project": "api", "suite": "s\u0000", "test": "t\u001b[2J",
      "scope": "db\u007f", "target_project": "api\u0000x", "target_service": "svc\u009b", "status": 500,
      "method": "GET", "url": "/x\u0008", "reason": "first line\nsecond\tline\u0007"})");
  auto record = korvex::report::model::row_from_value(value);
  ASSERT_TRUE(record);
  ReportSnapshot snapshot;
  snapshot.integration = {*record};
  snapshot.tests = tests_of(snapshot.integration);
  ProjectReport report;
  report.project = "api";
  // Raw control bytes also come through the package name and the diff. The diff line holds a form
  // feed and a byte that is not valid UTF-8.
  report.package = "pkg\x01";
  snapshot.projects = {report};
  namespace dv = korvex::report::diff_view;
  auto file = dv::file_diff_section("a\x1b.rs", "@@ -1 +1 @@\n+page\fbreak \xFF\n", std::nullopt, dv::LineState::Uncovered);
  ASSERT_TRUE(file);
  snapshot.diff = {dv::ProjectDiffSection{"api", {dv::ModuleDiffSection{"api", {*file}, 1, NAN, NAN, false}}, 1, NAN, NAN, false}};

  const std::string page = html::render_html(snapshot);
  EXPECT_TRUE(korvex_common::text::is_utf8(page));
  for (std::size_t i = 0; i < page.size(); ++i) {
    const auto c = static_cast<unsigned char>(page[i]);
    // No C0 control other than tab, LF or CR may remain, and neither may DEL.
    ASSERT_FALSE((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F) << "byte " << int(c) << " at " << i;
  }
  // The C1 control must not survive in its UTF-8 encoded form either.
  EXPECT_EQ(page.find("\xC2\x9B"), std::string::npos);
  // `x` is the text that each control character or invalid byte becomes, as the expected texts
  // below show.
  const std::string x = "\xEF\xBF\xBD";
  // The target joins project and service with a dot, and in the reason the newline and tab stay
  // while the bell is replaced.
  for (const std::string& shown : {"target api" + x + "x.svc" + x, "<bdi>t" + x + "[2J</bdi>", "scope db" + x,
                                   "GET /x" + x + " · HTTP", "<td>pkg" + x + "</td>", "page" + x + "break " + x,
                                   "a" + x + ".rs", "first line\nsecond\tline" + x}) {
    EXPECT_NE(page.find(shown), std::string::npos) << shown;
  }
}

TEST(HtmlIndex, WritesBothPagesAndKeepsTheIndexWhenThePhasesPageFails) {
  korvex_test::TempDir dir;
  ReportSnapshot snapshot;
  snapshot.ok = true;
  fs::path reports = dir / "run" / "reports";
  snapshot.html_path = reports / "index.html";
  // With no saved results the phases page is still written next to the index page.
  ASSERT_TRUE(html::write_html_report(snapshot, {}));
  // The file on disk equals what `render_html` returns for the same snapshot.
  EXPECT_EQ(korvex_test::read_file(snapshot.html_path), html::render_html(snapshot));
  EXPECT_TRUE(fs::exists(reports / "phases.html"));

  // An attachment outside the reports directory costs the phases page only.
  fs::remove(reports / "phases.html");
  fs::remove(snapshot.html_path);
  korvex_common::adapter::AdapterRequest request;
  request.project = "web";
  request.package = "app";
  request.phase = "ui";
  request.root = dir.path();
  request.cwd = dir.path();
  request.output = reports / "adapters" / "web" / "app" / "ui";
  korvex_test::write_file(dir / "elsewhere.png", "x");
  korvex_common::adapter::AdapterResponse response;
  response.success = true;
  auto shot = korvex_test::test_result("shot", korvex_common::adapter::TestStatus::Passed, 1);
  // The attachment points at a file in the temporary directory but outside `reports`, which makes
  // the phases page fail.
  shot.attachments = {{"shot", dir / "elsewhere.png", "image/png"}};
  response.tests = {shot};
  korvex_test::save_invocation(request, response, reports);
  snapshot.root = dir.path();
  // The saved results are read back from the adapter's output directory, as the run driver would
  // do.
  auto written = html::write_html_report(snapshot, korvex::adapters::read_saved_results({request.output}));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().alternate(), "report artifact outside reports");
  // The failing phases page leaves no `phases.html` behind.
  EXPECT_FALSE(fs::exists(reports / "phases.html"));
  // The root fails with the phases page: the index page must not say OK.
  const std::string index = korvex_test::read_file(snapshot.html_path);
  // `snapshot.ok` is true, yet the index page must show FAIL because the phases page's error fails
  // the root.
  EXPECT_NE(index.find("<div class=\"status\"><span class=\"fail\">korvex FAIL</span>"), std::string::npos);
  EXPECT_EQ(index.find("korvex OK"), std::string::npos);

  // A reports directory that cannot be created.
  korvex_test::write_file(dir / "file", "");
  snapshot.html_path = dir / "file" / "reports" / "index.html";
  auto blocked = html::write_html_report(snapshot, {});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "create " + (dir / "file" / "reports").string());
}
