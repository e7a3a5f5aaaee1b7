#include "korvex/coverage.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <tuple>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvex::coverage;
using korvex_test::TempDir;
using korvex_test::write_file;

CoverageIgnore no_rules() { return CoverageIgnore{}; }
CoverageIgnore rules(std::vector<std::string> patterns) { return CoverageIgnore{std::move(patterns)}; }
korvex::run_dir::RunDir run_in(const TempDir& tmp) {
  return {.id = "r", .dir = tmp.path(), .reports = tmp / "reports", .coverage = tmp / "coverage"};
}

TEST(LcovCountersTest, ReadsSummaryLinesAndCountsDaLinesWithoutThem) {
  struct Row {
    const char* name;
    std::string content;
    std::vector<FileCoverage> want;
  };
  const std::vector<Row> rows = {
      {"full record",
       "TN:\nSF:src/a.rs\nFN:1,f\nFNDA:1,f\nFNF:3\nFNH:2\nDA:1,1\nDA:2,0\nLF:10\nLH:7\nend_of_record\n",
       {{"src/a.rs", 7, 10, 2, 3}}},
      {"totals stated: DA lines are not counted", "SF:a.rs\nDA:1,1\nDA:2,0\nDA:3,0\nLF:10\nLH:7\nend_of_record\n",
       {{"a.rs", 7, 10, 0, 0}}},
      {"no totals: counted from DA, each line once, the last count of a line wins",
       "SF:a.rs\nDA:1,1\nDA:2,5\nDA:3,0\nDA:4,2\nDA:4,0\nDA:x,1\nend_of_record\n", {{"a.rs", 2, 4, 0, 0}}},
      {"no totals, DA lines out of order", "SF:a.rs\nDA:3,1\nDA:1,0\nDA:3,0\nDA:2,1\nDA:1,4\nend_of_record\n",
       {{"a.rs", 2, 3, 0, 0}}},
      {"no totals, record left open at the end", "SF:a.rs\nDA:1,1\nDA:2,0", {{"a.rs", 1, 2, 0, 0}}},
      {"only LF stated: LH from DA", "SF:a.rs\nDA:1,1\nDA:2,0\nLF:5\n", {{"a.rs", 1, 5, 0, 0}}},
      {"a zero total stated stays zero", "SF:a.rs\nDA:1,1\nLF:0\nLH:0\n", {{"a.rs", 0, 0, 0, 0}}},
      {"record left open at the end", "SF:a.rs\nLH:1\nLF:2\nFNH:3\nFNF:4", {{"a.rs", 1, 2, 3, 4}}},
      {"CRLF line ends", "SF:a.rs\r\nLH:1\r\nLF:2\r\nend_of_record\r\n", {{"a.rs", 1, 2, 0, 0}}},
      {"SF closes the open record",
       "SF:a.rs\nLH:1\nSF:b.rs\nLH:2\nend_of_record\nSF:a.rs\nLH:3\n",
       {{"a.rs", 1, 0, 0, 0}, {"b.rs", 2, 0, 0, 0}, {"a.rs", 3, 0, 0, 0}}},
      {"keys outside a record are skipped", "LH:5\nSF:a.rs\nend_of_record\nLF:9\n", {{"a.rs", 0, 0, 0, 0}}},
      {"path and values are trimmed", "SF:  src/a b.rs \nLH:  7 \nLF:+7\n", {{"src/a b.rs", 7, 7, 0, 0}}},
      {"later counter wins", "SF:a.rs\nLH:1\nLH:4\n", {{"a.rs", 4, 0, 0, 0}}},
      {"keys are exact: no blank before, upper case only, whole end_of_record",
       "SF:a.rs\n LH:5\nlh:6\nend_of_record \nLF:8\n sf:b.rs\n",
       {{"a.rs", 0, 8, 0, 0}}},
      {"nothing", "", {}},
      {"no records", "TN:x\n\n\nfree text\n", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(parse_lcov_content(row.content), row.want) << row.name;
}

TEST(LcovCountersTest, BadNumbersReadAsZero) {
  struct Row {
    const char* value;
    std::uint64_t want;
  };
  const Row rows[] = {{"abc", 0},  {"", 0},   {"-1", 0},   {"+", 0},   {"99999999999999999999", 0},
                      {"+7", 7},   {" 7 ", 7}, {"7x", 0},  {"0x10", 0}, {"18446744073709551615", UINT64_MAX},
                      {"18446744073709551616", 0}};
  for (const auto& row : rows) {
    auto records = parse_lcov_content(std::string("SF:a\nLH:") + row.value + "\n");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].lines_hit, row.want) << '"' << row.value << '"';
  }
}

