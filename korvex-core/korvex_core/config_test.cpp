/*
 * Tests for loading, writing and querying the configuration records. Some tests build a
 * KorvexConfig in code (example_config, query_config); others write files into a TempDir and go
 * through KorvexConfig::load, with stderr captured so warnings can be compared exactly. A load
 * result carries either the records or an error whose message() names only the failing step and
 * file, while alternate() appends the cause after ": ". The write tests check that the output is
 * byte-exact YAML, that the file mode is kept, that links are followed and that legacy top-level
 * packages are not written back.
 */
#include "korvex_core/config.hpp"

#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace korvex_core::config {
namespace {

using korvex_test::read_file;
using korvex_test::TempDir;
using korvex_test::write_file;
namespace fs = std::filesystem;

// The example configuration: one project with a Cargo and a Node package, a compose service, a scope.
const char* const kExampleYaml = R"(adapters: {}
defaults:
  execution: local
  strict: false
  coverage: true
  html_report: true
  open_report: true
  runs_base: target/korvex/runs
  scope: global
  diff_base: main
  coverage_ignore: .coverageignore
projects:
  shop:
    path: shop
    diff_base: main
    compose: shop/docker-compose.yml
    services:
      db:
        service: db
        port: 5432
        kind: postgres
    packages:
      shop-api:
        adapter: null
        execution: null
        options: {}
        integration: null
        visual: null
        kinds:
        - unit
        - integration
        manifest: shop/shop-api/Cargo.toml
      shop-web:
        adapter: null
        execution: null
        options: {}
        integration: null
        visual: null
        runtime: node
        kinds:
        - unit
        manifest: shop/shop-web/package.json
        unit:
          adapter: null
          scope: null
          options: {}
          command: npx
          args:
          - vitest
          - run
          - --coverage
          cwd: shop/shop-web
packages: {}
scopes:
  shop:
    projects:
    - shop
)";

// Builds in code the same records kExampleYaml holds. The round-trip test needs both to stay in
// step: a field set here must appear in the YAML text, and a YAML line must come from a field set
// here or from a default. config_path is root/test.yaml, so write() targets that file.
KorvexConfig example_config(const fs::path& root) {
  KorvexConfig config;
  config.root = root;
  config.config_path = root / "test.yaml";
  ProjectConfig shop;
  shop.path = "shop";
  shop.diff_base = "main";
  shop.compose = "shop/docker-compose.yml";
  // Brace order is service, port, an optional third field left empty, kind. The YAML has no line
  // for the third field, so an empty one is not written.
  shop.services["db"] = ServiceConfig{"db", 5432, std::nullopt, "postgres"};
  PackageConfig api;
  api.kinds = {"unit", "integration"};
  api.manifest = fs::path("shop/shop-api/Cargo.toml");
  PackageConfig web;
  web.runtime = PackageRuntime::Node;
  web.kinds = {"unit"};
  web.manifest = fs::path("shop/shop-web/package.json");
  ExternalRunner unit;
  unit.command = "npx";
  unit.args = {"vitest", "run", "--coverage"};
  unit.cwd = fs::path("shop/shop-web");
  web.unit = unit;
  shop.packages["shop-api"] = api;
  shop.packages["shop-web"] = web;
  config.projects["shop"] = shop;
  // The first member is the project list. The second is left empty and, like the empty service
  // field, produces no YAML line.
  config.scopes["shop"] = ScopeConfig{{"shop"}, {}};
  return config;
}

// Pairs a load result with everything the load printed to stderr, so tests can check both the
// records and the warnings.
struct Loaded {
  Result<KorvexConfig> config;
  std::string err;
};

// Capture must start before load() and is ended by GetCapturedStderr. Both are gtest internal
// calls.
Loaded load_capturing(const fs::path& root) {
  ::testing::internal::CaptureStderr();
  auto config = KorvexConfig::load(root);
  return Loaded{std::move(config), ::testing::internal::GetCapturedStderr()};
}

