#include "korvex/report/adapter_view.hpp"

#include <gtest/gtest.h>

#include <optional>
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
using korvex_common::error::Result;
using korvex_common::error::Status;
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

  void save(const AdapterRequest& request, const AdapterResponse& response) {
    korvex_test::save_invocation(request, response, reports);
    for (const auto& known : packages) {
      if (known.project == request.project && known.package == request.package) return;
    }
    packages.push_back({request.project, request.package});
  }

  // The saved results as the snapshot hands them to the page.
  std::vector<korvex::adapters::SavedResultRead> saved() const {
    return korvex::adapters::read_saved_results(korvex::adapters::saved_result_dirs(reports, packages));
  }

  Result<std::string> render() const { return view::render(reports, root, saved()); }
  Status write() const { return view::write(reports, root, saved()); }

  std::vector<korvex::adapters::RunPackage> packages;
};

// The main fragment of a page.
std::string main_of(const std::string& page) {
  const std::string open = "<main class=\"page\">\n";
  auto start = page.find(open);
  if (start == std::string::npos) return "no main in: " + page;
  start += open.size();
  return page.substr(start, page.find("\n</main>", start) - start);
}

std::string rendered_main(const SavedRun& run) {
  auto page = run.render();
  if (!page) return "error: " + page.error().alternate();
  return main_of(*page);
}

TestResult test(std::string name, TestStatus status, std::uint64_t ms) {
  return korvex_test::test_result(std::move(name), status, ms);
}

}  // namespace

TEST(PhasesPage, WithoutSavedResultsHoldsTheIntroductionOnly) {
  SavedRun run;
  EXPECT_EQ(rendered_main(run), INTRO);
  // A result without its request is passed over.
  write_file(run.reports / "adapters" / "web" / "app" / "ui" / "result.json", "{}");
  run.packages.push_back({"web", "app"});
  ASSERT_TRUE(run.write());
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

  EXPECT_EQ(rendered_main(run),
            std::string(INTRO) +
                "<section><h2>web / app / ui</h2><pre>exit status 1 &amp; &lt;more&gt;</pre><ul>"
                // The results as the list script draws them: status, name, duration, then the
                // message, each attachment's link and a PNG's picture.
                "<script type=\"application/json\" class=\"list-data\" data-items=\"results\">["
                "[\"Passed\",\"renders 'home'\",\"12\",[\"pre\",\"&lt; literally\"],"
                "[\"a\",\"adapters/web/app/ui/shot%201.png\",\"shot 1.png\"],"
                "[\"img\",\"adapters/web/app/ui/shot%201.png\",\"shot 1.png\"],"
                "[\"a\",\"adapters/web/app/ui/trace.zip\",\"trace\"]],"
                "[\"Failed\",\"fails\",\"3\"],[\"Skipped\",\"later\",\"0\"]]</script></ul>"
                // The source's lines, once per page, and the section's sources as a list: each its
                // lines, its summary and a mark per line (covered, uncovered, not measured).
                "<script type=\"application/json\" class=\"source-lines\" id=\"source-0\">[\"one();\","
                "\"two(a\\u003cb);\",\"three();\",\"\",\"\",\"\",\"seven();\"]</script>"
                "<script type=\"application/json\" class=\"list-data\" data-items=\"sources\">[[\"source-0\","
                "\"app/src/main.js: 2/3 covered lines\",\"ccu----\"]]</script></section>");
}

TEST(PhasesPage, ASourceMeasuredInSeveralPhasesIsEmbeddedOnce) {
  SavedRun run;
  write_file(run.root / "app" / "src" / "main.js", "one();\ntwo();\n");
  write_file(run.root / "app" / "src" / "util.js", "util();\n");
  for (const char* phase : {"integration", "unit"}) {
    auto request = run.request("web", "app", phase);
    const bool unit = std::string(phase) == "unit";
    write_file(request.output / "a.lcov", std::string("SF:src/main.js\nDA:1,") + (unit ? "1" : "0") +
                                              "\nend_of_record\n" + (unit ? "SF:src/util.js\nDA:1,1\nend_of_record\n" : ""));
    AdapterResponse response;
    response.success = true;
    response.coverage = {request.output / "a.lcov"};
    run.save(request, response);
  }
  EXPECT_EQ(rendered_main(run),
            std::string(INTRO) +
                "<section><h2>web / app / integration</h2><ul></ul><script type=\"application/json\" "
                "class=\"source-lines\" id=\"source-0\">[\"one();\",\"two();\"]</script><script "
                "type=\"application/json\" class=\"list-data\" data-items=\"sources\">[[\"source-0\","
                "\"app/src/main.js: 0/1 covered lines\",\"u-\"]]</script></section>"
                "<section><h2>web / app / unit</h2><ul></ul><script type=\"application/json\" class=\"source-lines\" "
                "id=\"source-1\">[\"util();\"]</script><script type=\"application/json\" class=\"list-data\" "
                "data-items=\"sources\">[[\"source-0\",\"app/src/main.js: 1/1 covered lines\",\"c-\"],"
                "[\"source-1\",\"app/src/util.js: 1/1 covered lines\",\"c\"]]</script></section>");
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
    auto written = run.write();
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().alternate(), "report artifact outside reports");
    EXPECT_FALSE(fs::exists(run.reports / "phases.html"));
  }
}

