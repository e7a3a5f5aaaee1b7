/*
 * Tests that LCOV text parsed into a Tracefile yields the figures, line maps, rendered text and
 * merges the header promises, mostly as tables of rows each checked with a row name in its failure
 * message. Text goes in through parse_tracefile or a TracefileReader fed line by line, and results
 * come out through summary_of, line_coverage_for_path, render and the changed-file lookups. The
 * import tests write real files under temporary directories, since import_lcov canonicalises every
 * source path and writes a target. The last test reads the same inputs whole and cut into pieces
 * on threads, and requires every outcome to match.
 */
#include "korvex/tracefile.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <utility>

#include "korvex/adapters/builtins.hpp"
#include "korvex_common/text.hpp"
#include "test_support.hpp"

namespace {

using namespace korvex::coverage;
namespace fs = std::filesystem;
namespace text = korvex_common::text;
using korvex_test::read_file;
using korvex_test::TempDir;
using korvex_test::write_file;

// No ignore patterns, so every source counts toward a summary.
CoverageIgnore no_rules() { return CoverageIgnore{}; }

// Each source of the text with its figures, in path order.
std::vector<std::pair<std::string, CoverageSummary>> figures_of(std::string_view lcov) {
  std::vector<std::pair<std::string, CoverageSummary>> out;
  // Parsing first joins all records of one path, so each path appears once here, in the map's path
  // order.
  for (const auto& [path, record] : parse_tracefile(lcov).sources) out.emplace_back(path, summary_of(record));
  return out;
}

// CoverageSummary braces here read {lines_hit, lines_found, functions_hit, functions_found}, the
// order the designated initializers further down use.
TEST(TracefileFigures, DaLinesCountOrWithoutThemTheStatedTotals) {
  struct Row {
    const char* name;
    std::string content;
    std::vector<std::pair<std::string, CoverageSummary>> want;
  };
  const std::vector<Row> rows = {
      {"full record: DA, FN and FNDA lines count, not the totals stated",
       "TN:\nSF:src/a.rs\nFN:1,f\nFNDA:1,f\nFNF:3\nFNH:2\nDA:1,1\nDA:2,0\nLF:10\nLH:7\nend_of_record\n",
       {{"src/a.rs", {1, 2, 1, 1}}}},
      {"LF and LH disagreeing with the DA lines", "SF:a.rs\nDA:1,1\nDA:2,1\nDA:3,0\nLF:10\nLH:7\nend_of_record\n",
       {{"a.rs", {2, 3, 0, 0}}}},
      {"each line once, the last count of a line in a record wins",
       "SF:a.rs\nDA:1,1\nDA:2,5\nDA:3,0\nDA:4,2\nDA:4,0\nDA:x,1\nend_of_record\n", {{"a.rs", {2, 4, 0, 0}}}},
      {"DA lines out of order", "SF:a.rs\nDA:3,1\nDA:1,0\nDA:3,0\nDA:2,1\nDA:1,4\nend_of_record\n",
       {{"a.rs", {2, 3, 0, 0}}}},
      {"record left open at the end", "SF:a.rs\nDA:1,1\nDA:2,0", {{"a.rs", {1, 2, 0, 0}}}},
      {"a zero total stated hides no DA line", "SF:a.rs\nDA:1,1\nLF:0\nLH:0\n", {{"a.rs", {1, 1, 0, 0}}}},
      {"no DA, FN or FNDA lines: the totals stated", "SF:a.rs\nLH:1\nLF:2\nFNH:3\nFNF:4", {{"a.rs", {1, 2, 3, 4}}}},
      {"CRLF line ends", "SF:a.rs\r\nLH:1\r\nLF:2\r\nend_of_record\r\n", {{"a.rs", {1, 2, 0, 0}}}},
      {"records of one source are one source, the largest totals stated",
       "SF:a.rs\nLH:1\nSF:b.rs\nLH:2\nend_of_record\nSF:a.rs\nLH:3\n", {{"a.rs", {3, 0, 0, 0}}, {"b.rs", {2, 0, 0, 0}}}},
      {"a record with DA lines outweighs one stating totals alone",
       "SF:a.rs\nLF:9\nLH:9\nend_of_record\nSF:a.rs\nDA:1,0\nend_of_record\n", {{"a.rs", {0, 1, 0, 0}}}},
      {"functions over the records of a source",
       "SF:a.rs\nFN:1,f\nFNDA:0,f\nend_of_record\nSF:a.rs\nFN:1,f\nFN:5,g\nFNDA:2,f\nFNF:9\nend_of_record\n",
       {{"a.rs", {0, 0, 1, 2}}}},
      {"keys outside a record are skipped", "LH:5\nSF:a.rs\nend_of_record\nLF:9\nDA:1,1\n", {{"a.rs", {}}}},
      {"path and values are trimmed", "SF:  src/a b.rs \nLH:  7 \nLF:+7\n", {{"src/a b.rs", {7, 7, 0, 0}}}},
      {"a later total in a record wins", "SF:a.rs\nLH:1\nLH:4\n", {{"a.rs", {4, 0, 0, 0}}}},
      {"keys are exact: no blank before, upper case only, whole end_of_record",
       "SF:a.rs\n LH:5\nlh:6\nend_of_record \nLF:8\n DA:1,1\n sf:b.rs\n", {{"a.rs", {0, 8, 0, 0}}}},
      {"nothing", "", {}},
      {"no records", "TN:x\n\n\nfree text\n", {}},
  };
  // The row name goes into the failure message so a failing table row can be told apart.
  for (const auto& row : rows) EXPECT_EQ(figures_of(row.content), row.want) << row.name;
}

// A stated total is read as an unsigned 64-bit decimal after trimming blanks, with one leading
// plus allowed; any other character, a lone sign or a value past UINT64_MAX reads as zero instead
// of failing the record.
TEST(TracefileFigures, BadNumbersReadAsZero) {
  struct Row {
    const char* value;
    std::uint64_t want;
  };
  // The last two rows bound the range: UINT64_MAX itself parses, and one more wraps nothing but
  // reads as 0.
  const Row rows[] = {{"abc", 0},  {"", 0},   {"-1", 0},   {"+", 0},   {"99999999999999999999", 0},
                      {"+7", 7},   {" 7 ", 7}, {"7x", 0},  {"0x10", 0}, {"18446744073709551615", UINT64_MAX},
                      {"18446744073709551616", 0}};
  for (const auto& row : rows) {
    // No DA lines follow, so lines_hit is the stated LH and shows exactly how the value was read.
    auto figures = figures_of(std::string("SF:a\nLH:") + row.value + "\n");
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(figures[0].second.lines_hit, row.want) << '"' << row.value << '"';
  }
}

// A DA line needs a line number that fits 32 bits and a comma; without either the line is dropped,
// while a count that cannot be read keeps the line as uncovered.
TEST(TracefileLines, ReadsDaLinesIntoMaps) {
  struct Row {
    const char* name;
    std::string content;
    LineMap want;
  };
  // "DA:4294967296,1" is one past the 32-bit maximum, so only DA:7 survives that row; "DA:4, +2 "
  // is trimmed to +2 and covered.
  const std::vector<Row> rows = {
      {"count 0 and 3", "SF:a\nDA:12,0\nDA:13,3\n", {{12, false}, {13, true}}},
      {"checksum field", "SF:a\nDA:12,3,abcdef\n", {{12, true}}},
      {"no comma or bad line number skipped", "SF:a\nDA:12\nDA:x,1\nDA:-1,1\nDA:4294967296,1\nDA:7,1\n", {{7, true}}},
      {"unreadable count is not covered", "SF:a\nDA:1,\nDA:2,-3\nDA:3,x\nDA:4, +2 \n",
       {{1, false}, {2, false}, {3, false}, {4, true}}},
      {"later line replaces earlier", "SF:a\nDA:12,3\nDA:12,0\n", {{12, false}}},
      {"out of order, a later line still replacing", "SF:a\nDA:9,1\nDA:2,0\nDA:9,0\nDA:5,1\nDA:2,4\n",
       {{2, true}, {5, true}, {9, false}}},
      {"blanks around fields", "SF:a\nDA: 5 , 1 \n", {{5, true}}},
      {"CRLF", "SF:a\r\nDA:5,1\r\nend_of_record\r\n", {{5, true}}},
      {"summary lines do not count", "SF:a\nLH:3\nLF:3\n", {}},
  };
  for (const auto& row : rows) {
    const Tracefile t = parse_tracefile(row.content);
    // Every row has one SF, so exactly one source must come out, or the map lookup below would be
    // testing nothing.
    ASSERT_EQ(t.sources.size(), 1u) << row.name;
    EXPECT_EQ(line_coverage_for_path({&t}, "a"), row.want) << row.name;
  }
  // The first DA comes before any SF and "DA:2,1" comes after a's end_of_record, so both are
  // skipped; b is left open at the end and still kept.
  const Tracefile two = parse_tracefile("DA:1,1\nSF:a\nDA:1,1\nend_of_record\nDA:2,1\nSF:b\nDA:3,0");
  EXPECT_EQ(line_coverage_for_path({&two}, "a"), (LineMap{{1, true}}));
  EXPECT_EQ(line_coverage_for_path({&two}, "b"), (LineMap{{3, false}}));
}

// Line numbers stop at 4294967295 and counts at UINT64_MAX; leading zeros are allowed in both.
TEST(TracefileLines, DaNumbersAtTheEdgesOfTheirRange) {
  struct Row {
    const char* da;
    std::vector<LineEntry> want;
  };
  // A count past UINT64_MAX or with a trailing letter keeps the line with count 0 and uncovered,
  // but a bad line number drops the whole DA line.
  const Row rows[] = {
      {"DA:999999999,1", {{999999999, true, 1}}},
      {"DA:4294967295,1", {{4294967295u, true, 1}}},
      {"DA:0000000007,1", {{7, true, 1}}},
      {"DA:4294967296,1", {}},
      {"DA:1,9999999999999999999", {{1, true, 9999999999999999999u}}},
      {"DA:1,18446744073709551615", {{1, true, UINT64_MAX}}},
      {"DA:1,00000000000000000002", {{1, true, 2}}},
      {"DA:1,18446744073709551616", {{1, false, 0}}},
      {"DA:1,2x", {{1, false, 0}}},
      {"DA:1x,2", {}},
  };
  for (const auto& row : rows) {
    const Tracefile t = parse_tracefile(std::string("SF:a\n") + row.da + "\n");
    EXPECT_EQ(t.sources.at("a").lines, row.want) << row.da;
  }
}

// Rendering sorts functions by name in byte order, so f_1 < f_10 < f_2, whatever order FN and FNDA
// came in.
TEST(TracefileLines, FunctionsInAnyOrderRenderByName) {
  struct Row {
    const char* name;
    std::string record;
    std::string want;
  };
  // Second row: b keeps the first line text 5 and its hits sum to 1 + 3 = 4; a has no FNDA so
  // renders 0; c has FNDA but no FN line, so it gets no FN output yet counts, making FNF 3 and FNH
  // 2 (b and c).
  const Row rows[] = {
      {"FN and FNDA name the same functions in one order",
       "FN:5,f_2\nFN:1,f_10\nFN:3,f_1\nFNDA:1,f_2\nFNDA:0,f_10\nFNDA:4,f_1\n",
       "FN:3,f_1\nFN:1,f_10\nFN:5,f_2\nFNDA:4,f_1\nFNDA:0,f_10\nFNDA:1,f_2\nFNF:3\nFNH:2\n"},
      {"a name repeated, FNDA lines for other names, an FN line without FNDA",
       "FN:5,b\nFN:1,a\nFN:7,b\nFNDA:2,c\nFNDA:1,b\nFNDA:3,b\n",
       "FN:1,a\nFN:5,b\nFNDA:0,a\nFNDA:4,b\nFNDA:2,c\nFNF:3\nFNH:2\n"},
  };
  for (const auto& row : rows) {
    std::string text;
    render(parse_tracefile("SF:a\n" + row.record + "end_of_record\n"), text);
    // With no DA lines and no stated totals, the rendered LF and LH are 0; an empty test name
    // still renders as "TN:".
    EXPECT_EQ(text, "TN:\nSF:a\n" + row.want + "LF:0\nLH:0\nend_of_record\n") << row.name;
  }
}

TEST(TracefileLines, WithinARecordTheLastLineDecidesOverRecordsAny) {
  const Tracefile t = parse_tracefile(
      "SF:a\nDA:1,3\nDA:1,0\nDA:4,0\nend_of_record\nSF:b\nDA:9,1\nend_of_record\nSF:a\nDA:2,0\nend_of_record\n"
      "SF:a\nDA:2,1\nDA:1,0\nDA:3,0,abc\nDA:4,0\n");
  // The counts are summed, as a merged file writes them.
  EXPECT_EQ(t.sources.at("a").lines,
            (std::vector<LineEntry>{{1, false, 3}, {2, true, 1}, {3, false, 0}, {4, false, 0}}));
  EXPECT_EQ(line_coverage_for_path({&t}, "a"), (LineMap{{1, false}, {2, true}, {3, false}, {4, false}}));
  // A path with no record gives an empty map rather than an error.
  EXPECT_EQ(line_coverage_for_path({&t}, "c"), LineMap{});
}

// Both sources must match the full parse: a by its DA lines, b, which has none, by its stated LF 4
// and LH 1, while everything else (FN, FNDA, BRDA) stays empty.
TEST(TracefileLines, ReadingLinesAloneKeepsTheLinesAndTheirFigures) {
  const std::string lcov =
      "TN:t\nSF:a\nFN:1,f\nFNDA:2,f\nFNF:1\nFNH:1\nDA:1,2\nDA:2,0\nBRDA:1,0,0,1\nBRF:1\nBRH:1\nLF:9\nLH:9\n"
      "end_of_record\nSF:b\nFN:3,g\nLF:4\nLH:1\nend_of_record\n";
  const Tracefile whole = parse_tracefile(lcov);
  Tracefile lines;
  TracefileReader reader(lines, TracefileReader::Keep::lines);
  // The reader is fed the same lines the whole parse sees; finish closes the record still open at
  // the end.
  text::for_each_line(lcov, [&](std::string_view line) { reader.line(line); });
  reader.finish();
  // Keeping lines alone still creates a record for b, which has no DA line at all.
  ASSERT_EQ(lines.sources.size(), 2u);
  for (const auto& [path, record] : lines.sources) {
    const SourceRecord& full = whole.sources.at(path);
    EXPECT_EQ(record.lines, full.lines) << path;
    const CoverageSummary got = summary_of(record), want = summary_of(full);
    EXPECT_EQ(std::pair(got.lines_hit, got.lines_found), std::pair(want.lines_hit, want.lines_found)) << path;
    EXPECT_TRUE(record.function_lines.empty() && record.function_hits.empty() && record.branches.empty()) << path;
  }
}

// Merging two parsed files must equal parsing their concatenated text, including the summed counts
// and the first test name of each source.
TEST(TracefileMerge, MergingReadFilesIsReadingThemOneAfterAnother) {
  const std::string first =
      "TN:one\nSF:src/a.rs\nFN:3,f\nFNDA:1,f\nDA:3,1\nDA:4,0\nBRDA:3,0,0,1\nBRDA:3,0,1,-\nend_of_record\n"
      "TN:one\nSF:src/only.rs\nLF:5\nLH:2\nend_of_record\n";
  const std::string second =
      "TN:two\nSF:src/a.rs\nFN:9,f\nFN:8,g\nFNDA:2,f\nDA:4,2\nDA:5,0\nBRDA:3,0,1,4\nend_of_record\n"
      "TN:two\nSF:src/b.rs\nDA:1,1\nend_of_record\n";
  Tracefile merged = parse_tracefile(first);
  merge_into(merged, parse_tracefile(second));
  EXPECT_EQ(merged, parse_tracefile(first + second));

  std::string text;
  // Records render in path order, with each section fixed: functions, branches, then lines, with
  // FNF, FNH, BRF, BRH, LF and LH recomputed.
  render(merged, text);
  EXPECT_EQ(text,
            "TN:one\nSF:src/a.rs\nFN:3,f\nFN:8,g\nFNDA:3,f\nFNDA:0,g\nFNF:2\nFNH:1\nBRDA:3,0,0,1\nBRDA:3,0,1,4\nBRF:2\nBRH:2\n"
            "DA:3,1\nDA:4,2\nDA:5,0\nLF:3\nLH:2\nend_of_record\n"
            "TN:two\nSF:src/b.rs\nFNF:0\nFNH:0\nDA:1,1\nLF:1\nLH:1\nend_of_record\n"
            // A source without DA lines keeps the totals its records state.
            "TN:one\nSF:src/only.rs\nFNF:0\nFNH:0\nLF:5\nLH:2\nend_of_record\n");
  // Several taken together render and count as their merge.
  const Tracefile a = parse_tracefile(first), b = parse_tracefile(second);
  std::string together;
  render({&a, &b}, together);
  EXPECT_EQ(together, text);
  EXPECT_EQ(merged_summary({&a, &b}, no_rules()), summary_of(merged, no_rules()));
  EXPECT_EQ(summary_of(merged, no_rules()),
            (CoverageSummary{.lines_hit = 2 + 1 + 2, .lines_found = 3 + 1 + 5, .functions_hit = 1, .functions_found = 2}));
  // src/none.rs has no record, so restricting to this set gives a.rs's figures alone.
  const std::set<std::string> only{"src/a.rs", "src/none.rs"};
  EXPECT_EQ(merged_summary({&a, &b}, no_rules(), &only),
            (CoverageSummary{.lines_hit = 2, .lines_found = 3, .functions_hit = 1, .functions_found = 2}));
  // The ignore rule drops a.rs after `only` picked it, leaving nothing.
  EXPECT_EQ(merged_summary({&a, &b}, CoverageIgnore{{"src/a.rs"}}, &only), CoverageSummary{});
  EXPECT_EQ(merged_summary({}, no_rules()), CoverageSummary{});

  // Keeping the figures alone keeps every figure.
  Tracefile figures = merged;
  // Branches go but the figures stay identical, so summaries can be taken from the slimmed copy.
  keep_figures_only(figures);
  EXPECT_EQ(summary_of(figures, no_rules()), summary_of(merged, no_rules()));
  EXPECT_TRUE(figures.sources.at("src/a.rs").branches.empty());
}

// After the import every source is relative to the configuration root: a changed file takes the
// figures of the record of its own path alone, never of a file whose path ends in it or that it
// ends in.
TEST(TracefileLookup, AChangedFileTakesTheRecordOfItsOwnPathAlone) {
  // `want` is the index of the source whose record the changed path should find, or none when no
  // record matches it exactly.
  struct Row {
    std::vector<std::string> sources;
    const char* changed;
    std::optional<std::size_t> want;  // which source names it
  };
  const std::vector<Row> rows = {
      {{"lib/src/app.js"}, "src/app.js", std::nullopt},
      {{"src/app.js"}, "lib/src/app.js", std::nullopt},
      {{"crates/a/src/lib.rs"}, "src/lib.rs", std::nullopt},
      {{"src/lib.rs"}, "crates/a/src/lib.rs", std::nullopt},
      {{"src/lib.rs", "crates/a/src/lib.rs"}, "crates/a/src/lib.rs", 1},
      {{"src/lib.rs", "crates/a/src/lib.rs"}, "src/lib.rs", 0},
      {{"app/web/src/util.rs"}, "app/core/src/util.rs", std::nullopt},
      {{"/repo/crate/src/lib.rs"}, "crate/src/lib.rs", std::nullopt},  // outside the root
      {{"src\\lib.rs"}, "src/lib.rs", std::nullopt},
      {{"src/Lib.rs"}, "src/lib.rs", std::nullopt},
      {{"lib.rs"}, "lib.rss", std::nullopt},
      {{}, "a.rs", std::nullopt},
  };
  // Each row builds its own text so that line counts identify the source.
  for (const auto& row : rows) {
    std::string lcov;
    // Source i has i + 1 lines, all covered, so a figure tells which source it took.
    for (std::size_t i = 0; i < row.sources.size(); ++i) {
      lcov += "SF:" + row.sources[i] + "\n";
      for (std::size_t line = 1; line <= i + 1; ++line) lcov += fmt::format("DA:{},1\n", line);
      lcov += "end_of_record\n";
    }
    const Tracefile t = parse_tracefile(lcov);
    // Source i reports i + 1 lines, so expecting want + 1 lines (or 0) proves which record was
    // taken; e.g. want 1 means 2 lines.
    const std::uint64_t lines = row.want ? *row.want + 1 : 0;
    EXPECT_EQ(summary_for_files(t, {row.changed}, no_rules()),
              (CoverageSummary{.lines_hit = lines, .lines_found = lines, .functions_hit = 0, .functions_found = 0})) << row.changed;
    // The same tracefile serves as unit and total with no integration, so unit must be set exactly
    // when a record matched and the total must carry the same line count.
    auto files = file_coverage_for_records(&t, nullptr, &t, {row.changed}, no_rules());
    ASSERT_EQ(files.size(), 1u);
    const CoverageSummary measured{.lines_hit = lines, .lines_found = lines, .functions_hit = 0, .functions_found = 0};
    EXPECT_EQ(files[0].unit, row.want ? std::optional(measured) : std::nullopt) << row.changed;
    EXPECT_EQ(files[0].total.lines_found, lines) << row.changed;
    // The line map size agrees with the count, so the diff view looks up the same exact path.
    EXPECT_EQ(line_coverage_for_path({&t}, row.changed).size(), lines) << row.changed;
  }
}

// Changed paths are neither deduplicated nor filtered by existence for the per-file list:
// duplicates stay, unknown paths get empty entries, and only ignored ones disappear.
TEST(TracefileLookup, ChangedFilesFiguresSortedAndFiltered) {
  const Tracefile unit = parse_tracefile("SF:src/b.rs\nDA:1,1\nDA:2,0\nend_of_record\nSF:src/gen/x.rs\nDA:1,1\n");
  const Tracefile total = parse_tracefile(
      "SF:src/b.rs\nDA:1,1\nDA:2,1\nend_of_record\n"
      "SF:src/fn_only.rs\nFN:1,f\nFNDA:1,f\nend_of_record\n"
      "SF:src/gen/x.rs\nDA:1,1\nend_of_record\n");
  // The pattern matches src/gen/x.rs, so it vanishes from both the per-file list and the summary.
  const CoverageIgnore ignore{{"**/gen/**"}};
  // src/b.rs is listed twice on purpose, to show the per-file list keeps both while the summary
  // counts it once.
  const std::vector<std::string> changed{"src/b.rs", "src/none.rs", "src/gen/x.rs", "src/fn_only.rs", "src/b.rs"};
  const std::vector<ChangedFileCoverage> want = {
      {.unit = CoverageSummary{.lines_hit = 1, .lines_found = 2, .functions_hit = 0, .functions_found = 0},
       .integration = std::nullopt,
       .path = "src/b.rs",
       .total = CoverageSummary{.lines_hit = 2, .lines_found = 2, .functions_hit = 0, .functions_found = 0}},
      {.unit = CoverageSummary{.lines_hit = 1, .lines_found = 2, .functions_hit = 0, .functions_found = 0},
       .integration = std::nullopt,
       .path = "src/b.rs",
       .total = CoverageSummary{.lines_hit = 2, .lines_found = 2, .functions_hit = 0, .functions_found = 0}},
      // Function figures alone do not make a file measured.
      {.unit = std::nullopt, .integration = std::nullopt, .path = "src/fn_only.rs", .total = CoverageSummary{}},
      {.unit = std::nullopt, .integration = std::nullopt, .path = "src/none.rs", .total = CoverageSummary{}},
  };
  // Expected order: the two src/b.rs entries, then src/fn_only.rs, then src/none.rs, sorted by
  // path.
  EXPECT_EQ(file_coverage_for_records(&unit, nullptr, &total, changed, ignore), want);
  // Each source once, however often the list names it; ignored paths count nothing.
  EXPECT_EQ(summary_for_files(total, changed, ignore),
            (CoverageSummary{.lines_hit = 2, .lines_found = 2, .functions_hit = 1, .functions_found = 1}));
  EXPECT_EQ(summary_for_files(total, {}, ignore), CoverageSummary{});
  // file_coverage_of takes no ignore rules, so src/gen/x.rs, left open at the end of the unit
  // text, is listed with its one covered line.
  EXPECT_EQ(file_coverage_of(unit),
            (std::vector<FileCoverage>{
                {.path = "src/b.rs", .lines_hit = 1, .lines_found = 2, .functions_hit = 0, .functions_found = 0},
                {.path = "src/gen/x.rs", .lines_hit = 1, .lines_found = 1, .functions_hit = 0, .functions_found = 0}}));
}

TEST(TracefileLookup, LinesOverSeveralTracefilesCoveredInAny) {
  const Tracefile core = parse_tracefile("SF:src/lib.rs\nDA:1,1\nDA:2,0\nend_of_record\nSF:cli/src/lib.rs\nDA:5,1\n");
  const Tracefile cli = parse_tracefile("SF:src/lib.rs\nDA:2,1\nDA:4,0\n");
  EXPECT_EQ(line_coverage_for_path({&core, &cli}, "src/lib.rs"), (LineMap{{1, true}, {2, true}, {4, false}}));
  // cli/src/lib.rs is its own path and never merges with src/lib.rs, even though one ends in the
  // other.
  EXPECT_EQ(line_coverage_for_path({&core, &cli}, "cli/src/lib.rs"), (LineMap{{5, true}}));
  EXPECT_EQ(line_coverage_for_path({}, "src/lib.rs"), LineMap{});
}

// The 40000 records of one path must join into a single entry without reprocessing the lines
// already gathered.
TEST(TracefileLines, ManyRecordsOfOnePathJoinInOnePass) {
  // Once quadratic: every record copied the lines gathered so far.
  std::string lcov;
  for (int i = 0; i < 40000; ++i) lcov += fmt::format("SF:src/big.rs\nDA:{},{}\nDA:1,{}\nend_of_record\n", i + 2, i % 2, i == 7 ? 1 : 0);
  const Tracefile t = parse_tracefile(lcov);
  auto lines = line_coverage_for_path({&t}, "src/big.rs");
  ASSERT_EQ(lines.size(), 40001u);
  EXPECT_TRUE(lines.at(1));
  EXPECT_FALSE(lines.at(2));
  EXPECT_TRUE(lines.at(3));
}

// A missing path is success with no tracefile, while text that cannot be read is an error rather
// than an empty file.
TEST(TracefileFiles, MissingIsNoneUnreadableIsAnError) {
  korvex_test::TempDir tmp;
  auto missing = read_tracefile(tmp / "none.lcov");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // The byte 0xFF cannot appear in UTF-8, so the read fails with "read {path}" alone.
  korvex_test::write_file(tmp / "bad.lcov", "SF:\xFF\nLH:1\n");
  auto bad = read_tracefile(tmp / "bad.lcov");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read " + (tmp / "bad.lcov").string());
  // A directory at the path is neither missing nor readable text, so it must produce an error too.
  std::filesystem::create_directories(tmp / "dir.lcov");
  EXPECT_FALSE(read_tracefile(tmp / "dir.lcov"));
}

// The expected output shows relative SF text resolving under the request's cwd pkg, absolute text
// taken as is, and both rewritten relative to the canonical root.
TEST(LcovImport, RelativeSourcesAndRecordsOutsideLeftOut) {
  TempDir root, other;
  write_file(root / "pkg/src/a.rs", "");
  write_file(other / "b.rs", "");
  // The root is canonicalised once because the import compares canonical source paths against it.
  const fs::path canonical_root = fs::canonical(root.path());
  korvex_common::adapter::AdapterRequest request;
  request.root = root.path();
  request.cwd = root / "pkg";
  // The CRLF after the SF text is dropped in the written file, and the record for other/b.rs,
  // outside the root, is left out entirely.
  write_file(root / "one.lcov", "TN:\nSF:src/a.rs\r\nDA:1,1\nend_of_record\nSF:" + (other / "b.rs").string() +
                                    "\nDA:1,0\nend_of_record\n");
  write_file(root / "two.lcov", "SF:" + (root / "pkg/src/a.rs").string() + "\nDA:2,1\nend_of_record");
  const fs::path target = root / "out.lcov";
  auto source_path = [&](std::string_view sf) { return korvex::adapters::builtins::source_path(request, sf); };
  auto imported = import_lcov({root / "one.lcov", root / "two.lcov"}, canonical_root, target, source_path);
  ASSERT_TRUE(imported) << imported.error().alternate();
  // The first source left out is reported as its canonical path, not the SF text as written.
  EXPECT_EQ(imported->first_outside, fs::canonical(other / "b.rs").string());
  // Only the first record's TN is written back, and the second file's missing final newline still
  // ends in "end_of_record\n".
  EXPECT_EQ(read_file(target), "TN:\nSF:pkg/src/a.rs\nDA:1,1\nend_of_record\nSF:pkg/src/a.rs\nDA:2,1\nend_of_record\n");
  // The tracefile is the written file's, read as it was written.
  EXPECT_EQ(imported->tracefile, parse_tracefile(read_file(target)));
  EXPECT_EQ(imported->tracefile.sources.at("pkg/src/a.rs").lines.size(), 2u);

  // src/gone.rs does not exist, so making it canonical fails and the whole import fails with the
  // OS message.
  write_file(root / "gone.lcov", "SF:src/gone.rs\nend_of_record\n");
  auto missing = import_lcov({root / "gone.lcov"}, canonical_root, target, source_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().alternate(),
            "coverage source " + (root / "pkg/src/gone.rs").string() + ": No such file or directory (os error 2)");
}

// The target is unwritable in two ways: its parent is a regular file, and the target itself is a
// directory; both fail under either split.
TEST(LcovImport, TargetThatCannotBeWrittenFailsTheImport) {
  TempDir root;
  write_file(root / "src/a.rs", "");
  const std::string lcov = "SF:src/a.rs\nDA:1,1\nend_of_record\nSF:src/a.rs\nDA:2,1\nend_of_record\n";
  write_file(root / "in.lcov", lcov);
  write_file(root / "file", "");
  fs::create_directories(root / "dir.lcov");
  auto source_path = [&](std::string_view sf) { return root / sf; };
  // A min_piece_bytes of 1 lets the small input actually be cut into two pieces instead of being
  // read on the calling thread.
  for (const ImportSplit& split : {ImportSplit{.pieces = 1}, ImportSplit{.pieces = 2, .min_piece_bytes = 1}}) {
    SCOPED_TRACE(split.pieces);
    auto in_a_file = import_lcov({root / "in.lcov"}, fs::canonical(root.path()), root / "file/out.lcov", source_path, split);
    ASSERT_FALSE(in_a_file);
    // The message names the parent that could not be created; the OS text after it varies, so only
    // the prefix is checked.
    EXPECT_TRUE(in_a_file.error().alternate().starts_with("create " + (root / "file").string() + ": "))
        << in_a_file.error().alternate();
    auto on_a_directory = import_lcov({root / "in.lcov"}, fs::canonical(root.path()), root / "dir.lcov", source_path, split);
    ASSERT_FALSE(on_a_directory);
    EXPECT_EQ(on_a_directory.error().alternate(), "write " + (root / "dir.lcov").string() + ": Is a directory (os error 21)");
  }
}

// What an import gives, compared whole: the file written, the tracefile, the first source outside,
// or the error.
struct ImportOutcome {
  // The written file's text, empty when the import failed.
  std::string written;
  Tracefile tracefile;
  std::optional<std::string> first_outside;
  // The error's message, empty on success, so rows can compare it directly.
  std::string error;
};

// Imports the texts (each a file; none: a path with nothing there) with sources under `root`, an
// absolute SF path as it is, as the split cuts the files.
ImportOutcome import_split(const TempDir& root, const std::vector<std::optional<std::string>>& files,
                           const ImportSplit& split) {
  // Files are named in0.lcov, in1.lcov and so on, and rewritten for each row since the same root
  // is reused.
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < files.size(); ++i) {
    paths.push_back(root / fmt::format("in{}.lcov", i));
    if (files[i]) {
      write_file(paths.back(), *files[i]);
    } else {
      // Removing any earlier file makes the path truly empty, so the import meets a file that
      // cannot be read.
      fs::remove(paths.back());
    }
  }
  const fs::path target = root / "out.lcov";
  // Removing any earlier output keeps one row's target from being read by the next.
  fs::remove(target);
  // Relative SF text resolves under root, while absolute text, such as the paths in other, is kept
  // unchanged.
  auto source_path = [&](std::string_view sf) { return fs::path(sf).is_absolute() ? fs::path(sf) : root / sf; };
  auto imported = import_lcov(paths, fs::canonical(root.path()), target, source_path, split);
  ImportOutcome outcome;
  if (!imported) {
    outcome.error = imported.error().alternate();
  } else {
    // The target is read only on success; on failure the outcome keeps just the error.
    outcome = {read_file(target), std::move(imported->tracefile), std::move(imported->first_outside), ""};
  }
  return outcome;
}

