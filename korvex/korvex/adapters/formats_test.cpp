/*
 * Runs each reader declared in formats.hpp against small inline inputs and against the sample
 * reports under the fixtures directory, comparing names, statuses, durations, messages, sources
 * and error texts. The `files` tests build real trees in a TempDir, with symbolic links, FIFOs and
 * a locked directory, because the walk's filtering depends on file types that only exist on disk.
 * Error tables loop over cases and compare the error's alternate form, which carries the whole
 * chain of contexts. The real-report tests depend on the exact content of the sample files they
 * read.
 */
#include "korvex/adapters/formats.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"

using namespace korvex::adapters::formats;
using korvex_common::adapter::Attachment;
using korvex_common::adapter::TestStatus;
using korvex_test::TempDir;
using korvex_test::write_file;

namespace {

// Reads one sample from the fixtures' samples directory whole, so a reader gets the complete text
// of a file as every parser expects.
std::string sample(const std::string& name) { return korvex_test::read_file(korvex_test::fixtures_dir() / "samples" / name); }

// Collects the names in result order, letting one comparison check both which results came out and
// their order.
std::vector<std::string> names(const std::vector<TestResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.name);
  return out;
}

}  // namespace

// ---- files ----

TEST(Files, ListsMatchingFilesInComponentOrderAndSkipsLinks) {
  // The expectation shows component order: "a/b/c.info" comes before "a-b/c.info" because the
  // first components compare "a" < "a-b", although '-' sorts before '/' byte by byte. "d.INFO",
  // "z.info.txt" and ".info" are left out: the extension must match exactly and case-sensitively,
  // and a dot file's name has no extension.
  TempDir dir;
  write_file(dir / "a-b/c.info", "");
  write_file(dir / "a/b/c.info", "");
  write_file(dir / "a/b/d.INFO", "");
  write_file(dir / "a/z.info.txt", "");
  write_file(dir / "a/.info", "");
  write_file(dir / "elsewhere/x.info", "");
  // The directory link and the file link both point into "elsewhere"; since links inside the tree
  // are skipped, x.info is listed once, from its real directory.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "a/link");
  std::filesystem::create_symlink(dir / "elsewhere/x.info", dir / "a/file-link.info");
  auto found = files(dir.path(), "info");
  // On failure, prints the error's alternate form so the cause is visible in the test log.
  ASSERT_TRUE(found) << found.error().alternate();
  std::vector<std::filesystem::path> want = {dir / "a/b/c.info", dir / "a-b/c.info", dir / "elsewhere/x.info"};
  EXPECT_EQ(*found, want);
}

TEST(Files, SingleFilesAndMissingPaths) {
  TempDir dir;
  write_file(dir / "r.xml", "");
  // A single regular file is returned as is when its extension matches; a case difference, another
  // extension or a missing path each give an empty list rather than an error.
  EXPECT_EQ(*files(dir / "r.xml", "xml"), std::vector<std::filesystem::path>{dir / "r.xml"});
  EXPECT_TRUE(files(dir / "r.xml", "XML")->empty());
  EXPECT_TRUE(files(dir / "r.xml", "json")->empty());
  EXPECT_TRUE(files(dir / "missing", "xml")->empty());
  // A link given as the path itself is followed.
  std::filesystem::create_symlink(dir / "r.xml", dir / "l.xml");
  EXPECT_EQ(files(dir / "l.xml", "xml")->size(), 1u);
}

TEST(Files, UnreadableDirectoryIsAnError) {
  // Permission bits do not restrict root, so the locked directory would be readable and the
  // expected error would not occur.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir dir;
  write_file(dir / "locked/x.xml", "");
  // With no permissions the directory cannot be listed, which makes the walk fail instead of
  // skipping it.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::none);
  auto found = files(dir.path(), "xml");
  // Permissions are restored before any assertion, because a failing ASSERT returns early and
  // would otherwise leave a directory TempDir cannot remove.
  std::filesystem::permissions(dir / "locked", std::filesystem::perms::owner_all);
  ASSERT_FALSE(found);
  // The error message carries the operating system's text and error number.
  EXPECT_EQ(found.error().message(), "Permission denied (os error 13)");
}