TEST(LcovLinesTest, ReadsDaLinesIntoMaps) {
  struct Row {
    const char* name;
    std::string content;
    LineMap want;
  };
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
    auto records = parse_lcov_line_lists(row.content);
    ASSERT_EQ(records.size(), 1u) << row.name;
    EXPECT_EQ(records[0].path, "a") << row.name;
    // In ascending order, each line once.
    EXPECT_EQ(records[0].lines, LineList(row.want.begin(), row.want.end())) << row.name;
  }
  auto two = parse_lcov_line_lists("DA:1,1\nSF:a\nDA:1,1\nend_of_record\nDA:2,1\nSF:b\nDA:3,0");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], (FileLineList{"a", {{1, true}}}));
  EXPECT_EQ(two[1], (FileLineList{"b", {{3, false}}}));
}

TEST(LcovFilesTest, MissingFileIsEmptyUnreadableIsAnError) {
  TempDir tmp;
  auto missing = parse_lcov_files(tmp / "none.lcov");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  const auto run = run_in(tmp);
  const CoveragePaths paths(run, "p");
  auto missing_lines = load_project_line_coverage(run, "p", {"none"}, no_rules());
  ASSERT_TRUE(missing_lines);
  for (const auto& file : missing_lines->files) EXPECT_TRUE(file.by_file_name.empty());
  auto sum = summary_for_lcov(tmp / "none.lcov", no_rules());
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, CoverageSummary{});

  write_file(tmp / "bad.lcov", "SF:\xFF\nLH:1\n");
  auto bad = parse_lcov_files(tmp / "bad.lcov");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "read " + (tmp / "bad.lcov").string());
  ASSERT_TRUE(paths.ensure_dirs());
  write_file(paths.lcov_file("bad"), "SF:\xFF\nLH:1\n");
  EXPECT_FALSE(load_project_line_coverage(run, "p", {"bad"}, no_rules()));
  EXPECT_FALSE(summary_for_lcov(tmp / "bad.lcov", no_rules()));

  fs::create_directories(tmp / "dir.lcov");
  EXPECT_FALSE(parse_lcov_files(tmp / "dir.lcov"));
}

TEST(SummaryTest, SumsRecordsNotIgnored) {
  TempDir tmp;
  write_file(tmp / "a.lcov",
             "SF:src/a.rs\nLH:1\nLF:2\nFNH:1\nFNF:1\nend_of_record\n"
             "SF:src/gen/b.rs\nLH:10\nLF:10\nend_of_record\n"
             "SF:src/a.rs\nLH:3\nLF:4\nFNH:0\nFNF:2\nend_of_record\n");
  auto sum = summary_for_lcov(tmp / "a.lcov", rules({"**/gen/**"}));
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, (CoverageSummary{4, 6, 1, 3}));
  EXPECT_EQ(*summary_for_lcov(tmp / "a.lcov", no_rules()), (CoverageSummary{14, 16, 1, 3}));
}

