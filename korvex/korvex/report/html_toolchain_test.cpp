// The report pages in a real browser (headless Chromium): they load without a script error, the
// phases page's screenshots resolve through their percent-encoded links, and the index page's
// test filter works on the page as written. Set KORVEX_REPORT_PAGES_DIR to keep the demo pages
// there (scripts/report-screenshots does, to take the screenshots under docs/).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "adapter_test_support.hpp"
#include "korvex/report/adapter_view.hpp"
#include "korvex/report/diff_view.hpp"
#include "korvex/report/html.hpp"
#include "korvex/report/model.hpp"
#include "korvex/report/snapshot.hpp"
#include "korvex/report/test_view.hpp"
#include "korvex_common/adapter.hpp"
#include "korvex_common/env.hpp"
#include "korvex_common/report_shell.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::Attachment;
using korvex_common::adapter::TestResult;
using korvex_common::adapter::TestStatus;
using korvex::coverage::CoverageSummary;
using korvex::report::model::ReportSnapshot;
using korvex_test::write_file;

namespace {

constexpr const char* INVOICE_RS = R"(use std::fmt;

/// One line of an invoice.
pub struct Line {
    pub label: String,
    pub cents: u64,
    pub quantity: u32,
}

impl Line {
    pub fn total(&self) -> u64 {
        self.cents * u64::from(self.quantity)
    }
}

pub fn invoice_total(lines: &[Line]) -> u64 {
    lines.iter().map(Line::total).sum()
}

pub fn apply_discount(total: u64, percent: u8) -> u64 {
    if percent >= 100 {
        return 0;
    }
    total - total * u64::from(percent) / 100
}

impl fmt::Display for Line {
    fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result {
        write!(f, "{} x{} = {}", self.label, self.quantity, self.total())
    }
}
)";

// A run's reports directory with what three adapter invocations saved: a cargo unit phase with
// coverage and a failure, a Playwright ui phase with screenshots, and a package whose names and
// output try to break out of the markup.
struct DemoRun {
  fs::path dir;
  fs::path reports = dir / "run" / "reports";
  fs::path root = dir / "repo";

  explicit DemoRun(fs::path at) : dir(std::move(at)) {
    write_file(root / "billing" / "src" / "invoice.rs", INVOICE_RS);

    auto unit = request("billing", "billing-core", "unit", "billing");
    write_file(unit.output / "lcov.info",
               "TN:\nSF:" + (root / "billing" / "src" / "invoice.rs").string() +
                   "\nDA:11,4\nDA:12,4\nDA:13,4\nDA:16,2\nDA:17,2\nDA:18,2\nDA:20,1\nDA:21,1\nDA:22,0\nDA:23,0\n"
                   "DA:24,1\nDA:25,1\nDA:28,0\nDA:29,0\nDA:30,0\nend_of_record\n"
                   "SF:/home/dev/.cargo/registry/src/serde-1.0/src/lib.rs\nDA:1,1\nend_of_record\n");
    AdapterResponse cargo;
    cargo.success = false;
    cargo.diagnostics = {"cargo test exited with status 101"};
    cargo.tests = {result("tests::adds_lines", TestStatus::Passed, 3), result("tests::discount_caps", TestStatus::Failed, 5),
                   result("tests::formats_later", TestStatus::Skipped, 0)};
    cargo.tests[1].message =
        "thread 'tests::discount_caps' panicked at src/invoice.rs:41:9:\nassertion `left == right` failed\n  left: 0\n "
        "right: 100";
    cargo.coverage = {unit.output / "lcov.info"};
    save(unit, cargo);

    auto ui = request("web", "shop", "ui", "web");
    fs::copy_file(korvex_test::fixtures_dir() / "report" / "app-shot.png", ui.output / "basket page.png");
    fs::copy_file(korvex_test::fixtures_dir() / "report" / "app-shot.png", ui.output / "checkout#1 100%.png");
    write_file(ui.output / "trace.zip", "PK");
    AdapterResponse playwright;
    playwright.success = true;
    auto basket = result("basket shows the total", TestStatus::Passed, 812);
    basket.attachments = {Attachment{"basket page.png", ui.output / "basket page.png", "image/png"},
                          Attachment{"trace", ui.output / "trace.zip", "application/zip"}};
    auto checkout = result("checkout › pays by card", TestStatus::Passed, 1430);
    checkout.attachments = {Attachment{"checkout#1 100%.png", ui.output / "checkout#1 100%.png", "image/png"}};
    playwright.tests = {basket, checkout};
    save(ui, playwright);

    auto hostile = request("a&b\"c", "pkg'<x>", "integration", "hostile");
    AdapterResponse odd;
    odd.success = true;
    odd.diagnostics = {"</pre></section><script>alert(1)</script>"};
    auto img = result("<img src=x onerror=alert(1)>", TestStatus::Passed, 1);
    img.message = "</li><script>alert(2)</script>";
    odd.tests = {img};
    save(hostile, odd);
  }