TEST(Files, EntryThatIsNeitherFileNorDirectoryIsSkipped) {
  TempDir dir;
  write_file(dir / "ok.xml", "");
  // mkfifo returns 0 on success; "pipe.xml" has the matching extension, so its absence from the
  // result shows entries are filtered by type, not only by name.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.xml").c_str(), 0600), 0);
  auto found = files(dir.path(), "xml");
  ASSERT_TRUE(found) << found.error().alternate();
  EXPECT_EQ(*found, std::vector<fs::path>{dir / "ok.xml"});
  // A FIFO given as the path itself is not an error either; it just yields nothing.
  auto alone = files(dir / "pipe", "xml");
  ASSERT_TRUE(alone) << alone.error().alternate();
  EXPECT_TRUE(alone->empty());
}

// ---- rust_tests ----

TEST(RustTests, LineTable) {
  auto results = rust_tests(
      "running 6 tests\r\n"
      "test a ... b ... ok\r\n"
      "test x ... ignored, slow\n"
      "test y ... ignored\n"
      "test z ... FAILED\n"
      "test bench_x ... bench:         120 ns/iter (+/- 3)\n"
      "test w ...ok\n"
      "  test indented ... ok\n"
      "test q ... okay\n"
      "test tests::x - should panic ... ok\n"
      "test src/lib.rs - add (line 6) ... FAILED\n"
      "test result: FAILED. 1 passed; 1 failed; 2 ignored; 0 measured; 0 filtered out\n"
      "test bad\xff ... ok");
  ASSERT_EQ(results.size(), 7u);
  // The last expected name shows that the invalid byte in the input is replaced rather than kept
  // or rejected.
  EXPECT_EQ(names(results), (std::vector<std::string>{"a ... b", "x", "y", "z", "tests::x", "src/lib.rs - add (line 6)",
                                                      "bad\xEF\xBF\xBD"}));
  EXPECT_EQ(results[0].status, TestStatus::Passed);
  EXPECT_EQ(results[1].status, TestStatus::Skipped);
  EXPECT_EQ(results[2].status, TestStatus::Skipped);
  EXPECT_EQ(results[3].status, TestStatus::Failed);
  // The pretty output gives no timings or failure text, so every result has duration 0 and no
  // message.
  EXPECT_EQ(results[0].duration_ms, 0u);
  EXPECT_FALSE(results[3].message);
}

TEST(RustTests, RealCargoOutput) {
  // Relies on the fixture listing exactly one passing, one ignored and one failing test, in this
  // order.
  auto results = rust_tests(sample("cargo-test-output.txt"));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].name, "tests::adds");
  EXPECT_EQ(results[0].status, TestStatus::Passed);
  EXPECT_EQ(results[1].name, "tests::slow_sum");
  EXPECT_EQ(results[1].status, TestStatus::Skipped);
  EXPECT_EQ(results[2].name, "tests::subtracts");
  EXPECT_EQ(results[2].status, TestStatus::Failed);
}

// ---- junit ----

TEST(Junit, OutcomesMessagesAndNames) {
  // Cases read here: the name is classname "::" name, falling back to "tests::"; time is in
  // seconds truncated to milliseconds (0.0019 s gives 1, 1e-3 gives 1, "2" gives 2000); a leading
  // '+' on line is accepted; a prefixed j:testcase and one nested in another element are still
  // found.
  auto results = junit(R"(<?xml version="1.0"?>
<testsuites>
  <testsuite name="s">
    <testcase name="passes" classname="c" time="0.0019" file="src/a.rs" line="+12"/>
    <testcase name="both"><skipped message="later"/><failure message="boom">trace</failure></testcase>
    <testcase name="error"><error message="e"><![CDATA[cdata <text>]]></error></testcase>
    <testcase name="bare"><skipped/></testcase>
    <testcase name="spaced"><skipped message="m"> </skipped></testcase>
    <j:testcase xmlns:j="urn:x" name="prefixed" time="2"/>
    <inner><testcase name="deep" time="1e-3"/></inner>
  </testsuite>
</testsuites>)");
  ASSERT_TRUE(results) << results.error().alternate();
  ASSERT_EQ(results->size(), 7u);
  const auto& r = *results;
  EXPECT_EQ(r[0].name, "c::passes");
  EXPECT_EQ(r[0].status, TestStatus::Passed);
  EXPECT_EQ(r[0].duration_ms, 1u);
  EXPECT_FALSE(r[0].message);
  EXPECT_EQ(r[0].source, std::filesystem::path("src/a.rs"));
  EXPECT_EQ(r[0].line, 12u);
  // "both" has a skipped and a failure child and comes out Failed, so failure outranks skipped;
  // the message is the message attribute, a newline, then the element's text.
  EXPECT_EQ(r[1].name, "tests::both");
  EXPECT_EQ(r[1].status, TestStatus::Failed);
  EXPECT_EQ(r[1].message, "boom\ntrace");
  EXPECT_EQ(r[2].status, TestStatus::Failed);
  EXPECT_EQ(r[2].message, "e\ncdata <text>");
  EXPECT_EQ(r[3].status, TestStatus::Skipped);
  // A bare skipped element still yields a message: empty attribute, newline, empty text gives
  // "\n". Whitespace-only text is kept, as "m\n " shows.
  EXPECT_EQ(r[3].message, "\n");
  EXPECT_EQ(r[4].message, "m\n ");
  EXPECT_EQ(r[5].name, "tests::prefixed");
  EXPECT_EQ(r[5].duration_ms, 2000u);
  EXPECT_EQ(r[6].name, "tests::deep");
  EXPECT_EQ(r[6].duration_ms, 1u);
}