// Exact warning text, compared whole against the captured stderr. A later assertion also pins its
// length at 119 bytes.
const std::string kReportDirWarning =
    "warning: defaults.report_dir is deprecated; use defaults.runs_base and per-run directories under "
    "{runs_base}/{run-id}/\n";

// Writes the example, compares the file byte for byte, then loads it back, expects equal records
// and expects no warnings.
TEST(Config, ExampleIsWrittenByteForByteAndReadsBack) {
  TempDir dir;
  KorvexConfig config = example_config(dir.path());
  ASSERT_TRUE(config.write().has_value());
  EXPECT_EQ(read_file(dir / "test.yaml"), kExampleYaml);

  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value()) << loaded.config.error().alternate();
  EXPECT_EQ(*loaded.config, config);
  EXPECT_EQ(loaded.err, "");
  // kExampleYaml has no report_dir line, so the loaded value is the built-in default rather than
  // anything read from the file.
  EXPECT_EQ(loaded.config->defaults.report_dir, "target/korvex/reports");
}

TEST(Config, DefaultsAreTheAbsentValues) {
  Defaults d;
  EXPECT_EQ(d.runs_base, "target/korvex/runs");
  EXPECT_EQ(d.report_dir, "target/korvex/reports");
  EXPECT_EQ(d.scope, "global");
  EXPECT_EQ(d.diff_base, "main");
  EXPECT_EQ(d.coverage_ignore, ".coverageignore");
  // A trailing slash still counts as the default. A leading "./" does not, so the check is not a
  // full path normalisation.
  EXPECT_TRUE(is_default_report_dir("target/korvex/reports/"));
  EXPECT_FALSE(is_default_report_dir("./target/korvex/reports"));
}

// ---- loading ----

TEST(ConfigLoad, NoFileGivesEmptyConfigurationSilently) {
  // With no candidate file, config_path stays empty and config_base() falls back to root.
  TempDir dir;
  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_EQ(loaded.config->root, dir.path());
  EXPECT_TRUE(loaded.config->config_path.empty());
  EXPECT_EQ(loaded.config->defaults, Defaults{});
  EXPECT_TRUE(loaded.config->projects.empty());
  EXPECT_EQ(loaded.err, "");
  EXPECT_EQ(loaded.config->config_base(), dir.path());
}

// One candidate-order case. files are written in the order given, chosen is the file name expected
// in config_path, and warning is the whole expected stderr, empty when none.
struct CandidateCase {
  const char* name;
  std::vector<std::pair<const char*, const char*>> files;  // name, content
  const char* chosen;
  const char* diff_base;
  const char* warning;
};

class ConfigCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(ConfigCandidates, FirstExistingNameWins) {
  TempDir dir;
  for (const auto& [name, content] : GetParam().files) write_file(dir / name, content);
  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value()) << loaded.config.error().alternate();
  EXPECT_EQ(loaded.config->config_path, dir / GetParam().chosen);
  EXPECT_EQ(loaded.config->defaults.diff_base, GetParam().diff_base);
  EXPECT_EQ(loaded.err, GetParam().warning);
}

