/*
 * Tests the adapter protocol's JSON. Requests and responses are written byte for byte against
 * fixed texts and read back equal. Strings are escaped, text that is not UTF-8 becomes lossy, and
 * paths that are not UTF-8 make writing fail. Two tables check the exact message and line/column
 * of each read error. Other cases check that reading a value gives the same messages without
 * position, and that a parsed Node sorted as JSON reads like its nlohmann value.
 */
#include "korvex_common/adapter.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvex_common::adapter;

namespace {

// The request's members follow declaration order, while its env keys are sorted. This must equal
// write_request(example_request()) byte for byte.
const char* kRequestExample =
    R"({"protocol":1,"project":"demo","package":"demo-rs-api","phase":"unit","root":"/repo","manifest":"/repo/demo/api/Cargo.toml","cwd":"/repo/demo/api","output":"/repo/target/korvex/runs/20260101-120000-00a1b2/reports/adapters/demo/demo-rs-api/unit","execution":"local","coverage":true,"strict":false,"args":[],"env":{"KORVEX_COMPOSE_PROJECT":"korvex-20260101-120000-00a1b2","KORVEX_PHASE":"unit","KORVEX_REPORT_DIR":"/repo/target/korvex/runs/20260101-120000-00a1b2/reports","KORVEX_RUN_DIR":"/repo/target/korvex/runs/20260101-120000-00a1b2","KORVEX_RUN_ID":"20260101-120000-00a1b2","KORVEX_WORKSPACE_ROOT":"/repo"},"options":{}})";

// Keys are sorted at every level, and each absent optional is written as null. The second test
// failed, which matches success being false.
const char* kResponseExample =
    R"({"coverage":["/repo/target/korvex/runs/20260101-120000-00a1b2/reports/adapters/demo/demo-rs-api/unit/coverage.lcov"],"diagnostics":[],"protocol":1,"success":false,"tests":[{"attachments":[],"duration_ms":0,"line":null,"message":null,"name":"tests::adds","source":null,"status":"passed"},{"attachments":[],"duration_ms":0,"line":null,"message":null,"name":"tests::subtracts","source":null,"status":"failed"}]})";

// Builds the same request as kRequestExample, field by field.
AdapterRequest example_request() {
  const std::string run = "/repo/target/korvex/runs/20260101-120000-00a1b2";
  AdapterRequest r;
  r.protocol = 1;
  r.project = "demo";
  r.package = "demo-rs-api";
  r.phase = "unit";
  r.root = "/repo";
  r.manifest = "/repo/demo/api/Cargo.toml";
  r.cwd = "/repo/demo/api";
  r.output = run + "/reports/adapters/demo/demo-rs-api/unit";
  r.execution = ExecutionMode::Local;
  r.coverage = true;
  r.strict = false;
  // Inserted out of order: the writer sorts.
  r.env["KORVEX_WORKSPACE_ROOT"] = "/repo";
  r.env["KORVEX_RUN_ID"] = "20260101-120000-00a1b2";
  r.env["KORVEX_RUN_DIR"] = run;
  r.env["KORVEX_REPORT_DIR"] = run + "/reports";
  r.env["KORVEX_PHASE"] = "unit";
  r.env["KORVEX_COMPOSE_PROJECT"] = "korvex-20260101-120000-00a1b2";
  return r;
}

AdapterResponse example_response() {
  AdapterResponse r;
  r.protocol = 1;
  r.success = false;
  r.coverage = {"/repo/target/korvex/runs/20260101-120000-00a1b2/reports/adapters/demo/demo-rs-api/unit/coverage.lcov"};
  // Aggregate order: name, status, duration_ms, message, source, line, attachments.
  r.tests.push_back(TestResult{"tests::adds", TestStatus::Passed, 0, std::nullopt, std::nullopt, std::nullopt, {}});
  r.tests.push_back(TestResult{"tests::subtracts", TestStatus::Failed, 0, std::nullopt, std::nullopt, std::nullopt, {}});
  return r;
}

}  // namespace