TEST(Junit, SuiteFailuresComeAfterAllCases) {
  // Both suites' testcases come first, then the suite-level errors and failures in document order.
  // An unnamed suite is named "suite setup", a named one by its name; an element's text becomes
  // the message and its message attribute is not used; an empty failure gives "suite failed";
  // system-out adds nothing.
  auto results = junit(R"(<testsuites>
  <testsuite><error message="ignored">setup broke</error><testcase name="a"/></testsuite>
  <testsuite name="named"><testcase name="b"/><failure/><system-out/><failure>second</failure></testsuite>
</testsuites>)");
  ASSERT_TRUE(results) << results.error().alternate();
  EXPECT_EQ(names(*results), (std::vector<std::string>{"tests::a", "tests::b", "suite setup", "named", "named"}));
  EXPECT_EQ((*results)[2].message, "setup broke");
  EXPECT_EQ((*results)[2].status, TestStatus::Failed);
  EXPECT_EQ((*results)[3].message, "suite failed");
  EXPECT_EQ((*results)[4].message, "second");
}

TEST(Junit, ErrorTable) {
  struct Case {
    const char* xml;
    const char* error;  // alternate form
  };
  // The duration cases show two checks: text that parses but is negative, infinite or NaN gives
  // "invalid JUnit duration", while text that does not parse gives the float parser's message
  // after "JUnit duration:". The line cases show an unsigned 32-bit parse: 4294967296 is one past
  // its range, and "-1" fails on the sign.
  const Case cases[] = {
      {R"(<results/>)", "expected JUnit testsuite or testsuites"},
      {R"(<testsuite><testcase classname="c"/></testsuite>)", "JUnit testcase missing name"},
      {R"(<testsuite><testcase name="a" time="-1"/></testsuite>)", "invalid JUnit duration"},
      {R"(<testsuite><testcase name="a" time="inf"/></testsuite>)", "invalid JUnit duration"},
      {R"(<testsuite><testcase name="a" time="NaN"/></testsuite>)", "invalid JUnit duration"},
      {R"(<testsuite><testcase name="a" time="abc"/></testsuite>)", "JUnit duration: invalid float literal"},
      {R"(<testsuite><testcase name="a" time=""/></testsuite>)", "JUnit duration: cannot parse float from empty string"},
      {R"(<testsuite><testcase name="a" line="x1"/></testsuite>)", "invalid digit found in string"},
      {R"(<testsuite><testcase name="a" line=""/></testsuite>)", "cannot parse integer from empty string"},
      {R"(<testsuite><testcase name="a" line="4294967296"/></testsuite>)", "number too large to fit in target type"},
      {R"(<testsuite><testcase name="a" line="-1"/></testsuite>)", "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto r = junit(c.xml);
    ASSERT_FALSE(r) << c.xml;
    EXPECT_EQ(r.error().alternate(), c.error) << c.xml;
  }
  // Truncated XML fails with "parse JUnit XML" as the outer message and a chain of two entries,
  // the second being the parser's description.
  auto broken = junit("<testsuite><testcase");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parse JUnit XML");
  EXPECT_EQ(broken.error().chain.size(), 2u);
  // A document type (and so any entity it could declare) is refused outright.
  auto doctype = junit(R"(<!DOCTYPE testsuite [<!ENTITY x SYSTEM "file:///etc/passwd">]><testsuite><testcase name="&x;"/></testsuite>)");
  ASSERT_FALSE(doctype);
  EXPECT_EQ(doctype.error().message(), "parse JUnit XML");
  EXPECT_FALSE(junit("not xml at all"));
}

TEST(Junit, DeepNestingIsReadWithoutRecursion) {
  // Puts the testcase 200000 elements deep; a reader recursing once per level could exhaust the
  // stack here, so the test checks the case is still found.
  std::string xml = "<testsuite>";
  for (int i = 0; i < 200000; ++i) xml += "<g>";
  xml += R"(<testcase name="deep"/>)";
  for (int i = 0; i < 200000; ++i) xml += "</g>";
  xml += "</testsuite>";
  auto results = junit(xml);
  ASSERT_TRUE(results) << results.error().alternate();
  EXPECT_EQ(names(*results), std::vector<std::string>{"tests::deep"});
}

TEST(Junit, TextIsOnlyAFirstChildThatIsTextOrCdata) {
  // Only a text or CDATA first child counts as text: a leading comment or processing instruction
  // leaves it empty ("m\n", "s\n"), "a<!-- c -->b" gives just "a", and the suite-level error with
  // a leading comment falls back to "suite failed".
  auto results = junit(R"(<testsuite>
  <testcase name="comment"><failure message="m"><!-- note -->trace</failure></testcase>
  <testcase name="pi"><skipped message="s"><?x y?>later</skipped></testcase>
  <testcase name="split"><failure message="m">a<!-- c -->b</failure></testcase>
  <error><!-- c -->setup</error>
</testsuite>)");
  ASSERT_TRUE(results) << results.error().alternate();
  ASSERT_EQ(results->size(), 4u);
  EXPECT_EQ((*results)[0].message, "m\n");
  EXPECT_EQ((*results)[1].message, "s\n");
  EXPECT_EQ((*results)[2].message, "m\na");
  EXPECT_EQ((*results)[3].message, "suite failed");
}

TEST(Junit, RealCtestReport) {
  // The ctest sample uses the same value for classname and name, hence "passes::passes"; its
  // failure has neither message nor text, giving "\n".
  auto results = junit(sample("ctest-junit.xml"));
  ASSERT_TRUE(results) << results.error().alternate();
  EXPECT_EQ(names(*results), (std::vector<std::string>{"passes::passes", "fails::fails", "skipped_one::skipped_one"}));
  EXPECT_EQ((*results)[0].status, TestStatus::Passed);
  EXPECT_EQ((*results)[0].duration_ms, 2u);
  EXPECT_EQ((*results)[1].status, TestStatus::Failed);
  EXPECT_EQ((*results)[1].message, "\n");
  EXPECT_EQ((*results)[2].status, TestStatus::Skipped);
  EXPECT_EQ((*results)[2].message, "SKIP_RETURN_CODE=77\n");
}

TEST(Junit, RealSurefireReport) {
  // Checks only the start of the failure message, since the rest is the stack trace from the
  // fixture.
  auto results = junit(sample("surefire/TEST-dev.korvex.fixture.CalcTest.xml"));
  ASSERT_TRUE(results) << results.error().alternate();
  ASSERT_EQ(results->size(), 3u);
  const auto& r = *results;
  EXPECT_EQ(r[0].name, "dev.korvex.fixture.CalcTest::adds");
  EXPECT_EQ(r[0].status, TestStatus::Passed);
  EXPECT_EQ(r[0].duration_ms, 42u);
  EXPECT_EQ(r[1].name, "dev.korvex.fixture.CalcTest::subtracts");
  EXPECT_EQ(r[1].status, TestStatus::Failed);
  ASSERT_TRUE(r[1].message);
  EXPECT_TRUE(r[1].message->starts_with("expected: <3> but was: <2>\norg.opentest4j.AssertionFailedError: expected: <3>"))
      << *r[1].message;
  EXPECT_EQ(r[2].name, "dev.korvex.fixture.CalcTest::multipliesLater");
  EXPECT_EQ(r[2].status, TestStatus::Skipped);
  EXPECT_EQ(r[2].message, "later\n");
}

// ---- jacoco ----

TEST(Jacoco, ConvertsWithAPublicDoctypeAndResolvesSources) {
  TempDir dir;
  write_file(dir / "src/main/java/com/acme/A.java", "");
  write_file(dir / "src/main/kotlin/com/acme/B.kt", "");
  std::vector<std::filesystem::path> roots = {dir / "src/main/java", dir / "src/main/kotlin"};
  auto lcov = jacoco(
      R"(<?xml version="1.0"?><!DOCTYPE report PUBLIC "-//JACOCO//DTD Report 1.1//EN" "report.dtd">)"
      R"(<report name="r"><group name="g"><package name="com/acme">)"
      R"(<class name="com/acme/A"><line nr="99" ci="1"/></class>)"
      R"(<sourcefile name="A.java"><line nr="3" mi="0" ci="7"/><line nr="4" mi="2" ci="0"/><counter type="LINE"/></sourcefile>)"
      R"(<sourcefile name="B.kt"></sourcefile></package></group></report>)",
      roots);
  ASSERT_TRUE(lcov) << lcov.error().alternate();
  EXPECT_EQ(lcov->lcov, "SF:" + (dir / "src/main/java/com/acme/A.java").string() +
                            "\nDA:3,1\nDA:4,0\nLF:2\nLH:1\nend_of_record\n" + "SF:" +
                            (dir / "src/main/kotlin/com/acme/B.kt").string() + "\nLF:0\nLH:0\nend_of_record\n");
  EXPECT_TRUE(lcov->left_out.empty());
  // A report with no packages gives empty LCOV and no diagnostics.
  auto empty = jacoco("<report/>", roots);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->lcov, "");
  EXPECT_TRUE(empty->left_out.empty());
}

TEST(Jacoco, SourcesThatDoNotResolveUniquelyAreLeftOut) {
  // "Twice.java" exists under both roots and "None.java" under neither, so both are left out, with
  // diagnostics in document order; "Only.java" resolves once and its lines give DA:2,0 (ci=0) and
  // DA:3,1 (ci=4).
  TempDir dir;
  write_file(dir / "java/p/Twice.java", "");
  write_file(dir / "kotlin/p/Twice.java", "");
  write_file(dir / "java/p/Only.java", "");
  auto lcov = jacoco(R"(<report><package name="p">)"
                     R"(<sourcefile name="Twice.java"><line nr="1" ci="1"/></sourcefile>)"
                     R"(<sourcefile name="Only.java"><line nr="2" ci="0"/><line nr="3" ci="4"/></sourcefile>)"
                     R"(<sourcefile name="None.java"><line nr="5" ci="1"/></sourcefile></package></report>)",
                     {dir / "java", dir / "kotlin"});
  ASSERT_TRUE(lcov) << lcov.error().alternate();
  EXPECT_EQ(lcov->lcov, "SF:" + (dir / "java/p/Only.java").string() + "\nDA:2,0\nDA:3,1\nLF:2\nLH:1\nend_of_record\n");
  EXPECT_EQ(lcov->left_out, (std::vector<std::string>{"JaCoCo source p/Twice.java must resolve uniquely; left out of coverage",
                                                      "JaCoCo source p/None.java must resolve uniquely; left out of coverage"}));
  // A source left out still has its lines checked.
  auto bad = jacoco(R"(<report><package name="p"><sourcefile name="None.java"><line nr="0" ci="1"/></sourcefile>)"
                    R"(</package></report>)",
                    {dir / "java"});
  // The line check runs before resolution decides to drop the source, so nr=0 fails the whole
  // conversion.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().alternate(), "invalid JaCoCo line zero");
}

TEST(Jacoco, ErrorTable) {
  TempDir dir;
  write_file(dir / "java/p/A.java", "");
  write_file(dir / "kotlin/p/A.java", "");
  write_file(dir / "java/p/Only.java", "");
  std::vector<std::filesystem::path> roots = {dir / "java", dir / "kotlin"};
  // Wraps line elements in a report whose only source is p/Only.java, which resolves under the
  // java root, so each case fails on the line itself.
  auto source = [](const std::string& file, const std::string& lines) {
    return R"(<report><package name="p"><sourcefile name=")" + file + R"(">)" + lines + "</sourcefile></package></report>";
  };
  struct Case {
    std::string xml;
    std::string error;
  };
  // Covers a doctype that does not close, an internal subset, missing package or source names, a
  // parent step or absolute name in the source path, missing nr or ci, a ci of 2^64, one past the
  // unsigned 64-bit range, and nr zero. The last case shows ci is parsed before nr is checked for
  // zero.
  const Case cases[] = {
      {R"(<!DOCTYPE report PUBLIC "x" "y")", "invalid JaCoCo doctype"},
      {R"(<!DOCTYPE report [<!ENTITY e "x">]><report/>)", "JaCoCo internal DTD is not supported"},
      {R"(<report><package><sourcefile name="A.java"/></package></report>)", "JaCoCo package name"},
      {R"(<report><package name="p"><sourcefile/></package></report>)", "JaCoCo source name"},
      {R"(<report><package name="../p"><sourcefile name="A.java"/></package></report>)", "invalid JaCoCo source path"},
      {R"(<report><package name="p"><sourcefile name="/etc/passwd"/></package></report>)", "invalid JaCoCo source path"},
      {source("Only.java", R"(<line ci="1"/>)"), "JaCoCo line number"},
      {source("Only.java", R"(<line nr="1"/>)"), "JaCoCo covered instructions"},
      {source("Only.java", R"(<line nr="x" ci="1"/>)"), "invalid digit found in string"},
      {source("Only.java", R"(<line nr="1" ci="18446744073709551616"/>)"), "number too large to fit in target type"},
      {source("Only.java", R"(<line nr="0" ci="1"/>)"), "invalid JaCoCo line zero"},
      {source("Only.java", R"(<line nr="0" ci=""/>)"), "cannot parse integer from empty string"},
  };
  for (const auto& c : cases) {
    auto r = jacoco(c.xml, roots);
    ASSERT_FALSE(r) << c.xml;
    EXPECT_EQ(r.error().alternate(), c.error) << c.xml;
  }
  // Truncated XML gives the JaCoCo parse context as the outer message.
  auto broken = jacoco("<report><package", roots);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "parse JaCoCo XML");
}