// empty_yaml_is_all_defaults shows that an existing but empty test.yaml still wins over a filled
// test.yml: existence, not content, decides. yaml_number_as_text shows that an unquoted 123 fills
// a text field as "123".
INSTANTIATE_TEST_SUITE_P(
    Order, ConfigCandidates,
    ::testing::Values(
        CandidateCase{"yaml_over_toml",
                      {{"test.yaml", "defaults:\n  diff_base: y\n"}, {"test.toml", "[defaults]\ndiff_base = \"t\"\n"}},
                      "test.yaml", "y", ""},
        CandidateCase{"yml_over_korvex_toml_without_warning",
                      {{"test.yml", "defaults:\n  diff_base: yml\n"}, {"korvex.toml", "[defaults]\ndiff_base = \"k\"\n"}},
                      "test.yml", "yml", ""},
        CandidateCase{"toml_over_korvex_toml",
                      {{"test.toml", "[defaults]\ndiff_base = \"t\"\n"}, {"korvex.toml", "[defaults]\ndiff_base = \"k\"\n"}},
                      "test.toml", "t", ""},
        CandidateCase{"korvex_toml_warns",
                      {{"korvex.toml", "[defaults]\ndiff_base = \"k\"\n"}},
                      "korvex.toml", "k", "warning: korvex.toml is deprecated; migrate to test.yaml\n"},
        CandidateCase{"empty_yaml_is_all_defaults", {{"test.yaml", ""}, {"test.yml", "defaults: {diff_base: x}\n"}},
                      "test.yaml", "main", ""},
        CandidateCase{"comments_only_yaml", {{"test.yaml", "# just a comment\n"}}, "test.yaml", "main", ""},
        CandidateCase{"empty_toml", {{"test.toml", ""}}, "test.toml", "main", ""},
        CandidateCase{"yaml_number_as_text", {{"test.yaml", "defaults:\n  diff_base: 123\n"}}, "test.yaml", "123", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// test.yaml is a link to a missing file, so it counts as absent and the next candidate, test.yml,
// is chosen.
TEST(ConfigLoad, DanglingLinkIsSkipped) {
  TempDir dir;
  fs::create_symlink(dir / "missing.yaml", dir / "test.yaml");
  write_file(dir / "test.yml", "defaults:\n  diff_base: yml\n");
  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_EQ(loaded.config->config_path, dir / "test.yml");
}

// A link to a real file is followed and read.
TEST(ConfigLoad, LinkToAFileIsRead) {
  TempDir dir;
  write_file(dir / "real.yaml", "defaults:\n  diff_base: linked\n");
  fs::create_symlink(dir / "real.yaml", dir / "test.yaml");
  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_EQ(loaded.config->defaults.diff_base, "linked");
}

// An error quotes a huge value, key or line only by its beginning.
TEST(ConfigLoad, QuotedInputIsCutToAShortBeginning) {
  // 5 << 20 is 5,242,880 bytes. deep_key repeats "k." 15,000 times, giving 30,000 characters.
  const std::string huge(5 << 20, 'x');
  std::string deep_key;
  for (int i = 0; i < 15000; ++i) deep_key += "k.";
  struct Case {
    const char* name;
    const char* file;
    std::string text;
    std::string shown;  // a part of the error
  };
  // The "key" case uses YAML's explicit "? key" form to make a huge mapping key. Its value {path:
  // [1]} fails, so the error path quotes that key. The "toml line" case fails on a long dotted
  // key, and the error quotes the source line after "1 | ".
  const Case cases[] = {
      {"value", "test.yaml", "defaults:\n  strict: \"" + huge + "\"\n", "defaults.strict: invalid type: string \"xxx"},
      {"plain value", "test.yaml", "defaults:\n  execution: " + huge + "\n", "unknown variant `xxx"},
      {"key", "test.yaml", "projects:\n  ? " + huge + "\n  : {path: [1]}\n", "projects.xxx"},
      {"anchor", "test.yaml", "defaults: *" + huge + "\n", "unknown anchor `xxx"},
      {"toml value", "test.toml", "[defaults]\nstrict = \"" + huge + "\"\n", "invalid type: string \"xxx"},
      {"toml line", "test.toml", "projects." + deep_key + "k = 1\n", "1 | projects.k.k.k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir / c.file, c.text);
    // Calls load directly rather than load_capturing, because stderr is not checked here.
    auto loaded = KorvexConfig::load(dir.path());
    ASSERT_FALSE(loaded.has_value());
    const std::string error = loaded.error().alternate();
    EXPECT_LT(error.size(), 1500u) << error.substr(0, 1500);
    EXPECT_NE(error.find(c.shown), std::string::npos) << error.substr(0, 1500);
    EXPECT_NE(error.find("\u2026"), std::string::npos) << error.substr(0, 1500);
  }
}

// A directory named test.yaml counts as an existing candidate. It is chosen over test.yml, and the
// load fails instead of falling back.
TEST(ConfigLoad, ReadFailures) {
  {
    TempDir dir;
    fs::create_directory(dir / "test.yaml");
    write_file(dir / "test.yml", "defaults: {}\n");
    auto loaded = load_capturing(dir.path());
    ASSERT_FALSE(loaded.config.has_value());
    EXPECT_EQ(loaded.config.error().message(), "read " + (dir / "test.yaml").string());
    EXPECT_EQ(loaded.config.error().alternate(), "read " + (dir / "test.yaml").string() + ": Is a directory (os error 21)");
  }
  {
    TempDir dir;
    // The byte 0xff is not valid UTF-8. It is reported as a read failure, not a parse failure.
    write_file(dir / "test.yaml", "defaults:\n  scope: \xff\n");
    auto loaded = load_capturing(dir.path());
    ASSERT_FALSE(loaded.config.has_value());
    EXPECT_EQ(loaded.config.error().message(), "read " + (dir / "test.yaml").string());
  }
}

TEST(ConfigLoad, ParseFailures) {
  struct Case {
    const char* file;
    std::string content;
    const char* cause_start;  // the reader's message after "parse {path}: "
    const char* err;
  };
  // "a" plus 13,500 copies of ".a" gives a dotted key of 13,501 parts.
  std::string deep_key = "a";
  for (int i = 0; i < 13500; ++i) deep_key += ".a";
  // One 85,000-byte anchor referenced 27,001 times. Fully expanded, that is 85,000 × 27,001 ≈ 2.3
  // GB, which the reader must refuse.
  std::string aliases = "big: &big " + std::string(85000, 'x') + "\nlist: [*big";
  for (int i = 0; i < 27000; ++i) aliases += ", *big";
  aliases += "]\n";
  const std::vector<Case> cases = {
      // Hostile input: a dotted key 13,500 tables deep, and aliases that would copy gigabytes.
      {"test.toml", "# deep\n" + deep_key + " = 1\n", "TOML parse error at line 2, column 1", ""},
      {"test.yaml", aliases, "aliases expand too far", ""},
      {"test.yaml", "defaults: {}\n---\ndefaults: {}\n",
       "deserializing from YAML containing more than one document is not supported", ""},
      {"test.toml", "[defaults]\ndiff_base = 123\n", "TOML parse error at line 2, column 13", ""},
      {"korvex.toml", "[defaults\n", "TOML parse error at line 1, column ",
       "warning: korvex.toml is deprecated; migrate to test.yaml\n"},
      // The report_dir warning needs a successful load.
      {"test.yaml", "defaults:\n  report_dir: x\n  strict: maybe\n", "defaults.strict: invalid type", ""},
  };
  // Every case expects message() to be exactly "parse <path>" and alternate() to begin with "parse
  // <path>: " followed by the reader's cause. For diff_base = 123 the column is 13 because
  // "diff_base = " is 12 characters. The korvex.toml deprecation warning is still printed when
  // parsing fails. The report_dir warning is not, because that load fails.
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / c.file, c.content);
    auto loaded = load_capturing(dir.path());
    ASSERT_FALSE(loaded.config.has_value()) << c.content.substr(0, 200);
    std::string path = (dir / c.file).string();
    EXPECT_EQ(loaded.config.error().message(), "parse " + path);
    EXPECT_EQ(loaded.config.error().alternate().rfind("parse " + path + ": " + c.cause_start, 0), 0u)
        << loaded.config.error().alternate();
    EXPECT_EQ(loaded.err, c.err) << c.content.substr(0, 200);
  }
}

// The warning depends on the raw text. "report_dir:" and "report_dir =" trigger it, even inside a
// YAML comment. "report_dir :" and "report_dir=" do not, although they set the same key.
TEST(ConfigLoad, ReportDirWarningLooksAtTheText) {
  struct Case {
    const char* file;
    const char* content;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"test.yaml", "defaults:\n  report_dir: out/reports\n", true},
      {"test.yaml", "# report_dir: in a comment\n", true},
      {"test.yaml", "defaults:\n  report_dir : out\n", false},
      {"test.toml", "[defaults]\nreport_dir = \"out\"\n", true},
      {"test.toml", "[defaults]\nreport_dir= \"out\"\n", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir / c.file, c.content);
    auto loaded = load_capturing(dir.path());
    ASSERT_TRUE(loaded.config.has_value()) << loaded.config.error().alternate();
    EXPECT_EQ(loaded.err, c.warns ? kReportDirWarning : "") << c.content;
  }
  EXPECT_EQ(kReportDirWarning.size(), 119u);

  // Printed again at every load, and the value itself is kept.
  TempDir dir;
  write_file(dir / "test.yaml", "defaults:\n  report_dir: out/reports\n");
  for (int i = 0; i < 2; ++i) {
    auto loaded = load_capturing(dir.path());
    ASSERT_TRUE(loaded.config.has_value());
    EXPECT_EQ(loaded.err, kReportDirWarning);
    EXPECT_EQ(loaded.config->defaults.report_dir, "out/reports");
  }
}

// A top-level package goes into the first project whose directory has a subdirectory of the
// package's name holding a Cargo.toml or package.json. Project a has no path, so its directory is
// a. Project b's directory is b-dir, so b/shared does not count. "lost" matches nothing and gets a
// warning.
TEST(ConfigLoad, LegacyPackagesFoldIntoTheFirstProjectHoldingThem) {
  TempDir dir;
  write_file(dir / "a/shared/Cargo.toml", "");
  write_file(dir / "b/shared/package.json", "");
  write_file(dir / "b-dir/web/package.json", "");
  write_file(dir / "test.yaml",
             "projects:\n  a: {}\n  b:\n    path: b-dir\n"
             "packages:\n  shared:\n    kinds: [unit]\n  web:\n    adapter: vitest\n  lost:\n    adapter: cargo\n");
  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value()) << loaded.config.error().alternate();
  const auto& projects = loaded.config->projects;
  EXPECT_EQ(projects.at("a").packages.at("shared").kinds, std::vector<std::string>{"unit"});
  EXPECT_FALSE(projects.at("b").packages.contains("shared"));  // b's path is b-dir, not b
  EXPECT_EQ(projects.at("b").packages.at("web").adapter, "vitest");
  EXPECT_EQ(projects.at("a").path, "a");
  EXPECT_EQ(projects.at("b").path, "b-dir");
  EXPECT_EQ(loaded.err, "warning: package `lost` is in no project directory; it is not run\n");
}

