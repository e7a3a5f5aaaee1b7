// The report pages in a real browser (headless Chromium): they load without a script error, show
// everything they print with scripts blocked, stay within the window with long and right-to-left
// names, the phases page's screenshots resolve through their percent-encoded links, and the index
// page's test filter works on the printed cases. Set KORVEX_REPORT_PAGES_DIR to keep the demo pages
// there (scripts/report-screenshots does, to take the screenshots under docs/).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <filesystem>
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
  // Declared first on purpose: `reports` and `root` are initialised from `dir` in declaration
  // order, so moving `dir` below them would build both paths from an empty path.
  fs::path dir;
  fs::path reports = dir / "run" / "reports";
  fs::path root = dir / "repo";

  // Builds the run's reports directory: it writes the source file, then three invocations are
  // saved in order (cargo unit, ui, hostile integration), and `packages` grows by one entry per
  // save.
  explicit DemoRun(fs::path at) : dir(std::move(at)) {
    // Written before the coverage file so that its `SF:` path names a real file under `root`,
    // whose lines the phases page can list beside their hit counts.
    write_file(root / "billing" / "src" / "invoice.rs", INVOICE_RS);

    auto unit = request("billing", "billing-core", "unit", "billing");
    // Of the 15 `DA` lines for invoice.rs, ten have hits (11–13, 16–18, 20–21, 24–25) and five
    // have none (22–23, 28–30). That gives the "10/15 covered lines" and the six marked runs the
    // phases test expects. The second record is a file outside `root`, and the test expects only
    // one source fold.
    write_file(unit.output / "lcov.info",
               "TN:\nSF:" + (root / "billing" / "src" / "invoice.rs").string() +
                   "\nDA:11,4\nDA:12,4\nDA:13,4\nDA:16,2\nDA:17,2\nDA:18,2\nDA:20,1\nDA:21,1\nDA:22,0\nDA:23,0\n"
                   "DA:24,1\nDA:25,1\nDA:28,0\nDA:29,0\nDA:30,0\nend_of_record\n"
                   "SF:/home/dev/.cargo/registry/src/serde-1.0/src/lib.rs\nDA:1,1\nend_of_record\n");
    // `success = false` together with a failed test and a diagnostic makes this the one failing
    // package of the three.
    AdapterResponse cargo;
    cargo.success = false;
    cargo.diagnostics = {"cargo test exited with status 101"};
    cargo.tests = {result("tests::adds_lines", TestStatus::Passed, 3), result("tests::discount_caps", TestStatus::Failed, 5),
                   result("tests::formats_later", TestStatus::Skipped, 0)};
    // Index 1 is the `Failed` result in the list above, so the panic message goes on the failing
    // case. Reordering that list would move the message to another test.
    cargo.tests[1].message =
        "thread 'tests::discount_caps' panicked at src/invoice.rs:41:9:\nassertion `left == right` failed\n  left: 0\n "
        "right: 100";
    // The response names the lcov file by its path in the output directory; the page reads
    // coverage from there.
    cargo.coverage = {unit.output / "lcov.info"};
    save(unit, cargo);

    auto ui = request("web", "shop", "ui", "web");
    // The file names hold a space, a `#` and a `%`. The phases test expects them in `src` as
    // `%20`, `%23` and `%25`; an unencoded `#` would start a fragment and `%` an escape.
    fs::copy_file(korvex_test::fixtures_dir() / "report" / "app-shot.png", ui.output / "basket page.png");
    fs::copy_file(korvex_test::fixtures_dir() / "report" / "app-shot.png", ui.output / "checkout#1 100%.png");
    // A non-image attachment: the phases test lists only `img` elements and expects exactly the
    // two screenshots, so the zip must not be shown as an image.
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

    // Project and package names carrying `&`, `"`, `'`, `<` and `>`. The phase directory is given
    // the plain name "hostile" so that the files on disk do not depend on escaping.
    auto hostile = request("a&b\"c", "pkg'<x>", "integration", "hostile");
    AdapterResponse odd;
    odd.success = true;
    // The diagnostic, test name and message each try to close the surrounding elements and start a
    // script. The pages must print them as text, and the index filter output shows such a name
    // back as `&lt;img ...&gt;`.
    odd.diagnostics = {"</pre></section><script>alert(1)</script>"};
    auto img = result("<img src=x onerror=alert(1)>", TestStatus::Passed, 1);
    img.message = "</li><script>alert(2)</script>";
    odd.tests = {img};
    save(hostile, odd);
  }

  // `dir_name` names the phase's output directory. The directory is created here because the
  // constructor writes coverage and screenshots into `r.output` before anything is saved.
  AdapterRequest request(const std::string& project, const std::string& package, const std::string& phase,
                         const std::string& dir_name) const {
    AdapterRequest r = korvex_test::run_request(reports, root, project, package, phase, dir_name, "Cargo.toml");
    fs::create_directories(r.output);
    return r;
  }

  // Static so that tests can build extra results before calling `save` on an existing run.
  static TestResult result(std::string name, TestStatus status, std::uint64_t ms) {
    return korvex_test::test_result(std::move(name), status, ms);
  }

  // The (project, package) pair is recorded alongside the saved files because `saved()` looks up
  // result directories only for the packages listed here. A save made without this call would not
  // appear on the pages.
  void save(const AdapterRequest& request, const AdapterResponse& response) {
    korvex_test::save_invocation(request, response, reports);
    packages.push_back({request.project, request.package});
  }

  // Reads back every invocation saved so far, found through the directories of the recorded
  // packages, in the form the HTML writers take.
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
  // Must exist before `build_tests_report` runs, since the plan below points two tests at lines in
  // this file under `run.root`.
  write_file(run.root / "billing" / "tests" / "orders.rs", ORDERS_TEST_RS);
  korvex::preflight::PreflightPlan plan;
  // Only two of the integration records get a discovered location; the other rows carry no plan
  // entry, so only these two can show source.
  for (auto [name, line] : {std::pair{"creates_invoice_ok", 5}, std::pair{"refund_over_limit_fails", 12}}) {
    korvex::discover::DiscoveredTest test;
    test.name = name;
    test.file = "billing/tests/orders.rs";
    test.line = static_cast<std::uint64_t>(line);
    plan.tests.push_back(test);
  }

  // Seven records covering the variants: one without `full_name`, one with a string status
  // "skipped" and a reason, one without `scope`, a 422 with a response body, and the hostile
  // project with a markup body.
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
  // The optional from `row_from_value` is dereferenced unchecked, so every record here must
  // convert to a row; one that does not would be read through an empty optional.
  for (const char* record : records) rows.push_back(*model::row_from_value(nlohmann::json::parse(record)));

  ReportSnapshot s;
  s.run_id = "20261216-120000-demo";
  s.html_path = run.reports / "index.html";
  s.root = run.root;
  s.integration = rows;
  // The test rows are built from the same rows kept in `integration`, the discovered plan and the
  // root that holds orders.rs.
  s.tests = korvex::report::test_view::build_tests_report(rows, plan, run.root);
  // The run, skipped and failed counts come from the rows rather than being typed in, so adding a
  // record changes them consistently.
  auto counts = model::count_rows(rows, 0);
  s.tests_run = counts.run;
  s.tests_skipped = counts.skipped;
  s.tests_failed = counts.failed;
  s.coverage_on = true;
  // The coverage totals are fixed figures, not derived from the lcov file or rows; they only need
  // to be plausible for the page to print.
  s.totals = {.unit = CoverageSummary{.lines_hit = 10, .lines_found = 15, .functions_hit = 4, .functions_found = 5},
              .integration = CoverageSummary{.lines_hit = 6, .lines_found = 15, .functions_hit = 3, .functions_found = 5},
              .total = CoverageSummary{.lines_hit = 11, .lines_found = 15, .functions_hit = 4, .functions_found = 5}};

  // Designated initialisers must follow the members' declaration order, hence coverage first and
  // `passed` last. `passed = false` matches the failed cargo invocation.
  model::ProjectReport core{.changed_unit =
                                CoverageSummary{.lines_hit = 7, .lines_found = 10, .functions_hit = 3, .functions_found = 4},
                            .changed_integration =
                                CoverageSummary{.lines_hit = 4, .lines_found = 10, .functions_hit = 2, .functions_found = 4},
                            .changed_total =
                                CoverageSummary{.lines_hit = 8, .lines_found = 10, .functions_hit = 3, .functions_found = 4},
                            .project = "billing",
                            .package = "billing-core",
                            .changed_files = {},
                            .passed = false};
  model::ProjectReport shop{.changed_unit =
                                CoverageSummary{.lines_hit = 2, .lines_found = 6, .functions_hit = 1, .functions_found = 2},
                            .changed_integration =
                                CoverageSummary{.lines_hit = 0, .lines_found = 0, .functions_hit = 0, .functions_found = 0},
                            .changed_total =
                                CoverageSummary{.lines_hit = 2, .lines_found = 6, .functions_hit = 1, .functions_found = 2},
                            .project = "web",
                            .package = "shop",
                            .changed_files = {},
                            .passed = true};
  // No unit or integration figures and an empty total: the hostile package is shown with missing
  // coverage next to the two measured ones.
  model::ProjectReport odd{.changed_unit = std::nullopt,
                           .changed_integration = std::nullopt,
                           .changed_total = CoverageSummary{},
                           .project = "a&b\"c",
                           .package = "pkg'<x>",
                           .changed_files = {},
                           .passed = true};
  s.projects = {core, shop, odd};
  // These counts agree with the `passed` flags above: two packages pass and one fails, out of
  // three.
  s.packages_total = 3;
  s.packages_passed = 2;
  s.packages_failed = 1;
  s.changed_unit = CoverageSummary{.lines_hit = 9, .lines_found = 16, .functions_hit = 4, .functions_found = 6};
  s.changed_integration = CoverageSummary{.lines_hit = 4, .lines_found = 10, .functions_hit = 2, .functions_found = 4};
  s.changed_total = CoverageSummary{.lines_hit = 10, .lines_found = 16, .functions_hit = 4, .functions_found = 6};

  korvex::coverage::LineMap invoice{{20, true}, {21, true}, {22, false}, {23, false}, {24, true}, {25, true}};
  auto discount = dv::file_diff_section(
      "billing/src/invoice.rs",
      "diff --git a/billing/src/invoice.rs b/billing/src/invoice.rs\n--- a/billing/src/invoice.rs\n+++ "
      "b/billing/src/invoice.rs\n@@ -18,5 +18,9 @@ pub fn invoice_total(lines: &[Line]) -> u64 {\n }\n \n-pub fn "
      "apply_discount(total: u64, percent: u64) -> u64 {\n+pub fn apply_discount(total: u64, percent: u8) -> u64 {\n+    if "
      "percent >= 100 {\n+        return 0;\n+    }\n     total - total * u64::from(percent) / 100\n }\n",
      invoice, dv::LineState::FailedPackage);
  korvex::coverage::LineMap app{{1, true}, {2, true}, {3, false}, {4, true}};
  // A hunk without `diff --git` or file headers, to show that a bare hunk is still listed.
  auto basket = dv::file_diff_section("web/src/basket.js",
                                      "@@ -1,3 +1,4 @@\n import { total } from './total.js';\n-export const label = 'Basket';\n"
                                      "+export const label = 'Your basket';\n+export const count = (items) => items.length;\n"
                                      " export default total;\n",
                                      app, dv::LineState::Uncovered);
  // A file marked as unparsed, with no hunks or line map, stands for a changed file that has no
  // text diff.
  dv::FileDiffSection logo;
  logo.path = "web/public/logo.png";
  logo.unparsed = true;
  // The module's percentages are copied from its single file, so module and file agree.
  dv::ModuleDiffSection billing_module{.name = "billing/billing-core",
                                       .files = {*discount},
                                       .file_count = 1,
                                       .covered_pct = discount->covered_pct,
                                       .uncovered_pct = discount->uncovered_pct,
                                       .has_uncovered = discount->has_uncovered};
  // `has_uncovered` is set directly here rather than taken from `basket`, while the percentages
  // still come from `basket` alone.
  dv::ModuleDiffSection web_module{.name = "web/shop",
                                   .files = {*basket, logo},
                                   .file_count = 2,
                                   .covered_pct = basket->covered_pct,
                                   .uncovered_pct = basket->uncovered_pct,
                                   .has_uncovered = true};
  // The two projects mirror the packages: billing is marked not all passed, in line with its
  // failed package, and web as all passed.
  s.diff = {dv::ProjectDiffSection{.name = "billing",
                                   .modules = {billing_module},
                                   .file_count = 1,
                                   .covered_pct = discount->covered_pct,
                                   .uncovered_pct = discount->uncovered_pct,
                                   .all_passed = false},
            dv::ProjectDiffSection{.name = "web",
                                   .modules = {web_module},
                                   .file_count = 2,
                                   .covered_pct = basket->covered_pct,
                                   .uncovered_pct = basket->uncovered_pct,
                                   .all_passed = true}};
  // Set to false because a package and integration cases failed.
  s.ok = false;
  return s;
}

