#include "korvex/report/model.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace korvex::report::model;
using nlohmann::json;
using Tags = std::vector<std::string>;

namespace {

IntegrationRow convert(const std::string& extra) {
  auto row = row_from_value(json::parse(R"({"project":"api","suite":"http","test":"get_user")" + extra + "}"));
  EXPECT_TRUE(row.has_value()) << extra;
  return row.value_or(IntegrationRow{});
}

}  // namespace

TEST(ReportRows, StatusRules) {
  struct Case {
    std::string extra;
    std::string status;
    std::string http;
    std::optional<std::string> reason;
  };
  const std::string long_body(600, 'x');
  std::string accented;  // 600 two-byte characters
  for (int i = 0; i < 600; ++i) accented += "\xC3\xA9";
  const std::vector<Case> cases{
      {R"(,"status":204)", "ok", "204", std::nullopt},
      {R"(,"status":500,"passed":true)", "ok", "500", std::nullopt},
      {R"(,"status":200,"passed":false)", "FAIL", "200", "HTTP 200"},
      {R"(,"status":404,"response_body":" \n not found \r\n")", "FAIL", "404", "HTTP 404: not found"},
      {R"(,"status":404,"reason":"wrong user","response_body":"not found")", "FAIL", "404", "wrong user"},
      {R"(,"status":404,"reason":"","response_body":"  ")", "FAIL", "404", "HTTP 404"},
      {R"(,"status":0)", "FAIL", "ERR", "HTTP ERR"},
      {R"(,"response_body":"refused")", "FAIL", "ERR", "HTTP ERR: refused"},
      {R"(,"status":-3)", "FAIL", "ERR", "HTTP ERR"},
      {R"(,"status":201.5)", "FAIL", "ERR", "HTTP ERR"},
      {R"(,"status":null,"passed":true)", "ok", "ERR", std::nullopt},
      {R"(,"status":true)", "FAIL", "ERR", "HTTP ERR"},
      {R"(,"status":"skipped","reason":"no docker")", "skipped", "no docker", "no docker"},
      {R"(,"status":"skipped")", "skipped", "", std::nullopt},
      {R"(,"status":"FAIL","passed":true)", "FAIL", "FAIL", std::nullopt},
      {R"(,"status":"passed","reason":"fine")", "passed", "passed", "fine"},
      {R"(,"status":500,"response_body":")" + long_body + "\"", "FAIL", "500", "HTTP 500: " + std::string(500, 'x')},
      {R"(,"status":500,"response_body":")" + accented + "\"", "FAIL", "500", "HTTP 500: " + accented.substr(0, 1000)},
  };
  for (const Case& c : cases) {
    IntegrationRow row = convert(c.extra);
    EXPECT_EQ(row.status, c.status) << c.extra;
    EXPECT_EQ(row.http, c.http) << c.extra;
    EXPECT_EQ(row.reason, c.reason) << c.extra;
  }
}

TEST(ReportRows, FieldsDefaultsAndTargets) {
  IntegrationRow plain = convert("");
  EXPECT_EQ(plain.full_name, "api_project_http_suite_get_user_test");
  EXPECT_EQ(plain.scope, "");
  EXPECT_EQ(plain.target, "-");
  EXPECT_EQ(plain.elapsed_ms, 0u);
  EXPECT_EQ(plain.tags, (std::vector<std::string>{"", "api", "get", "http", "user"}));

  IntegrationRow full = convert(
      R"(,"full_name":"custom","scope":"db","target_project":"billing","target_service":"pg","method":"GET","url":"/u","elapsed_ms":42)");
  EXPECT_EQ(full.full_name, "custom");
  EXPECT_EQ(full.target, "billing.pg");
  EXPECT_EQ(full.method, "GET");
  EXPECT_EQ(full.url, "/u");
  EXPECT_EQ(full.elapsed_ms, 42u);

  EXPECT_EQ(convert(R"(,"target_project":"api")").target, "api.");
  EXPECT_EQ(convert(R"(,"target_project":"","target_service":"pg")").target, "-");
  EXPECT_EQ(convert(R"(,"target_project":7)").target, "-");
  for (const char* elapsed : {"-5", "2.5", "\"7\"", "null"}) {
    EXPECT_EQ(convert(std::string(R"(,"elapsed_ms":)") + elapsed).elapsed_ms, 0u) << elapsed;
  }

  for (const char* value : {R"({"suite":"s","test":"t"})", R"({"project":1,"suite":"s","test":"t"})", "[1]", "\"x\"", "null"}) {
    EXPECT_FALSE(row_from_value(json::parse(value))) << value;
  }
}

