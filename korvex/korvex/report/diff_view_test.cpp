/*
 * Tests for the diff view: reading unified diff text into hunks with old and new line numbers,
 * building one file's section that gives each row a coverage state and rates only its added rows,
 * formatting a percent pair, and building project sections from a real git repository. numbers_of
 * and states_of flatten hunks into plain vectors, so one EXPECT_EQ checks a whole hunk or file.
 * The DiffSections fixture commits a base and a feature branch, configures project svc with
 * packages api and web, and parses one LCOV tracefile per package. Its tests then change the
 * reports, the package groups or the repository before calling build_project_diff_sections.
 */
#include "korvex/report/diff_view.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace korvex::report::diff_view {
namespace {

using coverage::LineMap;
using korvex_test::git_commit_all;
using korvex_test::git_init;
using korvex_test::git_ok;
using korvex_test::write_file;

// A row's line numbers; a side the row lacks stays empty, so an added row has no old number and a
// deleted row no new one.
struct Numbers {
  std::optional<std::uint32_t> old_no;
  std::optional<std::uint32_t> new_no;
  // The defaulted comparison lets whole vectors of rows compare in EXPECT_EQ.
  bool operator==(const Numbers&) const = default;
};

std::vector<Numbers> numbers_of(const DiffHunk& hunk) {
  std::vector<Numbers> out;
  for (const auto& row : hunk.rows) out.push_back({row.old_no, row.new_no});
  return out;
}

// Coverage states of every row across all hunks, in hunk then row order.
std::vector<LineState> states_of(const FileDiffSection& section) {
  std::vector<LineState> out;
  for (const auto& hunk : section.hunks) {
    for (const auto& row : hunk.rows) out.push_back(row.coverage);
  }
  return out;
}

TEST(ParseUnifiedDiff, HunkHeaders) {
  struct Case {
    const char* diff;
    std::vector<Numbers> rows;
  };
  const Case cases[] = {
      {"@@ -10,3 +12,4 @@ fn main\n x\n-y\n+z\n", {{10, 12}, {11, {}}, {{}, 13}}},
      {"@@ -0,0 +1 @@\n+a\n b\n", {{{}, 1}, {0, 2}}},
      {"@@ -7 +9 @@\n a\n", {{7, 9}}},
      {"@@ x\n a\n", {{1, 1}}},                           // fewer than three words
      {"@@ -a,1 +4294967296 @@\n a\n", {{1, 1}}},         // numbers that do not read
      {"@@ 5 6 @@\n a\n", {{1, 1}}},                      // words without their signs
      {"diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -2 +2 @@\r\n-b\r\n+B\r\n\\ No newline at end of file\n",
       {{2, {}}, {{}, 2}}},
  };
  for (const auto& c : cases) {
    // No line map is given, so only the numbering is checked here.
    const auto hunks = parse_unified_diff(c.diff, nullptr, LineState::Uncovered);
    ASSERT_EQ(hunks.size(), 1u) << c.diff;
    EXPECT_EQ(numbers_of(hunks[0]), c.rows) << c.diff;
  }
  // The trailing CR is dropped from both the header and the row text.
  const auto crlf = parse_unified_diff("@@ -2 +2 @@\r\n-b\r\n+B\r\n", nullptr, LineState::Uncovered);
  EXPECT_EQ(crlf[0].header, "@@ -2 +2 @@");
  EXPECT_EQ(crlf[0].rows[1].text, "B");

  // A header followed straight by another leaves no empty hunk.
  const auto back_to_back = parse_unified_diff("@@ -1 +1 @@\n@@ -5 +5 @@\n x\n", nullptr, LineState::Uncovered);
  ASSERT_EQ(back_to_back.size(), 1u);
  EXPECT_EQ(back_to_back[0].header, "@@ -5 +5 @@");
  // Text with no hunk header yields no hunks at all.
  EXPECT_TRUE(parse_unified_diff("Binary files a/x and b/x differ\n", nullptr, LineState::Uncovered).empty());
}

TEST(FileDiffSection, LineStatesAndAddedRowPercentages) {
  const LineMap lines{{1, true}, {2, false}, {5, false}};
  const std::string diff = "@@ -1,3 +1,4 @@\n+a\n+b\n+c\n-d\n x\n";
  auto section = file_diff_section("f.rs", diff, lines, LineState::Uncovered);
  ASSERT_TRUE(section);
  EXPECT_EQ(states_of(*section), (std::vector<LineState>{LineState::Covered, LineState::Uncovered, LineState::NotMeasured,
                                                         LineState::NotMeasured, LineState::NotMeasured}));
  EXPECT_EQ(section->added, 3u);
  EXPECT_EQ(section->deleted, 1u);
  EXPECT_DOUBLE_EQ(section->covered_pct, 50.0);
  EXPECT_DOUBLE_EQ(section->uncovered_pct, 50.0);
  EXPECT_TRUE(section->has_uncovered);
  EXPECT_EQ(section->failed_lines, 0u);

  auto failed = file_diff_section("f.rs", diff, lines, LineState::FailedPackage);
  EXPECT_EQ(failed->hunks[0].rows[1].coverage, LineState::FailedPackage);
  EXPECT_EQ(failed->failed_lines, 1u);

  // One uncovered added line among nine covered context lines is 0 %, not 90 %.
  LineMap context_covered;
  std::string mostly_context = "@@ -1,9 +1,10 @@\n";
  for (std::uint32_t n = 1; n <= 10; ++n) {
    context_covered[n] = n != 5;
    mostly_context += n == 5 ? "+new\n" : " old\n";
  }
  auto one_added = file_diff_section("g.rs", mostly_context, context_covered, LineState::Uncovered);
  EXPECT_DOUBLE_EQ(one_added->covered_pct, 0.0);
  EXPECT_DOUBLE_EQ(one_added->uncovered_pct, 100.0);
  EXPECT_EQ(one_added->hunks[0].rows[0].coverage, LineState::Covered);  // context keeps its state

  // Covered added lines with an uncovered context line: nothing uncovered among what counts.
  auto context_only_uncovered =
      file_diff_section("h.rs", "@@ -1,1 +1,2 @@\n x\n+y\n", LineMap{{1, false}, {2, true}}, LineState::Uncovered);
  EXPECT_DOUBLE_EQ(context_only_uncovered->covered_pct, 100.0);
  EXPECT_FALSE(context_only_uncovered->has_uncovered);
}

TEST(FileDiffSection, NothingMeasuredAndNothingToShow) {
  // No added rows leaves nothing to rate: both percentages are NaN, and the pair shows "-" twice.
  auto deleted_only = file_diff_section("d.rs", "@@ -1,2 +0,0 @@\n-a\n-b\n", LineMap{{1, true}}, LineState::Uncovered);
  ASSERT_TRUE(deleted_only);
  EXPECT_TRUE(std::isnan(deleted_only->covered_pct));
  EXPECT_TRUE(std::isnan(deleted_only->uncovered_pct));
  EXPECT_EQ(format_covered_uncovered_pair(deleted_only->covered_pct, deleted_only->uncovered_pct),
            (std::pair<std::string, std::string>{"-", "-"}));

  // An ignored file: its rows are shown, none measured.
  auto ignored = file_diff_section("gen.rs", "@@ -0,0 +1,2 @@\n+a\n+b\n", std::nullopt, LineState::Uncovered);
  ASSERT_TRUE(ignored);
  EXPECT_EQ(states_of(*ignored), (std::vector<LineState>{LineState::NotMeasured, LineState::NotMeasured}));
  EXPECT_TRUE(std::isnan(ignored->covered_pct));
  EXPECT_FALSE(ignored->has_uncovered);
  // A missing map with an empty diff gives no section.
  EXPECT_FALSE(file_diff_section("gen.rs", "", std::nullopt, LineState::Uncovered));

  // No diff but measured lines: the whole map counts.
  auto only_lcov = file_diff_section("l.rs", "", LineMap{{1, true}, {2, true}, {3, false}, {4, true}}, LineState::Uncovered);
  ASSERT_TRUE(only_lcov);
  EXPECT_TRUE(only_lcov->hunks.empty());
  EXPECT_DOUBLE_EQ(only_lcov->covered_pct, 75.0);
  EXPECT_TRUE(only_lcov->has_uncovered);
  // Whitespace-only diff text with an empty map gives no section.
  EXPECT_FALSE(file_diff_section("l.rs", "  \n", LineMap{}, LineState::Uncovered));

  // A diff with no hunks still gives a section when there is text, flagged as unparsed.
  auto unparsed = file_diff_section("b.bin", "Binary files a/b.bin and b/b.bin differ\n", LineMap{}, LineState::Uncovered);
  ASSERT_TRUE(unparsed);
  EXPECT_TRUE(unparsed->unparsed);
}

TEST(FormatPair, RoundsToWholePercents) {
  // 66.6 rounds up to 67 and 33.4 down to 33; NaN shows as "-".
  EXPECT_EQ(format_covered_uncovered_pair(66.6, 33.4), (std::pair<std::string, std::string>{"67%", "33%"}));
  EXPECT_EQ(format_covered_uncovered_pair(100.0, NAN), (std::pair<std::string, std::string>{"100%", "-"}));
}

// A repository whose project svc has the packages api (passed) and web (failed, its manifest in
// svc/frontend), with a run's LCOV files for both.
class DiffSections : public ::testing::Test {
 protected:
  // Without git on the machine the test cannot build its repository.
  void SetUp() override {
    KORVEX_REQUIRE_TOOL("git");
    ws_ = fs::canonical(tmp_.path()) / "ws";
    git_init(ws_);
    write_file(ws_ / "svc/api/src/lib.rs", "fn a() {}\nfn b() {}\n");
    write_file(ws_ / "svc/api/src/clean.rs", "fn c() {}\n");
    write_file(ws_ / "svc/api/src/gen.rs", "generated\n");
    write_file(ws_ / "svc/frontend/src/app.ts", "one\n");
    git_commit_all(ws_, "base");
    git_ok(ws_, {"checkout", "-q", "-b", "feature"});
    write_file(ws_ / "svc/api/src/lib.rs", "fn a() {}\nfn new_covered() {}\nfn new_uncovered() {}\nfn b() {}\n");
    write_file(ws_ / "svc/api/src/gen.rs", "generated\nmore\n");
    write_file(ws_ / "svc/frontend/src/app.ts", "one\ntwo\n");
    git_commit_all(ws_, "feature");

    // Project svc sits at path svc and names both packages; only the groups below say where each
    // manifest lives.
    config_.root = ws_;
    config_.config_path = ws_ / "test.yaml";
    korvex_core::config::ProjectConfig svc;
    svc.path = "svc";
    svc.packages.emplace("api", korvex_core::config::PackageConfig{});
    svc.packages.emplace("web", korvex_core::config::PackageConfig{});
    config_.projects.emplace("svc", svc);
    // web's manifest is under svc/frontend, which is the directory that the module name and file
    // ownership follow.
    groups_ = {{"svc",
                {{.name = "api", .manifest = "svc/api/Cargo.toml", .project = "svc"},
                 {.name = "web", .manifest = "svc/frontend/package.json", .project = "svc"}}}};

    // The packages' files: api's covers line 2 of lib.rs in its unit phase, line 4 in another.
    api_ = coverage::parse_tracefile(
        "SF:svc/api/src/lib.rs\nDA:1,1\nDA:2,1\nend_of_record\n"
        "SF:svc/api/src/lib.rs\nDA:1,1\nDA:3,0\nDA:4,1\nend_of_record\n"
        "SF:svc/api/src/clean.rs\nDA:1,1\nend_of_record\nSF:svc/api/src/gen.rs\nDA:1,0\nDA:2,0\n");
    web_ = coverage::parse_tracefile("SF:svc/frontend/src/app.ts\nDA:1,1\nDA:2,0\n");
    coverage_ = {{"svc", {&api_, &web_}}};
  }