TEST(PathMatchTest, Rules) {
  struct Row {
    const char* lcov;
    const char* changed;
    bool want;
  };
  const Row rows[] = {
      {"src/lib.rs", "src/lib.rs", true},
      {"/repo/crate/src/lib.rs", "crate/src/lib.rs", true},
      {"src/lib.rs", "crate/src/lib.rs", true},
      {"src\\lib.rs", "crate/src/lib.rs", true},
      {"x/lib.rs", "y/lib.rs", false},
      {"a/src/mod.rs", "b/src/mod.rs", false},
      {"lib.rs", "lib.rss", false},
      {"src/Lib.rs", "src/lib.rs", false},
  };
  for (const auto& row : rows) {
    SourcePaths source;
    source.add_path(row.lcov);
    EXPECT_EQ(source.best_for(row.changed).has_value(), row.want) << row.lcov << " vs " << row.changed;
  }
  // A record counts when any changed path names it.
  const std::vector<FileCoverage> record = {{.path = "a.rs", .lines_found = 1}};
  EXPECT_EQ(summary_for_files(record, {}, no_rules()).lines_found, 0u);
  EXPECT_EQ(summary_for_files(record, {"b.rs", "x/a.rs"}, no_rules()).lines_found, 1u);
}

// After the import every source is relative to the root, so a file of the same name elsewhere is
// another file: a changed file without a record of its own is not measured.
TEST(PathMatchTest, AFileOfTheSameNameElsewhereLendsNothing) {
  const std::string changed = "app/core/src/util.rs";
  const std::vector<FileCoverage> records = {{.path = "app/web/src/util.rs", .lines_hit = 3, .lines_found = 4}};
  EXPECT_EQ(SourcePaths(records).best_for(changed), std::nullopt);
  EXPECT_EQ(summary_for_files(records, {changed}, no_rules()), CoverageSummary{});
  EXPECT_EQ(file_coverage_for_records(records, {}, records, {changed}, no_rules()),
            (std::vector<ChangedFileCoverage>{{std::nullopt, std::nullopt, changed, {}}}));

  TempDir tmp;
  const auto run = run_in(tmp);
  const CoveragePaths paths(run, "app");
  ASSERT_TRUE(paths.ensure_dirs());
  write_file(paths.lcov_file("web"), "SF:app/web/src/util.rs\nDA:1,1\nDA:2,0\nend_of_record\n");
  auto index = load_project_line_coverage(run, "app", {"core", "web"}, no_rules());
  ASSERT_TRUE(index) << index.error().alternate();
  EXPECT_EQ(line_coverage_for_path(*index, changed), LineMap{});
}

