/*
 * Checks the YAML writer in two ways: round trips through config_yaml_read::read_raw_config, and
 * exact expected text. The round trips place awkward texts in every kind of position and use
 * seeded random records with keys around the 1024-character limit. The exact checks cover quoting,
 * key presence, JSON option types, the explicit key form, report_dir omission and the failure on a
 * path that is not UTF-8. A round trip compares the record read back with the one written, so a
 * quoting mistake shows as a mismatch or a read error.
 */
#include "korvex_core/config_yaml_write.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvex_core/config_yaml_read.hpp"

namespace korvex_core::config_yaml_write {
namespace {

using namespace korvex_core::config;

// A text together with the exact single-line form inline_text must produce for it.
struct QuoteCase {
  const char* text;
  const char* written;
};

class InlineText : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(InlineText, QuotesOnlyWhatWouldReadBackOtherwise) { EXPECT_EQ(inline_text(GetParam().text), GetParam().written); }

// The table fixes the boundaries of the quoting rules. For example "0123" and "yes" stay plain
// while "1.0", "0x1F" and "1e5" are quoted, a tab is single-quoted, and only a control character
// or a line feed brings double quotes.
INSTANTIATE_TEST_SUITE_P(Rules, InlineText,
                         ::testing::Values(QuoteCase{"main", "main"}, QuoteCase{"shop/shop-api/Cargo.toml", "shop/shop-api/Cargo.toml"},
                                           QuoteCase{"--coverage", "--coverage"}, QuoteCase{".coverageignore", ".coverageignore"},
                                           QuoteCase{"", "''"}, QuoteCase{"true", "'true'"}, QuoteCase{"False", "'False'"},
                                           QuoteCase{"null", "'null'"}, QuoteCase{"~", "'~'"}, QuoteCase{"1.0", "'1.0'"},
                                           QuoteCase{"5432", "'5432'"}, QuoteCase{"-7", "'-7'"}, QuoteCase{"0x1F", "'0x1F'"},
                                           QuoteCase{".inf", "'.inf'"}, QuoteCase{"1e5", "'1e5'"}, QuoteCase{"0123", "0123"},
                                           QuoteCase{"yes", "yes"}, QuoteCase{"it's", "it's"}, QuoteCase{"'x'", "'''x'''"},
                                           QuoteCase{"- item", "'- item'"}, QuoteCase{"-", "'-'"}, QuoteCase{"a: b", "'a: b'"},
                                           QuoteCase{"a:", "'a:'"}, QuoteCase{"a #b", "'a #b'"}, QuoteCase{"#x", "'#x'"},
                                           QuoteCase{" lead", "' lead'"}, QuoteCase{"trail ", "'trail '"},
                                           QuoteCase{"*ref", "'*ref'"}, QuoteCase{"{a}", "'{a}'"}, QuoteCase{"---", "'---'"},
                                           QuoteCase{"grüße ✓", "grüße ✓"}, QuoteCase{"tab\there", "'tab\there'"},
                                           QuoteCase{"bell\x07", "\"bell\\x07\""}, QuoteCase{"a\nb", "\"a\\nb\""},
                                           QuoteCase{"q\"\\\r", "\"q\\\"\\\\\\r\""}));

// On a read failure it records the reader's error with the text and returns an empty RawConfig, so
// the comparison fails instead of dereferencing an error.
RawConfig read_back(const std::string& text) {
  auto raw = config_yaml_read::read_raw_config(text);
  EXPECT_TRUE(raw.has_value()) << raw.error().alternate() << "\n" << text;
  return raw ? *raw : RawConfig{};
}

TEST(YamlWrite, AwkwardTextsReadBackUnchanged) {
  const std::vector<std::string> texts = {
      "", "true", "null", "~", "5432", "1.0", "-", "- x", "a: b", "#", " x ", "'", "\"", "\\", "line\n", "line",
      "two\nlines", "two\nlines\n", "ends\n\n\n", "\n", "\n\nlead", " indented\nnext", "\ttabbed\nnext", "\nx\n", "a\n\nb", "tab\tin",
      "cr\r\nlf", std::string("nul\0x", 5), "ctl\x01\x7f", "nel\xc2\x85", "bom\xef\xbb\xbf", "[x]", "{y}", "*z", "&w", "!v", "%u", "@t",
      "`s", "|r", ">q", "? p", ": o", "-- n", "grüße", "x #y", "x: ", "---", "...", "0o17", "0b101", ".NaN", "+1",
      std::string(3000, 'L')};
  // Each text goes into a fresh record, in a plain value, list items, nested JSON options, runner
  // fields and a mapping key.
  for (const auto& text : texts) {
    RawConfig raw;
    ProjectConfig project;
    project.diff_base = text;
    PackageConfig package;
    package.kinds = {text, "x"};
    package.options["o"] = text;
    package.options["list"] = nlohmann::json::array({text, nlohmann::json::array({text}), nlohmann::json::object({{"k", text}})});
    ExternalRunner runner;
    runner.command = text;
    runner.args = {text};
    package.unit = runner;
    // The key takes only the first 20 bytes of the text, so the 3000-byte text tests a long value
    // without also producing an explicit key.
    project.packages["pkg " + text.substr(0, 20)] = package;
    raw.projects["p"] = project;
    raw.defaults.scope = text;
    auto written = write_raw_config(raw);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(read_back(*written), raw) << "text: " << text << "\n" << *written;
  }
}

// Texts for generated records: the characters the writer has to quote, escape or place with care,
// at lengths about the 1024 characters that YAML allows a key on its line, counted in characters
// of one to four bytes.
class GeneratedTexts {
 public:
  std::string next() {
    static const std::vector<std::string> pieces = {
        "a", "Z", "7", "-", "_", ".", "/", " ", ":", ": ", "#", " #", "?", "? ", "'", "\"", "\\", "\t", "\n", "\r",
        ",", "[", "]", "{", "}", "*", "&", "!", "|", ">", "%", "@", "`", "~", "ü", "✓", "😀", "\x01", "\x7f",
        "\xc2\x85", "\xef\xbb\xbf", "true", "null", "0x1", "---", "..."};
    // Several lengths cluster at 1021–1026 around the key limit. Length counts pieces, not bytes,
    // so multi-byte pieces and the added quotes move the written length across the limit.
    static const std::vector<std::size_t> lengths = {0, 1, 2, 3, 10, 200, 1000, 1021, 1022, 1023, 1024, 1025, 1026, 2000};
    const std::size_t length = lengths[random_() % lengths.size()];
    // Mostly one plain character, so that long texts stay plain keys where they can.
    const bool plain = random_() % 2 == 0;
    std::string out;
    for (std::size_t i = 0; i < length; ++i) {
      // In a plain text each position still has a 1-in-50 chance of any piece.
      out += plain && random_() % 50 != 0 ? pieces[random_() % 3] : pieces[random_() % pieces.size()];
    }
    return out;
  }