TEST(AdapterJson, RequestExampleIsWrittenByteForByte) {
  // A round trip: the written text must equal the fixture exactly and must read back equal to the
  // record.
  auto text = write_request(example_request());
  ASSERT_TRUE(text) << text.error().alternate();
  EXPECT_EQ(*text, kRequestExample);
  auto back = read_request(*text);
  ASSERT_TRUE(back) << back.error().alternate();
  EXPECT_EQ(*back, example_request());
}

// Checks three routes: writing, reading the fixture text, and reading the nlohmann value parsed
// from the written text. All must agree.
TEST(AdapterJson, ResponseExampleConvertsByteForByte) {
  auto value = write_response(example_response());
  ASSERT_TRUE(value) << value.error().alternate();
  EXPECT_EQ(*value, kResponseExample);
  auto back = read_response(kResponseExample);
  ASSERT_TRUE(back) << back.error().alternate();
  EXPECT_EQ(*back, example_response());
  auto from_value = response_from_json(nlohmann::json::parse(*value));
  ASSERT_TRUE(from_value) << from_value.error().alternate();
  EXPECT_EQ(*from_value, example_response());
}

TEST(AdapterJson, AttachmentAndOptionalsConvert) {
  AdapterResponse r;
  r.success = true;
  TestResult t{"shot", TestStatus::Skipped, 12, "why", "/src/a.ts", 7, {}};
  t.attachments.push_back(Attachment{"screenshot", "/repo/ui/attachments/shot.png", "image/png"});
  r.tests.push_back(t);
  r.diagnostics = {"note"};
  auto value = write_response(r);
  ASSERT_TRUE(value);
  EXPECT_EQ(*value,
            R"({"coverage":[],"diagnostics":["note"],"protocol":1,"success":true,"tests":[{"attachments":[{"media_type":"image/png","name":"screenshot","path":"/repo/ui/attachments/shot.png"}],"duration_ms":12,"line":7,"message":"why","name":"shot","source":"/src/a.ts","status":"skipped"}]})");
  std::string indented;
  // An indent of 2 gives the indented form. It must equal nlohmann's dump(2) of the compact text,
  // which also sorts keys, and it must read back equal.
  korvex_common::json_writer::Writer writer(indented, 2);
  ASSERT_TRUE(write_response(writer, r));
  EXPECT_EQ(indented, nlohmann::json::parse(*value).dump(2));
  auto back = read_response(indented);
  ASSERT_TRUE(back) << back.error().alternate();
  EXPECT_EQ(*back, r);
}

TEST(AdapterJson, MinimalRequestGetsDefaultsAndWritesThemBack) {
  // Only the eleven required members are given; args, env and options take their empty defaults.
  std::string text =
      R"({"protocol":1,"project":"p","package":"k","phase":"ui","root":"/r","manifest":"/r/m","cwd":"/r","output":"/o","execution":"container","coverage":false,"strict":true})";
  auto r = read_request(text);
  ASSERT_TRUE(r) << r.error().alternate();
  EXPECT_TRUE(r->args.empty());
  EXPECT_TRUE(r->env.empty());
  EXPECT_TRUE(r->options.empty());
  EXPECT_EQ(r->execution, ExecutionMode::Container);
  auto written = write_request(*r);
  ASSERT_TRUE(written);
  // The final brace is dropped and the three defaulted members are appended in declaration order,
  // each written even though it is empty.
  EXPECT_EQ(*written, text.substr(0, text.size() - 1) + R"(,"args":[],"env":{},"options":{}})");
}

