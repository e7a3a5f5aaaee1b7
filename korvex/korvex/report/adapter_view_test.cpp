/*
 * Tests the phases page end to end. Each test builds a temporary run with `SavedRun`, saves
 * request and response pairs under its reports directory, and reads them back as the snapshot
 * would. It then compares the `<main>` fragment of the rendered or written page with exact markup.
 * `main_of` and `rendered_main` cut that fragment out, and turn a failure into text so that it
 * shows in the comparison. The cases cover sections and their notes, result lists and source
 * groups with their heights, malformed DA lines, the run's root winning over a rewritten request,
 * escaping, and control characters.
 */
#include "korvex/report/adapter_view.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <vector>

#include "adapter_test_support.hpp"
#include "korvex_common/adapter.hpp"
#include "korvex_common/paths.hpp"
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

// Every page's main fragment starts with this text, and a run with no shown section holds nothing
// more.
constexpr const char* INTRO =
    "<p><a href=\"index.html\">Back to report</a></p><h1>Tests and coverage by phase</h1><p>Green lines were covered. "
    "Red lines were not covered. Unmarked lines have no coverage measurement.</p>";

// A run's reports directory and the repository its adapters ran in.
struct SavedRun {
  korvex_test::TempDir dir;
  // Reports and root both lie inside the temporary directory, but neither contains the other. So a
  // file under `dir / "cache"` or `dir / "elsewhere"` is a source outside the root, which the page
  // must leave out.
  fs::path reports = dir / "run" / "reports";
  fs::path root = dir / "repo";

  // Tests write LCOV files and attachments into the returned request's `output` directory before
  // saving the pair.
  AdapterRequest request(const std::string& project, const std::string& package, const std::string& phase) const {
    return korvex_test::run_request(reports, root, project, package, phase, package, "package.json");
  }

  void save(const AdapterRequest& request, const AdapterResponse& response) {
    korvex_test::save_invocation(request, response, reports);
    // Each project and package is recorded once, even when several phases of it are saved, as the
    // tests with an integration and a unit phase do.
    for (const auto& known : packages) {
      if (known.project == request.project && known.package == request.package) return;
    }
    packages.push_back({request.project, request.package});
  }

