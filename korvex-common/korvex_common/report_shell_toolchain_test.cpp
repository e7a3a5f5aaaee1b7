// The embedded scripts in a real browser (headless Chromium): the theme button and every control
// of the test filter, on pages built by the shell around the tests section's markup.
#include "korvex_common/report_shell.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace shell = korvex_common::report_shell;

namespace {

// Collects script errors (thrown or logged) before the shell's own scripts run.
constexpr const char* RECORDER =
    "<script>window.errors=[];window.addEventListener('error',function(e){errors.push(String(e.message))});"
    "var logError=console.error;console.error=function(){errors.push(Array.prototype.join.call(arguments,' '));"
    "logError.apply(console,arguments)};</script>";

// The tests section as the index page writes it: the toolbar, the grouped list printed with its
// cases in blocks, and the flat list the filter script makes from them.
std::string tests_section() {
  // One case as the index page writes it. `status` is the text placed both in `data-status` and in
  // the case's line, `accent` is the class of its status span, and `tags` becomes the first line
  // of its `data-find` entry.
  struct Case {
    const char* project;
    const char* suite;
    const char* name;
    const char* status;
    const char* accent;
    int ms;
    const char* tags;
  };
  // Four cases in three suites and two projects. The suites of one project must be adjacent,
  // because the loop below closes a project fold only when the project changes. The statuses
  // differ in wording and case ("FAIL", "ok", "skipped", "passed"), and one tag is "API" while the
  // others are lowercase.
  const std::vector<std::vector<Case>> suites = {
      {{"api", "http", "login", "FAIL", "fail", 30, "api http login"}, {"api", "http", "logout", "ok", "ok", 10, "api http logout"}},
      {{"api", "unit", "parse", "skipped", "skip", 0, "API parse unit"}},
      {{"web", "ui", "button", "passed", "neutral", 50, "button ui web"}}};
  // Opens a `details` fold with its name in a data attribute and again in `.fold-title`, leaving
  // `.fold-stats` empty; the caller writes the contents and closes it.
  auto fold = [](const char* kind, const char* attribute, const char* name) {
    return std::string("<details class=\"") + kind + "\" " + attribute + "=\"" + name + "\" open><summary "
           "class=\"fold-summary\"><span class=\"fold-title\">" + name + "</span><span class=\"fold-stats\"></span></summary>";
  };
  // The project whose fold is open, empty before the first suite.
  std::string grouped;
  std::string project;
  for (const auto& suite : suites) {
    // A new project closes the previous project's fold, if there is one, before opening its own.
    // The last fold is closed after the loop.
    if (project != suite[0].project) {
      if (!project.empty()) grouped += "</details>";
      project = suite[0].project;
      grouped += fold("test-project", "data-project", suite[0].project);
    }
    // The block's attributes are built case by case in order: statuses and durations are space
    // separated. `data-find` holds, per case, a tags line and then a label line of name, suite and
    // project, with entries joined by a line feed, e.g. "api http login\nlogin http api".
    std::string statuses, durations, find, lines;
    for (const auto& c : suite) {
      const std::string_view gap = statuses.empty() ? "" : " ";
      statuses += std::string(gap) + c.status;
      durations += std::string(gap) + std::to_string(c.ms);
      find += std::string(find.empty() ? "" : "\n") + c.tags + "\n" + c.name + " " + c.suite + " " + c.project;
      // Each case is a plain `div` without attributes, holding the name in a `bdi`, the status in
      // a span with its accent class, and the duration in milliseconds.
      lines += std::string("<div class=\"test-case\"><bdi>") + c.name + "</bdi> · scope  · target -<span class=\"" +
               c.accent + "\">" + c.status + "</span> · " + std::to_string(c.ms) + "ms</div>";
    }
    // One block per suite, since no suite here nears a hundred cases. The suite fold is closed
    // right after its block.
    grouped += fold("test-suite", "data-suite", suite[0].suite) + "<div class=\"test-block\" data-status=\"" + statuses +
               "\" data-ms=\"" + durations + "\" data-find=\"" + find + "\">" + lines + "</div></details>";
  }
  // Closes the fold of the last project.
  grouped += "</details>";
  // The section starts in the grouped view. The tag select offers only "API" and "http", and the
  // status and sort selects carry the values the driver sets. The flat list is written empty for
  // the filter script to fill.
  return "<section id=\"tests\" data-view=\"grouped\"><h2>tests</h2><div class=\"test-toolbar\">"
         "<button type=\"button\" id=\"test-view-toggle\" aria-label=\"toggle grouped and flat test views\">grouped</button>"
         "<input type=\"search\" id=\"test-filter\" placeholder=\"filter text or tag\">"
         "<select id=\"test-tag\"><option value=\"\">all tags</option><option value=\"API\">API</option>"
         "<option value=\"http\">http</option></select>"
         "<select id=\"test-status\"><option value=\"all\">all</option><option value=\"fail\">failures</option>"
         "<option value=\"skip\">skipped</option></select>"
         "<select id=\"test-sort\"><option value=\"default\">default order</option><option value=\"fast\">fastest "
         "first</option><option value=\"slow\">slowest first</option></select></div>"
         "<div id=\"test-list-grouped\" class=\"test-view\">" + grouped + "</div><div id=\"test-list-flat\" "
         "class=\"test-view\"></div></section>";
}

// How each driver ends: a step that throws is one more line, then every error the page's
// scripts raised, all in <pre id="result"> for the test to read.
constexpr const char* DRIVER_END = R"(
    out.push('driver error: ' + e);
  }
  out.push('errors: ' + errors.join(' / '));
  var pre = document.createElement('pre');
  pre.id = 'result';
  pre.textContent = out.join('\n');
  document.body.appendChild(pre);
});
</script>)";

