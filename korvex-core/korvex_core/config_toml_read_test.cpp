/*
 * Tests the TOML reader from text to RawConfig. Error cases compare the first and last lines of
 * the framed message, and one test compares a whole frame. A table of nesting cases checks where
 * the cap of 128 falls for dotted keys, headers, inline tables, arrays and arrays of tables, and
 * that dots inside floats, strings and comments are not counted. Value cases decode accepted texts
 * and check the fields, including records written as positional arrays and package options kept as
 * JSON.
 */
#include "korvex_core/config_toml_read.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvex_core::config_toml_read {
namespace {

using config::RawConfig;

// One rejected text with the framed message's first and last lines; an empty message skips the
// last-line check.
struct ErrorCase {
  const char* name;
  const char* toml;
  const char* first_line;  // "TOML parse error at line L, column C"
  const char* message;     // the frame's last line
};

class TomlReadErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(TomlReadErrors, FailsWithFramedMessage) {
  auto raw = read_raw_config(GetParam().toml);
  ASSERT_FALSE(raw.has_value());
  const std::string& text = raw.error().message();
  // With no newline, find gives npos and substr keeps the whole text, so a one-line message is
  // still compared.
  EXPECT_EQ(text.substr(0, text.find('\n')), GetParam().first_line) << text;
  if (*GetParam().message) {
    // rfind('\n') + 1 starts just past the last newline; with none, npos + 1 wraps to 0 and the
    // whole text is compared.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), GetParam().message) << text;
  }
}

// Columns count from 1 at the offending value: in diff_base = 123 the value follows 12 characters,
// at column 13, and in projects = [] it follows 11, at column 12. Short positional arrays fail
// when they stop before a field without a default. A key set twice fails at its second value with
// the parser's wording. The syntax case leaves the message empty because its last line is the
// parser's own.
INSTANTIATE_TEST_SUITE_P(
    Rules, TomlReadErrors,
    ::testing::Values(
        ErrorCase{"integer_as_text", "[defaults]\ndiff_base = 123\n", "TOML parse error at line 2, column 13",
                  "invalid type: integer `123`, expected a string"},
        ErrorCase{"bool_as_text_list", "[projects.p.packages.a]\nkinds = [\"unit\", true]\n",
                  "TOML parse error at line 2, column 18", "invalid type: boolean `true`, expected a string"},
        ErrorCase{"string_as_bool", "[defaults]\nstrict = \"true\"\n", "TOML parse error at line 2, column 10",
                  "invalid type: string \"true\", expected a boolean"},
        ErrorCase{"runtime_wrong_case", "[projects.p.packages.a]\nruntime = \"Node\"\n",
                  "TOML parse error at line 2, column 11", "unknown variant `Node`, expected `rust` or `node`"},
        ErrorCase{"port_out_of_range", "[projects.p.services.db]\nservice = \"db\"\nport = 70000\n",
                  "TOML parse error at line 3, column 8", "invalid value: integer `70000`, expected u16"},
        ErrorCase{"port_as_string", "[projects.p.services.db]\nservice = \"db\"\nport = \"80\"\n",
                  "TOML parse error at line 3, column 8", "invalid type: string \"80\", expected u16"},
        ErrorCase{"scope_missing_projects", "[scopes.s]\nservices = {}\n", "TOML parse error at line 1, column 1",
                  "missing field `projects`"},
        ErrorCase{"scope_short_array", "[scopes]\ns = []\n", "TOML parse error at line 2, column 5",
                  "invalid length 0, expected struct ScopeConfig with 2 elements"},
        ErrorCase{"service_short_array", "[projects.p.services]\ndb = [\"db\"]\n", "TOML parse error at line 2, column 6",
                  "invalid length 1, expected struct ServiceConfig with 4 elements"},
        ErrorCase{"adapter_empty_array", "[adapters]\nx = []\n", "TOML parse error at line 2, column 5",
                  "invalid length 0, expected struct AdapterConfig with 3 elements"},
        ErrorCase{"auth_short_array", "[auth]\na = [\"p\", \"i\", \"c\", \"s\", \"aud\"]\n",
                  "TOML parse error at line 2, column 5", "invalid length 5, expected struct AuthProfileConfig with 12 elements"},
        ErrorCase{"record_as_string", "defaults = \"x\"\n", "TOML parse error at line 1, column 12",
                  "invalid type: string \"x\", expected struct Defaults"},
        ErrorCase{"map_as_array", "projects = []\n", "TOML parse error at line 1, column 12",
                  "invalid type: sequence, expected a map"},
        ErrorCase{"repeated_key", "[defaults]\nstrict = true\nstrict = false\n", "TOML parse error at line 3, column 10",
                  "Error while parsing key-value pair: cannot redefine existing boolean 'strict'"},
        ErrorCase{"syntax", "[defaults\n", "TOML parse error at line 1, column 10", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The frame is a header, a gutter line, the numbered source line and a caret line; the caret sits
// 13 places past the gutter, matching column 13.
TEST(TomlRead, FrameShowsTheOffendingLine) {
  auto raw = read_raw_config("[defaults]\ndiff_base = 123\n");
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message(),
            "TOML parse error at line 2, column 13\n"
            "  |\n"
            "2 | diff_base = 123\n"
            "  |             ^\n"
            "invalid type: integer `123`, expected a string");
}

// "a.a.a" with `segments` parts.
std::string dotted(std::size_t segments) {
  std::string out = "a";
  for (std::size_t i = 1; i < segments; ++i) out += ".a";
  return out;
}

// A rejected case must start with its given line and end with the recursion message, so too-deep
// input fails with an error instead of crashing.
TEST(TomlRead, NestingIsCappedWithoutCrashing) {
  struct Case {
    std::string name;
    std::string toml;
    std::size_t line;  // 0: accepted; kAnyLine: rejected at a line the parser chooses
  };
  std::string array_tables;  // [[a]], [[a.a]], ...: two levels per header
  // Seventy headers make 140 levels at two per header, past 128.
  for (std::size_t n = 1; n <= 70; ++n) array_tables += "[[" + dotted(n) + "]]\n";
  // Three hundred floats, each with a dot, sit in one array only one level deep.
  std::string floats = "x = [";
  for (int i = 0; i < 300; ++i) floats += "1.5, ";
  floats += "]\n";
  // SIZE_MAX is no real line number, so it marks the cases whose line is not checked.
  constexpr std::size_t kAnyLine = SIZE_MAX;
  const std::vector<Case> cases = {
      {"dotted key at the limit", dotted(128) + " = 1\n", 0},
      {"dotted key past the limit", dotted(129) + " = 1\n", 1},
      {"long dotted key", dotted(13500) + " = 1\n", 1},
      {"header at the limit", "[" + dotted(127) + "]\n", 0},
      {"header past the limit", "[" + dotted(128) + "]\n", 1},
      {"long header", "# deep\n[" + dotted(13500) + "]\nx = 1\n", 2},
      {"header and key together", "[" + dotted(100) + "]\nok = 1\n" + dotted(30) + " = 1\n", 3},
      {"dotted key in an inline table", "x = { " + dotted(200) + " = 1 }\n", 1},
      {"nested arrays", "x = " + std::string(200, '[') + std::string(200, ']') + "\n", 1},
      // Found on the parsed tree, at the place toml++ gives the table it made for a header.
      {"arrays of tables", array_tables, kAnyLine},
      // Dots that are no keys do not count.
      {"floats", floats, 0},
      {"string", "x = \"\"\"\n" + dotted(300) + " = 1\n\"\"\"\ny = '" + dotted(300) + "'\n", 0},
      {"comment", "# " + dotted(300) + "\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = read_raw_config(c.toml);
    if (c.line == 0) {
      // The streamed message is only built when the expectation fails, so error() is not reached
      // for an accepted text. It is cut to 300 characters because frames quote lines thousands of
      // characters long.
      EXPECT_TRUE(raw.has_value()) << raw.error().message().substr(0, 300);
      continue;
    }
    ASSERT_FALSE(raw.has_value());
    const std::string& text = raw.error().message();
    // For kAnyLine only the fixed prefix is checked; otherwise the prefix also holds the line and
    // the word column.
    const std::string at = c.line == kAnyLine ? "" : std::to_string(c.line) + ", column ";
    EXPECT_TRUE(text.starts_with("TOML parse error at line " + at)) << text.substr(0, 300);
    // Every rejection, whichever construct caused it, ends with the same message naming the cap.
    EXPECT_EQ(text.substr(text.rfind('\n') + 1), "recursion limit exceeded: more than 128 nested tables and arrays");
  }
}

// An accepted text paired with a callback that checks the decoded record.
struct ValueCase {
  const char* name;
  const char* toml;
  std::function<void(const RawConfig&)> check;
};

class TomlReadValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(TomlReadValues, Reads) {
  auto raw = read_raw_config(GetParam().toml);
  ASSERT_TRUE(raw.has_value()) << raw.error().message();
  GetParam().check(*raw);
}

// Unknown and misspelt keys are skipped, so html_reprot leaves html_report at its default of true.
// Records may be arrays that fill their fields in order. Adapter x has a fourth element that is
// dropped. Adapter y gives only the command and takes empty args and a timeout of 1800. Auth a
// sets ten fields, the eighth being refresh_ttl_secs = 2, and leaves idp_api_project absent.
INSTANTIATE_TEST_SUITE_P(
    Rules, TomlReadValues,
    ::testing::Values(
        ValueCase{"empty", "", [](const RawConfig& raw) { EXPECT_EQ(raw, RawConfig{}); }},
        ValueCase{"tables_and_unknown_keys",
                  "unknown = 1\n[defaults]\nexecution = \"container\"\nstrict = true\nhtml_reprot = false\n"
                  "[projects.shop]\ndiff_base = \"dev\"\n[projects.shop.packages.api]\nkinds = [\"unit\"]\n"
                  "manifest = \"shop/api/Cargo.toml\"\n[projects.shop.packages.api.unit]\ncommand = \"x\"\n",
                  [](const RawConfig& raw) {
                    EXPECT_EQ(raw.defaults.execution, config::ExecutionMode::Container);
                    EXPECT_TRUE(raw.defaults.strict);
                    EXPECT_TRUE(raw.defaults.html_report);
                    const auto& shop = raw.projects.at("shop");
                    EXPECT_EQ(shop.diff_base, "dev");
                    // path is an optional that shop's table never sets.
                    EXPECT_FALSE(shop.path);
                    const auto& api = shop.packages.at("api");
                    EXPECT_EQ(api.kinds, std::vector<std::string>{"unit"});
                    EXPECT_EQ(api.manifest, std::filesystem::path("shop/api/Cargo.toml"));
                    ASSERT_TRUE(api.unit);
                    EXPECT_EQ(api.unit->command, "x");
                  }},
        ValueCase{"records_as_arrays",
                  "[adapters]\nx = [\"run\", [\"-v\"], 9, \"ignored\"]\ny = [\"only\"]\n"
                  "[scopes]\ns = [[\"p\"], {p = [\"db\"]}]\n"
                  "[projects.p.services]\ndb = [\"postgres\", 5432, \"/health\"]\n"
                  "[auth]\na = [\"prof\", \"iss\", \"cid\", \"sec\", \"aud\", \"e@x\", 1, 2, \"http://t\", \"c.json\"]\n",
                  [](const RawConfig& raw) {
                    EXPECT_EQ(raw.adapters.at("x"), (config::AdapterConfig{"run", {"-v"}, 9}));
                    EXPECT_EQ(raw.adapters.at("y"), (config::AdapterConfig{"only", {}, 1800}));
                    // The scope's array gives projects first and services second, as an inline
                    // table.
                    EXPECT_EQ(raw.scopes.at("s").projects, std::vector<std::string>{"p"});
                    EXPECT_EQ(raw.scopes.at("s").services.at("p"), std::vector<std::string>{"db"});
                    const auto& db = raw.projects.at("p").services.at("db");
                    EXPECT_EQ(db.service, "postgres");
                    EXPECT_EQ(db.port, 5432);
                    EXPECT_EQ(db.health, "/health");
                    EXPECT_FALSE(db.kind);
                    const auto& a = raw.auth.at("a");
                    EXPECT_EQ(a.email, "e@x");
                    EXPECT_EQ(a.refresh_ttl_secs, 2u);
                    EXPECT_EQ(a.token_url, "http://t");
                    EXPECT_EQ(a.cache_path, "c.json");
                    EXPECT_FALSE(a.idp_api_project);
                  }},
        ValueCase{"inline_tables_and_options",
                  "[packages.tool]\nintegration = { scope = \"db\", args = [\"--x\"] }\n"
                  "options = { n = 5, f = 0.5, b = true, s = \"t\", l = [1, \"a\"], o = { k = 1 }, "
                  "d = 1979-05-27T07:32:00Z }\n",
                  [](const RawConfig& raw) {
                    const auto& tool = raw.packages.at("tool");
                    ASSERT_TRUE(tool.integration);
                    EXPECT_EQ(tool.integration->scope, "db");
                    EXPECT_EQ(tool.integration->args, std::vector<std::string>{"--x"});
                    // Options accept any value and come out as JSON, compared here with integers,
                    // doubles, booleans and parsed JSON.
                    EXPECT_EQ(tool.options.at("n"), 5);
                    EXPECT_EQ(tool.options.at("f"), 0.5);
                    EXPECT_EQ(tool.options.at("b"), true);
                    EXPECT_EQ(tool.options.at("l"), nlohmann::json::parse(R"([1,"a"])"));
                    EXPECT_EQ(tool.options.at("o"), nlohmann::json::parse(R"({"k":1})"));
                    // A date-time has no JSON type, so it becomes a string of toml_form's text;
                    // only the date part is compared.
                    EXPECT_TRUE(tool.options.at("d").is_string());
                    EXPECT_EQ(tool.options.at("d").get<std::string>().substr(0, 10), "1979-05-27");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex_core::config_toml_read