  AdapterRequest request(const std::string& project, const std::string& package, const std::string& phase,
                         const std::string& dir_name) const {
    AdapterRequest r = korvex_test::run_request(reports, root, project, package, phase, dir_name, "Cargo.toml");
    fs::create_directories(r.output);
    return r;
  }

  static TestResult result(std::string name, TestStatus status, std::uint64_t ms) {
    return korvex_test::test_result(std::move(name), status, ms);
  }

  void save(const AdapterRequest& request, const AdapterResponse& response) {
    korvex_test::save_invocation(request, response, reports);
    packages.push_back({request.project, request.package});
  }

  std::vector<korvex::adapters::SavedResultRead> saved() const {
    return korvex::adapters::read_saved_results(korvex::adapters::saved_result_dirs(reports, packages));
  }

  std::vector<korvex::adapters::RunPackage> packages;
};

constexpr const char* ORDERS_TEST_RS = R"(use billing::invoice::{apply_discount, invoice_total, Line};

#[korvex(scope = "db")]
#[test]
fn creates_invoice_ok() {
    let lines = vec![Line { label: "beans".into(), cents: 900, quantity: 2 }];
    assert_eq!(invoice_total(&lines), 1800);
}

#[korvex(scope = "db")]
#[test]
fn refund_over_limit_fails() {
    let total = apply_discount(1800, 120);
    assert_eq!(total, 100, "a refund above the limit is refused");
}
)";

// The index page's snapshot of the demo run: three packages (one failed), the test rows of
// integration records as the snapshot converts them, with the source of two of them, and the
// changed lines of two files.
ReportSnapshot demo_snapshot(const DemoRun& run) {
  namespace model = korvex::report::model;
  namespace dv = korvex::report::diff_view;
  write_file(run.root / "billing" / "tests" / "orders.rs", ORDERS_TEST_RS);
  korvex::preflight::PreflightPlan plan;
  for (auto [name, line] : {std::pair{"creates_invoice_ok", 5}, std::pair{"refund_over_limit_fails", 12}}) {
    korvex::preflight::DiscoveredTest test;
    test.name = name;
    test.file = "billing/tests/orders.rs";
    test.line = static_cast<std::uint64_t>(line);
    plan.tests.push_back(test);
  }

  const char* records[] = {
      R"({"project":"billing","suite":"orders","test":"creates_invoice_ok","full_name":"creates_invoice_ok","scope":"db","target_project":"billing","target_service":"db","method":"POST","url":"/invoices","status":201,"elapsed_ms":48})",
      R"({"project":"billing","suite":"orders","test":"refund_over_limit_fails","full_name":"refund_over_limit_fails","scope":"db","target_project":"billing","target_service":"db","method":"POST","url":"/refunds","status":422,"response_body":"{\"error\":\"limit exceeded\"}","elapsed_ms":131})",
      R"({"project":"billing","suite":"orders","test":"lists_invoices","scope":"db","method":"GET","url":"/invoices","status":200,"elapsed_ms":9})",
      R"({"project":"billing","suite":"Reports","test":"monthly_pdf","scope":"db","status":"skipped","reason":"no docker"})",
      R"({"project":"web","suite":"checkout","test":"pays_by_card","scope":"stripe","target_project":"web","target_service":"api","status":200,"elapsed_ms":1430})",
      R"({"project":"web","suite":"checkout","test":"basket_total","status":200,"elapsed_ms":812})",
      R"({"project":"a&b\"c","suite":"x","test":"<img src=x onerror=alert(1)>","status":500,"response_body":"</div><script>alert(2)</script>","elapsed_ms":3})",
  };
  std::vector<model::IntegrationRow> rows;
  for (const char* record : records) rows.push_back(*model::row_from_value(nlohmann::json::parse(record)));

  ReportSnapshot s;
  s.run_id = "20261216-120000-demo";
  s.html_path = run.reports / "index.html";
  s.root = run.root;
  s.saved_results = run.saved();
  s.integration = rows;
  s.tests = korvex::report::test_view::build_tests_report(rows, plan, run.root);
  auto counts = model::count_rows(rows, 0);
  s.tests_run = counts.run;
  s.tests_skipped = counts.skipped;
  s.tests_failed = counts.failed;
  s.coverage_on = true;
  s.totals = {CoverageSummary{10, 15, 4, 5}, CoverageSummary{6, 15, 3, 5}, CoverageSummary{11, 15, 4, 5}};

  model::ProjectReport core{CoverageSummary{7, 10, 3, 4}, CoverageSummary{4, 10, 2, 4}, CoverageSummary{8, 10, 3, 4},
                            "billing", "billing-core", {}, false};
  model::ProjectReport shop{CoverageSummary{2, 6, 1, 2}, CoverageSummary{0, 0, 0, 0}, CoverageSummary{2, 6, 1, 2},
                            "web", "shop", {}, true};
  model::ProjectReport odd{std::nullopt, std::nullopt, CoverageSummary{}, "a&b\"c", "pkg'<x>", {}, true};
  s.projects = {core, shop, odd};
  s.packages_total = 3;
  s.packages_passed = 2;
  s.packages_failed = 1;
  s.changed_unit = CoverageSummary{9, 16, 4, 6};
  s.changed_integration = CoverageSummary{4, 10, 2, 4};
  s.changed_total = CoverageSummary{10, 16, 4, 6};

  korvex::coverage::LineMap invoice{{20, true}, {21, true}, {22, false}, {23, false}, {24, true}, {25, true}};
  auto discount = dv::file_diff_section(
      "billing/src/invoice.rs",
      "diff --git a/billing/src/invoice.rs b/billing/src/invoice.rs\n--- a/billing/src/invoice.rs\n+++ "
      "b/billing/src/invoice.rs\n@@ -18,5 +18,9 @@ pub fn invoice_total(lines: &[Line]) -> u64 {\n }\n \n-pub fn "
      "apply_discount(total: u64, percent: u64) -> u64 {\n+pub fn apply_discount(total: u64, percent: u8) -> u64 {\n+    if "
      "percent >= 100 {\n+        return 0;\n+    }\n     total - total * u64::from(percent) / 100\n }\n",
      invoice, dv::LineState::FailedPackage);
  korvex::coverage::LineMap app{{1, true}, {2, true}, {3, false}, {4, true}};
  auto basket = dv::file_diff_section("web/src/basket.js",
                                      "@@ -1,3 +1,4 @@\n import { total } from './total.js';\n-export const label = 'Basket';\n"
                                      "+export const label = 'Your basket';\n+export const count = (items) => items.length;\n"
                                      " export default total;\n",
                                      app, dv::LineState::Uncovered);
  dv::FileDiffSection logo;
  logo.path = "web/public/logo.png";
  logo.unparsed = true;
  dv::ModuleDiffSection billing_module{"billing/billing-core", {*discount}, 1, discount->covered_pct,
                                       discount->uncovered_pct, discount->has_uncovered};
  dv::ModuleDiffSection web_module{"web/shop", {*basket, logo}, 2, basket->covered_pct, basket->uncovered_pct, true};
  s.diff = {dv::ProjectDiffSection{"billing", {billing_module}, 1, discount->covered_pct, discount->uncovered_pct, false},
            dv::ProjectDiffSection{"web", {web_module}, 2, basket->covered_pct, basket->uncovered_pct, true}};
  s.ok = false;
  return s;
}

