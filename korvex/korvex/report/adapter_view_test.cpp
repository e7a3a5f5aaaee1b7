#include "korvex/report/adapter_view.hpp"

#include <gtest/gtest.h>

#include <string>

#include "adapter_test_support.hpp"
#include "korvex_common/adapter.hpp"
#include "test_support.hpp"

namespace view = korvex::report::adapter_view;
namespace fs = std::filesystem;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::Attachment;
using korvex_common::adapter::TestResult;
using korvex_common::adapter::TestStatus;
using korvex_test::write_file;

namespace {

constexpr const char* INTRO =
    "<p><a href=\"index.html\">Back to report</a></p><h1>Tests and coverage by phase</h1><p>Green lines were covered. "
    "Red lines were not covered. Unmarked lines have no coverage measurement.</p>";

// A run's reports directory and the repository its adapters ran in.
struct SavedRun {
  korvex_test::TempDir dir;
  fs::path reports = dir / "run" / "reports";
  fs::path root = dir / "repo";

  AdapterRequest request(const std::string& project, const std::string& package, const std::string& phase) const {
    return korvex_test::run_request(reports, root, project, package, phase, package, "package.json");
  }

  void save(const AdapterRequest& request, const AdapterResponse& response) const {
    korvex_test::save_invocation(request, response, reports);
  }
};

// The main fragment of a page.
std::string main_of(const std::string& page) {
  const std::string open = "<main class=\"page\">\n";
  auto start = page.find(open);
  if (start == std::string::npos) return "no main in: " + page;
  start += open.size();
  return page.substr(start, page.find("\n</main>", start) - start);
}

std::string rendered_main(const fs::path& reports) {
  auto page = view::render(reports);
  if (!page) return "error: " + page.error().alternate();
  return main_of(*page);
}

TestResult test(std::string name, TestStatus status, std::uint64_t ms) {
  return korvex_test::test_result(std::move(name), status, ms);
}

}  // namespace

TEST(PhasesPage, WithoutSavedResultsHoldsTheIntroductionOnly) {
  SavedRun run;
  EXPECT_EQ(rendered_main(run.reports), INTRO);
  // A result without its request is passed over.
  write_file(run.reports / "adapters" / "web" / "app" / "ui" / "result.json", "{}");
  ASSERT_TRUE(view::write(run.reports));
  auto page = korvex_test::read_file(run.reports / "phases.html");
  EXPECT_EQ(main_of(page), INTRO);
  EXPECT_NE(page.find("<title>Test phases</title>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"status\"></div>"), std::string::npos);
}

TEST(PhasesPage, ShowsDiagnosticsTestsAttachmentsAndSources) {
  SavedRun run;
  auto request = run.request("web", "app", "ui");
  write_file(request.output / "shot 1.png", "\x89PNG");
  write_file(request.output / "trace.zip", "zip");
  // Two LCOV files of one response: line 2 is hit in one of them only; a checksum field is fine.
  write_file(request.output / "a.lcov", "SF:src/main.js\nDA:1,1\nDA:2,0\nDA:3,0\nend_of_record\n");
  write_file(request.output / "b.lcov",
             "SF:src/main.js\nDA:2,2,abc\nend_of_record\nSF:" + (run.dir / "cache" / "dep.js").string() +
                 "\nDA:1,1\nend_of_record\n");
  write_file(run.root / "app" / "src" / "main.js", "one();\r\ntwo(a<b);\nthree();\n\n\n\nseven();\n");
  write_file(run.dir / "cache" / "dep.js", "dep();\n");

  AdapterResponse response;
  response.success = false;
  response.diagnostics = {"exit status 1 & <more>"};
  auto passed = test("renders 'home'", TestStatus::Passed, 12);
  passed.message = "&lt; literally";
  passed.attachments = {Attachment{"shot 1.png", request.output / "shot 1.png", "image/png"},
                        Attachment{"trace", request.output / "trace.zip", "application/zip"}};
  response.tests = {passed, test("fails", TestStatus::Failed, 3), test("later", TestStatus::Skipped, 0)};
  response.coverage = {request.output / "a.lcov", request.output / "b.lcov"};
  run.save(request, response);

  EXPECT_EQ(rendered_main(run.reports),
            std::string(INTRO) +
                "<section><h2>web / app / ui</h2><pre>exit status 1 &amp; &lt;more&gt;</pre><ul>"
                "<li><strong>Passed</strong> renders 'home' (12 ms)<pre>&amp;lt; literally</pre>"
                "<p><a href=\"adapters/web/app/ui/shot%201.png\">shot 1.png</a></p>"
                "<img style=\"max-width:100%\" src=\"adapters/web/app/ui/shot%201.png\" alt=\"shot 1.png\">"
                "<p><a href=\"adapters/web/app/ui/trace.zip\">trace</a></p></li>"
                "<li><strong>Failed</strong> fails (3 ms)</li>"
                "<li><strong>Skipped</strong> later (0 ms)</li></ul>"
                "<details><summary>app/src/main.js: 2/3 covered lines</summary><pre>"
                "<span style=\"display:block;background:#194f39;color:#fff\">    1 one();</span>"
                "<span style=\"display:block;background:#194f39;color:#fff\">    2 two(a&lt;b);</span>"
                "<span style=\"display:block;background:#632e36;color:#fff\">    3 three();</span>"
                "<span style=\"display:block;\">    4 </span>"
                "<span style=\"display:block;\">    5 </span>"
                "<span style=\"display:block;\">    6 </span>"
                "<span style=\"display:block;\">    7 seven();</span>"
                "</pre></details></section>");
}