// Projects are tried by name, not by listing order, so a takes svc although b is listed first and
// also holds svc.
TEST(ConfigLoad, LegacyPackageSortsByProjectNameAndListedEntryWins) {
  TempDir dir;
  write_file(dir / "a/svc/Cargo.toml", "");
  write_file(dir / "b/svc/package.json", "");
  write_file(dir / "b/svc/Cargo.toml", "");
  write_file(dir / "test.yaml", "projects:\n  b: {}\n  a: {}\npackages:\n  svc:\n    adapter: top\n");
  auto first = load_capturing(dir.path());
  ASSERT_TRUE(first.config.has_value());
  EXPECT_EQ(first.config->projects.at("a").packages.at("svc").adapter, "top");
  EXPECT_FALSE(first.config->projects.at("b").packages.contains("svc"));

  // Here b lists svc itself. The top-level svc is then dropped entirely: a does not get it
  // although a/svc/Cargo.toml exists, and no warning is printed.
  write_file(dir / "test.yaml",
             "projects:\n  a: {}\n  b:\n    packages:\n      svc:\n        adapter: own\npackages:\n  svc:\n    adapter: top\n");
  auto second = load_capturing(dir.path());
  ASSERT_TRUE(second.config.has_value());
  EXPECT_FALSE(second.config->projects.at("a").packages.contains("svc"));
  EXPECT_EQ(second.config->projects.at("b").packages.at("svc").adapter, "own");
  EXPECT_EQ(second.err, "");  // a package a project lists is dropped silently
}