// Where the demo run goes: the kept directory when asked for, else a temporary one.
struct DemoPlace {
  std::optional<korvex_test::TempDir> temp;
  fs::path dir;
  DemoPlace() {
    if (auto keep = korvex_common::env::var("KORVEX_REPORT_PAGES_DIR"); keep && !keep->empty()) {
      dir = *keep;
      fs::remove_all(dir);
      fs::create_directories(dir);
    } else {
      temp.emplace();
      dir = temp->path();
    }
  }
};

// A copy of the page beside it with `driver` run after the page's own scripts; the driver puts
// its findings into `<pre id="result">`.
fs::path with_driver(const fs::path& page, const std::string& driver, const std::string& markup = "") {
  std::string text = korvex_test::read_file(page);
  auto end = text.rfind("</body>");
  text.insert(end, markup + "<script>\n" + driver + "\n</script>\n");
  fs::path copy = page.parent_path() / ("driven-" + page.filename().string());
  write_file(copy, text);
  return copy;
}

// The markup a driver compares what it finds with, by name, as the pages carry their data.
std::string expected_markup(const std::vector<std::pair<std::string, std::string>>& named) {
  std::string out = "<script type=\"application/json\" id=\"expected\">{";
  for (std::size_t i = 0; i < named.size(); ++i) {
    if (i > 0) out += ',';
    korvex_common::report_shell::json_string_into(out, named[i].first);
    out += ':';
    korvex_common::report_shell::json_string_into(out, named[i].second);
  }
  return out + "}</script>\n";
}

// Compares elements with markup: `same(name, element, open)` tells whether the element is exactly
// the markup of that name (each as the browser parses it, opened when asked).
constexpr const char* COMPARE_MARKUP = R"(
var expected = JSON.parse(document.getElementById('expected').textContent);
var same = function (name, element, open) {
  if (!element) return name + ': missing';
  var template = document.createElement('template');
  template.innerHTML = expected[name];
  var printed = template.content.firstElementChild;
  if (open) printed.open = true;
  return name + ': ' + (element.outerHTML === printed.outerHTML ? 'as printed' :
    element.outerHTML + '\n  printed ' + printed.outerHTML);
};
)";