TEST(Jacoco, RealMavenReport) {
  TempDir dir;
  write_file(dir / "src/main/java/dev/korvex/fixture/Calc.java", "");
  // The kotlin root does not exist; the source still resolves because it exists under exactly one
  // root.
  auto lcov = jacoco(sample("jacoco.xml"), {dir / "src/main/java", dir / "src/main/kotlin"});
  ASSERT_TRUE(lcov) << lcov.error().alternate();
  EXPECT_EQ(lcov->lcov, "SF:" + (dir / "src/main/java/dev/korvex/fixture/Calc.java").string() +
                            "\nDA:7,1\nDA:11,1\nDA:15,0\nLF:3\nLH:2\nend_of_record\n");
}

// ---- vitest ----

TEST(Vitest, AssertionTable) {
  // Name is fullName, else title; an empty fullName still counts ("" is kept). Durations truncate:
  // 12.9 gives 12, -4 and the string "7" give 0, 1e300 saturates to UINT64_MAX. An empty
  // failureMessages gives message "", a missing one none, and non-string entries are dropped
  // before joining with newlines ("one\ntwo"). A file entry without a name gives no source.
  auto results = vitest(R"({"testResults":[
    {"name":"/r/a.test.ts","assertionResults":[
      {"fullName":"suite adds","title":"adds","status":"passed","duration":12.9,"failureMessages":[]},
      {"title":"only title","status":"todo"},
      {"fullName":"","status":"pending","duration":-4},
      {"fullName":"fails","status":"failed","failureMessages":["one",2,"two"],"duration":"7"},
      {"fullName":"odd","status":"weird"},
      {"fullName":"no status"},
      {"fullName":"skip","status":"skipped","duration":1e300}
    ]},
    {"assertionResults":[{"fullName":"nameless file","status":"passed"}]}
  ]})");
  ASSERT_TRUE(results) << results.error().alternate();
  const auto& r = *results;
  ASSERT_EQ(r.size(), 8u);
  EXPECT_EQ(names(r), (std::vector<std::string>{"suite adds", "only title", "", "fails", "odd", "no status", "skip", "nameless file"}));
  EXPECT_EQ(r[0].status, TestStatus::Passed);
  EXPECT_EQ(r[0].duration_ms, 12u);
  EXPECT_EQ(r[0].message, "");
  EXPECT_EQ(r[0].source, std::filesystem::path("/r/a.test.ts"));
  EXPECT_EQ(r[1].status, TestStatus::Skipped);
  EXPECT_FALSE(r[1].message);
  EXPECT_EQ(r[2].status, TestStatus::Skipped);
  EXPECT_EQ(r[2].duration_ms, 0u);
  EXPECT_EQ(r[3].status, TestStatus::Failed);
  EXPECT_EQ(r[3].message, "one\ntwo");
  EXPECT_EQ(r[3].duration_ms, 0u);
  EXPECT_EQ(r[4].status, TestStatus::Failed);
  EXPECT_EQ(r[5].status, TestStatus::Failed);
  EXPECT_EQ(r[6].duration_ms, UINT64_MAX);
  EXPECT_FALSE(r[7].source);
}