// Where the demo run goes: the kept directory when asked for, else a temporary one.
struct DemoPlace {
  // Engaged only when no kept directory is asked for, and then `dir` points into it.
  std::optional<korvex_test::TempDir> temp;
  fs::path dir;
  DemoPlace() {
    // An empty value counts as unset. The kept directory is removed and recreated first, so pages
    // from an earlier run never mix with these; whatever is at that path is deleted.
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
  // The page must contain `</body>`: with `rfind` returning npos, `insert` would throw
  // `std::out_of_range`.
  std::string text = korvex_test::read_file(page);
  auto end = text.rfind("</body>");
  // Extra markup goes before the driver script, and both end up after the page's own scripts, so
  // the driver sees the page as its scripts leave it.
  text.insert(end, markup + "<script>\n" + driver + "\n</script>\n");
  // The copy sits beside the page so that relative links, such as the screenshot paths, resolve
  // exactly as they do from the original.
  fs::path copy = page.parent_path() / ("driven-" + page.filename().string());
  write_file(copy, text);
  return copy;
}
// Reads the driver's report out of the dumped DOM. Because it is serialised DOM, `<`, `>` and `&`
// in the report come back as entities, which is why the expected strings hold `&lt;` and `&amp;`.
std::string result_of(const std::string& dom) {
  const std::string open = "<pre id=\"result\">";
  auto start = dom.find(open);
  // With no report element, the whole DOM is returned so the failing comparison prints what the
  // browser produced.
  if (start == std::string::npos) return "no result in:\n" + dom;
  start += open.size();
  // If no `</pre>` follows, `find` yields npos and the substring runs to the end of the DOM.
  return dom.substr(start, dom.find("</pre>", start) - start);
}

// The console lines Chromium logged for the page (script errors included).
std::vector<std::string> console_lines(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : korvex_test::lines_of(err)) {
    // With logging sent to stderr, Chromium tags each page console message with `:CONSOLE`; every
    // other stderr line is dropped, so an empty result means the page logged nothing.
    if (line.find(":CONSOLE") != std::string::npos) out.push_back(line);
  }
  return out;
}