std::string result_of(const std::string& dom) {
  const std::string open = "<pre id=\"result\">";
  auto start = dom.find(open);
  if (start == std::string::npos) return "no result in:\n" + dom;
  start += open.size();
  return dom.substr(start, dom.find("</pre>", start) - start);
}

// The console lines Chromium logged for the page (script errors included).
std::vector<std::string> console_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : korvex_test::lines_of(err)) {
    if (line.find(":CONSOLE") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The page's DOM once its scripts (and a driver's) had `budget` milliseconds of virtual time.
korvex_test::RunResult load(const fs::path& page, const fs::path& profile, int budget = 5000) {
  return korvex_test::run_chromium(
      page, {"--enable-logging=stderr", "--v=0", "--virtual-time-budget=" + std::to_string(budget), "--dump-dom"}, profile);
}

// Virtual time runs ahead of the frames in which the browser tells a list that its end came into
// view: a driver that waits for that polls with a budget to spare.
constexpr int SCROLL_BUDGET = 60000;

}  // namespace

TEST(ReportPagesBrowser, PhasesPageShowsItsScreenshotsWithoutScriptErrors) {
  KORVEX_REQUIRE_TOOL("chromium");
  DemoPlace place;
  DemoRun run(place.dir);
  ASSERT_TRUE(korvex::report::adapter_view::write(run.reports, run.root, run.saved()));
  auto page = run.reports / "phases.html";

  auto plain = load(page, place.dir / "profile");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(console_lines(plain.err), std::vector<std::string>{});

  // The results and the source as the page printed them.
  const std::string failure =
      "thread 'tests::discount_caps' panicked at src/invoice.rs:41:9:\nassertion `left == right` failed\n  left: 0\n "
      "right: 100";
  const std::string basket =
      "<li><strong>Passed</strong> basket shows the total (812 ms)<p><a href=\"adapters/web/shop/ui/basket%20page.png\">"
      "basket page.png</a></p><img style=\"max-width:100%\" src=\"adapters/web/shop/ui/basket%20page.png\" "
      "alt=\"basket page.png\"><p><a href=\"adapters/web/shop/ui/trace.zip\">trace</a></p></li>";
  const std::string hostile =
      "<li><strong>Passed</strong> &lt;img src=x onerror=alert(1)&gt; (1 ms)<pre>&lt;/li&gt;&lt;script&gt;alert(2)"
      "&lt;/script&gt;</pre></li>";
  const std::map<int, bool> measured{{11, true}, {12, true}, {13, true}, {16, true}, {17, true}, {18, true},
                                     {20, true}, {21, true}, {22, false}, {23, false}, {24, true}, {25, true},
                                     {28, false}, {29, false}, {30, false}};
  std::string source = "<pre>";
  int no = 0;
  for (const std::string& line : korvex_test::lines_of(INVOICE_RS)) {
    ++no;
    auto mark = measured.find(no);
    source += fmt::format("<span style=\"display:block;{}\">{:5} {}</span>",
                          mark == measured.end() ? ""
                          : mark->second         ? "background:#194f39;color:#fff"
                                                 : "background:#632e36;color:#fff",
                          no, korvex_common::report_shell::html_escape(line));
  }
  source += "</pre>";

  auto driven = load(with_driver(page, std::string(COMPARE_MARKUP) + R"(
window.addEventListener('load', function () {
  var out = [];
  document.querySelectorAll('img').forEach(function (img) {
    out.push(img.getAttribute('src') + ' ' + (img.complete && img.naturalWidth > 0 ? 'loaded' : 'broken'));
  });
  out.push('sections ' + document.querySelectorAll('main section').length + ', sources ' +
    document.querySelectorAll('main details').length + ', scripts ' + document.querySelectorAll('script:not([type])').length +
    ', data ' + document.querySelectorAll('main script[type="application/json"]').length);
  var result = function (name) {
    return Array.prototype.find.call(document.querySelectorAll('main section li:not(.test-more)'), function (item) {
      return item.textContent.indexOf(name) >= 0;
    });
  };
  out.push(same('failed', result('discount_caps'), false));
  out.push(same('basket', result('basket shows'), false));
  out.push(same('hostile', result('onerror'), false));
  var fold = document.querySelector('details.source');
  out.push('closed: ' + fold.querySelectorAll('pre').length + ' listings');
  fold.querySelector('summary').click();
  setTimeout(function () {
    out.push(fold.querySelector('summary').textContent);
    out.push(same('source', fold.querySelector(':scope > pre'), false));
    var pre = document.createElement('pre');
    pre.id = 'result';
    pre.textContent = out.join('\n');
    document.body.appendChild(pre);
  }, 100);
});)",
                                 expected_markup({{"source", source},
                                                  {"failed", "<li><strong>Failed</strong> tests::discount_caps (5 ms)<pre>" +
                                                                 korvex_common::report_shell::html_escape(failure) +
                                                                 "</pre></li>"},
                                                  {"basket", basket},
                                                  {"hostile", hostile}})),
                     place.dir / "profile");
  ASSERT_EQ(driven.status, 0) << driven.err;
  EXPECT_EQ(result_of(driven.out),
            "adapters/web/shop/ui/basket%20page.png loaded\n"
            "adapters/web/shop/ui/checkout%231%20100%25.png loaded\n"
            "sections 3, sources 1, scripts 2, data 5\n"
            "failed: as printed\n"
            "basket: as printed\n"
            "hostile: as printed\n"
            "closed: 0 listings\n"
            "billing/src/invoice.rs: 10/15 covered lines\n"
            "source: as printed");
  EXPECT_EQ(console_lines(driven.err), std::vector<std::string>{});
}