TEST(PhasesPage, AttachmentLeavingTheReportsDirectoryFailsThePage) {
  SavedRun run;
  auto request = run.request("web", "app", "ui");
  write_file(run.dir / "secret.png", "x");
  fs::create_directories(request.output);
  fs::create_symlink(run.dir / "secret.png", request.output / "link.png");
  for (const fs::path& path : {request.output / "link.png", request.output / ".." / ".." / ".." / ".." / ".." / ".." / "secret.png"}) {
    AdapterResponse response;
    response.success = true;
    auto t = test("shot", TestStatus::Passed, 1);
    t.attachments = {Attachment{"shot", path, "image/png"}};
    response.tests = {t};
    run.save(request, response);
    auto written = view::write(run.reports);
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().alternate(), "report artifact outside reports");
    EXPECT_FALSE(fs::exists(run.reports / "phases.html"));
  }
}

TEST(PhasesPage, AMissingOrMalformedItemIsNotedAndThePageStillWritten) {
  SavedRun run;
  auto request = run.request("api", "server", "unit");
  write_file(request.output / "bad.lcov", "SF:src/lib.rs\nDA:7\nDA:8,-1\nDA:9,1\nSF:src/gone.rs\nDA:1,1\n");
  write_file(run.root / "server" / "src" / "lib.rs", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  AdapterResponse response;
  response.success = true;
  auto t = test("t", TestStatus::Passed, 1);
  t.attachments = {Attachment{"gone.png", request.output / "gone.png", "image/png"}};
  response.tests = {t};
  response.coverage = {request.output / "missing.lcov", request.output / "bad.lcov"};
  run.save(request, response);

  ASSERT_TRUE(view::write(run.reports));
  std::string main = main_of(korvex_test::read_file(run.reports / "phases.html"));
  EXPECT_NE(main.find("<p class=\"muted\">attachment gone.png not found: No such file or directory (os error 2)</p>"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find("<p class=\"muted\">coverage file " + (request.output / "missing.lcov").string() + " not found</p>"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find("bad.lcov: 2 malformed DA lines read as not covered or skipped</p>"), std::string::npos) << main;
  EXPECT_NE(main.find("<p class=\"muted\">source server/src/gone.rs not found</p>"), std::string::npos) << main;
  // "DA:7" is skipped, "DA:8,-1" reads as not covered.
  EXPECT_NE(main.find("<summary>server/src/lib.rs: 1/2 covered lines</summary>"), std::string::npos) << main;
  EXPECT_NE(main.find("<span style=\"display:block;\">    7 7</span>"
                      "<span style=\"display:block;background:#632e36;color:#fff\">    8 8</span>"
                      "<span style=\"display:block;background:#194f39;color:#fff\">    9 9</span>"),
            std::string::npos)
      << main;
}

TEST(PhasesPage, MalformedSavedFilesAreErrors) {
  SavedRun run;
  auto request = run.request("api", "server", "unit");
  AdapterResponse response;
  response.success = true;
  run.save(request, response);
  auto result = request.output / "result.json";
  for (const char* content : {"{\"result\": ", "{\"project\": \"api\"}", "{\"result\": {\"protocol\": 1}}"}) {
    write_file(result, content);
    auto page = view::render(run.reports);
    ASSERT_FALSE(page) << content;
    EXPECT_EQ(page.error().message(), "parse " + result.string()) << content;
  }
  write_file(request.output / "request.json", "{}");
  auto page = view::render(run.reports);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "parse " + (request.output / "request.json").string());
}

TEST(PhasesPage, EscapesTextAsTheIndexPageDoes) {
  // One rule for both pages: the apostrophe stays, as every attribute is double-quoted.
  SavedRun run;
  const AdapterRequest request = run.request("web", "app", "ui");
  AdapterResponse response;
  response.success = true;
  response.tests = {test("it's <b> & \"q\"", TestStatus::Passed, 1)};
  run.save(request, response);
  const std::string main = rendered_main(run.reports);
  EXPECT_NE(main.find("<li><strong>Passed</strong> it's &lt;b&gt; &amp; &quot;q&quot; (1 ms)</li>"), std::string::npos)
      << main;
  EXPECT_EQ(main.find("&#39;"), std::string::npos) << main;
}

// Control characters of saved texts and sources never reach the page, written or rendered.
TEST(PhasesPage, ControlCharactersOfResultsAndSourcesNeverReachThePage) {
  SavedRun run;
  const AdapterRequest request = run.request("web", "app", "unit");
  write_file(request.output / "a.lcov", "SF:src/main.c\nDA:1,1\nend_of_record\n");
  write_file(run.root / "app" / "src" / "main.c", std::string("page\fbreak\tx\n", 14));
  AdapterResponse response;
  response.success = false;
  response.diagnostics = {std::string("exit\0status", 11)};
  auto failed = test("clears \x1b[2J", TestStatus::Failed, 1);
  failed.message = "line one\nline two \x7f \xc2\x85";
  response.tests = {failed};
  response.coverage = {request.output / "a.lcov"};
  run.save(request, response);

  const std::string main = rendered_main(run.reports);
  ASSERT_TRUE(view::write(run.reports));
  for (const std::string& page : {main, korvex_test::read_file(run.reports / "phases.html")}) {
    for (const std::string& control : {std::string(1, '\0'), std::string("\x1b"), std::string("\f"), std::string("\x7f"),
                                      std::string("\xc2\x85")}) {
      EXPECT_EQ(page.find(control), std::string::npos) << page;
    }
  }
  for (const char* shown : {"exit\xEF\xBF\xBDstatus", "clears \xEF\xBF\xBD[2J", "line one\nline two \xEF\xBF\xBD \xEF\xBF\xBD",
                            "    1 page\xEF\xBF\xBD" "break\tx"}) {
    EXPECT_NE(main.find(shown), std::string::npos) << shown << "\n" << main;
  }
}