// The page's DOM once its scripts (and a driver's) had `budget` milliseconds of virtual time.
korvex_test::RunResult load(const fs::path& page, const fs::path& profile, int budget = 5000,
                            const std::vector<std::string>& extra = {}) {
  // The virtual time budget lets the page's timers and load handlers run before `--dump-dom`
  // writes the DOM to standard output, while console logging goes to standard error.
  std::vector<std::string> args{"--enable-logging=stderr", "--v=0", "--virtual-time-budget=" + std::to_string(budget),
                                "--dump-dom"};
  // Extra flags, such as a window size, come after the fixed ones.
  args.insert(args.end(), extra.begin(), extra.end());
  return korvex_test::run_chromium(page, args, profile);
}

// The page's DOM as the browser parsed it with scripts blocked by a content policy, as a CI artifact
// viewer that serves pages under a script-blocking policy shows it (a copy beside the page carries
// the policy).
korvex_test::RunResult load_without_scripts(const fs::path& page, const fs::path& profile) {
  std::string text = korvex_test::read_file(page);
  // Inserts right after the 6 characters of `<head>`, so the page must contain that exact tag with
  // no attributes. The policy blocks every script, including inline ones.
  text.insert(text.find("<head>") + 6, "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'\">");
  const fs::path copy = page.parent_path() / ("blocked-" + page.filename().string());
  write_file(copy, text);
  // No virtual time budget is passed here, since no script can run.
  return korvex_test::run_chromium(copy, {"--dump-dom"}, profile);
}