// A section with more results than the script draws at once: the rest follows as the list is
// scrolled to its end, or on the button at its end.
TEST(ReportPagesBrowser, PhasesPageDrawsALongListOfResultsAsItIsScrolled) {
  KORVEX_REQUIRE_TOOL("chromium");
  korvex_test::TempDir dir;
  DemoRun run(dir.path());
  AdapterRequest request = run.request("api", "server", "unit", "server");
  AdapterResponse response;
  response.success = true;
  for (int n = 0; n < 450; ++n) response.tests.push_back(DemoRun::result(fmt::format("case {:03}", n), TestStatus::Passed, 1));
  run.save(request, response);
  ASSERT_TRUE(korvex::report::adapter_view::write(run.reports, run.root, run.saved()));

  auto driven = load(with_driver(run.reports / "phases.html", R"(
window.addEventListener('load', function () {
  var out = [];
  var list = Array.prototype.find.call(document.querySelectorAll('main section'), function (section) {
    return section.querySelector('h2').textContent === 'api / server / unit';
  }).querySelector('ul');
  var look = function (step) {
    var drawn = list.querySelectorAll('li:not(.test-more)');
    var more = list.querySelector('li.test-more');
    out.push(step + ': ' + drawn.length + ' drawn, last ' + drawn[drawn.length - 1].textContent + ', ' +
      (more.hidden ? 'no more' : more.textContent));
  };
  look('opened');
  list.querySelector('li.test-more').scrollIntoView();
  // The browser reports the end in view at a frame of its own: wait for it (but not for ever).
  // Then the end must lie out of reach, or more would follow while the reader stays.
  var tries = 0;
  var scrolled = function () {
    if (list.querySelectorAll('li:not(.test-more)').length === 200 && ++tries < 1000) return setTimeout(scrolled, 50);
    var below = list.querySelector('li.test-more').getBoundingClientRect().top - window.innerHeight;
    out.push('end ' + (below > 1200 ? 'out of reach' : 'in reach'));
    look('scrolled to the end');
    list.querySelector('li.test-more button').click();
    look('more clicked');
    var pre = document.createElement('pre');
    pre.id = 'result';
    pre.textContent = out.join('\n');
    document.body.appendChild(pre);
  };
  setTimeout(scrolled, 50);
});)"),
                     dir / "profile", SCROLL_BUDGET);
  ASSERT_EQ(driven.status, 0) << driven.err;
  EXPECT_EQ(result_of(driven.out),
            "opened: 200 drawn, last Passed case 199 (1 ms), show more (250 not shown)\n"
            "end out of reach\n"
            "scrolled to the end: 400 drawn, last Passed case 399 (1 ms), show more (50 not shown)\n"
            "more clicked: 450 drawn, last Passed case 449 (1 ms), no more");
  EXPECT_EQ(console_lines(driven.err), std::vector<std::string>{});
}