TEST(AdapterJson, OptionsHoldAnyValueSortedAndStringsAreEscaped) {
  // Members arrive out of order, with options of mixed JSON kinds, escapes in an argument, and
  // execution given in the map form {"local":null}.
  auto r = read_request(
      R"({"options":{"z":null,"image":{"b":[1,2.5,-3],"a":true}},"args":["a\"b\\c\n\u0001\u007f é"],"env":{"K":"v"},)"
      R"("protocol":1,"project":"p","package":"k","phase":"unit","root":"/r","manifest":"/m","cwd":"/c","output":"/o",)"
      R"("execution":{"local":null},"coverage":false,"strict":false})");
  ASSERT_TRUE(r) << r.error().alternate();
  auto written = write_request(*r);
  ASSERT_TRUE(written);
  EXPECT_NE(written->find(R"("args":["a\"b\\c\n\u0001)"
                          "\x7f"
                          R"( é"])"),
            std::string::npos)
      << *written;
  // Option keys are sorted at every nesting level; "image" comes before "z", and "a" before "b"
  // inside it.
  EXPECT_NE(written->find(R"("options":{"image":{"a":true,"b":[1,2.5,-3]},"z":null}})"), std::string::npos) << *written;
}

TEST(AdapterJson, PathsThatAreNotUtf8FailAndOtherTextIsLossy) {
  AdapterRequest r = example_request();
  // The cwd path contains a byte that is not UTF-8, so writing the request fails with the path
  // error.
  r.cwd = std::string("/repo/\xff");
  auto written = write_request(r);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");

  AdapterResponse response;
  response.tests.push_back(TestResult{"bad\xff", TestStatus::Failed, 0, "msg\xfe", std::nullopt, std::nullopt, {}});
  auto value = write_response(response);
  ASSERT_TRUE(value);
  // The invalid byte in the name becomes the UTF-8 replacement character instead of failing the
  // write.
  EXPECT_EQ(nlohmann::json::parse(*value)["tests"][0]["name"], "bad\xEF\xBF\xBD");
  auto back = read_response(*value);
  ASSERT_TRUE(back) << back.error().alternate();
  // Reading the lossy text back gives what as_written predicts for the original response.
  EXPECT_EQ(*back, as_written(response));
  // A coverage path that is not UTF-8 makes the response fail, while text that is not UTF-8 did
  // not.
  response.coverage.push_back(std::string("/x/\xff.lcov"));
  auto bad = write_response(response);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

// One reader case: a name for failure messages, the input, and the full expected message. An empty
// message means the input must read.
struct ReadCase {
  const char* name;
  std::string text;
  std::string error;  // empty: reads
};

TEST(AdapterJson, ResponseReaderTable) {
  const std::string t = R"({"name":"n","status":"passed"})";
  // Wraps test objects in a response whose prefix is 38 characters long, so a test value starts at
  // offset 38. For example, "n" as a test ends at offset 41 and is reported at column 41.
  auto resp = [](const std::string& tests) { return R"({"protocol":1,"success":true,"tests":[)" + tests + "]}"; };
  // Scalars are reported at their end and objects at their end for missing fields. For example,
  // {"protocol":1} is 14 characters long, so a missing success is reported at column 14. A version
  // of 2 and unknown keys still read, because the reader never compares the version.
  const ReadCase cases[] = {
      {"minimal", R"({"protocol":1,"success":true})", ""},
      {"unknown key skipped", R"({"version":{"x":[1,{}]},"protocol":2,"success":true})", ""},
      {"escaped key matches", R"({"prot\u006fcol":1,"success":true})", ""},
      {"missing field in order", R"({"tests":[]})", "missing field `protocol` at line 1 column 12"},
      {"missing success", R"({"protocol":1})", "missing field `success` at line 1 column 14"},
      {"missing status", resp(R"({"name":"n"})"), "missing field `status` at line 1 column 50"},
      {"duplicate field", resp(R"({"name":"a","name":"b","status":"passed"})"), "duplicate field `name` at line 1 column 56"},
      {"null message source line", resp(R"({"name":"n","status":"failed","message":null,"source":null,"line":null})"), ""},
      {"null duration", resp(R"({"name":"n","status":"failed","duration_ms":null})"),
       "invalid type: null, expected u64 at line 1 column 86"},
      {"null tests", R"({"protocol":1,"success":true,"tests":null})", "invalid type: null, expected a sequence at line 1 column 41"},
      {"null success", R"({"protocol":1,"success":null})", "invalid type: null, expected a boolean at line 1 column 28"},
      {"float protocol", R"({"protocol":1.0,"success":true})", "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
      {"negative protocol", R"({"protocol":-1,"success":true})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {"protocol too wide", R"({"protocol":4294967296,"success":true})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 22"},
      {"quoted number", R"({"protocol":"1","success":true})", "invalid type: string \"1\", expected u32 at line 1 column 15"},
      {"line too wide", resp(R"({"name":"n","status":"passed","line":4294967296})"),
       "invalid value: integer `4294967296`, expected u32 at line 1 column 85"},
      {"duration u64 max", resp(R"({"name":"n","status":"passed","duration_ms":18446744073709551615})"), ""},
      {"duration beyond u64", resp(R"({"name":"n","status":"passed","duration_ms":18446744073709551616})"),
       "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 102"},
      {"status Passed", resp(R"({"name":"n","status":"Passed"})"),
       "unknown variant `Passed`, expected one of `passed`, `failed`, `skipped` at line 1 column 67"},
      {"status as map", resp(R"({"name":"n","status":{"failed":null}})"), ""},
      {"status map unknown", resp(R"({"name":"n","status":{"Failed":null}})"),
       "unknown variant `Failed`, expected one of `passed`, `failed`, `skipped` at line 1 column 68"},
      {"status map with value", resp(R"({"name":"n","status":{"failed":1}})"),
       "invalid type: integer `1`, expected unit at line 1 column 70"},
      {"status number", resp(R"({"name":"n","status":3})"), "expected value at line 1 column 60"},
      {"short test array", resp(R"(["n"])"), "invalid length 1, expected struct TestResult with 7 elements at line 1 column 43"},
      {"test array of two", resp(R"(["n","skipped"])"), ""},
      {"long test array", resp(R"(["n","passed",0,null,null,null,[],1])"), "trailing characters at line 1 column 73"},
      {"short response array", "[1]", "invalid length 1, expected struct AdapterResponse with 5 elements at line 1 column 3"},
      {"response array", R"([1,true,[["n","passed",5,"m","/s",3,[["a","/p","image/png"]]]],["/c.lcov"],["d"]])", ""},
      {"short attachment array", resp(R"({"name":"n","status":"passed","attachments":[["a","/p"]]})"),
       "invalid length 2, expected struct Attachment with 3 elements at line 1 column 93"},
      {"wrong record type", "5", "invalid type: integer `5`, expected struct AdapterResponse at line 1 column 1"},
      {"test as string", resp(R"("n")"), "invalid type: string \"n\", expected struct TestResult at line 1 column 41"},
      {"trailing characters", R"({"protocol":1,"success":true} x)", "trailing characters at line 1 column 31"},
      {"trailing on a later line", "{\"protocol\":1,\n\"success\":true}\n\n  x", "trailing characters at line 4 column 3"},
      {"trailing white space", "{\"protocol\":1,\"success\":true} \n\r\t \n", ""},
      {"malformed", R"({"protocol":1,)", "EOF while parsing an object at line 1 column 14"},
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"not json", "nope", "expected ident at line 1 column 2"},
      {"invalid utf-8 in string", R"({"protocol":1,"success":true,"diagnostics":[")" "\xff" R"("]})",
       "invalid unicode code point at line 1 column 47"},
  };
  // The whole message, position included, is compared, so any change of offset or wording shows up
  // here.
  for (const auto& c : cases) {
    auto r = read_response(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().alternate();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().alternate(), c.error) << c.name;
    }
  }
}

TEST(AdapterJson, QuotedInputIsCutToAShortBeginning) {
  // A string of 1 MiB, placed once where a number is expected and once where a status word is
  // expected.
  const std::string huge(1 << 20, 'x');
  for (const std::string& text : {R"({"protocol":")" + huge + R"(","success":true})",
                                  R"({"protocol":1,"success":true,"tests":[{"name":"n","status":")" + huge + R"("}]})"}) {
    auto read = read_response(text);
    ASSERT_FALSE(read);
    const std::string error = read.error().alternate();
    // The error quotes only a short beginning of the string, followed by an ellipsis, and stays
    // under 400 bytes.
    EXPECT_LT(error.size(), 400u) << error.substr(0, 400);
    EXPECT_NE(error.find("xxx\u2026"), std::string::npos) << error.substr(0, 400);
  }
}

TEST(AdapterJson, ReaderKeepsTheValuesItReads) {
  // The array form fills fields in declaration order, down to the nested attachment array.
  auto r = read_response(R"([1,true,[["n","passed",5,"m","/s",3,[["a","/p","image/png"]]]],["/c.lcov"],["d"]])");
  ASSERT_TRUE(r);
  AdapterResponse want;
  want.protocol = 1;
  want.success = true;
  want.tests.push_back(TestResult{"n", TestStatus::Passed, 5, "m", "/s", 3, {Attachment{"a", "/p", "image/png"}}});
  want.coverage = {"/c.lcov"};
  want.diagnostics = {"d"};
  EXPECT_EQ(*r, want);

  auto nulls = read_response(R"({"protocol":1,"success":true,"tests":[{"name":"n","status":"failed","message":null}]})");
  auto absent = read_response(R"({"protocol":1,"success":true,"tests":[{"name":"n","status":"failed"}]})");
  ASSERT_TRUE(nulls);
  ASSERT_TRUE(absent);
  // A null message and an absent message must read to the same response.
  EXPECT_EQ(*nulls, *absent);
  EXPECT_EQ(nulls->tests[0].status, TestStatus::Failed);
}

TEST(AdapterJson, RequestReaderTable) {
  // The eight leading required members; each case adds execution, coverage and strict as it needs.
  const std::string head =
      R"("protocol":1,"project":"p","package":"k","phase":"unit","root":"/r","manifest":"/m","cwd":"/c","output":"/o",)";
  // An array of eleven holds exactly the required fields. Ten lacks strict, and fifteen has one
  // extra item, reported at column 67.
  const ReadCase cases[] = {
      {"container", "{" + head + R"("execution":"container","coverage":true,"strict":false})", ""},
      {"bad mode", "{" + head + R"("execution":"docker","coverage":true,"strict":false})",
       "unknown variant `docker`, expected `local` or `container` at line 1 column 130"},
      {"missing strict", "{" + head + R"("execution":"local","coverage":true})", "missing field `strict` at line 1 column 146"},
      {"env number", "{" + head + R"("execution":"local","coverage":true,"strict":false,"env":{"A":1}})",
       "invalid type: integer `1`, expected a string at line 1 column 173"},
      {"path number", R"({"protocol":1,"project":"p","package":"k","phase":"unit","root":7})",
       "invalid type: integer `7`, expected path string at line 1 column 65"},
      {"args null", "{" + head + R"("execution":"local","coverage":true,"strict":false,"args":null})",
       "invalid type: null, expected a sequence at line 1 column 172"},
      {"array of eleven", R"([1,"p","k","unit","/r","/m","/c","/o","local",true,false])", ""},
      {"array of ten", R"([1,"p","k","unit","/r","/m","/c","/o","local",true])",
       "invalid length 10, expected struct AdapterRequest with 14 elements at line 1 column 51"},
      {"array of fifteen", R"([1,"p","k","unit","/r","/m","/c","/o","local",true,false,[],{},{},0])",
       "trailing characters at line 1 column 67"},
  };
  for (const auto& c : cases) {
    auto r = read_request(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().alternate();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().alternate(), c.error) << c.name;
    }
  }
}