TEST(Vitest, ErrorTable) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Both a non-array testResults and a top-level array are "missing"; a null assertionResults too.
  // A fullName that is no string with a null title leaves no name. Malformed JSON reports the
  // parser's message with line and column.
  const Case cases[] = {
      {R"({"testResults":{}})", "Vitest testResults missing"},
      {R"([])", "Vitest testResults missing"},
      {R"({"testResults":[{"assertionResults":null}]})", "Vitest assertionResults missing"},
      {R"({"testResults":[{"assertionResults":[{"fullName":1,"title":null}]}]})", "Vitest test name missing"},
      {R"({"testResults":[)", "EOF while parsing a list at line 1 column 16"},
      {R"({"testResults":[]} x)", "trailing characters at line 1 column 20"},
  };
  for (const auto& c : cases) {
    auto r = vitest(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error().alternate(), c.error) << c.json;
  }
}

TEST(Vitest, RealReport) {
  // The sample's source is an absolute path ending in test/calc.test.js, so only the suffix is
  // compared.
  auto results = vitest(sample("vitest-report.json"));
  ASSERT_TRUE(results) << results.error().alternate();
  ASSERT_EQ(results->size(), 3u);
  const auto& r = *results;
  EXPECT_EQ(names(r), (std::vector<std::string>{"calc adds two numbers", "calc subtracts two numbers", "calc multiplies later"}));
  EXPECT_EQ(r[0].status, TestStatus::Passed);
  EXPECT_EQ(r[0].duration_ms, 3u);
  EXPECT_EQ(r[1].status, TestStatus::Failed);
  ASSERT_TRUE(r[1].message);
  EXPECT_TRUE(r[1].message->starts_with("AssertionError: expected 2 to be 3")) << *r[1].message;
  EXPECT_EQ(r[2].status, TestStatus::Skipped);
  ASSERT_TRUE(r[0].source);
  EXPECT_TRUE(r[0].source->string().ends_with("test/calc.test.js"));
}