TEST(PhasesPage, AMissingOrMalformedItemIsNotedAndThePageStillWritten) {
  SavedRun run;
  auto request = run.request("api", "server", "unit");
  write_file(request.output / "bad.lcov",
             "SF:src/lib.rs\nDA:7\nDA:8,-1\nDA:9,1\nSF:src/gone.rs\nDA:1,1\nSF:src/pipe.rs\nDA:1,1\n");
  write_file(run.root / "server" / "src" / "lib.rs", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
  korvex_test::UnwrittenPipe pipe(run.root / "server" / "src" / "pipe.rs");
  AdapterResponse response;
  response.success = true;
  auto t = test("t", TestStatus::Passed, 1);
  t.attachments = {Attachment{"gone.png", request.output / "gone.png", "image/png"}};
  response.tests = {t};
  response.coverage = {request.output / "missing.lcov", request.output / "bad.lcov"};
  run.save(request, response);

  ASSERT_TRUE(run.write());
  EXPECT_FALSE(pipe.released()) << "the page waited on the pipe";
  std::string main = main_of(korvex_test::read_file(run.reports / "phases.html"));
  EXPECT_NE(main.find("<p class=\"muted\">source server/src/pipe.rs could not be read: not a regular file</p>"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find("[\"note\",\"attachment gone.png not found: No such file or directory (os error 2)\"]"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find("<p class=\"muted\">coverage file " + (request.output / "missing.lcov").string() + " not found</p>"),
            std::string::npos)
      << main;
  EXPECT_NE(main.find("bad.lcov: 2 malformed DA lines read as not covered or skipped</p>"), std::string::npos) << main;
  EXPECT_NE(main.find("<p class=\"muted\">source server/src/gone.rs not found</p>"), std::string::npos) << main;
  // "DA:7" is skipped, "DA:8,-1" reads as not covered.
  EXPECT_NE(main.find("[\"source-0\",\"server/src/lib.rs: 1/2 covered lines\",\"-------uc\"]"), std::string::npos)
      << main;
}

TEST(PhasesPage, ASavedPairThatCannotBeReadIsANoteAndTheOthersStillShow) {
  SavedRun run;
  AdapterResponse response;
  response.success = true;
  response.tests = {test("fine", TestStatus::Passed, 1)};
  run.save(run.request("api", "server", "unit"), response);
  const auto broken = run.request("web", "app", "unit");
  struct Case {
    std::string file;  // of the broken invocation
    std::string content;  // empty: a named pipe
  };
  for (const Case& c : {Case{"result.json", "{\"result\": "}, Case{"result.json", "{\"project\": \"api\"}"},
                        Case{"result.json", "{\"result\": {\"protocol\": 1}}"}, Case{"result.json", ""},
                        Case{"request.json", "{}"}, Case{"request.json", ""}}) {
    SCOPED_TRACE(c.file + " " + c.content);
    run.save(broken, response);
    const fs::path file = broken.output / c.file;
    std::optional<korvex_test::UnwrittenPipe> pipe;
    if (c.content.empty()) {
      fs::remove(file);
      pipe.emplace(file);
    } else {
      write_file(file, c.content);
    }
    ASSERT_TRUE(run.write());
    if (pipe) {
      EXPECT_FALSE(pipe->released()) << "the page waited on the pipe";
    }
    const std::string main = main_of(korvex_test::read_file(run.reports / "phases.html"));
    const std::string note = "<p class=\"muted\">saved result " + broken.output.string() + " could not be read: " +
                             (c.content.empty() ? "read " : "parse ") + file.string() + ": ";
    EXPECT_NE(main.find(note), std::string::npos) << main;
    EXPECT_NE(main.find("<section><h2>api / server / unit</h2>"), std::string::npos) << main;
    EXPECT_EQ(main.find("<h2>web / app / unit</h2>"), std::string::npos) << main;
    pipe.reset();
    fs::remove(file);
  }
}

TEST(PhasesPage, ShowsTheResultsAsTheyWereReadForTheReport) {
  // The snapshot read every saved result for the test rows: the page takes them from there and
  // parses no result.json again.
  SavedRun run;
  const auto request = run.request("api", "server", "unit");
  AdapterResponse response;
  response.success = true;
  response.tests = {test("kept", TestStatus::Passed, 1)};
  run.save(request, response);
  const auto saved = run.saved();
  write_file(request.output / "result.json", "not json any more");
  auto page = view::render(run.reports, run.root, saved);
  ASSERT_TRUE(page) << page.error().alternate();
  EXPECT_EQ(main_of(*page), std::string(INTRO) +
                                "<section><h2>api / server / unit</h2><ul><script type=\"application/json\" "
                                "class=\"list-data\" data-items=\"results\">[[\"Passed\",\"kept\",\"1\"]]</script>"
                                "</ul></section>");
}

TEST(PhasesPage, PairsOfTheSameNamesBelowASavedResultAreNotRead) {
  // A build copies its test resources into the output directory (Maven's target/test-classes).
  SavedRun run;
  const auto request = run.request("api", "server", "unit");
  write_file(request.output / "target" / "test-classes" / "request.json", "{\"fixture\": true}");
  write_file(request.output / "target" / "test-classes" / "result.json", "not json");
  AdapterResponse response;
  response.success = true;
  run.save(request, response);
  EXPECT_EQ(rendered_main(run), std::string(INTRO) + "<section><h2>api / server / unit</h2><ul></ul></section>");
}

TEST(PhasesPage, SourcesArePlacedAndConfinedByTheRunsRootWhateverTheRequestSays) {
  SavedRun run;
  auto request = run.request("api", "server", "unit");
  write_file(run.root / "server" / "lib.rs", "inside\n");
  write_file(run.dir / "elsewhere" / "secret.txt", "outside\n");
  write_file(request.output / "a.lcov", "SF:" + (run.dir / "elsewhere" / "secret.txt").string() +
                                            "\nDA:1,1\nend_of_record\nSF:lib.rs\nDA:1,1\nend_of_record\n");
  AdapterResponse response;
  response.success = true;
  response.coverage = {request.output / "a.lcov"};
  run.save(request, response);
  // The adapter rewrote its request: the root is now the whole file system.
  request.root = "/";
  auto text = korvex_common::adapter::write_request(request);
  ASSERT_TRUE(text);
  write_file(request.output / "request.json", *text);

  const std::string main = rendered_main(run);
  EXPECT_NE(main.find("\"server/lib.rs: 1/1 covered lines\""), std::string::npos) << main;
  EXPECT_EQ(main.find("outside"), std::string::npos) << main;
  EXPECT_EQ(main.find("secret.txt"), std::string::npos) << main;
}

TEST(PhasesPage, EscapesTextAsTheIndexPageDoes) {
  // One rule for both pages: the apostrophe stays, as every attribute is double-quoted.
  SavedRun run;
  const AdapterRequest request = run.request("web", "app", "ui");
  AdapterResponse response;
  response.success = true;
  response.diagnostics = {"it's <b> & \"q\""};
  run.save(request, response);
  const std::string main = rendered_main(run);
  EXPECT_NE(main.find("<pre>it's &lt;b&gt; &amp; &quot;q&quot;</pre>"), std::string::npos) << main;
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

  const std::string main = rendered_main(run);
  ASSERT_TRUE(run.write());
  for (const std::string& page : {main, korvex_test::read_file(run.reports / "phases.html")}) {
    for (const std::string& control : {std::string(1, '\0'), std::string("\x1b"), std::string("\f"), std::string("\x7f"),
                                      std::string("\xc2\x85")}) {
      EXPECT_EQ(page.find(control), std::string::npos) << page;
    }
  }
  for (const char* shown : {"exit\xEF\xBF\xBDstatus", "clears \xEF\xBF\xBD[2J", "line one\\nline two \xEF\xBF\xBD \xEF\xBF\xBD",
                            "[\"page\xEF\xBF\xBD" "break\\tx\",\"\xEF\xBF\xBD\"]"}) {
    EXPECT_NE(main.find(shown), std::string::npos) << shown << "\n" << main;
  }
}