TEST(ReportRows, AnAdapterTestRowGivesTheRowOfItsJsonForm) {
  using korvex_core::report::TestRow;
  auto test_row = [](std::string status, std::optional<std::string> reason, std::string target_project) {
    TestRow row;
    row.elapsed_ms = 42;
    row.full_name = "demo/pkg/unit/mod::case 7";
    row.project = "demo";
    row.reason = std::move(reason);
    row.status = std::move(status);
    row.suite = "unit";
    row.target_project = std::move(target_project);
    row.target_service = "pkg";
    row.test = "pkg: mod::case 7";
    return row;
  };
  std::vector<TestRow> cases = {
      test_row("ok", std::nullopt, "demo"),          test_row("FAIL", "expected 3\ngot 2", "demo"),
      test_row("FAIL", "", "demo"),                  test_row("skipped", "not here", "demo"),
      test_row("skipped", std::nullopt, "demo"),     test_row("skipped", "", ""),
      test_row("ok", std::nullopt, ""),              test_row("odd \x01 status", "why", "demo"),
  };
  TestRow with_request = test_row("ok", std::nullopt, "demo");
  with_request.method = "GET";
  with_request.url = "http://127.0.0.1/x";
  with_request.scope = "stack a";
  cases.push_back(with_request);
  for (const TestRow& row : cases) {
    SCOPED_TRACE(korvex_core::report::to_json(row).dump());
    auto from_json = row_from_value(korvex_core::report::to_json(row));
    ASSERT_TRUE(from_json.has_value());
    EXPECT_EQ(row_from_test_row(row), *from_json);
  }
}

TEST(ReportRows, Counts) {
  EXPECT_EQ(count_rows({}, 0), (TestCounts{0, 0, 0}));
  EXPECT_EQ(count_rows({}, 4), (TestCounts{0, 4, 0}));
  std::vector<IntegrationRow> rows(5);
  rows[0].status = "ok";
  rows[1].status = "FAIL";
  rows[2].status = "skipped";
  rows[3].status = "passed";  // any other word counts as run and not failed
  rows[4].status = "fail";
  EXPECT_EQ(count_rows(rows, 9), (TestCounts{.run = 4, .skipped = 1, .failed = 1}));
}

TEST(ReportRows, Tags) {
  EXPECT_EQ(derive_tags("billing", "api", "db", "create_invoice_ok"), (Tags{"api", "billing", "create", "db", "invoice", "ok"}));
  // Empty project, suite or scope give one empty tag, first; doubled and trailing "_" give none;
  // a piece equal to the project appears once.
  EXPECT_EQ(derive_tags("web", "", "", "__web__x_"), (Tags{"", "web", "x"}));
  // Byte order: upper case first, a prefix before the longer text.
  EXPECT_EQ(derive_tags("Api", "api", "apis", "t"), (Tags{"Api", "api", "apis", "t"}));
  // Adapter rows name tests "{package}: {name}": white space and punctuation separate the words of
  // a test name, white space those of the other three.
  EXPECT_EQ(derive_tags("api", "unit", "none", "core: tests::adds_two"),
            (Tags{"adds", "api", "core", "none", "tests", "two", "unit"}));
  EXPECT_EQ(derive_tags("my app", "unit", " ", "a\tb"), (Tags{"", "a", "app", "b", "my", "unit"}));
  // Only words a person would pick: no case numbers or numbered names, however they are written.
  EXPECT_EQ(derive_tags("mono", "unit", "", "app: app::mod000::f00017::unit_case_12"),
            (Tags{"", "app", "case", "mono", "unit"}));
  EXPECT_EQ(derive_tags("web", "e2e", "", "checkout[2] pays-by card (v2) utf8 \xC3\xA9t\xC3\xA9 #3"),
            (Tags{"", "by", "card", "checkout", "e2e", "pays", "utf8", "web", "\xC3\xA9t\xC3\xA9"}));
  // Blanks outside ASCII (here a no-break space) separate words too.
  EXPECT_EQ(derive_tags("p", "s", "c", "one\xC2\xA0two"), (Tags{"c", "one", "p", "s", "two"}));
}