// ---- playwright ----

TEST(Playwright, SpecsRetriesAttachmentsAndSetupErrors) {
  // Names are "file:line:title [project]": no file leaves an empty part, no line prints "null", a
  // line of -1 is printed but gives no line number, no projectName gives "[]". Nested suites'
  // specs follow their parent's specs and precede the next top-level suite. Each entry of the
  // top-level errors becomes a failed "Playwright setup" result.
  auto results = playwright(R"({
    "suites":[{"specs":[
      {"title":"flaky one","file":"ui.spec.ts","line":7,"tests":[{"status":"flaky","projectName":"chromium","results":[
        {"duration":100,"error":{"message":"first"},"attachments":[{"name":"trace","path":"/a/trace.zip","contentType":"application/zip"},{"name":"body only"}]},
        {"duration":-5},
        {"duration":2.5},
        {"duration":50,"error":{"message":"last"},"attachments":[{"path":"/a/shot.png"}]}
      ]}]}
    ],"suites":[{"specs":[{"title":"inner","file":"in.spec.ts","line":-1,"tests":[
        {"status":"expected","projectName":"firefox","results":[]},
        {"status":"skipped","results":[{"duration":3}]}
    ]}]}]},
    {"specs":[{"title":"later","tests":[{"status":"unexpected","results":[{"error":{}}]}]}]}],
    "errors":[{"message":"global setup failed"},{"stack":"no message"}]
  })");
  ASSERT_TRUE(results) << results.error().alternate();
  const auto& r = *results;
  EXPECT_EQ(names(r), (std::vector<std::string>{"ui.spec.ts:7:flaky one [chromium]", "in.spec.ts:-1:inner [firefox]",
                                                 "in.spec.ts:-1:inner []", ":null:later []", "Playwright setup",
                                                 "Playwright setup"}));
  // "flaky" comes out Failed. The duration sums the tries, and the tries of -5 and 2.5 add nothing
  // here: 100 + 50 = 150. The message is from the last try with an error, and attachments come
  // from every try: the one without a path is dropped, a missing name becomes "attachment", a
  // missing content type "application/octet-stream".
  EXPECT_EQ(r[0].status, TestStatus::Failed);
  EXPECT_EQ(r[0].duration_ms, 150u);
  EXPECT_EQ(r[0].message, "last");
  EXPECT_EQ(r[0].source, std::filesystem::path("ui.spec.ts"));
  EXPECT_EQ(r[0].line, 7u);
  EXPECT_EQ(r[0].attachments, (std::vector<Attachment>{{"trace", "/a/trace.zip", "application/zip"},
                                                       {"attachment", "/a/shot.png", "application/octet-stream"}}));
  // An empty results list still gives a result: Passed, with no message.
  EXPECT_EQ(r[1].status, TestStatus::Passed);
  EXPECT_FALSE(r[1].message);
  EXPECT_FALSE(r[1].line);
  EXPECT_EQ(r[2].status, TestStatus::Skipped);
  EXPECT_EQ(r[2].duration_ms, 3u);
  // An error object without a message gives no message, and a spec without a file gives no source.
  EXPECT_EQ(r[3].status, TestStatus::Failed);
  EXPECT_FALSE(r[3].message);
  EXPECT_FALSE(r[3].source);
  EXPECT_EQ(r[4].status, TestStatus::Failed);
  EXPECT_EQ(r[4].message, "global setup failed");
  EXPECT_FALSE(r[5].message);
}