TEST(PathMatchTest, LookupTakesTheBestMatchOrNone) {
  struct Row {
    const char* name;
    std::vector<std::string> sources;
    const char* path;
    std::vector<std::size_t> want;
  };
  const std::vector<Row> rows = {
      {"exact after a same-name file", {"crates/b/src/lib.rs", "crates/a/src/lib.rs"}, "crates/a/src/lib.rs", {1}},
      {"two same-name candidates, no better match", {"crates/b/src/lib.rs", "crates/c/src/lib.rs"},
       "crates/a/src/lib.rs", {}},
      {"a lone file of the same name elsewhere", {"/build/crates/b/src/lib.rs", "src/main.rs"}, "crates/a/src/lib.rs", {}},
      {"longest suffix wins over the last component", {"lib/x.rs", "/abs/crates/a/lib/x.rs", "other/x.rs"},
       "crates/a/lib/x.rs", {1}},
      {"the changed path below a deeper root", {"src/x.rs", "x.rs"}, "web/src/x.rs", {0}},
      // A shared tail that stops at a differing directory is another crate's file.
      {"neither path ends the other", {"/ci/b/src/lib.rs", "/x/lib.rs"}, "crates/a/src/lib.rs", {}},
      {"equal suffixes of different files", {"a/src/x.rs", "b/src/x.rs"}, "src/x.rs", {}},
      {"every record of the chosen file, separators aside", {"src\\x.rs", "a/x.rs", "src/x.rs"}, "src/x.rs", {0, 2}},
      {"no candidate", {"a.rs"}, "a.rss", {}},
      {"no records", {}, "a.rs", {}},
  };
  for (const auto& row : rows) {
    std::vector<FileCoverage> records;
    for (const auto& source : row.sources) {
      // One bit per record, so a sum tells which records it took.
      records.push_back({.path = source, .lines_found = 1u << records.size()});
    }
    std::uint64_t taken = 0;
    for (std::size_t i : row.want) taken |= 1u << i;
    EXPECT_EQ(summary_for_files(records, {row.path}, no_rules()).lines_found, taken) << row.name;
    auto files = file_coverage_for_records({}, {}, records, {row.path}, no_rules());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].total.lines_found, row.want.empty() ? 0 : 1u << row.want.front()) << row.name;

    // The line lookup over a project's files picks the same records: record i holds line i + 1.
    TempDir tmp;
    const auto run = run_in(tmp);
    const CoveragePaths paths(run, "proj");
    ASSERT_TRUE(paths.ensure_dirs());
    std::string lcov;
    for (std::size_t i = 0; i < row.sources.size(); ++i) {
      lcov += fmt::format("SF:{}\nDA:{},1\nend_of_record\n", row.sources[i], i + 1);
    }
    write_file(paths.lcov_file("pkg"), lcov);
    auto index = load_project_line_coverage(run, "proj", {"pkg"}, no_rules());
    ASSERT_TRUE(index) << index.error().alternate();
    LineMap lines;
    for (std::size_t i : row.want) lines[static_cast<std::uint32_t>(i + 1)] = true;
    EXPECT_EQ(line_coverage_for_path(*index, row.path), lines) << row.name;
  }
}

TEST(PathMatchTest, TheSourceIsChosenOverEveryFileOfALookup) {
  // A package's unit file and package file, or two packages of a project: the file that holds
  // only a weaker match must not lend it to the path another file names better.
  struct Row {
    const char* name;
    std::vector<std::string> first;   // sources of the first file (the unit phase file)
    std::vector<std::string> second;  // sources of the second file (the package file)
    const char* path;
    bool first_taken;   // the first file's record of the path's last component counts
    bool second_taken;  // the second file's first record counts
  };
  const std::vector<Row> rows = {
      {"a better match in the other file", {"/ws/crates/b/src/lib.rs"}, {"/ws/crates/a/src/lib.rs"},
       "crates/a/src/lib.rs", false, true},
      {"two candidates over the files, neither better", {"/ws/crates/b/src/lib.rs"}, {"/ws/crates/c/src/lib.rs"},
       "crates/a/src/lib.rs", false, false},
      {"the same other file in both", {"/ws/crates/b/src/lib.rs"}, {"/ws/crates/b/src/lib.rs"},
       "crates/a/src/lib.rs", false, false},
      {"the same file in both", {"/ws/crates/a/src/lib.rs"}, {"/ws/crates/a/src/lib.rs", "/ws/crates/b/src/lib.rs"},
       "crates/a/src/lib.rs", true, true},
  };
  for (const auto& row : rows) {
    auto records = [](const std::vector<std::string>& sources) {
      std::vector<FileCoverage> out;
      for (const auto& source : sources) out.push_back({.path = source, .lines_hit = 1, .lines_found = 2});
      return out;
    };
    const std::vector<FileCoverage> first = records(row.first);
    const std::vector<FileCoverage> second = records(row.second);
    const CoverageSummary taken{1, 2, 0, 0};

    auto files = file_coverage_for_records(first, {}, second, {row.path}, no_rules());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].unit, row.first_taken ? std::optional(taken) : std::nullopt) << row.name;
    EXPECT_EQ(files[0].total, row.second_taken ? taken : CoverageSummary{}) << row.name;

    SourcePaths both(first);
    both.add(second);
    EXPECT_EQ(summary_for_files(first, {row.path}, no_rules(), both), row.first_taken ? taken : CoverageSummary{})
        << row.name;

    // The line maps of a project's packages, read from their package files.
    TempDir tmp;
    const auto run = run_in(tmp);
    const CoveragePaths paths(run, "proj");
    ASSERT_TRUE(paths.ensure_dirs());
    for (const auto& [package, sources, line] : {std::tuple{"one", row.first, 1u}, std::tuple{"two", row.second, 2u}}) {
      std::string lcov;
      for (const auto& source : sources) lcov += fmt::format("SF:{}\nDA:{},1\nend_of_record\n", source, line);
      write_file(paths.lcov_file(package), lcov);
    }
    LineMap want;
    if (row.first_taken) want[1] = true;
    if (row.second_taken) want[2] = true;
    auto index = load_project_line_coverage(run, "proj", {"one", "two"}, no_rules());
    ASSERT_TRUE(index) << index.error().alternate();
    EXPECT_EQ(line_coverage_for_path(*index, row.path), want) << row.name;
  }
}