// The text of a dumped DOM outside its script elements and tags: what a reader can see and find
// (entities left as the DOM writes them).
std::string text_outside_scripts(std::string dom) {
  // Each search restarts at `at`, because erasing shifts the remaining text back to that position.
  // A script with no closing tag is erased to the end of the DOM.
  for (auto at = dom.find("<script"); at != std::string::npos; at = dom.find("<script", at)) {
    const auto end = dom.find("</script>", at);
    // 9 is the length of `</script>`, so the closing tag is erased along with the element.
    dom.erase(at, end == std::string::npos ? std::string::npos : end + 9 - at);
  }
  std::string out;
  bool in_tag = false;
  // Drops every character from a `<` through the next `>`, inclusive. Entities are kept as the DOM
  // writes them, so searches must use `-&gt;` rather than `->`.
  for (char c : dom) {
    if (c == '<') in_tag = true;
    if (!in_tag) out += c;
    if (c == '>') in_tag = false;
  }
  return out;
}

// The result a driver leaves, with `body` between its setup and its report.
std::string driver_script(const std::string& body) {
  // The body runs inside a load listener, after the page's own scripts, and must push its findings
  // onto `out`. An exception is caught and reported as a line, so the test sees a driver error
  // instead of a missing report. The report is set through `textContent`, so it is never parsed as
  // markup.
  return "window.addEventListener('load', function () {\n  var out = [];\n  try {\n" + body +
         "\n  } catch (e) {\n    out.push('driver error: ' + e);\n  }\n  var pre = document.createElement('pre');\n"
         "  pre.id = 'result';\n  pre.textContent = out.join('\\n');\n  document.body.appendChild(pre);\n});";
}

}  // namespace