TEST(Playwright, ErrorTable) {
  // Top-level specs are read too, so a spec without tests fails; so does a test without results.
  auto no_tests = playwright(R"({"specs":[{"title":"t"}]})");
  ASSERT_FALSE(no_tests);
  EXPECT_EQ(no_tests.error().alternate(), "Playwright tests missing");
  auto no_results = playwright(R"({"suites":[{"specs":[{"tests":[{"status":"expected"}]}]}]})");
  ASSERT_FALSE(no_results);
  EXPECT_EQ(no_results.error().alternate(), "Playwright results missing");
  auto broken = playwright("{");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().alternate(), "EOF while parsing an object at line 1 column 1");
  // An empty object is a valid report with no results.
  EXPECT_TRUE(playwright("{}")->empty());
}

TEST(Playwright, RealReport) {
  // The sample's second test has one markdown attachment, so attachments are not limited to images
  // or traces.
  auto results = playwright(sample("playwright-report.json"));
  ASSERT_TRUE(results) << results.error().alternate();
  ASSERT_EQ(results->size(), 2u);
  const auto& r = *results;
  EXPECT_EQ(r[0].name, "tests/page.spec.js:6:shows the greeting [chromium]");
  EXPECT_EQ(r[0].status, TestStatus::Passed);
  EXPECT_EQ(r[0].duration_ms, 587u);
  EXPECT_EQ(r[0].line, 6u);
  ASSERT_EQ(r[0].attachments.size(), 1u);
  EXPECT_EQ(r[0].attachments[0].name, "screenshot");
  EXPECT_EQ(r[0].attachments[0].media_type, "image/png");
  EXPECT_EQ(r[1].name, "tests/page.spec.js:14:counts the items [chromium]");
  EXPECT_EQ(r[1].status, TestStatus::Failed);
  ASSERT_TRUE(r[1].message);
  EXPECT_TRUE(r[1].message->starts_with("Error: ")) << *r[1].message;
  ASSERT_EQ(r[1].attachments.size(), 1u);
  EXPECT_EQ(r[1].attachments[0].media_type, "text/markdown");
}