// Every row is first imported as one piece as the reference, then at several piece counts, and
// every part of the outcome must match the reference.
TEST(LcovImport, PiecesOnThreadsJoinAsOneReaderReadsThem) {
  TempDir root, other;
  // The sources are created empty so canonicalisation succeeds; x.rs and y.rs live in a different
  // temporary directory, so their records fall outside the root.
  for (const char* name : {"a.rs", "b.rs", "c.rs", "d.rs", "e.rs "}) write_file(root / "src" / name, "");
  write_file(other / "x.rs", "");
  write_file(other / "y.rs", "");
  const std::string x = (other / "x.rs").string(), y = (other / "y.rs").string();
  // Records that repeat sources over many pieces, some left open past a cut or past records left
  // out, test names changing now and then.
  std::string many;
  // Per iteration: a TN every 40, source a to d cycling, a BRDA every 11 ("-" when even), a record
  // for x or y nested inside every 13th, and every 29th end_of_record omitted so that record stays
  // open into the next SF.
  for (int i = 0; i < 300; ++i) {
    if (i % 40 == 0) many += fmt::format("TN:t{}\n", i);
    many += fmt::format("SF:src/{}.rs\nDA:{},{}\nDA:1,{}\nFN:{},f{}\nFNDA:{},f{}\n", "abcd"[i % 4], i % 17 + 1, i % 3,
                        i % 2, i % 5 + 1, i % 7, i % 4, i % 7);
    if (i % 11 == 0) many += fmt::format("BRDA:1,0,{},{}\n", i % 3, i % 2 == 0 ? "-" : "2");
    if (i % 13 == 0) many += fmt::format("SF:{}\nDA:1,1\nend_of_record\n", i % 2 == 0 ? x : y);
    if (i % 29 != 0) many += "end_of_record\n";
  }
  struct Row {
    const char* name;
    std::vector<std::optional<std::string>> files;
    std::string error = "";  // how the error begins, empty for none
  };
  // The error rows expect the first failure in file order, e.g. gone1 rather than gone2, and
  // gone.rs in in0 before in1 cannot be read, whichever piece meets its failure first.
  const std::vector<Row> rows = {
      {"a source in records of several pieces",
       {"TN:t\nSF:src/a.rs\nDA:1,1\nDA:2,0\nFN:1,f\nFNDA:1,f\nBRDA:1,0,0,1\nend_of_record\nSF:src/b.rs\nDA:1,0\n"
        "end_of_record\nSF:src/a.rs\nDA:2,3\nDA:3,0\nDA:3,1\nFN:1,g\nFN:2,f\nFNDA:2,f\nBRDA:1,0,0,-\nBRDA:1,0,1,2\n"
        "LF:9\nend_of_record\nSF:src/c.rs\nLF:4\nLH:2\nFNF:3\nend_of_record\nSF:src/a.rs\nDA:3,0\nend_of_record\n"}},
      {"a test name read in an earlier piece, or in a record left out",
       {"TN:first\nSF:src/a.rs\nend_of_record\nSF:src/b.rs\nend_of_record\nSF:" + x + "\nTN:hidden\nend_of_record\n"
        "SF:src/c.rs\nend_of_record\nTN: second \nSF:src/d.rs\nend_of_record\nSF:src/a.rs\nend_of_record\n"}},
      {"a source whose path ends in a blank, named by an earlier piece's test name",
       {"TN:t\nSF:src/a.rs\nend_of_record\nSF:src/e.rs \nDA:1,1\nend_of_record\nSF:src/e.rs \nend_of_record\n"}},
      {"a test name read in an earlier file", {"TN:one\nSF:src/a.rs\nend_of_record\n", "SF:src/b.rs\nend_of_record\n"}},
      {"CRLF lines and no newline at the end",
       {"SF:src/a.rs\r\nDA:1,1\r\nend_of_record\r\nSF:src/b.rs\r\nDA:2,1\r\nend_of_record\r\nSF:src/c.rs\nDA:1,1\n"
        "end_of_record"}},
      {"lines like an end of record that are none",
       {"SF:src/a.rs\nDA:1,1\nend_of_record\r\r\nDA:1,0\n end_of_record\nDA:2,1\nxend_of_record\nDA:3,1\nend_of_records\n"
        "DA:4,1\nend_of_record\nSF:src/b.rs\nDA:1,1\nend_of_record\n"}},
      {"a record at a file's end left open, the next file going on with it",
       {"SF:src/a.rs\nDA:1,1\nend_of_record\nSF:src/b.rs\nDA:5,1\n",
        "DA:5,0\nDA:6,1\nend_of_record\nSF:src/c.rs\nDA:1,1\nend_of_record\n"}},
      {"a record left open going on past records left out",
       {"SF:src/a.rs\nDA:1,1\nend_of_record\nSF:src/b.rs\nDA:5,1\nSF:" + x + "\nDA:1,1\nend_of_record\nDA:6,1\nSF:" + y +
        "\nend_of_record\nSF:" + x + "\nend_of_record\nDA:5,0\nend_of_record\nSF:src/c.rs\nDA:1,1\nend_of_record\n"}},
      {"lines outside any record",
       {"DA:1,1\nFN:1,f\nSF:src/a.rs\nDA:1,1\nend_of_record\nDA:2,2\nLF:7\nSF:src/b.rs\nend_of_record\nnot a key\n\n"
        "end_of_record\nDA:3,1\n",
        "DA:4,1\nSF:src/a.rs\nend_of_record\n"}},
      {"sources outside in several pieces",
       {"SF:src/a.rs\nend_of_record\nSF:src/b.rs\nend_of_record\nSF:" + y + "\nDA:1,1\nend_of_record\nSF:src/b.rs\n"
        "end_of_record\nSF:" + x + "\nend_of_record\nSF:" + y + "\nend_of_record\n"}},
      {"failures after a source outside",
       {"SF:src/a.rs\nend_of_record\nSF:" + x + "\nend_of_record\nSF:src/b.rs\nend_of_record\nSF:src/gone1.rs\n"
        "end_of_record\nSF:src/c.rs\nend_of_record\nSF:src/gone2.rs\nend_of_record\n"},
       "coverage source " + (root / "src/gone1.rs").string()},
      {"a failure in a file before one that cannot be read",
       {"SF:src/a.rs\nend_of_record\nSF:src/b.rs\nend_of_record\nSF:src/gone.rs\nend_of_record\n", std::nullopt},
       "coverage source " + (root / "src/gone.rs").string()},
      {"a file that cannot be read after a good one",
       {"SF:src/a.rs\nend_of_record\nSF:src/b.rs\nend_of_record\n", std::nullopt},
       "read " + (root / "in1.lcov").string()},
      {"many records", {many, many}},
  };
  for (const Row& row : rows) {
    // The error must begin with the row's prefix and be empty exactly when the row expects none.
    const ImportOutcome whole = import_split(root, row.files, {.pieces = 1});
    EXPECT_TRUE(whole.error.starts_with(row.error) && whole.error.empty() == row.error.empty())
        << row.name << ": " << whole.error;
    // 1000 pieces is more than any row has records, so pieces end at every end_of_record that can
    // end one.
    for (const std::size_t pieces : {2, 3, 5, 8, 1000}) {
      SCOPED_TRACE(fmt::format("{}, {} pieces", row.name, pieces));
      // min_piece_bytes 1 keeps the size floor from preventing cuts in these short texts.
      const ImportOutcome cut = import_split(root, row.files, {.pieces = pieces, .min_piece_bytes = 1});
      EXPECT_EQ(cut.error, whole.error);
      EXPECT_EQ(cut.written, whole.written);
      EXPECT_EQ(cut.first_outside, whole.first_outside);
      std::string cut_text, whole_text;
      render(cut.tracefile, cut_text);
      render(whole.tracefile, whole_text);
      // Comparing rendered text gives a readable difference when something diverges.
      EXPECT_EQ(cut_text, whole_text);
      // The full comparison also covers what render recomputes or leaves out, such as the stated
      // totals.
      EXPECT_TRUE(cut.tracefile == whole.tracefile);
    }
  }
}

}  // namespace