  // The saved results as the snapshot hands them to the page.
  std::vector<korvex::adapters::SavedResultRead> saved() const {
    // Rereads the saved results from disk on every call, so `render` and `write` see any file
    // changed after `save`. A test that must not see such a change keeps one returned vector, as
    // the result.json test does.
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
  // Without the opening tag the whole page is returned inside a message, so the failing comparison
  // prints it.
  if (start == std::string::npos) return "no main in: " + page;
  start += open.size();
  // A missing closing tag makes `find` return npos, and `substr` then takes the rest of the page.
  return page.substr(start, page.find("\n</main>", start) - start);
}

std::string rendered_main(const SavedRun& run) {
  auto page = run.render();
  // A render error becomes text that cannot equal any expected markup, so the test fails with the
  // error's message rather than dereferencing an empty result.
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
  // The package is registered by hand because `save` is not used here.
  run.packages.push_back({"web", "app"});
  ASSERT_TRUE(run.write());
  auto page = korvex_test::read_file(run.reports / "phases.html");
  EXPECT_EQ(main_of(page), INTRO);
  // The written file is checked for the page frame outside `<main>` as well: its title and an
  // empty status element.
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
  // A message that already holds an entity is escaped again to `&amp;lt;`, so it prints literally
  // rather than being read as markup.
  passed.message = "&lt; literally";
  passed.attachments = {Attachment{"shot 1.png", request.output / "shot 1.png", "image/png"},
                        Attachment{"trace", request.output / "trace.zip", "application/zip"}};
  // Three results give the list a height of 72px, 24px each, the same per-result height the
  // one-result tests expect.
  response.tests = {passed, test("fails", TestStatus::Failed, 3), test("later", TestStatus::Skipped, 0)};
  response.coverage = {request.output / "a.lcov", request.output / "b.lcov"};
  run.save(request, response);

  // The attachment link and picture are relative to the reports directory, with the space written
  // as `%20`. The PNG gets an `<img>` and the zip only a link. dep.js sits outside the root and is
  // dropped with no note.
  EXPECT_EQ(rendered_main(run),
            std::string(INTRO) +
                "<section><h2>web / app / ui</h2><pre>exit status 1 &amp; &lt;more&gt;</pre>"
                // Each result: status, the name isolated, duration, then the message, each
                // attachment's link and a PNG's picture.
                "<ul class=\"results\" style=\"contain-intrinsic-block-size:auto 72px\"><li><strong>Passed</strong> "
                "<bdi>renders 'home'</bdi> (12 ms)<pre>&amp;lt; literally</pre><p><a "
                "href=\"adapters/web/app/ui/shot%201.png\">shot 1.png</a></p><img style=\"max-width:100%\" "
                "src=\"adapters/web/app/ui/shot%201.png\" alt=\"shot 1.png\"><p><a "
                "href=\"adapters/web/app/ui/trace.zip\">trace</a></p></li><li><strong>Failed</strong> <bdi>fails</bdi> "
                "(3 ms)</li><li><strong>Skipped</strong> <bdi>later</bdi> (0 ms)</li></ul>"
                // The source whole, closed, its lines in runs: covered, not covered, not measured;
                // in a group of sources, which the browser lays out when it comes into view. The
                // source outside the root is left out.
                "<div class=\"sources\" style=\"contain-intrinsic-block-size:auto 26px\">"
                "<details class=\"source\"><summary>app/src/main.js: 2/3 covered lines</summary><pre class=\"listing\">"
                "<span class=\"line-hit\">    1 one();\n    2 two(a&lt;b);\n</span><span class=\"line-miss\">    3 "
                "three();\n</span>    4 \n    5 \n    6 \n    7 seven();\n</pre></details></div></section>");
}

// The source is placed and read once for the whole page, but each section prints it with that
// section's own marks: 0/1 in integration and 1/1 in unit.
TEST(PhasesPage, ASourceMeasuredInSeveralPhasesIsPrintedInEachWithItsMarks) {
  SavedRun run;
  write_file(run.root / "app" / "src" / "main.js", "one();\ntwo();\n");
  write_file(run.root / "app" / "src" / "util.js", "util();\n");
  for (const char* phase : {"integration", "unit"}) {
    auto request = run.request("web", "app", phase);
    const bool unit = std::string(phase) == "unit";
    // Only the unit phase measures util.js, so its group holds two sources and is 52px high,
    // against 26px for integration's single source.
    write_file(request.output / "a.lcov", std::string("SF:src/main.js\nDA:1,") + (unit ? "1" : "0") +
                                              "\nend_of_record\n" + (unit ? "SF:src/util.js\nDA:1,1\nend_of_record\n" : ""));
    AdapterResponse response;
    response.success = true;
    response.coverage = {request.output / "a.lcov"};
    run.save(request, response);
  }
  EXPECT_EQ(rendered_main(run),
            std::string(INTRO) +
                "<section><h2>web / app / integration</h2><ul></ul><div class=\"sources\" style=\"contain-intrinsic-block-size:auto "
                "26px\"><details class=\"source\"><summary>app/src/main.js: "
                "0/1 covered lines</summary><pre class=\"listing\"><span class=\"line-miss\">    1 one();\n</span>    2 "
                "two();\n</pre></details></div></section>"
                "<section><h2>web / app / unit</h2><ul></ul><div class=\"sources\" style=\"contain-intrinsic-block-size:auto "
                "52px\"><details class=\"source\"><summary>app/src/main.js: 1/1 "
                "covered lines</summary><pre class=\"listing\"><span class=\"line-hit\">    1 one();\n</span>    2 "
                "two();\n</pre></details><details class=\"source\"><summary>app/src/util.js: 1/1 covered "
                "lines</summary><pre class=\"listing\"><span class=\"line-hit\">    1 util();\n</span></pre></details>"
                "</div></section>");
}

// A source that cannot be shown is noted again in every section that names it, not only the first.
TEST(PhasesPage, SourcesThatCannotBeShownAreNotedInEverySectionThatMeasuresThem) {
  SavedRun run;
  std::filesystem::create_directories(run.root / "app" / "src" / "dir");
  write_file(run.dir / "cache" / "dep.js", "dep();\n");
  for (const char* phase : {"integration", "unit"}) {
    auto request = run.request("web", "app", phase);
    // The LCOV file names gone.js before dir, yet the expected notes put `app/src/dir` first. So
    // the printed order is not the order the LCOV file gives.
    write_file(request.output / "a.lcov", "SF:src/gone.js\nDA:1,1\nend_of_record\nSF:src/dir\nDA:1,1\nend_of_record\nSF:" +
                                              (run.dir / "cache" / "dep.js").string() + "\nDA:1,1\nend_of_record\n");
    AdapterResponse response;
    response.success = true;
    response.coverage = {request.output / "a.lcov"};
    run.save(request, response);
  }
  // A missing source and one that is no file are noted in each section; the one outside the root
  // is left out of both.
  const std::string notes = "<p class=\"muted\">source app/src/dir could not be read: Is a directory (os error 21)</p><p "
                            "class=\"muted\">source app/src/gone.js not found</p></section>";
  EXPECT_EQ(rendered_main(run), std::string(INTRO) + "<section><h2>web / app / integration</h2><ul></ul>" + notes +
                                    "<section><h2>web / app / unit</h2><ul></ul>" + notes);
}

// The sources are made in groups on several threads: the page still prints them in their order,
// fifty to a group, each group as high as the sources left could make it, and the note for a
// source that cannot be shown where that source stood.
TEST(PhasesPage, ManySourcesArePrintedInOrderInGroupsWithEachNoteWhereItsSourceStood) {
  SavedRun run;
  auto request = run.request("web", "app", "unit");
  // Sources with i % 7 == 3 (3, 10, …, 129) are not written, which leaves 19 missing and 111
  // shown.
  constexpr int SOURCES = 130;
  std::string lcov;
  std::string expected = std::string(INTRO) + "<section><h2>web / app / unit</h2><ul></ul>";
  int grouped = 0;
  for (int i = 0; i < SOURCES; ++i) {
    const std::string name = fmt::format("src/s{:03}.js", i);
    lcov += "SF:" + name + "\nDA:1,1\nend_of_record\n";
    // A missing source's note goes where the source would have been, between or inside groups.
    if (i % 7 == 3) {
      expected += fmt::format("<p class=\"muted\">source app/{} not found</p>", name);
      continue;
    }
    write_file(run.root / "app" / name, fmt::format("s{}();\n", i));
    if (grouped == 0) {
      // The height counts every source left from this one on, including ones that turn out
      // missing. For example, the third group starts at i = 117, giving min(50, 13) × 26 = 338px,
      // yet it holds only 11 sources because 122 and 129 are missing.
      expected += fmt::format("<div class=\"sources\" style=\"contain-intrinsic-block-size:auto {}px\">",
                              std::min(50, SOURCES - i) * 26);
    }
    expected += fmt::format("<details class=\"source\"><summary>app/{}: 1/1 covered lines</summary><pre "
                            "class=\"listing\"><span class=\"line-hit\">    1 s{}();\n</span></pre></details>",
                            name, i);
    // The groups close after the 50th and 100th shown sources, at i = 57 and i = 116.
    if (++grouped == 50) {
      expected += "</div>";
      grouped = 0;
    }
  }
  // 111 shown sources leave the third group open, and it is closed here with the section.
  expected += "</div></section>";
  write_file(request.output / "a.lcov", lcov);
  AdapterResponse response;
  response.success = true;
  response.coverage = {request.output / "a.lcov"};
  run.save(request, response);

  // The written file is compared too, so `write` must give the same fragment as `render`.
  EXPECT_EQ(rendered_main(run), expected);
  ASSERT_TRUE(run.write());
  EXPECT_EQ(main_of(korvex_test::read_file(run.reports / "phases.html")), expected);
}

// A passed Vitest test carries an empty message: it is no message, not an empty box.
TEST(PhasesPage, AnEmptyMessageIsNoMessage) {
  SavedRun run;
  const auto request = run.request("web", "app", "unit");
  AdapterResponse response;
  response.success = true;
  auto passed = test("adds", TestStatus::Passed, 2);
  // An empty message must produce no `<pre>`. One result gives a list height of 24px.
  passed.message = "";
  response.tests = {passed};
  run.save(request, response);
  EXPECT_EQ(rendered_main(run), std::string(INTRO) +
                                    "<section><h2>web / app / unit</h2><ul class=\"results\" "
                                    "style=\"contain-intrinsic-block-size:auto 24px\"><li><strong>Passed</strong> "
                                    "<bdi>adds</bdi> (2 ms)</li></ul></section>");
}

// Results come in lists of two hundred, each list's height given until the browser lays it out.
TEST(PhasesPage, MalformedDaLinesOfEachFileAreCountedInANote) {
  SavedRun run;
  const auto request = run.request("web", "app", "unit");
  write_file(run.root / "app" / "src" / "main.js", "one();\n");
  // Well formed: the usual form, a checksum field, white space, a "+" sign, the largest numbers.
  // Malformed: no count, letters, a negative count, a line or a count out of range, an empty line
  // number, a stray sign.
  write_file(request.output / "good.lcov",
             "SF:src/main.js\nDA:1,1\nDA:2,0,abc\nDA: 3 , 4\nDA:+4,1\nDA:999999999,1\nDA:4294967295,"
             "18446744073709551615\nend_of_record\n");
  write_file(request.output / "bad.lcov",
             "SF:src/main.js\nDA:5\nDA:x,1\nDA:6,-1\nDA:4294967296,1\nDA:7,18446744073709551616\nDA:,1\nDA:8,+\n"
             "end_of_record\n");
  // A lone malformed line checks the singular wording, "1 malformed DA line".
  write_file(request.output / "one.lcov", "SF:src/main.js\nDA:1\nend_of_record\n");
  AdapterResponse response;
  response.success = true;
  response.coverage = {request.output / "good.lcov", request.output / "bad.lcov", request.output / "one.lcov"};
  run.save(request, response);
  const std::string main = rendered_main(run);
  // No tests were given, so the section starts with an empty `<ul></ul>`. The notes are whatever
  // lies between it and the sources group, which main.js still produces.
  const std::string notes_start = "<ul></ul>";
  const std::string notes = main.substr(main.find(notes_start) + notes_start.size(), main.find("<div class=\"sources\"") -
                                                                                         main.find(notes_start) - notes_start.size());
  // good.lcov gets no note at all. Each other file gets one note counting all of its malformed
  // lines, and the notes come in the order the coverage files are listed.
  EXPECT_EQ(notes, fmt::format("<p class=\"muted\">coverage file {}: 7 malformed DA lines read as not covered or "
                               "skipped</p><p class=\"muted\">coverage file {}: 1 malformed DA line read as not "
                               "covered or skipped</p>",
                               korvex_common::paths::report_text(request.output / "bad.lcov"),
                               korvex_common::paths::report_text(request.output / "one.lcov")));
}

TEST(PhasesPage, ManyResultsArePrintedInLists) {
  SavedRun run;
  const auto request = run.request("web", "app", "unit");
  AdapterResponse response;
  response.success = true;
  // 450 results are split into lists of 200, 200 and 50. Their heights are 200 × 24 = 4800px and
  // 50 × 24 = 1200px.
  for (int n = 0; n < 450; ++n) response.tests.push_back(test(fmt::format("case {}", n), TestStatus::Passed, 1));
  run.save(request, response);
  const std::string main = rendered_main(run);
  std::vector<std::string> lists;
  // For each list, this records its opening tag and the number of `<li>` items before its own
  // `</ul>`.
  for (auto at = main.find("<ul"); at != std::string::npos; at = main.find("<ul", at + 1)) {
    const auto end = main.find("</ul>", at);
    std::size_t items = 0;
    for (auto li = main.find("<li>", at); li < end; li = main.find("<li>", li + 1)) ++items;
    lists.push_back(main.substr(at, main.find('>', at) + 1 - at) + " " + std::to_string(items));
  }
  EXPECT_EQ(lists, (std::vector<std::string>{
                       "<ul class=\"results\" style=\"contain-intrinsic-block-size:auto 4800px\"> 200",
                       "<ul class=\"results\" style=\"contain-intrinsic-block-size:auto 4800px\"> 200",
                       "<ul class=\"results\" style=\"contain-intrinsic-block-size:auto 1200px\"> 50"}));
  // The last case closes the last list and then the section, so the results keep their order
  // across lists.
  EXPECT_NE(main.find("<bdi>case 449</bdi> (1 ms)</li></ul></section>"), std::string::npos);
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
  // The results are read now and kept. Overwriting result.json afterwards then shows that `render`
  // uses this vector and never reparses the file.
  const auto saved = run.saved();
  write_file(request.output / "result.json", "not json any more");
  auto page = view::render(run.reports, run.root, saved);
  ASSERT_TRUE(page) << page.error().alternate();
  EXPECT_EQ(main_of(*page), std::string(INTRO) +
                                "<section><h2>api / server / unit</h2><ul class=\"results\" "
                                "style=\"contain-intrinsic-block-size:auto 24px\"><li><strong>Passed</strong> "
                                "<bdi>kept</bdi> (1 ms)</li></ul></section>");
}

TEST(PhasesPage, PairsOfTheSameNamesBelowASavedResultAreNotRead) {
  // A build copies its test resources into the output directory (Maven's target/test-classes).
  SavedRun run;
  const auto request = run.request("api", "server", "unit");
  // A nested pair with the same file names under the output directory must not become a section of
  // its own.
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
  // lib.rs is shown under the package directory's name, `server/lib.rs`.
  EXPECT_NE(main.find("<summary>server/lib.rs: 1/1 covered lines</summary>"), std::string::npos) << main;
  // The file outside the root leaves no trace on the page, neither its text nor its name.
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
  // The apostrophe stays as it is, while the double quote becomes `&quot;`.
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
  // The length 11 keeps the embedded NUL in the diagnostic.
  response.diagnostics = {std::string("exit\0status", 11)};
  auto failed = test("clears \x1b[2J", TestStatus::Failed, 1);
  failed.message = "line one\nline two \x7f \xc2\x85";
  response.tests = {failed};
  response.coverage = {request.output / "a.lcov"};
  run.save(request, response);

  const std::string main = rendered_main(run);
  ASSERT_TRUE(run.write());
  // Both the rendered string and the written file are checked, so neither path may let a control
  // character through.
  for (const std::string& page : {main, korvex_test::read_file(run.reports / "phases.html")}) {
    for (const std::string& control : {std::string(1, '\0'), std::string("\x1b"), std::string("\f"), std::string("\x7f"),
                                      std::string("\xc2\x85")}) {
      EXPECT_EQ(page.find(control), std::string::npos) << page;
    }
  }
  // Each removed control character is replaced by the same three-byte sequence, while tab and
  // newline are kept as they are.
  for (const char* shown : {"exit\xEF\xBF\xBDstatus", "clears \xEF\xBF\xBD[2J", "line one\nline two \xEF\xBF\xBD \xEF\xBF\xBD",
                            "    1 page\xEF\xBF\xBD" "break\tx\n</span>    2 \xEF\xBF\xBD\n</pre>"}) {
    EXPECT_NE(main.find(shown), std::string::npos) << shown << "\n" << main;
  }
}