TEST(LineMapTest, ManyRecordsOfOnePathMergeInOnePass) {
  // Once quadratic: every record copied the map gathered so far.
  std::string lcov;
  for (int i = 0; i < 40000; ++i) lcov += fmt::format("SF:src/big.rs\nDA:{},{}\nDA:1,{}\nend_of_record\n", i + 2, i % 2, i == 7 ? 1 : 0);
  TempDir tmp;
  const auto run = run_in(tmp);
  const CoveragePaths paths(run, "proj");
  ASSERT_TRUE(paths.ensure_dirs());
  write_file(paths.lcov_file("pkg"), lcov);
  auto index = load_project_line_coverage(run, "proj", {"pkg"}, no_rules());
  ASSERT_TRUE(index) << index.error().alternate();
  auto lines = line_coverage_for_path(*index, "src/big.rs");
  ASSERT_EQ(lines.size(), 40001u);
  EXPECT_TRUE(lines.at(1));
  EXPECT_FALSE(lines.at(2));
  EXPECT_TRUE(lines.at(3));
}

TEST(SummaryTest, ChangedFilesSummary) {
  const std::vector<FileCoverage> records = {
      {"src/a.rs", 1, 2, 1, 1}, {"src/b.rs", 5, 5, 0, 0}, {"other/a.rs", 2, 3, 0, 1}, {"src/gen.rs", 9, 9, 9, 9}};
  // src/a.rs names its own record; a.rs names two files equally well, so neither.
  EXPECT_EQ(summary_for_files(records, {"src/a.rs", "a.rs"}, no_rules()), (CoverageSummary{1, 2, 1, 1}));
  EXPECT_EQ(summary_for_files(records, {"src/a.rs", "src/a.rs", "other/a.rs"}, no_rules()), (CoverageSummary{3, 5, 1, 2}));
  EXPECT_EQ(summary_for_files(records, {"src/gen.rs"}, rules({"gen.rs"})), CoverageSummary{});
  EXPECT_EQ(summary_for_files(records, {}, no_rules()), CoverageSummary{});
  EXPECT_EQ(summary_for_files({}, {"src/a.rs"}, no_rules()), CoverageSummary{});

  // One changed file takes the counters of the first record of its source.
  auto unit_of = [&](const char* path) {
    return file_coverage_for_records(records, {}, {}, {path}, no_rules()).at(0).unit;
  };
  EXPECT_EQ(unit_of("other/a.rs"), (CoverageSummary{2, 3, 0, 1}));  // the exact match, not the first
  EXPECT_EQ(unit_of("src/b.rs"), (CoverageSummary{5, 5, 0, 0}));
  EXPECT_EQ(unit_of("c.rs"), std::nullopt);
}