// Placing looks up directory listings first; names a listing cannot answer are still found.
TEST(ConfigLoad, LegacyPackageFoundThroughNestedNamesAndLinks) {
  TempDir dir;
  write_file(dir / "a/group/svc/Cargo.toml", "");
  write_file(dir / "elsewhere/linked/package.json", "");
  fs::create_directories(dir / "b");
  fs::create_symlink(dir / "elsewhere/linked", dir / "b/linked");
  write_file(dir / "test.yaml",
             "projects:\n  a: {}\n  b: {}\npackages:\n  group/svc: {}\n  linked: {}\n  Linked: {}\n");
  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value()) << loaded.config.error().alternate();
  EXPECT_TRUE(loaded.config->projects.at("a").packages.contains("group/svc"));
  EXPECT_TRUE(loaded.config->projects.at("b").packages.contains("linked"));
  EXPECT_EQ(loaded.err, "warning: package `Linked` is in no project directory; it is not run\n");
}

// With no projects, every top-level package warns, and no project is created to hold it.
TEST(ConfigLoad, LegacyPackageWithoutProjectsWarns) {
  TempDir dir;
  write_file(dir / "test.toml", "[packages.alone]\nadapter = \"cargo\"\n");
  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_TRUE(loaded.config->projects.empty());
  EXPECT_EQ(loaded.err, "warning: package `alone` is in no project directory; it is not run\n");
}