 private:
  // A fixed seed makes every run produce the same texts, so a failing round can be reproduced.
  std::mt19937 random_{20261216};
};

// Most keys and values of the record are generated. If two generated names coincide, the map keeps
// one entry and the record stays consistent.
RawConfig generated_records(GeneratedTexts& texts) {
  RawConfig raw;
  raw.adapters[texts.next()] = AdapterConfig{texts.next(), {texts.next()}, 5};
  AuthProfileConfig auth;
  auth.issuer = texts.next();
  auth.client_id = texts.next();
  auth.cache_path = texts.next();
  raw.auth[texts.next()] = auth;
  for (int p = 0; p < 2; ++p) {
    ProjectConfig project;
    project.path = texts.next();
    // Aggregate order is service, port, health, kind; kind stays absent.
    project.services[texts.next()] = ServiceConfig{texts.next(), 5432, texts.next(), std::nullopt};
    PackageConfig package;
    package.options[texts.next()] = texts.next();
    package.options[texts.next()] = nlohmann::json::array({nlohmann::json::object({{texts.next(), texts.next()}, {texts.next(), 1}})});
    package.options[texts.next()] = nlohmann::json::object({{texts.next(), nlohmann::json::object({{texts.next(), true}})}});
    package.kinds = {texts.next()};
    ExternalRunner runner;
    runner.options[texts.next()] = nlohmann::json::array({texts.next()});
    runner.args = {texts.next()};
    package.unit = runner;
    project.packages[texts.next()] = package;
    // An empty package alongside the filled one covers the null and {} forms next to generated
    // keys.
    project.packages[texts.next()] = PackageConfig{};
    raw.projects[texts.next()] = project;
  }
  raw.packages[texts.next()] = PackageConfig{};
  raw.scopes[texts.next()] = ScopeConfig{{texts.next()}, {{texts.next(), {texts.next()}}, {texts.next(), {}}}};
  return raw;
}

TEST(YamlWrite, GeneratedRecordsReadBackAsWritten) {
  GeneratedTexts texts;
  // One generator serves all 60 rounds, so each round gets fresh texts; SCOPED_TRACE names the
  // failing round.
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const RawConfig raw = generated_records(texts);
    auto written = write_raw_config(raw);
    ASSERT_TRUE(written.has_value());
    auto read = config_yaml_read::read_raw_config(*written);
    ASSERT_TRUE(read.has_value()) << read.error().alternate();
    EXPECT_EQ(*read, raw);
  }
}

TEST(YamlWrite, AKeyTooLongForItsLineIsWrittenInTheExplicitForm) {
  // A Maven artifactId, say, of 1025 characters: YAML allows a key on its line 1024.
  const std::string name(1025, 'a');
  RawConfig raw;
  ProjectConfig project;
  project.packages[name] = PackageConfig{};
  project.packages[name].kinds = {"unit"};
  raw.projects[std::string(1024, 'p')] = project;
  raw.scopes[name] = ScopeConfig{{"x"}, {}};
  auto written = write_raw_config(raw);
  ASSERT_TRUE(written.has_value());
  // The explicit key's value starts on the next line after a lone ":" and is indented as a normal
  // nested mapping.
  EXPECT_NE(written->find("projects:\n  " + std::string(1024, 'p') + ":\n    packages:\n      ? " + name +
                          "\n      :\n        adapter: null\n"),
            std::string::npos)
      << *written;
  EXPECT_NE(written->find("        kinds:\n        - unit\n"), std::string::npos) << *written;
  // The explicit form also works at the top level, under scopes.
  EXPECT_NE(written->find("scopes:\n  ? " + name + "\n  :\n    projects:\n    - x\n"), std::string::npos) << *written;
  EXPECT_EQ(read_back(*written), raw);
}

TEST(YamlWrite, OptionValuesKeepTheirJsonTypes) {
  RawConfig raw;
  PackageConfig package;
  package.options = {{"int", 5},        {"neg", -5},     {"float", 1.0},       {"exp", 1e100}, {"text", "5"},
                     {"null", nullptr}, {"bool", true},  {"obj", {{"b", 1}, {"a", {1, 2}}}}, {"empty_obj", nlohmann::json::object()},
                     {"empty_arr", nlohmann::json::array()}, {"nested", {{1, 2}, {3}}}};
  raw.packages["a"] = package;
  auto written = write_raw_config(raw);
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(written->find("      text: '5'\n"), std::string::npos) << *written;
  // Sequences nested in sequences take the compact form, with the inner first item on the outer
  // dash's line.
  EXPECT_NE(written->find("      nested:\n      - - 1\n        - 2\n      - - 3\n"), std::string::npos) << *written;
  EXPECT_NE(written->find("      empty_obj: {}\n"), std::string::npos) << *written;
  // The comparison goes through nlohmann::json so that value types, not just printed text, must
  // match.
  EXPECT_EQ(nlohmann::json(read_back(*written).packages.at("a").options), nlohmann::json(package.options));
}

TEST(YamlWrite, PresenceRules) {
  RawConfig raw;
  PackageConfig rust;  // runtime rust, no kinds
  PackageConfig node;
  node.runtime = PackageRuntime::Node;
  node.unit = ExternalRunner{};
  ProjectConfig project;
  project.packages = {{"node", node}, {"rust", rust}};
  raw.projects["p"] = project;
  raw.scopes["s"] = ScopeConfig{{"p"}, {}};
  auto written = write_raw_config(raw);
  ASSERT_TRUE(written.has_value());
  // The whole expected file for a minimal record: defaults always present, null for absent
  // runners, no runtime key for the rust package, and an empty command as ''.
  EXPECT_EQ(*written,
            "adapters: {}\n"
            "defaults:\n"
            "  execution: local\n"
            "  strict: false\n"
            "  coverage: true\n"
            "  html_report: true\n"
            "  open_report: true\n"
            "  runs_base: target/korvex/runs\n"
            "  scope: global\n"
            "  diff_base: main\n"
            "  coverage_ignore: .coverageignore\n"
            "projects:\n"
            "  p:\n"
            "    packages:\n"
            "      node:\n"
            "        adapter: null\n"
            "        execution: null\n"
            "        options: {}\n"
            "        integration: null\n"
            "        visual: null\n"
            "        runtime: node\n"
            "        unit:\n"
            "          adapter: null\n"
            "          scope: null\n"
            "          options: {}\n"
            "          command: ''\n"
            "      rust:\n"
            "        adapter: null\n"
            "        execution: null\n"
            "        options: {}\n"
            "        integration: null\n"
            "        visual: null\n"
            "packages: {}\n"
            "scopes:\n"
            "  s:\n"
            "    projects:\n"
            "    - p\n");
}

TEST(YamlWrite, AuthAdapterAndReportDir) {
  RawConfig raw;
  raw.adapters["ext"] = AdapterConfig{"bin/ext", {}, 60};
  AuthProfileConfig auth;
  auth.issuer = "https://id.example";
  auth.client_id = "cli";
  auth.client_secret = "s3cret";
  auth.audience = "api";
  auth.email = "a@b.c";
  auth.cache_path = ".cache/token.json";
  auth.idp_api_service = "idp";
  raw.auth["dev"] = auth;
  raw.defaults.report_dir = "out/reports";
  auto written = write_raw_config(raw);
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(written->find("adapters:\n  ext:\n    command: bin/ext\n    args: []\n    timeout_secs: 60\n"), std::string::npos)
      << *written;
  // The auth profile is followed directly by "projects: {}", which fixes both the auth key order
  // and the default TTL values.
  EXPECT_NE(written->find("auth:\n  dev:\n    profile: ''\n    issuer: https://id.example\n    client_id: cli\n"
                          "    client_secret: s3cret\n    audience: api\n    email: a@b.c\n    access_ttl_secs: 3600\n"
                          "    refresh_ttl_secs: 28800\n    cache_path: .cache/token.json\n    idp_api_service: idp\n"
                          "projects: {}\n"),
            std::string::npos)
      << *written;
  // report_dir sits between runs_base and scope when it differs from the default.
  EXPECT_NE(written->find("  runs_base: target/korvex/runs\n  report_dir: out/reports\n  scope: global\n"), std::string::npos);
  EXPECT_EQ(read_back(*written), raw);
}

TEST(YamlWrite, DefaultReportDirIsLeftOutComponentWise) {
  // Spellings equal to the default component by component, with a trailing slash, a doubled slash
  // or a "." component, are left out.
  for (const char* dir : {"target/korvex/reports", "target/korvex/reports/", "target//korvex/./reports"}) {
    RawConfig raw;
    raw.defaults.report_dir = dir;
    auto written = write_raw_config(raw);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(written->find("report_dir"), std::string::npos) << dir;
  }
  // A leading "./" or a ".." component counts as different, so report_dir is written exactly as
  // given.
  for (const char* dir : {"./target/korvex/reports", "target/korvex/../korvex/reports"}) {
    RawConfig raw;
    raw.defaults.report_dir = dir;
    auto written = write_raw_config(raw);
    ASSERT_TRUE(written.has_value());
    EXPECT_NE(written->find(std::string("report_dir: ") + dir + "\n"), std::string::npos) << dir;
  }
}

TEST(YamlWrite, NonUtf8PathFails) {
  RawConfig raw;
  PackageConfig package;
  package.manifest = std::filesystem::path("bad\xff/Cargo.toml");
  raw.packages["a"] = package;
  auto written = write_raw_config(raw);
  ASSERT_FALSE(written.has_value());
  // The whole write fails with the path error, not just the package entry.
  EXPECT_EQ(written.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace korvex_core::config_yaml_write