TEST(ReportPagesBrowser, PhasesPageShowsItsScreenshotsWithoutScriptErrors) {
  KORVEX_REQUIRE_TOOL("chromium");
  DemoPlace place;
  DemoRun run(place.dir);
  // Writes only the phases page from the saved invocations; the index page is not needed here.
  ASSERT_TRUE(korvex::report::adapter_view::write(run.reports, run.root, run.saved()));
  auto page = run.reports / "phases.html";

  // A plain load first: the page alone must log nothing to the console, before any driver is
  // added.
  auto plain = load(page, place.dir / "profile");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(console_lines(plain.err), std::vector<std::string>{});

  auto driven = load(with_driver(page, driver_script(R"(
  document.querySelectorAll('img').forEach(function (img) {
    out.push(img.getAttribute('src') + ' ' + (img.complete && img.naturalWidth > 0 ? 'loaded' : 'broken'));
  });
  out.push('sections ' + document.querySelectorAll('main section').length + ', results ' +
    document.querySelectorAll('main li').length + ', sources ' + document.querySelectorAll('main details').length);
  var fold = document.querySelector('details.source');
  var listing = fold.querySelector('pre');
  out.push('closed: ' + (listing.checkVisibility() ? 'shown' : 'not shown'));
  fold.open = true;
  out.push(fold.querySelector('summary').textContent + ', ' + (listing.textContent.split('\n').length - 1) +
    ' lines, ' + (listing.checkVisibility() ? 'shown' : 'not shown'));
  // Each marked run is as wide as the listing, so that a marked line is coloured to its end.
  var runs = listing.querySelectorAll('span');
  var width = listing.getBoundingClientRect().width;
  out.push(runs.length + ' marked runs, ' + (Array.prototype.every.call(runs, function (run) {
    return run.getBoundingClientRect().width > width - 40;
  }) ? 'full width' : 'cut short') + ', first ' + getComputedStyle(runs[0]).backgroundColor);)")),
                     place.dir / "profile");
  ASSERT_EQ(driven.status, 0) << driven.err;
  // Three sections, one per saved invocation. Six results: three cargo, two ui and one hostile.
  // One source fold, for invoice.rs. The listing has 31 lines: one per source line, each ending in
  // a newline, so splitting gives 32 pieces minus one.
  EXPECT_EQ(result_of(driven.out),
            "adapters/web/shop/ui/basket%20page.png loaded\n"
            "adapters/web/shop/ui/checkout%231%20100%25.png loaded\n"
            "sections 3, results 6, sources 1\n"
            "closed: not shown\n"
            "billing/src/invoice.rs: 10/15 covered lines, 31 lines, shown\n"
            "6 marked runs, full width, first rgb(25, 79, 57)");
  // The driven copy must also log nothing; a driver error would show in the report rather than on
  // the console.
  EXPECT_EQ(console_lines(driven.err), std::vector<std::string>{});
}

// With scripts blocked both pages still show everything: the failing test and its message, the
// changed files with their lines, every phases-page test and every measured line.
TEST(ReportPagesBrowser, PagesShowEverythingWithScriptsBlocked) {
  KORVEX_REQUIRE_TOOL("chromium");
  korvex_test::TempDir dir;
  DemoRun run(dir.path());
  AdapterRequest request = run.request("api", "server", "unit", "server");
  AdapterResponse response;
  response.success = true;
  // 450 extra passing cases, "case 000" to "case 449", so that a long phases list must be printed
  // in full in the markup, not left to scripts to fill in.
  for (int n = 0; n < 450; ++n) response.tests.push_back(DemoRun::result(fmt::format("case {:03}", n), TestStatus::Passed, 1));
  run.save(request, response);
  auto snapshot = demo_snapshot(run);
  ASSERT_TRUE(korvex::report::html::write_html_report(snapshot, run.saved()));

  // The profile directory is shared by both loads of this test.
  auto index = load_without_scripts(snapshot.html_path, dir / "profile");
  ASSERT_EQ(index.status, 0) << index.err;
  const std::string shown = text_outside_scripts(index.out);
  // The expected strings come from the demo data: "HTTP 422" from the refund record's status, "no
  // docker" from the skipped record's reason, and two added lines from the diffs, with `>` as
  // `&gt;` because entities are left in.
  for (const char* text : {"refund_over_limit_fails", "reason: HTTP 422", "POST /refunds · HTTP 422", "monthly_pdf",
                           "no docker", "billing/src/invoice.rs", "pub fn apply_discount(total: u64, percent: u8) -&gt; u64 {",
                           "web/src/basket.js", "export const count = (items) =&gt; items.length;"}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text;
  }

  auto phases = load_without_scripts(run.reports / "phases.html", dir / "profile");
  ASSERT_EQ(phases.status, 0) << phases.err;
  const std::string listed = text_outside_scripts(phases.out);
  for (const char* text : {"tests::discount_caps", "assertion `left == right` failed", "basket shows the total",
                           "   22         return 0;"}) {
    EXPECT_NE(listed.find(text), std::string::npos) << text;
  }
  // The streamed message shows the first index that is missing.
  for (int n = 0; n < 450; ++n) EXPECT_NE(listed.find(fmt::format("case {:03} (1 ms)", n)), std::string::npos) << n;
}

// One long name, a name with a right-to-left mark, a long message and the wide coverage cells of
// a large run: both pages stay within the window at 1400 and at 420 pixels, the packages' status
// column is in view at 1400, and a name leaves the text around it in its order.
TEST(ReportPagesBrowser, PagesStayInTheWindowAndIsolateTheirNames) {
  KORVEX_REQUIRE_TOOL("chromium");
  korvex_test::TempDir dir;
  DemoRun run(dir.path());
  // A 10,000-character name with no break opportunity, which must not widen either page.
  const std::string long_name = "long_" + std::string(10000, 'x');
  // Hebrew letters and a right-to-left mark.
  const std::string rtl_name = "\xD7\x90\xD7\x91\xD7\x92 test \xE2\x80\x8F";
  AdapterRequest request = run.request("api", "server", "unit", "server");
  AdapterResponse response;
  response.success = false;
  auto failed = DemoRun::result(long_name, TestStatus::Failed, 9);
  failed.message = "assertion failed: " + std::string(5000, 'y');
  response.tests = {failed, DemoRun::result(rtl_name, TestStatus::Passed, 9)};
  response.diagnostics = {"error: " + std::string(5000, 'z')};
  run.save(request, response);
  auto snapshot = demo_snapshot(run);
  // The two awkward names are also added as integration rows, so both pages carry them. The tests
  // report is rebuilt with an empty plan, since these rows have no discovered source.
  auto rows = snapshot.integration;
  for (const auto& name : {long_name, rtl_name}) {
    auto record = nlohmann::json{{"project", "api"}, {"suite", "http"}, {"test", name}, {"status", 200}, {"elapsed_ms", 9}};
    rows.push_back(*korvex::report::model::row_from_value(record));
  }
  snapshot.tests = korvex::report::test_view::build_tests_report(rows, {}, run.root);
  for (auto& project : snapshot.projects) {
    // Six-digit figures widen the coverage cells of every package row.
    const CoverageSummary wide{.lines_hit = 176400, .lines_found = 235300, .functions_hit = 12000, .functions_found = 15000};
    project.changed_unit = project.changed_integration = wide;
    project.changed_total = wide;
  }
  // Three times `wide` in each field (3 × 176400 = 529200, 3 × 235300 = 705900, and so on),
  // matching the three packages' rows.
  const CoverageSummary all{.lines_hit = 529200, .lines_found = 705900, .functions_hit = 36000, .functions_found = 45000};
  snapshot.changed_unit = snapshot.changed_integration = all;
  snapshot.changed_total = all;
  ASSERT_TRUE(korvex::report::html::write_html_report(snapshot, run.saved()));

  const std::string driver = driver_script(R"(
  var width = document.documentElement.scrollWidth;
  out.push(width <= window.innerWidth ? 'within' : 'wider: ' + width + ' > ' + window.innerWidth);
  var status = document.querySelector('#projects_summary th:last-child');
  if (status) {
    var wrap = document.querySelector('#projects_summary .table-wrap').getBoundingClientRect();
    out.push('status column ' + (status.getBoundingClientRect().right <= wrap.right + 1 ? 'in view' : 'off screen'));
  }
  // The text after an isolated name keeps its order: "(", "9", "ms".
  var item = Array.prototype.find.call(document.querySelectorAll('main li'), function (li) {
    return li.textContent.indexOf('test \u200f') >= 0;
  });
  if (item) {
    var node = item.lastChild;
    var at = node.data.lastIndexOf('(9 ms)');
    var left = function (offset) {
      var range = document.createRange();
      range.setStart(node, at + offset);
      range.setEnd(node, at + offset + 1);
      return range.getBoundingClientRect().left;
    };
    out.push(left(0) < left(1) && left(1) < left(3) ? 'duration in order' : 'duration turned round');
  }
  var names = document.querySelectorAll('#test-list-grouped bdi');
  if (names.length) {
    out.push('names ' + (Array.prototype.every.call(names, function (name) {
      return getComputedStyle(name).unicodeBidi === 'isolate';
    }) ? 'isolated' : 'not isolated'));
  })");
  // The same driver runs on both pages at both widths. Only the index page has `#projects_summary`
  // and grouped `bdi` names, and only the phases page has the right-to-left item, so each expected
  // report holds just the lines whose elements exist on that page.
  for (int width : {1400, 420}) {
    const std::vector<std::string> window{"--window-size=" + std::to_string(width) + ",900"};
    // Each load drives a fresh `driven-` copy of the page, overwriting the one from the previous
    // width.
    auto index = load(with_driver(snapshot.html_path, driver), dir / "profile", 5000, window);
    ASSERT_EQ(index.status, 0) << index.err;
    // At 420 pixels the table scrolls within its frame; the page does not.
    EXPECT_EQ(result_of(index.out), std::string("within\nstatus column ") + (width == 1400 ? "in view" : "off screen") +
                                        "\nnames isolated")
        << width;
    // The phases page has no status column or grouped names, so only the width and duration lines
    // are expected.
    auto phases = load(with_driver(run.reports / "phases.html", driver), dir / "profile", 5000, window);
    ASSERT_EQ(phases.status, 0) << phases.err;
    EXPECT_EQ(result_of(phases.out), "within\nduration in order") << width;
  }
}

// Sets each control of the tests section as a user would and reads which cases are visible.
constexpr const char* FILTER_DRIVER = R"(
  var $ = function (id) { return document.getElementById(id); };
  var names = function (selector) {
    return Array.prototype.filter.call(document.querySelectorAll(selector), function (e) {
      return e.offsetParent !== null;
    }).map(function (e) {
      return e.classList.contains('test-case') ? e.querySelector('bdi').textContent : (e.dataset.suite || e.dataset.project);
    });
  };
  var state = function (step) {
    var view = $('tests').dataset.view === 'flat' ? '#test-list-flat .test-case' : '#test-list-grouped .test-case';
    out.push(step + ': ' + names(view).join(',') + ' | suites ' + names('details.test-suite').join(',') + ' | projects ' +
      names('details.test-project').join(','));
  };
  // What the second report of a choice changed (a select reports it as input, then change).
  var watcher = new MutationObserver(function () {});
  watcher.observe($('tests'), {attributes: true, childList: true, subtree: true});
  var repeated = [];
  var type = function (value) {
    $('test-filter').value = value;
    $('test-filter').dispatchEvent(new Event('input'));
  };
  var choose = function (id, value) {
    $(id).value = value;
    $(id).dispatchEvent(new Event('input'));
    watcher.takeRecords();
    $(id).dispatchEvent(new Event('change'));
    repeated.push(watcher.takeRecords().length);
  };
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
  out.push('changed by a repeated choice: ' + repeated.join(','));
  out.push('scripts ' + (document.querySelectorAll('script:not([type])').length - 1) + ', data ' +
    document.querySelectorAll('script[type]').length + ', images ' + document.querySelectorAll('img').length);)";