TEST(FileCoverageTest, PerChangedFileSortedAndFiltered) {
  TempDir tmp;
  write_file(tmp / "unit.lcov", "SF:src/b.rs\nLH:1\nLF:2\nend_of_record\nSF:src/gen/x.rs\nLH:1\nLF:1\n");
  write_file(tmp / "total.lcov",
             "SF:src/b.rs\nLH:2\nLF:2\nend_of_record\n"
             "SF:src/fn_only.rs\nLF:0\nFNH:1\nFNF:1\nend_of_record\n"
             "SF:src/gen/x.rs\nLH:1\nLF:1\nend_of_record\n");
  // Read as the report reads them: a missing file is no records, ignored records are left out.
  const CoverageIgnore ignore = rules({"**/gen/**"});
  auto records_of = [&](const fs::path& file) {
    auto records = parse_lcov_files(file);
    EXPECT_TRUE(records) << records.error().alternate();
    return ignore.filter_file_coverage(records.value_or(std::vector<FileCoverage>{}));
  };
  auto entries = file_coverage_for_records(records_of(tmp / "unit.lcov"), records_of(tmp / "missing.lcov"),
                                           records_of(tmp / "total.lcov"),
                                           {"src/b.rs", "src/none.rs", "src/gen/x.rs", "src/fn_only.rs", "src/b.rs"}, ignore);
  const std::vector<ChangedFileCoverage> want = {
      {CoverageSummary{1, 2, 0, 0}, std::nullopt, "src/b.rs", CoverageSummary{2, 2, 0, 0}},
      {CoverageSummary{1, 2, 0, 0}, std::nullopt, "src/b.rs", CoverageSummary{2, 2, 0, 0}},
      // Function counters alone do not make a file measured.
      {std::nullopt, std::nullopt, "src/fn_only.rs", CoverageSummary{}},
      {std::nullopt, std::nullopt, "src/none.rs", CoverageSummary{}},
  };
  EXPECT_EQ(entries, want);

  auto none = file_coverage_for_records({}, {}, {}, {"a.rs"}, no_rules());
  EXPECT_EQ(none, (std::vector<ChangedFileCoverage>{{std::nullopt, std::nullopt, "a.rs", {}}}));

  write_file(tmp / "bad.lcov", "\xC0");
  EXPECT_FALSE(parse_lcov_files(tmp / "bad.lcov"));
}

TEST(LineMapTest, MergesMapsWithCoveredWinning) {
  EXPECT_EQ(merge_line_lists({{1, false}, {2, true}, {3, false}}, {{1, true}, {2, false}, {4, false}}),
            (LineList{{1, true}, {2, true}, {3, false}, {4, false}}));
  EXPECT_EQ(merge_line_lists({}, {{5, true}}), (LineList{{5, true}}));
  // Two records of one file merge; a longer path that ends with it is another file.
  TempDir tmp;
  const auto run = run_in(tmp);
  const CoveragePaths paths(run, "proj");
  ASSERT_TRUE(paths.ensure_dirs());
  write_file(paths.lcov_file("pkg"),
             "SF:src/lib.rs\nDA:1,0\nDA:2,1\nend_of_record\nSF:other.rs\nDA:1,1\nend_of_record\n"
             "SF:crate/src/lib.rs\nDA:1,1\nDA:3,0\nend_of_record\nSF:src\\lib.rs\nDA:1,1\nDA:4,0\nend_of_record\n");
  auto index = load_project_line_coverage(run, "proj", {"pkg"}, no_rules());
  ASSERT_TRUE(index) << index.error().alternate();
  EXPECT_EQ(line_coverage_for_path(*index, "src/lib.rs"), (LineMap{{1, true}, {2, true}, {4, false}}));
  EXPECT_EQ(line_coverage_for_path(*index, "crate/src/lib.rs"), (LineMap{{1, true}, {3, false}}));
  EXPECT_EQ(line_coverage_for_path(*index, "none.rs"), LineMap{});
}