// Sets each control of the tests section as a user would and reads which cases are visible.
constexpr const char* FILTER_DRIVER = R"(
window.addEventListener('load', function () {
  var out = [];
  var $ = function (id) { return document.getElementById(id); };
  var names = function (selector) {
    return Array.prototype.filter.call(document.querySelectorAll(selector), function (e) {
      return !e.classList.contains('test-hidden') && e.offsetParent !== null;
    }).map(function (e) { return e.dataset.label ? e.dataset.label.split(' ')[0] : (e.dataset.suite || e.dataset.project); });
  };
  var state = function (step) {
    var view = $('tests').dataset.view === 'flat' ? '#test-list-flat > details.test-case' :
      '#test-list-grouped details.test-case';
    out.push(step + ': ' + names(view).join(',') + ' | suites ' + names('details.test-suite').join(',') + ' | projects ' +
      names('details.test-project').join(','));
  };
  // How often the lists were drawn anew (emptied) since the last look.
  var watcher = new MutationObserver(function () {});
  ['test-list-grouped', 'test-list-flat'].forEach(function (id) { watcher.observe($(id), {childList: true}); });
  var redraws = [];
  var counted = function () {
    return watcher.takeRecords().filter(function (record) { return record.removedNodes.length > 0; }).length;
  };
  var type = function (value) {
    $('test-filter').value = value;
    $('test-filter').dispatchEvent(new Event('input'));
  };
  // A choice in a select, as the browser reports it: input, then change.
  var choose = function (id, value) {
    counted();
    $(id).value = value;
    $(id).dispatchEvent(new Event('input'));
    $(id).dispatchEvent(new Event('change'));
    redraws.push(counted());
  };
  try {
    state('initial');
    type('  Refund ');
    state('text');
    type('stripe');
    state('text in tags');
    type('');
    choose('test-tag', 'Reports');
    state('tag');
    choose('test-tag', 'orders');
    state('tag orders');
    choose('test-tag', '');
    choose('test-status', 'fail');
    state('failed');
    choose('test-status', 'skip');
    state('skipped');
    choose('test-status', 'all');
    choose('test-sort', 'fast');
    state('fast');
    choose('test-sort', 'slow');
    state('slow');
    $('test-view-toggle').click();
    out.push('view ' + $('test-view-toggle').textContent);
    state('flat slow');
    choose('test-status', 'fail');
    state('flat failed');
    choose('test-status', 'all');
    choose('test-sort', 'default');
    state('flat default');
    $('test-view-toggle').click();
    out.push('view ' + $('test-view-toggle').textContent);
    state('grouped default');
    out.push('lists drawn per choice: ' + redraws.join(','));
    out.push('scripts ' + (document.querySelectorAll('script:not([type])').length - 1) + ', data ' +
      document.querySelectorAll('script[type="application/json"]').length + ', images ' +
      document.querySelectorAll('img').length);
  } catch (e) {
    out.push('driver error: ' + e);
  }
  var pre = document.createElement('pre');
  pre.id = 'result';
  pre.textContent = out.join('\n');
  document.body.appendChild(pre);
});)";

TEST(ReportPagesBrowser, IndexPageFiltersItsTestsWithoutScriptErrors) {
  KORVEX_REQUIRE_TOOL("chromium");
  DemoPlace place;
  DemoRun run(place.dir);
  auto snapshot = demo_snapshot(run);
  auto written = korvex::report::html::write_html_report(snapshot);
  ASSERT_TRUE(written) << written.error().alternate();
  auto page = snapshot.html_path;

  auto plain = load(page, place.dir / "profile");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(console_lines(plain.err), std::vector<std::string>{});

  auto driven = load(with_driver(page, FILTER_DRIVER), place.dir / "profile");
  ASSERT_EQ(driven.status, 0) << driven.err;
  // Grouped: projects and suites in byte order, cases by name within their suite.
  EXPECT_EQ(result_of(driven.out),
            "initial: &lt;img,monthly_pdf,creates_invoice_ok,lists_invoices,refund_over_limit_fails,basket_total,pays_by_card"
            " | suites x,Reports,orders,checkout | projects a&amp;b\"c,billing,web\n"
            "text: refund_over_limit_fails | suites orders | projects billing\n"
            "text in tags: pays_by_card | suites checkout | projects web\n"
            "tag: monthly_pdf | suites Reports | projects billing\n"
            "tag orders: creates_invoice_ok,lists_invoices,refund_over_limit_fails | suites orders | projects billing\n"
            "failed: &lt;img,refund_over_limit_fails | suites x,orders | projects a&amp;b\"c,billing\n"
            "skipped: monthly_pdf | suites Reports | projects billing\n"
            "fast: &lt;img,monthly_pdf,lists_invoices,creates_invoice_ok,refund_over_limit_fails,basket_total,pays_by_card"
            " | suites x,Reports,orders,checkout | projects a&amp;b\"c,billing,web\n"
            "slow: &lt;img,monthly_pdf,refund_over_limit_fails,creates_invoice_ok,lists_invoices,pays_by_card,basket_total"
            " | suites x,Reports,orders,checkout | projects a&amp;b\"c,billing,web\n"
            "view flat\n"
            "flat slow: pays_by_card,basket_total,refund_over_limit_fails,creates_invoice_ok,lists_invoices,&lt;img,monthly_pdf"
            " | suites  | projects \n"
            "flat failed: refund_over_limit_fails,&lt;img | suites  | projects \n"
            "flat default: &lt;img,monthly_pdf,creates_invoice_ok,lists_invoices,refund_over_limit_fails,basket_total,"
            "pays_by_card | suites  | projects \n"
            "view grouped\n"
            "grouped default: &lt;img,monthly_pdf,creates_invoice_ok,lists_invoices,refund_over_limit_fails,basket_total,"
            "pays_by_card | suites x,Reports,orders,checkout | projects a&amp;b\"c,billing,web\n"
            "lists drawn per choice: 1,1,1,1,1,1,1,1,1,1,1\n"
            "scripts 1, data 3, images 0");
  EXPECT_EQ(console_lines(driven.err), std::vector<std::string>{});
}