TEST(ReportPagesBrowser, IndexPageFiltersItsTestsWithoutScriptErrors) {
  KORVEX_REQUIRE_TOOL("chromium");
  DemoPlace place;
  // Uses the place that can be kept, so this index page can remain on disk for screenshots.
  DemoRun run(place.dir);
  auto snapshot = demo_snapshot(run);
  auto written = korvex::report::html::write_html_report(snapshot, run.saved());
  ASSERT_TRUE(written) << written.error().alternate();
  auto page = snapshot.html_path;

  auto plain = load(page, place.dir / "profile");
  ASSERT_EQ(plain.status, 0) << plain.err;
  // The index page alone must log nothing before the filter driver is added.
  EXPECT_EQ(console_lines(plain.err), std::vector<std::string>{});

  // The driver sets each control through its value and events rather than the page's functions, so
  // it tests the listeners the page installs.
  auto driven = load(with_driver(page, driver_script(FILTER_DRIVER)), place.dir / "profile");
  ASSERT_EQ(driven.status, 0) << driven.err;
  // Grouped: projects and suites in byte order, cases by name within their suite.
  EXPECT_EQ(result_of(driven.out),
            "initial: &lt;img src=x onerror=alert(1)&gt;,monthly_pdf,creates_invoice_ok,lists_invoices,"
            "refund_over_limit_fails,basket_total,pays_by_card | suites x,Reports,orders,checkout | projects a&amp;b\"c,billing,web\n"
            "text: refund_over_limit_fails | suites orders | projects billing\n"
            "text in tags: pays_by_card | suites checkout | projects web\n"
            "tag: monthly_pdf | suites Reports | projects billing\n"
            "tag orders: creates_invoice_ok,lists_invoices,refund_over_limit_fails | suites orders | projects billing\n"
            "failed: &lt;img src=x onerror=alert(1)&gt;,refund_over_limit_fails | suites x,orders | projects a&amp;b\"c,billing\n"
            "skipped: monthly_pdf | suites Reports | projects billing\n"
            "fast: &lt;img src=x onerror=alert(1)&gt;,monthly_pdf,lists_invoices,creates_invoice_ok,refund_over_limit_fails,"
            "basket_total,pays_by_card | suites x,Reports,orders,checkout | projects a&amp;b\"c,billing,web\n"
            "slow: &lt;img src=x onerror=alert(1)&gt;,monthly_pdf,refund_over_limit_fails,creates_invoice_ok,lists_invoices,"
            "pays_by_card,basket_total | suites x,Reports,orders,checkout | projects a&amp;b\"c,billing,web\n"
            "view flat\n"
            "flat slow: pays_by_card,basket_total,refund_over_limit_fails,creates_invoice_ok,lists_invoices,"
            "&lt;img src=x onerror=alert(1)&gt;,monthly_pdf | suites  | projects \n"
            "flat failed: refund_over_limit_fails,&lt;img src=x onerror=alert(1)&gt; | suites  | projects \n"
            "flat default: &lt;img src=x onerror=alert(1)&gt;,monthly_pdf,creates_invoice_ok,lists_invoices,"
            "refund_over_limit_fails,basket_total,pays_by_card | suites  | projects \n"
            "view grouped\n"
            "grouped default: &lt;img src=x onerror=alert(1)&gt;,monthly_pdf,creates_invoice_ok,lists_invoices,"
            "refund_over_limit_fails,basket_total,pays_by_card | suites x,Reports,orders,checkout | projects a&amp;b\"c,billing,web\n"
            "changed by a repeated choice: 0,0,0,0,0,0,0,0,0,0,0\n"
            "scripts 1, data 0, images 0");
  EXPECT_EQ(console_lines(driven.err), std::vector<std::string>{});
}