// Runs on load, after the shell's scripts: drives the controls and writes one line per step.
constexpr const char* DRIVER = R"(<script>
window.addEventListener('load', function () {
  var out = [];
  var $ = function (id) { return document.getElementById(id); };
  var shown = function (selector) {
    return Array.prototype.filter.call(document.querySelectorAll(selector), function (e) {
      return e.offsetParent !== null;
    }).map(function (e) {
      if (!e.classList.contains('test-case')) return e.dataset.suite || e.dataset.project;
      var name = e.querySelector('bdi');
      var path = e.querySelector('.test-path');
      return name.textContent + ' ' + (path ? path.textContent.replace(/ >$/, '').split(' > ').reverse().join(' ') :
        e.parentNode.parentNode.dataset.suite + ' ' + e.parentNode.parentNode.parentNode.dataset.project);
    }).join(',');
  };
  var state = function (name) {
    var view = $('tests').dataset.view === 'flat' ? '#test-list-flat .test-case' : '#test-list-grouped .test-case';
    out.push(name + ': ' + shown(view) + ' | suites ' + shown('details.test-suite') + ' | projects ' +
      shown('details.test-project'));
  };
  var set = function (id, value, event) {
    $(id).value = value;
    $(id).dispatchEvent(new Event(event || 'input'));
  };
  try {
    out.push('toggle: ' + $('test-view-toggle').textContent + ' / ' + $('test-view-toggle').getAttribute('aria-label'));
    state('initial');
    set('test-filter', '  LOGIN ');
    state('text');
    set('test-filter', 'http');
    state('text matches tags');
    set('test-filter', '');
    set('test-tag', 'API', 'change');
    state('tag');
    set('test-tag', '');
    set('test-status', 'fail');
    state('failed');
    set('test-status', 'skip', 'change');
    state('skipped');
    set('test-status', 'all');
    set('test-sort', 'fast');
    state('fast');
    set('test-sort', 'slow');
    state('slow');
    $('test-view-toggle').click();
    out.push('toggle: ' + $('test-view-toggle').textContent + ' / ' + $('test-view-toggle').getAttribute('aria-label'));
    state('flat slow');
    set('test-sort', 'fast');
    state('flat fast');
    set('test-status', 'fail');
    state('flat failed');
    set('test-status', 'all');
    set('test-sort', 'default');
    state('flat default');
    $('test-view-toggle').click();
    state('grouped again');

    var theme = $('theme-toggle');
    var root = document.documentElement;
    out.push('theme: ' + (root.dataset.theme || '') + ' ' + theme.textContent);
    theme.click();
    out.push('theme: ' + root.dataset.theme + ' ' + theme.textContent + ' ' + localStorage.getItem('korvex-theme'));
    theme.click();
    out.push('theme: ' + root.dataset.theme + ' ' + theme.textContent + ' ' + localStorage.getItem('korvex-theme'));

    var phases = document.getElementById('phases').contentWindow;
    out.push('phases page: ' + (phases.document.querySelector('details.test-case').className) + ' errors ' +
      phases.errors.length);
  } catch (e) {)";

// Reads the driver's output from the dumped DOM: the text between `<pre id="result">` and the next
// `</pre>`. Without that element it returns the whole DOM behind a prefix, so a failing comparison
// shows what the page became.
std::string result_of(const std::string& dom) {
  const std::string open = "<pre id=\"result\">";
  auto start = dom.find(open);
  if (start == std::string::npos) return "no result in:\n" + dom;
  start += open.size();
  // If no closing tag follows, npos minus start exceeds the remaining length, and substr takes
  // everything to the end.
  return dom.substr(start, dom.find("</pre>", start) - start);
}

}  // namespace

// The filter text "  LOGIN " keeps only login, so the text is matched without its outer spaces and
// regardless of case. The tag "API" keeps all three api cases, including the two whose tags say
// "api". The status "fail" keeps the "FAIL" case, and "skip" keeps the "skipped" one.
TEST(ReportShellBrowser, ThemeAndTestFilter) {
  KORVEX_REQUIRE_TOOL("chromium");
  // The page and the browser profile are both written under this directory.
  korvex_test::TempDir dir;
  // A page without the filter input (as the phases page), shown in a frame of the same origin.
  std::string phases = shell::render_combined_report_document(
      "Test phases", "", std::string(RECORDER) + "<section><details class=\"test-case\"><summary>x</summary></details></section>");
  // The phases page is escaped whole so it fits inside the double-quoted `srcdoc` attribute;
  // html_escape replaces the double quote, which makes this possible. DRIVER only registers a load
  // handler, so its steps run after the shell's scripts, which the tail places after the main
  // fragment.
  std::string page = shell::render_combined_report_document(
      "korvex report", "<span class=\"ok\">korvex OK</span>",
      std::string(RECORDER) + tests_section() + "<iframe id=\"phases\" srcdoc=\"" + shell::html_escape(phases) +
          "\"></iframe>" + DRIVER + DRIVER_END);
  korvex_test::write_file(dir / "index.html", page);

  // A profile directory of its own means no theme is saved at the start, which the first theme
  // line expects. The virtual time budget gives the load handlers time to finish before --dump-dom
  // prints the page.
  auto run = korvex_test::run_shell(
      "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --user-data-dir='" + (dir / "profile").string() +
      "' --virtual-time-budget=5000 --dump-dom 'file://" + (dir / "index.html").string() + "' 2>/dev/null");
  ASSERT_EQ(run.status, 0) << run.err;
  // In the grouped view, sorting reorders cases only within their block: "fast" puts logout (10
  // ms) before login (30 ms) and leaves the one-case suites as they are. In the flat view the
  // order spans all cases, so slowest first is button 50, login 30, logout 10, parse 0. Suites and
  // projects print empty there, because the grouped folds are hidden. The theme goes from none to
  // dark to light, saved each time. The framed phases page keeps its case's class and records no
  // error.
  EXPECT_EQ(result_of(run.out),
            "toggle: grouped / grouped view\n"
            "initial: login http api,logout http api,parse unit api,button ui web | suites http,unit,ui | projects api,web\n"
            "text: login http api | suites http | projects api\n"
            "text matches tags: login http api,logout http api | suites http | projects api\n"
            "tag: login http api,logout http api,parse unit api | suites http,unit | projects api\n"
            "failed: login http api | suites http | projects api\n"
            "skipped: parse unit api | suites unit | projects api\n"
            "fast: logout http api,login http api,parse unit api,button ui web | suites http,unit,ui | projects api,web\n"
            "slow: login http api,logout http api,parse unit api,button ui web | suites http,unit,ui | projects api,web\n"
            "toggle: flat / flat view\n"
            "flat slow: button ui web,login http api,logout http api,parse unit api | suites  | projects \n"
            "flat fast: parse unit api,logout http api,login http api,button ui web | suites  | projects \n"
            "flat failed: login http api | suites  | projects \n"
            "flat default: login http api,logout http api,parse unit api,button ui web | suites  | projects \n"
            "grouped again: login http api,logout http api,parse unit api,button ui web | suites http,unit,ui | projects api,web\n"
            "theme:  \xE2\x98\x80\n"
            "theme: dark \xF0\x9F\x8C\x99 dark\n"
            "theme: light \xE2\x98\x80 light\n"
            "phases page: test-case errors 0\n"
            "errors: ");
}

// One script's failure does not stop the other: a page whose theme script cannot find its button
// still filters its tests, and a page (in a frame) whose filter breaks on its
// own markup still switches its theme. Each failure is logged once, under its script's name.
TEST(ReportShellBrowser, EachScriptSurvivesTheOthersFailure) {
  KORVEX_REQUIRE_TOOL("chromium");
  korvex_test::TempDir dir;
  // The grouped list is gone, so the filter fails as soon as it sorts.
  std::string no_grouped = tests_section();
  // Only the id in the opening tag changes, so the filter input and the other markup stay and the
  // filter script still starts.
  const std::string grouped_open = "<div id=\"test-list-grouped\"";
  // This find relies on the tag being present, and tests_section always writes it.
  no_grouped.replace(no_grouped.find(grouped_open), grouped_open.size(), "<div id=\"elsewhere\"");
  // This page, shown in a frame, has a working theme script alongside the broken filter.
  std::string framed = shell::render_combined_report_document("broken filter", "", std::string(RECORDER) + no_grouped);
  // Replaces getElementById before the shell's scripts run, so that looking up the theme button
  // throws while every other id passes through, including the filter's.
  constexpr const char* BREAK_THEME =
      "<script>var byId=document.getElementById.bind(document);document.getElementById=function(id){"
      "if(id==='theme-toggle')throw new Error('no button');return byId(id)};</script>";
  // Filters the outer page by "login", then inside the frame changes the sort and clicks the theme
  // button, and finally reads the frame's theme and the errors its recorder collected.
  constexpr const char* DRIVER_AFTER_FAILURES = R"(<script>
window.addEventListener('load', function () {
  var out = [];
  try {
    var filter = document.getElementById('test-filter');
    filter.value = 'login';
    filter.dispatchEvent(new Event('input'));
    out.push('filtered: ' + Array.prototype.filter.call(document.querySelectorAll('#test-list-grouped .test-case'),
      function (e) { return e.offsetParent !== null; }).map(function (e) {
        return e.querySelector('bdi').textContent;
      }).join(','));
    var frame = document.getElementById('framed').contentWindow;
    var framedSort = frame.document.getElementById('test-sort');
    framedSort.value = 'fast';
    framedSort.dispatchEvent(new Event('input'));
    frame.document.getElementById('theme-toggle').click();
    out.push('framed theme: ' + frame.document.documentElement.dataset.theme + ', errors ' + frame.errors.join(' / '));
  } catch (e) {)";
  // BREAK_THEME comes after RECORDER and before the tail's scripts, so the override is already in
  // place when the theme script looks up its button.
  std::string page = shell::render_combined_report_document(
      "korvex report", "", std::string(RECORDER) + BREAK_THEME + tests_section() + "<iframe id=\"framed\" srcdoc=\"" +
                               shell::html_escape(framed) + "\"></iframe>" + DRIVER_AFTER_FAILURES + DRIVER_END);
  korvex_test::write_file(dir / "index.html", page);

  // Runs the page with the same virtual time budget and dumps its DOM, using a profile under the
  // temporary directory.
  auto run = korvex_test::run_chromium(dir / "index.html", {"--virtual-time-budget=5000", "--dump-dom"}, dir / "profile");
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string result = result_of(run.out);
  // The outer page still filters to login alone, and the frame still switches to dark. The frame's
  // error is matched only up to its type, because the text after it comes from the browser.
  EXPECT_TRUE(result.starts_with("filtered: login\nframed theme: dark, errors korvex filter: TypeError: "))
      << result;
  // The outer page's recorder holds exactly one error, logged under the theme script's name with
  // the message that BREAK_THEME throws.
  EXPECT_EQ(result.substr(result.find("\nerrors: ")), "\nerrors: korvex theme: Error: no button") << result;
}