namespace {

// Opens folds as a reader would, waits until their scripts have drawn them, and tells for each
// whether it shows exactly the markup the page used to print.
constexpr const char* SAME_AS_PRINTED_DRIVER = R"(
window.addEventListener('load', function () {
  var out = [];
  var grouped = document.querySelector('#test-list-grouped details.test-case');
  grouped.querySelector('summary').click();
  var file = document.querySelector('details.file');
  file.querySelector('summary').click();
  setTimeout(function () {
    out.push(same('grouped', grouped, true));
    out.push(same('diff', file.querySelector(':scope > div.diff'), false));
    document.getElementById('test-view-toggle').click();
    var flat = document.querySelectorAll('#test-list-flat > details.test-case')[1];
    flat.querySelector('summary').click();
    setTimeout(function () {
      out.push(same('flat', flat, true));
      var pre = document.createElement('pre');
      pre.id = 'result';
      pre.textContent = out.join('\n');
      document.body.appendChild(pre);
    }, 100);
  }, 100);
});)";

}  // namespace

// The cases and changed lines that the script draws from the page's data are the markup the page
// printed before it carried them as data.
TEST(ReportPagesBrowser, IndexPageDrawsWhatItPrinted) {
  KORVEX_REQUIRE_TOOL("chromium");
  namespace dv = korvex::report::diff_view;
  korvex_test::TempDir dir;
  korvex::report::test_view::TestCaseView failed;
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
  auto skipped = failed;
  skipped.status = "skipped";
  skipped.reason = "no docker";
  skipped.snippet.clear();
  skipped.elapsed_ms = 0;
  ReportSnapshot s;
  s.html_path = dir / "reports" / "index.html";
  s.tests.projects = {{"a&b", {{"http", {failed, skipped}, {}}}, {}}};
  korvex::coverage::LineMap lines{{1, true}, {2, false}};
  auto file = dv::file_diff_section("src/lib.rs", "@@ -1,2 +1,2 @@\n ctx();\n-old();\n+</div><script>\n", lines,
                                    dv::LineState::FailedPackage);
  ASSERT_TRUE(file);
  s.diff = {dv::ProjectDiffSection{"api", {dv::ModuleDiffSection{"api/core", {*file}, 1, 50.0, 50.0, true}}, 1, 50.0, 50.0, false}};
  ASSERT_TRUE(korvex::report::html::write_html_report(s));

  // The markup as the page printed it.
  const std::string grouped =
      "<details class=\"test-case\" data-status=\"FAIL\" data-ms=\"42\" data-order=\"0\" data-tags=\"a&amp;b db http "
      "login\" data-label=\"&lt;b&gt;login&lt;/b&gt; http a&amp;b\"><summary class=\"fold-summary\"><span "
      "class=\"fold-title\">&lt;b&gt;login&lt;/b&gt; <span class=\"test-meta\">· scope db · target api.db</span></span>"
      "<span class=\"fold-stats\"><span class=\"fail\">FAIL</span> · 42ms</span></summary><div class=\"test-detail\">"
      "<div class=\"test-reason\"><span class=\"neutral\">reason</span>: HTTP 500: &lt;oops&gt;</div>"
      "<div class=\"test-meta\">POST  · HTTP 500</div><div class=\"test-snippet diff fail\">"
      "<div class=\"row\"><span class=\"no\">9</span><span class=\"mark\"> </span><span class=\"code\">fn login() {"
      "</span></div><div class=\"row highlight\"><span class=\"no\">10</span><span class=\"mark\"> </span><span "
      "class=\"code\">  assert!(a &lt; b);</span></div></div></div></details>";
  const std::string flat =
      "<details class=\"test-case test-case-flat\" data-status=\"skipped\" data-ms=\"0\" data-order=\"1\" "
      "data-tags=\"a&amp;b db http login\" data-label=\"&lt;b&gt;login&lt;/b&gt; http a&amp;b\"><summary "
      "class=\"fold-summary\"><span class=\"fold-title\"><span class=\"test-path\">a&amp;b &gt; http &gt;</span> "
      "&lt;b&gt;login&lt;/b&gt; <span class=\"test-meta\">· scope db · target api.db</span></span><span "
      "class=\"fold-stats\"><span class=\"skip\">skipped</span> · 0ms</span></summary><div class=\"test-detail\">"
      "<div class=\"test-reason\"><span class=\"neutral\">reason</span>: no docker</div></div></details>";
  const std::string diff =
      "<div class=\"diff\"><div class=\"row ctx covered\"><span class=\"no\">1/1</span><span class=\"mark\"> </span>"
      "<span class=\"code\">ctx();</span></div><div class=\"row del\"><span class=\"no\">2/-</span><span "
      "class=\"mark\">-</span><span class=\"code\">old();</span></div><div class=\"row add fail-line\"><span "
      "class=\"no\">-/2</span><span class=\"mark\">+</span><span class=\"code\">&lt;/div&gt;&lt;script&gt;</span>"
      "</div></div>";
  auto driven = load(with_driver(s.html_path, std::string(COMPARE_MARKUP) + SAME_AS_PRINTED_DRIVER,
                                 expected_markup({{"grouped", grouped}, {"flat", flat}, {"diff", diff}})),
                     dir / "profile");
  ASSERT_EQ(driven.status, 0) << driven.err;
  EXPECT_EQ(result_of(driven.out), "grouped: as printed\ndiff: as printed\nflat: as printed");
  EXPECT_EQ(console_lines(driven.err), std::vector<std::string>{});
}