// A list of cases in several blocks: a filter hides the blocks left without a case and gives the
// others the height of the cases they still show; sorting moves cases across blocks, each keeping
// its size; the flat list is made on the first switch.
TEST(ReportPagesBrowser, IndexPageFiltersALongListBlockByBlock) {
  KORVEX_REQUIRE_TOOL("chromium");
  korvex_test::TempDir dir;
  std::vector<korvex::report::model::IntegrationRow> rows;
  for (int n = 0; n < 250; ++n) {
    // 250 cases: the first 200 in suite "http" and the rest in "unit". Those with `n % 50 == 7`
    // (7, 57, 107, 157, 207) fail, and each case takes `n` milliseconds.
    auto record = nlohmann::json{{"project", "api"}, {"suite", n < 200 ? "http" : "unit"},
                                 {"test", fmt::format("case_{:03}", n)}, {"status", n % 50 == 7 ? 500u : 200u},
                                 {"elapsed_ms", static_cast<unsigned>(n)}};
    rows.push_back(*korvex::report::model::row_from_value(record));
  }
  ReportSnapshot s;
  s.html_path = dir / "reports" / "index.html";
  s.tests = korvex::report::test_view::build_tests_report(rows, {}, dir.path());
  // No saved invocations are passed, so only the index page with its tests section is written.
  ASSERT_TRUE(korvex::report::html::write_html_report(s, {}));

  auto driven = load(with_driver(s.html_path, driver_script(R"(
  var $ = function (id) { return document.getElementById(id); };
  var look = function (step) {
    var list = $('tests').dataset.view === 'flat' ? $('test-list-flat') : $('test-list-grouped');
    var shown = Array.prototype.filter.call(list.querySelectorAll('.test-case'), function (fold) {
      return fold.offsetParent !== null;
    });
    var blocks = Array.prototype.map.call(list.querySelectorAll('.test-block'), function (block) {
      return getComputedStyle(block).display === 'none' ? '-' : block.children.length + ':' +
        block.style.containIntrinsicBlockSize;
    });
    out.push(step + ': ' + shown.length + ' shown, first ' + (shown.length ? shown[0].querySelector('bdi').textContent : '-') +
      ', blocks ' + blocks.join(' '));
  };
  var set = function (id, value) {
    $(id).value = value;
    $(id).dispatchEvent(new Event('input'));
  };
  look('opened');
  set('test-filter', 'case_24');
  look('filtered');
  set('test-filter', '');
  set('test-status', 'fail');
  look('failures');
  set('test-status', 'all');
  look('all');
  $('test-view-toggle').click();
  look('flat');
  set('test-sort', 'slow');
  look('flat slow');
  set('test-filter', 'case_1');
  look('flat filtered');)")),
                     dir / "profile");
  ASSERT_EQ(driven.status, 0) << driven.err;
  // Cases sit in blocks of 100 at 30 px each (100 × 30 = 3000px, 50 × 30 = 1500px). "case_24"
  // matches only 240–249, all in the third block (10 × 30 = 300px), so the first two blocks are
  // hidden. The failures fall two per block for the first two blocks and one in the third. Sorted
  // slow, the flat blocks hold 249–150, 149–50 and 49–0, so "case_1" leaves 199–150 and 149–100:
  // 50 cases each, 1500px, with the third block hidden.
  EXPECT_EQ(result_of(driven.out),
            "opened: 250 shown, first case_000, blocks 100:auto 3000px 100:auto 3000px 50:auto 1500px\n"
            "filtered: 10 shown, first case_240, blocks - - 50:auto 300px\n"
            "failures: 5 shown, first case_007, blocks 100:auto 60px 100:auto 60px 50:auto 30px\n"
            "all: 250 shown, first case_000, blocks 100:auto 3000px 100:auto 3000px 50:auto 1500px\n"
            "flat: 250 shown, first case_000, blocks 100:auto 3000px 100:auto 3000px 50:auto 1500px\n"
            "flat slow: 250 shown, first case_249, blocks 100:auto 3000px 100:auto 3000px 50:auto 1500px\n"
            "flat filtered: 100 shown, first case_199, blocks 100:auto 1500px 100:auto 1500px -");
  EXPECT_EQ(console_lines(driven.err), std::vector<std::string>{});
}