TEST(LineMapTest, MergesAcrossFilesAndPackages) {
  TempDir tmp;
  const auto run = run_in(tmp);
  const CoveragePaths paths(run, "proj");
  ASSERT_TRUE(paths.ensure_dirs());
  write_file(paths.kind_lcov_file("core", korvex::config::TestKind::Unit), "SF:src/lib.rs\nDA:1,1\nDA:2,0\n");
  write_file(paths.lcov_file("core"), "SF:src/lib.rs\nDA:2,0\nDA:3,1\nend_of_record\nSF:gen/lib.rs\nDA:9,1\n");
  write_file(paths.kind_lcov_file("core", korvex::config::TestKind::Integration), "SF:src/lib.rs\nDA:2,1\n");
  // cli measures the same file too, and a file of its own that only ends with the path.
  write_file(paths.lcov_file("cli"), "SF:src/lib.rs\nDA:4,1\nend_of_record\nSF:cli/src/lib.rs\nDA:5,1\n");

  auto index = load_project_line_coverage(run, "proj", {"core", "cli", "absent"}, rules({"**/gen/**"}));
  ASSERT_TRUE(index) << index.error().alternate();
  // The integration phase file is not read: the package file already holds its lines.
  EXPECT_EQ(line_coverage_for_path(*index, "src/lib.rs"), (LineMap{{1, true}, {2, false}, {3, true}, {4, true}}));

  // A package whose unit lines are core's integration lines, and its package file core's.
  const CoveragePaths other(run, "other");
  ASSERT_TRUE(other.ensure_dirs());
  write_file(other.kind_lcov_file("x", korvex::config::TestKind::Unit), "SF:src/lib.rs\nDA:2,1\n");
  write_file(other.lcov_file("x"), "SF:src/lib.rs\nDA:2,0\nDA:3,1\nend_of_record\nSF:gen/lib.rs\nDA:9,1\n");
  auto direct = load_project_line_coverage(run, "other", {"x"}, no_rules());
  ASSERT_TRUE(direct) << direct.error().alternate();
  // gen/lib.rs only shares the name lib.rs.
  EXPECT_EQ(line_coverage_for_path(*direct, "src/lib.rs"), (LineMap{{2, true}, {3, true}}));
  auto nothing = load_project_line_coverage(run, "proj", {}, no_rules());
  ASSERT_TRUE(nothing);
  EXPECT_EQ(line_coverage_for_path(*nothing, "a"), LineMap{});

  write_file(paths.lcov_file("broken"), "\xFF");
  EXPECT_FALSE(load_project_line_coverage(run, "proj", {"core", "broken"}, no_rules()));
}

