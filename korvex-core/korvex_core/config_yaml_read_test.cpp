/*
 * Tests the YAML reader from text to RawConfig, and the document tree that parse_document builds.
 * Error cases compare the whole message, with the path in front and the position behind. Value
 * cases check how empty values, null words, quoting, repeated keys, aliases and integer forms
 * decode. Separate tests hold the budgets to their limits: a billion-laughs text and many aliases
 * of one large text must fail quickly with their budget's message, deep brackets must hit the
 * nesting limit, and malformed bytes must fail.
 */
#include "korvex_core/config_yaml_read.hpp"

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace korvex_core::config_yaml_read {
namespace {

using config::RawConfig;

struct ErrorCase {
  const char* name;
  const char* yaml;
  const char* error;  // the reader's whole message
};

class YamlReadErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(YamlReadErrors, FailsWithPathMessageAndPosition) {
  auto raw = read_raw_config(GetParam().yaml);
  ASSERT_FALSE(raw.has_value()) << GetParam().name;
  EXPECT_EQ(raw.error().alternate(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, YamlReadErrors,
    ::testing::Values(
        ErrorCase{"defaults_null", "defaults: null\n",
                  "defaults: invalid type: unit value, expected struct Defaults at line 1 column 11"},
        ErrorCase{"defaults_tilde", "defaults: ~\n",
                  "defaults: invalid type: unit value, expected struct Defaults at line 1 column 11"},
        ErrorCase{"runtime_wrong_case", "projects:\n  p:\n    packages:\n      a:\n        runtime: Node\n",
                  "projects.p.packages.a.runtime: unknown variant `Node`, expected `rust` or `node` at line 5 column 18"},
        ErrorCase{"execution_unknown", "defaults:\n  execution: docker\n",
                  "defaults.execution: unknown variant `docker`, expected `local` or `container` at line 2 column 14"},
        ErrorCase{"scope_without_projects", "scopes:\n  s:\n    services: {}\n",
                  "scopes.s: missing field `projects` at line 3 column 5"},
        ErrorCase{"empty_scope_without_projects", "scopes:\n  s:\n",
                  "scopes.s: missing field `projects` at line 2 column 5"},
        ErrorCase{"service_without_port", "projects:\n  p:\n    services:\n      db:\n        service: db\n",
                  "projects.p.services.db: missing field `port` at line 5 column 9"},
        ErrorCase{"adapter_without_command", "adapters:\n  x:\n    args: []\n",
                  "adapters.x: missing field `command` at line 3 column 5"},
        ErrorCase{"auth_first_missing_in_key_order",
                  "auth:\n  a:\n    client_id: c\n    client_secret: s\n    audience: x\n    cache_path: t.json\n",
                  "auth.a: missing field `issuer` at line 3 column 5"},
        ErrorCase{"port_out_of_range", "projects:\n  p:\n    services:\n      db:\n        service: db\n        port: 70000\n",
                  "projects.p.services.db.port: invalid value: integer `70000`, expected u16 at line 6 column 15"},
        ErrorCase{"port_negative", "projects:\n  p:\n    services:\n      db:\n        service: db\n        port: -1\n",
                  "projects.p.services.db.port: invalid value: integer `-1`, expected u16 at line 6 column 15"},
        ErrorCase{"port_quoted", "projects:\n  p:\n    services:\n      db:\n        service: db\n        port: '80'\n",
                  "projects.p.services.db.port: invalid type: string \"80\", expected u16 at line 6 column 15"},
        ErrorCase{"timeout_float", "adapters:\n  x:\n    command: run\n    timeout_secs: 1.5\n",
                  "adapters.x.timeout_secs: invalid type: floating point `1.5`, expected u64 at line 4 column 19"},
        ErrorCase{"duplicate_field", "defaults:\n  strict: true\n  strict: false\n",
                  "defaults: duplicate field `strict` at line 3 column 3"},
        ErrorCase{"bool_quoted", "defaults:\n  strict: 'true'\n",
                  "defaults.strict: invalid type: string \"true\", expected a boolean at line 2 column 11"},
        ErrorCase{"bool_yes_is_text", "defaults:\n  coverage: yes\n",
                  "defaults.coverage: invalid type: string \"yes\", expected a boolean at line 2 column 13"},
        ErrorCase{"list_null", "projects:\n  p:\n    packages:\n      a:\n        kinds: null\n",
                  "projects.p.packages.a.kinds: invalid type: unit value, expected a sequence at line 5 column 16"},
        ErrorCase{"list_item_position", "projects:\n  p:\n    packages:\n      a:\n        kinds:\n        - [x]\n",
                  "projects.p.packages.a.kinds[0]: invalid type: sequence, expected a string at line 6 column 11"},
        ErrorCase{"map_null", "projects: null\n", "projects: invalid type: unit value, expected a map at line 1 column 11"},
        ErrorCase{"record_as_list", "defaults: [a]\n",
                  "defaults: invalid type: sequence, expected struct Defaults at line 1 column 11"},
        ErrorCase{"top_level_null", "null\n", "invalid type: unit value, expected struct RawConfig at line 1 column 1"},
        ErrorCase{"top_level_sequence", "- a\n", "invalid type: sequence, expected struct RawConfig at line 1 column 1"},
        ErrorCase{"two_documents", "defaults: {}\n---\nscopes: {}\n",
                  "deserializing from YAML containing more than one document is not supported"},
        ErrorCase{"unknown_anchor", "defaults: *nothing\n", "unknown anchor `nothing` at line 1 column 11"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message is libyaml's, with syntax_message writing the position as line L column C; only that
// fragment is checked.
TEST(YamlRead, SyntaxErrorCarriesPosition) {
  auto raw = read_raw_config("defaults:\n  strict: true\n bad\n");
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().message().find(" at line 3 column "), std::string::npos) << raw.error().message();
}

struct ValueCase {
  const char* name;
  const char* yaml;
  std::function<void(const RawConfig&)> check;
};

class YamlReadValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(YamlReadValues, Reads) {
  auto raw = read_raw_config(GetParam().yaml);
  ASSERT_TRUE(raw.has_value()) << GetParam().name << ": " << raw.error().alternate();
  GetParam().check(*raw);
}

// Package a of project p, where most value cases put their fields.
const config::PackageConfig& package_a(const RawConfig& raw) { return raw.projects.at("p").packages.at("a"); }

// An empty text, a text of only comments and a lone --- all decode as RawConfig{}. defaults: with
// no value gives a Defaults with every default, unlike defaults: null, which is an error.
INSTANTIATE_TEST_SUITE_P(
    Rules, YamlReadValues,
    ::testing::Values(
        ValueCase{"empty_text", "", [](const RawConfig& raw) { EXPECT_EQ(raw, RawConfig{}); }},
        ValueCase{"only_comments", "# nothing here\n\n  # still nothing\n",
                  [](const RawConfig& raw) { EXPECT_EQ(raw, RawConfig{}); }},
        ValueCase{"lone_document_start", "---\n", [](const RawConfig& raw) { EXPECT_EQ(raw, RawConfig{}); }},
        ValueCase{"defaults_without_value", "defaults:\n",
                  [](const RawConfig& raw) {
                    EXPECT_EQ(raw.defaults, config::Defaults{});
                    EXPECT_EQ(raw.defaults.execution, config::ExecutionMode::Local);
                    EXPECT_EQ(raw.defaults.runs_base, "target/korvex/runs");
                    EXPECT_EQ(raw.defaults.scope, "global");
                    EXPECT_EQ(raw.defaults.diff_base, "main");
                    EXPECT_EQ(raw.defaults.coverage_ignore, ".coverageignore");
                  }},
        ValueCase{"misspelt_key_skipped", "defaults:\n  html_reprot: false\n  extra: [1, {a: b}]\nunknown: {x: 1}\n",
                  [](const RawConfig& raw) { EXPECT_TRUE(raw.defaults.html_report); }},
        ValueCase{"partial_defaults", "defaults:\n  strict: True\n  execution: container\n  runs_base: out/runs\n",
                  [](const RawConfig& raw) {
                    EXPECT_TRUE(raw.defaults.strict);
                    EXPECT_EQ(raw.defaults.execution, config::ExecutionMode::Container);
                    EXPECT_EQ(raw.defaults.runs_base, "out/runs");
                    // coverage is not given, so it keeps its default of true.
                    EXPECT_TRUE(raw.defaults.coverage);
                    EXPECT_EQ(raw.defaults.report_dir, "target/korvex/reports");
                  }},
        ValueCase{"same_project_twice_keeps_second", "projects:\n  p:\n    path: first\n  p:\n    path: second\n",
                  [](const RawConfig& raw) {
                    // A mapping key given twice keeps one entry, the second, with no merging of
                    // fields.
                    ASSERT_EQ(raw.projects.size(), 1u);
                    EXPECT_EQ(raw.projects.at("p").path, "second");
                  }},
        ValueCase{"text_takes_scalar_as_written", "defaults:\n  diff_base: 2024\n  scope: true\nprojects:\n  p:\n    diff_base: 0x10\n",
                  [](const RawConfig& raw) {
                    // Plain scalars keep their written text when a string is expected, so 2024,
                    // true and 0x10 stay as written.
                    EXPECT_EQ(raw.defaults.diff_base, "2024");
                    EXPECT_EQ(raw.defaults.scope, "true");
                    EXPECT_EQ(raw.projects.at("p").diff_base, "0x10");
                  }},
        ValueCase{"empty_text_value", "defaults:\n  scope:\n",
                  [](const RawConfig& raw) { EXPECT_EQ(raw.defaults.scope, ""); }},
        ValueCase{"optional_null_words_are_absent",
                  "projects:\n  p:\n    path: ~\n    diff_base: Null\n    compose:\n  q:\n    path: 'null'\n    compose: \"~\"\n",
                  [](const RawConfig& raw) {
                    // Plain ~, Null and an empty value make an optional absent; the quoted 'null'
                    // and "~" are text.
                    const auto& p = raw.projects.at("p");
                    EXPECT_FALSE(p.path);
                    EXPECT_FALSE(p.diff_base);
                    EXPECT_FALSE(p.compose);
                    EXPECT_EQ(raw.projects.at("q").path, "null");
                    EXPECT_EQ(raw.projects.at("q").compose, "~");
                  }},
        ValueCase{"empty_values_for_records_maps_and_lists",
                  "projects:\n  p:\n    packages:\n      a:\n        options:\n        kinds:\n        integration:\n        unit:\n",
                  [](const RawConfig& raw) {
                    const auto& a = package_a(raw);
                    // Empty values give an empty map and an empty list.
                    EXPECT_TRUE(a.options.empty());
                    EXPECT_TRUE(a.kinds.empty());
                    EXPECT_FALSE(a.integration);  // an optional: no value means absent
                    EXPECT_FALSE(a.unit);
                  }},
        ValueCase{"runner_fields",
                  "projects:\n  p:\n    packages:\n      a:\n        runtime: node\n        execution: container\n"
                  "        unit:\n          command: npx\n          args: [vitest, run]\n          cwd: web\n",
                  [](const RawConfig& raw) {
                    const auto& a = package_a(raw);
                    EXPECT_EQ(a.runtime, config::PackageRuntime::Node);
                    EXPECT_EQ(a.execution, config::ExecutionMode::Container);
                    ASSERT_TRUE(a.unit);
                    EXPECT_EQ(a.unit->command, "npx");
                    EXPECT_EQ(a.unit->args, (std::vector<std::string>{"vitest", "run"}));
                    EXPECT_EQ(a.unit->cwd, std::filesystem::path("web"));
                    EXPECT_FALSE(a.unit->adapter);
                  }},
        ValueCase{"options_as_json",
                  "projects:\n  p:\n    packages:\n      a:\n        options:\n          n: 5\n          neg: -3\n"
                  "          f: 1.5\n          b: false\n          z: ~\n          s: '5'\n          t: hello\n"
                  "          l: [1, x]\n          o: {k: v}\n          e:\n          big: 99999999999999999999\n",
                  [](const RawConfig& raw) {
                    // Each scalar takes its natural JSON type: '5' is quoted so it stays a string,
                    // hello is a string, and ~ and the empty e are null. 99999999999999999999 is
                    // past the 64-bit integer range of about 1.8e19, so it becomes the double
                    // 1e20.
                    auto expected = nlohmann::json::parse(
                        R"({"n":5,"neg":-3,"f":1.5,"b":false,"z":null,"s":"5","t":"hello","l":[1,"x"],"o":{"k":"v"},"e":null,"big":1e20})");
                    EXPECT_EQ(nlohmann::json(package_a(raw).options), expected);
                  }},
        ValueCase{"repeated_entry_replaces", "adapters:\n  x:\n    command: one\n  x:\n    command: two\n    args: [a]\n",
                  [](const RawConfig& raw) {
                    // The second x replaces the first whole: command is two and timeout_secs is
                    // back at its default of 1800.
                    EXPECT_EQ(raw.adapters.at("x").command, "two");
                    EXPECT_EQ(raw.adapters.at("x").timeout_secs, 1800u);
                  }},
        ValueCase{"scope_services_and_auth_defaults",
                  "scopes:\n  s:\n    projects: [p]\n    services:\n      p: [db]\n"
                  "auth:\n  a:\n    issuer: i\n    client_id: c\n    client_secret: s\n    audience: x\n    email: e\n"
                  "    cache_path: t.json\n",
                  [](const RawConfig& raw) {
                    EXPECT_EQ(raw.scopes.at("s").services.at("p"), std::vector<std::string>{"db"});
                    const auto& a = raw.auth.at("a");
                    // profile, left out, takes the empty default, and the two ttls take 3600 and
                    // 28800.
                    EXPECT_EQ(a.profile, "");
                    EXPECT_EQ(a.access_ttl_secs, 3600u);
                    EXPECT_EQ(a.refresh_ttl_secs, 28800u);
                    EXPECT_EQ(a.cache_path, "t.json");
                  }},
        ValueCase{"aliases_expand", "base: &d\n  strict: true\ndefaults: *d\n",
                  [](const RawConfig& raw) { EXPECT_TRUE(raw.defaults.strict); }},
        ValueCase{"integer_forms", "adapters:\n  x:\n    command: c\n    timeout_secs: 0x10\n  y:\n    command: c\n    timeout_secs: +7\n",
                  [](const RawConfig& raw) {
                    // For an integer field 0x10 reads as 16 and +7 as 7, while the same 0x10 stays
                    // text for a string field above.
                    EXPECT_EQ(raw.adapters.at("x").timeout_secs, 16u);
                    EXPECT_EQ(raw.adapters.at("y").timeout_secs, 7u);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(YamlRead, BillionLaughsFailsFast) {
  // a holds 10 scalars, and b to k each hold 10 aliases of the entry before, so each level is ten
  // times the last. Nodes added by aliases come to 110 for b, 1110 for c and 11110 for d, which
  // makes 12330 before e. Each of e's aliases adds 11111, so the eighth would pass 100000, long
  // before k's full expansion.
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string previous = "a";
  for (char name = 'b'; name <= 'k'; ++name) {
    text += std::string(1, name) + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", *" : "*") + previous;
    text += "]\n";
    previous = std::string(1, name);
  }
  // Timing the call checks that the budget stops the work early rather than after the expansion is
  // built.
  auto start = std::chrono::steady_clock::now();
  auto raw = read_raw_config(text);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().message().find("aliases expand to more than 100000 nodes"), std::string::npos)
      << raw.error().message();
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(YamlRead, AliasesOfOneLargeTextAreBudgetedByBytes) {
  // 27,000 aliases of an 85 KB text: a 2 GB expansion from a file of under 200 KB.
  std::string text = "big: &big " + std::string(85000, 'x') + "\nlist: [";
  for (int i = 0; i < 27000; ++i) text += i ? ", *big" : "*big";
  text += "]\n";
  auto start = std::chrono::steady_clock::now();
  auto raw = read_raw_config(text);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().message().find("aliases expand too far: more than 16 MiB copied at line 2 column "),
            std::string::npos)
      << raw.error().message();
  EXPECT_LT(elapsed, std::chrono::seconds(2));

  // A few aliases of a moderate text stay within the budget.
  std::string fine = "defaults:\n  diff_base: &base " + std::string(100000, 'y') + "\nother: [*base, *base, *base]\n";
  auto read = read_raw_config(fine);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->defaults.diff_base.size(), 100000u);
}

TEST(YamlRead, DeepNestingIsRejectedWithoutCrashing) {
  // The top mapping is already open, so the builder refuses the 128th bracket, and the remaining
  // brackets never become nodes.
  std::string text = "defaults: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  auto raw = read_raw_config(text);
  ASSERT_FALSE(raw.has_value());
  EXPECT_NE(raw.error().message().find("recursion limit exceeded"), std::string::npos) << raw.error().message();
}

TEST(YamlRead, DocumentTreeKeepsStyleTagAndMark) {
  // 'x' is single-quoted, libyaml expands !!str to its full tag, and | starts a literal block
  // whose clipped value keeps one trailing newline.
  auto document = parse_document("a: 'x'\nb: !!str 5\nc: |\n  t\n");
  ASSERT_TRUE(document.has_value());
  ASSERT_TRUE(document->has_value());
  const auto& entries = (*document)->entries;
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].value.scalar, config_node::ScalarKind::YamlQuoted);
  EXPECT_EQ(entries[1].value.tag, "tag:yaml.org,2002:str");
  // The scalar's mark is where its tag starts: in b: !!str 5 the ! sits at column 4.
  EXPECT_EQ(entries[1].value.mark.line, 2u);
  EXPECT_EQ(entries[1].value.mark.column, 4u);
  EXPECT_EQ(entries[2].value.text, "t\n");
}

TEST(YamlRead, AnyBytesAreHandled) {
  // Each of these texts must fail as an error: bytes that are not valid UTF-8, an embedded NUL,
  // collections that are never closed, and &a [*a], whose alias names an anchor that is only
  // registered once its own collection closes.
  for (std::string text : {std::string("\xff\xfe"), std::string("a: \x80\n"), std::string("a: b\0c\n", 7),
                           std::string("[[[{{{"), std::string("&a [*a]")}) {
    auto raw = read_raw_config(text);
    EXPECT_FALSE(raw.has_value());
  }
}

}  // namespace
}  // namespace korvex_core::config_yaml_read