// A list longer than the script draws at once: the rest follows as the list is scrolled to its
// end, or on the button at its end; a filter looks at every case, drawn or not.
TEST(ReportPagesBrowser, IndexPageDrawsALongListAsItIsScrolled) {
  KORVEX_REQUIRE_TOOL("chromium");
  korvex_test::TempDir dir;
  std::vector<korvex::report::model::IntegrationRow> rows;
  for (int n = 0; n < 250; ++n) {
    auto record = nlohmann::json{{"project", "api"}, {"suite", n < 200 ? "http" : "unit"},
                                 {"test", fmt::format("case_{:03}", n)}, {"status", n % 50 == 7 ? 500u : 200u},
                                 {"elapsed_ms", static_cast<unsigned>(n)}};
    rows.push_back(*korvex::report::model::row_from_value(record));
  }
  ReportSnapshot s;
  s.html_path = dir / "reports" / "index.html";
  s.tests = korvex::report::test_view::build_tests_report(rows, {}, dir.path());
  ASSERT_TRUE(korvex::report::html::write_html_report(s));

  auto driven = load(with_driver(s.html_path, R"(
window.addEventListener('load', function () {
  var out = [];
  var $ = function (id) { return document.getElementById(id); };
  var look = function (step) {
    var view = $('tests').dataset.view === 'flat' ? '#test-list-flat > details.test-case' :
      '#test-list-grouped details.test-case';
    var drawn = document.querySelectorAll(view);
    var more = document.querySelector('#tests .test-more');
    out.push(step + ': ' + drawn.length + ' drawn, last ' + drawn[drawn.length - 1].dataset.label.split(' ')[0] +
      ', suites ' + document.querySelectorAll('details.test-suite').length + ', ' +
      (more.hidden ? 'no more' : more.textContent));
  };
  var drawn = function () {
    return document.querySelectorAll('#test-list-grouped details.test-case').length;
  };
  var steps = [
    function () { look('opened'); window.scrollTo(0, document.body.scrollHeight); },
    // The browser reports the end in view at a frame of its own: wait for it (but not for ever).
    function () { return drawn() === 100; },
    function () {
      var below = document.querySelector('#tests .test-more').getBoundingClientRect().top - window.innerHeight;
      out.push('end ' + (below > 1200 ? 'out of reach' : 'in reach'));
      look('scrolled to the end');
      document.querySelector('#tests .test-more button').click();
    },
    function () {
      look('more clicked');
      $('test-filter').value = 'case_24';
      $('test-filter').dispatchEvent(new Event('input'));
      look('filtered');
      $('test-filter').value = '';
      $('test-filter').dispatchEvent(new Event('input'));
      $('test-status').value = 'fail';
      $('test-status').dispatchEvent(new Event('input'));
      look('failures');
      $('test-status').value = 'all';
      $('test-status').dispatchEvent(new Event('input'));
      $('test-view-toggle').click();
      look('flat');
    }
  ];
  var tries = 0;
  var next = function () {
    try {
      // A step that says so is tried again a little later.
      if (steps[0]() === true && ++tries < 1000) return setTimeout(next, 50);
      steps.shift();
    } catch (e) {
      out.push('driver error: ' + e);
      steps = [];
    }
    if (steps.length) return setTimeout(next, 50);
    var pre = document.createElement('pre');
    pre.id = 'result';
    pre.textContent = out.join('\n');
    document.body.appendChild(pre);
  };
  next();
});)"),
                     dir / "profile", SCROLL_BUDGET);
  ASSERT_EQ(driven.status, 0) << driven.err;
  EXPECT_EQ(result_of(driven.out),
            "opened: 100 drawn, last case_099, suites 1, show more (150 not shown)\n"
            "end out of reach\n"
            "scrolled to the end: 200 drawn, last case_199, suites 1, show more (50 not shown)\n"
            "more clicked: 250 drawn, last case_249, suites 2, no more\n"
            "filtered: 10 drawn, last case_249, suites 1, no more\n"
            "failures: 5 drawn, last case_207, suites 2, no more\n"
            "flat: 100 drawn, last case_099, suites 0, show more (150 not shown)");
  EXPECT_EQ(console_lines(driven.err), std::vector<std::string>{});
}