// An absolute project path is kept as written, and project_path returns it without joining root.
TEST(ConfigLoad, AbsoluteProjectPathIsKept) {
  TempDir dir;
  write_file(dir / "test.yaml", "projects:\n  x:\n    path: /srv/x\n");
  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value());
  EXPECT_EQ(loaded.config->projects.at("x").path, "/srv/x");
  EXPECT_EQ(*loaded.config->project_path("x"), fs::path("/srv/x"));
}

// ---- writing ----

TEST(ConfigWrite, ReplacesTheFileAndLeavesNoTemporary) {
  // The old file is longer than the new text, so an exact compare also shows that nothing from the
  // old file was left behind.
  TempDir dir;
  write_file(dir / "test.yaml", std::string(10000, '#') + "\n");
  ::chmod((dir / "test.yaml").c_str(), 0640);
  KorvexConfig config = example_config(dir.path());
  ASSERT_TRUE(config.write().has_value());
  EXPECT_EQ(read_file(dir / "test.yaml"), kExampleYaml);
  struct stat st;
  ASSERT_EQ(::stat((dir / "test.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  std::size_t entries = 0;
  // Exactly one directory entry afterwards means nothing else was left beside test.yaml.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

// The link target is relative. After write() the link still exists, and the content went into
// real.yaml.
TEST(ConfigWrite, WritesThroughALink) {
  TempDir dir;
  write_file(dir / "real.yaml", "old\n");
  fs::create_symlink("real.yaml", dir / "test.yaml");
  KorvexConfig config = example_config(dir.path());
  ASSERT_TRUE(config.write().has_value());
  EXPECT_TRUE(fs::is_symlink(dir / "test.yaml"));
  EXPECT_EQ(read_file(dir / "real.yaml"), kExampleYaml);
}

TEST(ConfigWrite, Failures) {
  TempDir dir;
  KorvexConfig config = example_config(dir.path());
  // A missing parent directory fails with a "write <path>" error and the system cause appended.
  config.config_path = dir / "missing-dir" / "test.yaml";
  auto missing = config.write();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().alternate(),
            "write " + config.config_path.string() + ": No such file or directory (os error 2)");

  // A path that cannot be written as UTF-8 fails before the file is touched.
  write_file(dir / "test.yaml", "keep me\n");
  config.config_path = dir / "test.yaml";
  // The invalid UTF-8 byte in runs_base makes serialisation fail. The error names only the file
  // name, and the existing file keeps its old content.
  config.defaults.runs_base = "runs\xfe";
  auto bad = config.write();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().alternate(), "serialize test.yaml: path contains invalid UTF-8 characters");
  EXPECT_EQ(read_file(dir / "test.yaml"), "keep me\n");
}

// The TOML load places tool under project app. Writing the same records as YAML then gives an
// empty top-level packages map, and tool appears under the project.
TEST(ConfigWrite, LegacyPackagesAreNeverWritten) {
  TempDir dir;
  write_file(dir / "app/tool/Cargo.toml", "");
  write_file(dir / "test.toml", "[projects.app]\n[packages.tool]\nkinds = [\"unit\"]\n");
  auto loaded = load_capturing(dir.path());
  ASSERT_TRUE(loaded.config.has_value());
  KorvexConfig config = *loaded.config;
  config.config_path = dir / "test.yaml";
  ASSERT_TRUE(config.write().has_value());
  std::string text = read_file(dir / "test.yaml");
  EXPECT_NE(text.find("\npackages: {}\n"), std::string::npos) << text;
  EXPECT_NE(text.find("    packages:\n      tool:\n"), std::string::npos) << text;
}

// ---- queries ----

KorvexConfig query_config() {
  // svc has a project functional runner, its own diff base and a compose file, plus three
  // packages: plain is all defaults, custom has explicit kinds and the Node runtime, and own has
  // its own functional and ui runners. bare has only own and the path "elsewhere".
  KorvexConfig config;
  config.root = "/repo";
  config.config_path = "/repo/test.yaml";
  config.defaults.diff_base = "develop";
  ProjectConfig with_runners;
  with_runners.functional = ExternalRunner{};
  with_runners.functional->command = "project-functional";
  with_runners.diff_base = "release";
  with_runners.compose = "svc/compose.yml";
  PackageConfig plain;
  PackageConfig custom;
  custom.kinds = {"Unit", "Integration", "Unit"};
  custom.runtime = PackageRuntime::Node;
  PackageConfig own_functional;
  own_functional.functional = ExternalRunner{};
  own_functional.functional->command = "own";
  own_functional.ui = ExternalRunner{};
  with_runners.packages = {{"plain", plain}, {"custom", custom}, {"own", own_functional}};
  ProjectConfig bare;
  bare.path = "elsewhere";
  bare.packages = {{"own", own_functional}};
  config.projects = {{"svc", with_runners}, {"bare", bare}};
  config.auth["dev"] = AuthProfileConfig{};
  config.auth["dev"].issuer = "iss";
  return config;
}

TEST(ConfigQueries, PackageKinds) {
  KorvexConfig config = query_config();
  using V = std::vector<std::string>;
  // Explicit kinds come back exactly as listed, keeping case and duplicates. Otherwise, in svc the
  // result is unit, integration and functional, the same for a package svc lacks. own in bare gets
  // only unit and integration despite its own runners. An unknown project gives all four kinds.
  EXPECT_EQ(config.package_kinds("custom", "svc"), (V{"Unit", "Integration", "Unit"}));
  EXPECT_EQ(config.package_kinds("plain", "svc"), (V{"unit", "integration", "functional"}));
  EXPECT_EQ(config.package_kinds("own", "bare"), (V{"unit", "integration"}));
  EXPECT_EQ(config.package_kinds("nope", "svc"), (V{"unit", "integration", "functional"}));
  EXPECT_EQ(config.package_kinds("plain", "nope"), (V{"unit", "integration", "functional", "ui"}));
}

TEST(ConfigQueries, RuntimeAndRunners) {
  KorvexConfig config = query_config();
  // Only custom inside svc is Node. The same package name in another project, or in an unknown
  // project, gives Rust.
  EXPECT_EQ(config.package_runtime("custom", "svc"), PackageRuntime::Node);
  EXPECT_EQ(config.package_runtime("custom", "bare"), PackageRuntime::Rust);
  EXPECT_EQ(config.package_runtime("custom", "nope"), PackageRuntime::Rust);

  // A package's own functional runner wins over the project's. plain in svc falls back to the
  // project runner. An unknown project, or bare with no project runner, gives nullptr.
  ASSERT_NE(config.functional_runner("plain", "svc"), nullptr);
  EXPECT_EQ(config.functional_runner("plain", "svc")->command, "project-functional");
  EXPECT_EQ(config.functional_runner("own", "svc")->command, "own");
  EXPECT_EQ(config.functional_runner("plain", "nope"), nullptr);
  EXPECT_EQ(config.functional_runner("plain", "bare"), nullptr);
  EXPECT_EQ(config.ui_runner("plain", "svc"), nullptr);
  // The runner pointer points into the config's own maps, so it is valid only while that entry
  // exists.
  EXPECT_EQ(config.ui_runner("own", "bare"), &*config.projects.at("bare").packages.at("own").ui);
}

TEST(ConfigQueries, PathsDiffBasesAndProfiles) {
  KorvexConfig config = query_config();
  // config_base is the parent of config_path. For the bare name "test.yaml" that parent is empty,
  // so root, /repo, is used.
  EXPECT_EQ(config.config_base(), fs::path("/repo"));
  KorvexConfig bare_name = config;
  bare_name.config_path = "test.yaml";
  EXPECT_EQ(bare_name.config_base(), fs::path("/repo"));

  // A project path is root joined with the configured path, or with the project name when no path
  // is set. Lookups are case-sensitive, and the error names the config file by its file name only.
  EXPECT_EQ(*config.project_path("svc"), fs::path("/repo/svc"));
  EXPECT_EQ(*config.project_path("bare"), fs::path("/repo/elsewhere"));
  EXPECT_EQ(config.project_path("Svc").error().message(), "unknown korvex project `Svc` in test.yaml");

  // A project's own diff base wins. Otherwise defaults.diff_base is used, also for unknown
  // projects.
  EXPECT_EQ(config.diff_base_for_project("svc"), "release");
  EXPECT_EQ(config.diff_base_for_project("bare"), "develop");
  EXPECT_EQ(config.diff_base_for_project("nope"), "develop");

  auto profile = config.auth_profile("dev");
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ((*profile)->issuer, "iss");
  // The profile is returned as a pointer to the entry in config.auth, not as a copy.
  EXPECT_EQ(*profile, &config.auth.at("dev"));
  EXPECT_EQ(config.auth_profile("prod").error().message(), "unknown auth profile `prod` in test.yaml");

  // A name from the input is quoted by its beginning, whatever its size.
  const std::string long_name(100000, 'n');
  // Names longer than 200 characters are cut to their first 200, followed by the ellipsis.
  const std::string quoted = std::string(200, 'n') + "\u2026";
  EXPECT_EQ(config.project_path(long_name).error().message(), "unknown korvex project `" + quoted + "` in test.yaml");
  EXPECT_EQ(config.auth_profile(long_name).error().message(), "unknown auth profile `" + quoted + "` in test.yaml");
}

TEST(ConfigQueries, ComposeFiles) {
  KorvexConfig config = query_config();
  using P = std::vector<fs::path>;
  // An empty list gives an empty result. Projects without compose are skipped, and repeats are
  // kept in order. If every project is skipped the call fails. Any unknown name fails the call
  // even when others have compose files. The compose path is joined to root, so "svc/compose.yml"
  // becomes /repo/svc/compose.yml.
  EXPECT_EQ(*config.compose_files_for_projects({}), P{});
  EXPECT_EQ(*config.compose_files_for_projects({"bare", "svc"}), P{"/repo/svc/compose.yml"});
  EXPECT_EQ(*config.compose_files_for_projects({"svc", "svc"}), (P{"/repo/svc/compose.yml", "/repo/svc/compose.yml"}));
  EXPECT_EQ(config.compose_files_for_projects({"bare"}).error().message(), "no compose files for scope projects");
  EXPECT_EQ(config.compose_files_for_projects({"svc", "gone"}).error().message(),
            "unknown korvex project `gone` in test.yaml");
}

}  // namespace
}  // namespace korvex_core::config