  // A report for project svc with empty coverage summaries: only the package, the pass flag and
  // the changed paths matter to these tests.
  model::ProjectReport report(std::string package, bool passed, const std::vector<std::string>& files) const {
    model::ProjectReport out;
    out.project = "svc";
    out.package = std::move(package);
    out.passed = passed;
    for (const auto& file : files) out.changed_files.push_back({.unit = {}, .integration = {}, .path = file, .total = {}});
    return out;
  }

  korvex_test::GitEnv git_env_;
  korvex_test::TempDir tmp_;
  fs::path ws_;
  korvex_core::config::KorvexConfig config_;
  std::vector<discover::ProjectGroup> groups_;
  coverage::Tracefile api_, web_;
  coverage::TracefilesByProject coverage_;
  // The pattern gen.rs leaves gen.rs unmeasured even though api's tracefile has DA lines for it.
  coverage_ignore::CoverageIgnore ignore_{{"gen.rs"}};
};

TEST_F(DiffSections, CoveredUncoveredAndFailedPackageRows) {
  // lib.rs is listed by both packages but is counted once, so the four distinct paths give
  // file_count 4.
  const std::vector<model::ProjectReport> reports{
      report("api", true, {"svc/api/src/lib.rs", "svc/api/src/gen.rs", "svc/api/src/clean.rs"}),
      report("web", false, {"svc/frontend/src/app.ts", "svc/api/src/lib.rs"}),
  };
  auto sections = build_project_diff_sections(ws_, config_, groups_, reports, coverage_, ignore_);
  ASSERT_TRUE(sections) << sections.error().alternate();
  ASSERT_EQ(sections->size(), 1u);
  const ProjectDiffSection& svc = sections->front();
  EXPECT_EQ(svc.name, "svc");
  EXPECT_FALSE(svc.all_passed);
  EXPECT_EQ(svc.file_count, 4u);
  ASSERT_EQ(svc.modules.size(), 2u);

  const ModuleDiffSection& api = svc.modules[0];
  EXPECT_EQ(api.name, "svc/api");
  ASSERT_EQ(api.files.size(), 3u);
  // Files within a module come in path order: clean, gen, lib.
  const FileDiffSection& clean = api.files[0];
  const FileDiffSection& gen = api.files[1];
  const FileDiffSection& lib = api.files[2];
  EXPECT_EQ(clean.path, "svc/api/src/clean.rs");
  EXPECT_TRUE(clean.hunks.empty());  // no change, but measured
  EXPECT_DOUBLE_EQ(clean.covered_pct, 100.0);
  EXPECT_EQ(gen.path, "svc/api/src/gen.rs");
  EXPECT_EQ(states_of(gen), (std::vector<LineState>{LineState::NotMeasured, LineState::NotMeasured}));
  EXPECT_TRUE(std::isnan(gen.covered_pct));
  EXPECT_EQ(lib.path, "svc/api/src/lib.rs");
  // Unit and package files merge: line 2 from the unit file, 3 uncovered, 1 and 4 covered.
  EXPECT_EQ(states_of(lib), (std::vector<LineState>{LineState::Covered, LineState::Covered, LineState::Uncovered,
                                                    LineState::Covered}));
  EXPECT_EQ(lib.added, 2u);
  EXPECT_DOUBLE_EQ(lib.covered_pct, 50.0);
  // 75 is the mean of 100 (clean) and 50 (lib); gen has NaN and is skipped.
  EXPECT_DOUBLE_EQ(api.covered_pct, 75.0);  // mean of 100 and 50; the ignored file has none

  const ModuleDiffSection& web = svc.modules[1];
  EXPECT_EQ(web.name, "svc/frontend");
  ASSERT_EQ(web.files.size(), 1u);
  // web failed, and its manifest is in svc/frontend, not svc/web.
  EXPECT_EQ(states_of(web.files[0]), (std::vector<LineState>{LineState::Covered, LineState::FailedPackage}));
  EXPECT_EQ(web.files[0].failed_lines, 1u);
  EXPECT_TRUE(web.has_uncovered);
  // The project's value is the mean of its modules: api 75 and frontend 0, giving 37.5.
  EXPECT_DOUBLE_EQ(svc.covered_pct, (75.0 + 0.0) / 2);
}

TEST_F(DiffSections, AFileBelongsToTheInnermostPackageAroundIt) {
  // A failing package around the whole project does not mark the lines of the passing api inside it.
  groups_[0].members.push_back({.name = "all", .manifest = "svc/Cargo.toml", .project = "svc"});
  const std::vector<model::ProjectReport> reports{
      report("api", true, {"svc/api/src/lib.rs"}),
      report("web", true, {"svc/frontend/src/app.ts"}),
      report("all", false, {}),
  };
  auto sections = build_project_diff_sections(ws_, config_, groups_, reports, coverage_, ignore_);
  ASSERT_TRUE(sections) << sections.error().alternate();
  ASSERT_EQ(sections->size(), 1u);
  // "all" is given no files, so it adds no module.
  ASSERT_EQ(sections->front().modules.size(), 2u);
  const FileDiffSection& lib = sections->front().modules[0].files.at(0);
  EXPECT_EQ(states_of(lib), (std::vector<LineState>{LineState::Covered, LineState::Covered, LineState::Uncovered,
                                                    LineState::Covered}));
  EXPECT_EQ(lib.failed_lines, 0u);
  const FileDiffSection& app = sections->front().modules[1].files.at(0);
  EXPECT_EQ(states_of(app), (std::vector<LineState>{LineState::Covered, LineState::Uncovered}));
}

// A source moved with `git mv` and edited on one line adds that line alone.
TEST_F(DiffSections, ARenamedFileAddsOnlyItsChangedLines) {
  // Twelve distinct lines, committed on main and merged into feature before the move, so that the
  // rename is the only change to diff.
  std::string body;
  for (int i = 1; i <= 12; ++i) body += "fn f" + std::to_string(i) + "() {}\n";
  git_ok(ws_, {"checkout", "-q", "main"});
  write_file(ws_ / "svc/api/src/big.rs", body);
  git_commit_all(ws_, "big file");
  git_ok(ws_, {"checkout", "-q", "feature"});
  git_ok(ws_, {"merge", "-q", "--no-edit", "main"});
  git_ok(ws_, {"mv", "svc/api/src/big.rs", "svc/api/src/moved.rs"});
  std::string edited = body;
  // "fn f5()" is seven characters, replaced by "fn five()".
  edited.replace(edited.find("fn f5()"), 7, "fn five()");
  write_file(ws_ / "svc/api/src/moved.rs", edited);
  git_commit_all(ws_, "moved");

  auto sections = build_project_diff_sections(ws_, config_, groups_, {report("api", true, {"svc/api/src/moved.rs"})}, coverage_,
                                              ignore_);
  ASSERT_TRUE(sections) << sections.error().alternate();
  ASSERT_EQ(sections->size(), 1u);
  const FileDiffSection& moved = sections->front().modules.at(0).files.at(0);
  EXPECT_EQ(moved.path, "svc/api/src/moved.rs");
  // One replaced line gives one added and one deleted row rather than twelve added rows for a new
  // file.
  EXPECT_EQ(moved.added, 1u);
  EXPECT_EQ(moved.deleted, 1u);
}

TEST_F(DiffSections, ProjectsWithoutFilesOrGroups) {
  // A report with no changed files gives no sections.
  auto none = build_project_diff_sections(ws_, config_, groups_, {report("api", true, {})}, coverage_, ignore_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  model::ProjectReport ghost = report("x", true, {"a.rs"});
  ghost.project = "ghost";
  auto unknown = build_project_diff_sections(ws_, config_, groups_, {ghost}, coverage_, ignore_);
  // A report whose project is not in the config is an error, not a skipped entry.
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown project ghost");

  // A project no package measured shows its changes unmeasured.
  auto unmeasured = build_project_diff_sections(ws_, config_, groups_, {report("api", true, {"svc/api/src/lib.rs"})},
                                                coverage::TracefilesByProject{}, ignore_);
  ASSERT_TRUE(unmeasured) << unmeasured.error().alternate();
  ASSERT_EQ(unmeasured->size(), 1u);
  // With no tracefiles at all, the project's percentage is NaN rather than 0.
  EXPECT_TRUE(std::isnan(unmeasured->front().covered_pct));
}

}  // namespace
}  // namespace korvex::report::diff_view