// Reading a value gives the same messages as reading text, minus the position. A status of 3 is
// the one difference: it says "expected string or map" instead of "expected value".
TEST(AdapterJson, ReadingAValueGivesTheSameMessagesWithoutPosition) {
  using nlohmann::json;
  auto missing = response_from_json(json::parse(R"({"protocol":1})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().alternate(), "missing field `success`");
  auto status = response_from_json(json::parse(R"({"protocol":1,"success":true,"tests":[{"name":"n","status":"Passed"}]})"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().alternate(), "unknown variant `Passed`, expected one of `passed`, `failed`, `skipped`");
  auto wide = response_from_json(json::parse(R"({"protocol":4294967296,"success":true})"));
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().alternate(), "invalid value: integer `4294967296`, expected u32");
  auto negative = response_from_json(json{{"protocol", -1}, {"success", true}});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().alternate(), "invalid value: integer `-1`, expected u32");
  auto number_status = response_from_json(json::parse(R"({"protocol":1,"success":true,"tests":[{"name":"n","status":3}]})"));
  ASSERT_FALSE(number_status);
  EXPECT_EQ(number_status.error().alternate(), "invalid type: integer `3`, expected string or map");
  // A test in array form with the map form of its status, next to an unknown "version" key, still
  // reads.
  auto ok = response_from_json(json::parse(R"({"protocol":1,"success":true,"version":3,"tests":[["n",{"skipped":null}]]})"));
  ASSERT_TRUE(ok) << ok.error().alternate();
  EXPECT_EQ(ok->tests[0].status, TestStatus::Skipped);
  auto not_object = response_from_json(json("x"));
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().alternate(), "invalid type: string \"x\", expected struct AdapterResponse");
}