TEST(LineMapTest, ProjectIndexAnswersLikeReadingEveryFile) {
  TempDir tmp;
  const auto run = run_in(tmp);
  const CoveragePaths paths(run, "proj");
  ASSERT_TRUE(paths.ensure_dirs());
  write_file(paths.kind_lcov_file("core", korvex::config::TestKind::Unit),
             "SF:core/src/lib.rs\nDA:1,1\nDA:2,0\nend_of_record\nSF:core\\src\\main.rs\nDA:5,0\n");
  write_file(paths.lcov_file("core"),
             "SF:core/src/lib.rs\nDA:2,0\nDA:3,1\nend_of_record\nSF:gen/lib.rs\nDA:9,1\nend_of_record\n"
             "SF:web/src/lib.rs\nDA:7,1\nend_of_record\nSF:core/src/main.rs\nDA:5,1\nDA:6,0\n");
  write_file(paths.lcov_file("cli"), "SF:cli/src/lib.rs\nDA:4,1\nend_of_record\nSF:/abs/ws/cli/src/app.ts\nDA:1,0\n");
  const std::vector<std::string> packages{"core", "cli", "absent"};
  const CoverageIgnore ignore = rules({"**/gen/**"});

  auto index = load_project_line_coverage(run, "proj", packages, ignore);
  ASSERT_TRUE(index) << index.error().alternate();
  // Every record of the chosen source in every file, merged; none where no source is chosen.
  const std::vector<std::pair<const char*, LineMap>> expected = {
      {"core/src/lib.rs", {{1, true}, {2, false}, {3, true}}},
      {"src/lib.rs", {}},  // core, web and cli each name it equally well
      {"lib.rs", {}},
      {"cli/src/lib.rs", {{4, true}}},
      {"core/src/main.rs", {{5, true}, {6, false}}},  // "core\\src\\main.rs" is the same file
      {"main.rs", {{5, true}, {6, false}}},
      {"cli/src/app.ts", {{1, false}}},
      {"gen/lib.rs", {}},  // ignored: its record is left out
      {"none.rs", {}},
      {"", {}},
  };
  for (const auto& [path, lines] : expected) EXPECT_EQ(line_coverage_for_path(*index, path), lines) << path;

  // Loaded for some paths, the index holds the lines of their file name alone and answers for them
  // as the whole one does: a source of that name elsewhere still makes "lib.rs" ambiguous.
  const std::vector<std::string> wanted{"core/src/lib.rs", "lib.rs"};
  auto only = load_project_line_coverage(run, "proj", packages, ignore, wanted);
  ASSERT_TRUE(only) << only.error().alternate();
  for (const auto& file : only->files) {
    for (const auto& [name, records] : file.by_file_name) EXPECT_EQ(name, "lib.rs");
  }
  for (const auto& path : wanted) EXPECT_EQ(line_coverage_for_path(*only, path), line_coverage_for_path(*index, path)) << path;
  EXPECT_FALSE(line_coverage_for_path(*only, "core/src/lib.rs").empty());

  write_file(paths.lcov_file("broken"), "\xFF");
  EXPECT_FALSE(load_project_line_coverage(run, "proj", {"core", "broken"}, no_rules()));
  EXPECT_FALSE(load_project_line_coverage(run, "proj", {"core", "broken"}, no_rules(), wanted));
}

TEST(CoveragePathsTest, LayoutUnderTheRun) {
  TempDir tmp;
  korvex::run_dir::RunDir run{.id = "r", .dir = tmp / "run", .reports = tmp / "run/reports", .coverage = tmp / "run/coverage"};
  const CoveragePaths paths(run, "web");
  EXPECT_EQ(paths.targets, tmp / "run/targets/web");
  EXPECT_EQ(paths.coverage, tmp / "run/coverage/web");
  EXPECT_EQ(paths.lcov_file("ui-kit"), tmp / "run/coverage/web/ui-kit.lcov");
  EXPECT_EQ(paths.kind_lcov_file("ui-kit", korvex::config::TestKind::Integration),
            tmp / "run/coverage/web/integration/ui-kit.lcov");
  // Keys that hold a "/" (a scoped npm name) stay one file name each.
  const CoveragePaths scoped(run, "apps/web");
  EXPECT_EQ(scoped.coverage, tmp / "run/coverage/apps%2Fweb");
  EXPECT_EQ(scoped.kind_lcov_file("@acme/web", korvex::config::TestKind::Unit),
            tmp / "run/coverage/apps%2Fweb/unit/@acme%2Fweb.lcov");
  EXPECT_EQ(scoped.lcov_file("50%"), tmp / "run/coverage/apps%2Fweb/50%25.lcov");
  EXPECT_FALSE(fs::exists(paths.targets));
  ASSERT_TRUE(paths.ensure_dirs());
  EXPECT_TRUE(fs::is_directory(paths.targets));
  EXPECT_TRUE(fs::is_directory(paths.coverage));

  write_file(tmp / "file", "");
  korvex::run_dir::RunDir blocked{.id = "r", .dir = tmp / "file", .reports = {}, .coverage = tmp / "file/coverage"};
  auto status = CoveragePaths(blocked, "web").ensure_dirs();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "create " + (tmp / "file/targets/web").string());
}

}  // namespace
