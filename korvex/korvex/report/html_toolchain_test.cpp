// The report pages in a real browser (headless Chromium): they load without a script error, the
// phases page's screenshots resolve through their percent-encoded links, and the index page's
// test filter works on the page as written. Set KORVEX_REPORT_PAGES_DIR to keep the demo pages
// there (scripts/report-screenshots does, to take the screenshots under docs/).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "adapter_test_support.hpp"
#include "korvex/report/adapter_view.hpp"
#include "korvex_common/adapter.hpp"
#include "korvex_common/env.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::Attachment;
using korvex_common::adapter::TestResult;
using korvex_common::adapter::TestStatus;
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
    AdapterRequest r;
    r.project = project;
    r.package = package;
    r.phase = phase;
    r.root = root;
    r.cwd = root / dir_name;
    r.manifest = r.cwd / "Cargo.toml";
    r.output = reports / "adapters" / project / package / phase;
    fs::create_directories(r.output);
    return r;
  }

  static TestResult result(std::string name, TestStatus status, std::uint64_t ms) {
    return korvex_test::test_result(std::move(name), status, ms);
  }

  void save(const AdapterRequest& request, const AdapterResponse& response) const {
    korvex_test::save_invocation(request, response, reports);
  }
};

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
fs::path with_driver(const fs::path& page, const std::string& driver) {
  std::string text = korvex_test::read_file(page);
  auto end = text.rfind("</body>");
  text.insert(end, "<script>\n" + driver + "\n</script>\n");
  fs::path copy = page.parent_path() / ("driven-" + page.filename().string());
  write_file(copy, text);
  return copy;
}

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

korvex_test::RunResult load(const fs::path& page, const fs::path& profile) {
  return korvex_test::run_chromium(page, {"--enable-logging=stderr", "--v=0", "--virtual-time-budget=5000", "--dump-dom"},
                                   profile);
}

}  // namespace

TEST(ReportPagesBrowser, PhasesPageShowsItsScreenshotsWithoutScriptErrors) {
  KORVEX_REQUIRE_TOOL("chromium");
  DemoPlace place;
  DemoRun run(place.dir);
  ASSERT_TRUE(korvex::report::adapter_view::write(run.reports));
  auto page = run.reports / "phases.html";

  auto plain = load(page, place.dir / "profile");
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(console_lines(plain.err), std::vector<std::string>{});

  auto driven = load(with_driver(page, R"(
window.addEventListener('load', function () {
  var out = [];
  document.querySelectorAll('img').forEach(function (img) {
    out.push(img.getAttribute('src') + ' ' + (img.complete && img.naturalWidth > 0 ? 'loaded' : 'broken'));
  });
  out.push('sections ' + document.querySelectorAll('main section').length + ', sources ' +
    document.querySelectorAll('main details').length + ', scripts ' + document.querySelectorAll('script').length);
  var pre = document.createElement('pre');
  pre.id = 'result';
  pre.textContent = out.join('\n');
  document.body.appendChild(pre);
});)"),
                     place.dir / "profile");
  ASSERT_EQ(driven.status, 0) << driven.err;
  EXPECT_EQ(result_of(driven.out),
            "adapters/web/shop/ui/basket%20page.png loaded\n"
            "adapters/web/shop/ui/checkout%231%20100%25.png loaded\n"
            "sections 3, sources 1, scripts 2");
  EXPECT_EQ(console_lines(driven.err), std::vector<std::string>{});
}