TEST(AdapterJson, StatusWordsAndDisplay) {
  EXPECT_STREQ(test_status_word(TestStatus::Skipped), "skipped");
  EXPECT_STREQ(test_status_display(TestStatus::Failed), "Failed");
}

TEST(AdapterJson, AParsedValueSortedAsJsonReadsAsItsJsonValue) {
  // Saved results are read from the parsed text, members sorted as an nlohmann value holds them:
  // the same response, or the same message, as reading that value.
  const std::vector<std::string> texts = {
      R"({"protocol":1,"success":true,"success":false})",
      R"({"protocol":1,"success":true,"tests":[{"name":"a","name":"b","status":"passed"}]})",
      R"({"tests":5,"protocol":"x","success":true})",
      R"({"zeta":1,"success":true,"protocol":1,"alpha":[1,{"b":2,"a":1}],"diagnostics":["d"]})",
      R"({"success":true})",
      R"({"protocol":1,"success":true,"tests":[{"name":"n","status":{"passed":null,"failed":null}}]})",
      R"({"protocol":1,"success":true,"tests":[{"status":{"skipped":null},"name":"n","line":7,"line":null}]})",
      R"({"protocol":-1,"success":true})",
      R"({"protocol":1.5,"success":true})",
      R"({"protocol":4294967296,"success":true})",
      R"({"protocol":1,"success":"yes"})",
      R"([1,true,[["n","passed",5,"m","/s",3,[["a","/p","image/png"]]]],["/c.lcov"],["d"]])",
      R"([1,true,[],[],[],5])",
      R"([1])",
      R"("x")",
      "null",
      "{}",
  };
  // Each text is parsed twice: once into an nlohmann value, and once into a Node sorted as JSON.
  // Both must succeed or fail alike, with equal responses or equal messages. The cases include
  // repeated keys, keys out of order, unknown keys, wrong types, multi-key variants and array
  // forms.
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    auto value = korvex_common::json_reader::parse_json(text);
    ASSERT_TRUE(value) << value.error().alternate();
    auto node = korvex_common::json_reader::parse(text);
    ASSERT_TRUE(node);
    korvex_common::json_reader::sort_members_as_json(*node);
    auto expected = response_from_json(*value);
    auto read = response_from_value(*node);
    // Whichever side failed supplies the message shown on a mismatch.
    ASSERT_EQ(read.has_value(), expected.has_value()) << (read ? expected.error() : read.error()).alternate();
    if (read) {
      EXPECT_EQ(*read, *expected);
    } else {
      EXPECT_EQ(read.error().alternate(), expected.error().alternate());
    }
  }
}
