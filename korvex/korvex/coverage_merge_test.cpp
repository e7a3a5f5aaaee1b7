// Merged files: one record per source file over all inputs, with the totals recomputed.
#include "korvex/coverage_merge.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace korvex::coverage;
using korvex_test::ScopedEnv;
using korvex_test::TempDir;
using korvex_test::read_file;
using korvex_test::write_file;

// Two phases of one package: they share src/lib.rs (line 2 and function bar hit only in the
// second, line 1 in both) and each has a file of its own.
const char* const kUnit =
    "TN:\n"
    "SF:src/lib.rs\n"
    "FN:1,foo\nFN:5,bar\nFNDA:3,foo\nFNDA:0,bar\nFNF:2\nFNH:1\n"
    "DA:1,3\nDA:2,0\nDA:5,0\nLF:3\nLH:1\n"
    "end_of_record\n"
    "TN:\n"
    "SF:src/only_unit.rs\n"
    "DA:1,1\nLF:1\nLH:1\n"
    "end_of_record\n";
const char* const kIntegration =
    "TN:\n"
    "SF:src/lib.rs\n"
    "FN:1,foo\nFN:5,bar\nFNDA:0,foo\nFNDA:2,bar\nFNF:2\nFNH:1\n"
    "DA:1,1\nDA:2,4\nDA:5,2\nDA:6,0\nLF:4\nLH:3\n"
    "end_of_record\n"
    "TN:\n"
    "SF:src/only_integration.rs\n"
    "FN:3,baz\nFNDA:0,baz\nFNF:1\nFNH:0\n"
    "DA:3,0\nLF:1\nLH:0\n"
    "end_of_record\n";

// One record per file: src/lib.rs with lines 1, 2, 5, 6 (three hit) and foo and bar (both hit),
// only_unit.rs with one line hit, only_integration.rs with one line and one function, neither hit.
const CoverageSummary kMergedTotal{.lines_hit = 4, .lines_found = 6, .functions_hit = 2, .functions_found = 3};

struct Inputs {
  TempDir tmp;
  fs::path unit = tmp / "core-unit.lcov";
  fs::path integration = tmp / "core-integration.lcov";
  Inputs() {
    write_file(unit, kUnit);
    write_file(integration, kIntegration);
  }
};

// The inputs that exist, read and written merged into `output`, as the run writes its files.
korvex_common::error::Status merge_lcov_files(const std::vector<fs::path>& inputs, const fs::path& output) {
  std::vector<fs::path> kept;
  std::vector<Tracefile> read;
  for (const auto& input : inputs) {
    KORVEX_TRY_ASSIGN(std::optional<Tracefile> tracefile, read_tracefile(input));
    if (!tracefile) continue;
    kept.push_back(input);
    read.push_back(std::move(*tracefile));
  }
  std::vector<const Tracefile*> tracefiles;
  for (const Tracefile& tracefile : read) tracefiles.push_back(&tracefile);
  return write_merged(kept, tracefiles, output);
}

Tracefile tracefile_of(const fs::path& file) { return read_tracefile(file).value().value(); }

CoverageSummary total_of(const fs::path& file) {
  auto sum = summary_for_lcov(file, CoverageIgnore{});
  EXPECT_TRUE(sum) << sum.error().alternate();
  return sum.value_or(CoverageSummary{});
}

// How many records of the text name `path`.
std::size_t records_for(const fs::path& file, std::string_view path) {
  std::size_t count = 0;
  for (const auto& line : korvex_test::lines_of(read_file(file))) count += line == "SF:" + std::string(path) ? 1 : 0;
  return count;
}

TEST(MergeLcovTest, SharedSourceFileBecomesOneRecord) {
  Inputs in;
  // An `lcov` on PATH is not asked: the merge is always done here.
  TempDir bin;
  korvex_test::write_executable(bin / "lcov", "#!/bin/sh\nfor a; do out=$a; done\necho SF:wrong > \"$out\"\n");
  ScopedEnv path("PATH", korvex_test::path_with_first(bin.path()));
  const fs::path out = in.tmp / "core.lcov";
  ASSERT_TRUE(merge_lcov_files({in.unit, in.integration}, out));
  EXPECT_EQ(total_of(out), kMergedTotal);
  EXPECT_EQ(records_for(out, "src/lib.rs"), 1u);
  const std::string text = read_file(out);
  const Tracefile merged = parse_tracefile(text);
  EXPECT_EQ(line_coverage_for_path({&merged}, "src/lib.rs"), (LineMap{{1, true}, {2, true}, {5, true}, {6, false}}));
  EXPECT_NE(text.find("SF:src/lib.rs\nFN:5,bar\nFN:1,foo\nFNDA:2,bar\nFNDA:3,foo\nFNF:2\nFNH:2\n"
                      "DA:1,4\nDA:2,4\nDA:5,2\nDA:6,0\nLF:4\nLH:3\nend_of_record\n"),
            std::string::npos)
      << text;
}

// The figures of several files together are those of their merged file: a shared source once.
TEST(MergeLcovTest, MergedSummaryCountsEachSourceOnce) {
  Inputs in;
  const Tracefile unit = tracefile_of(in.unit), integration = tracefile_of(in.integration);
  EXPECT_EQ(merged_summary({&unit, &integration}, CoverageIgnore{}), kMergedTotal);
  // One file listing a source twice counts it once too.
  EXPECT_EQ(summary_of(parse_tracefile(std::string(kUnit) + kUnit), CoverageIgnore{}),
            (CoverageSummary{.lines_hit = 2, .lines_found = 4, .functions_hit = 1, .functions_found = 2}));
  EXPECT_EQ(merged_summary({&unit}, CoverageIgnore{std::vector<std::string>{"src/lib.rs"}}),
            (CoverageSummary{.lines_hit = 1, .lines_found = 1, .functions_hit = 0, .functions_found = 0}));
}

TEST(MergeLcovTest, UnclosedLastRecordAndTestNamesGiveTheRightTotals) {
  struct Row {
    const char* name;
    std::string first;
    std::string second;
    CoverageSummary want;
    std::size_t records;
  };
  const std::vector<Row> rows = {
      {"a last record without end_of_record is kept",
       "SF:a.c\nDA:1,1\nLF:1\nLH:1\nend_of_record\nSF:b.c\nDA:1,0\nDA:2,3\nLF:2\nLH:1\n",
       "SF:c.c\nDA:4,1\nLF:1\nLH:1\nend_of_record\n", {3, 4, 0, 0}, 3},
      {"one file under two test names is counted once",
       "TN:unit\nSF:a.c\nDA:1,1\nDA:2,0\nLF:2\nLH:1\nend_of_record\n",
       "TN:integration\nSF:a.c\nDA:2,5\nDA:3,0\nLF:2\nLH:1\nend_of_record\n", {2, 3, 0, 0}, 1},
      {"one input without end_of_record, the next naming the same file",
       "TN:x\nSF:a.c\nDA:1,0", "TN:y\nSF:a.c\nDA:1,2\nend_of_record\n", {1, 1, 0, 0}, 1},
  };
  for (const auto& row : rows) {
    TempDir tmp;
    write_file(tmp / "1.lcov", row.first);
    write_file(tmp / "2.lcov", row.second);
    ASSERT_TRUE(merge_lcov_files({tmp / "1.lcov", tmp / "2.lcov"}, tmp / "out.lcov")) << row.name;
    EXPECT_EQ(total_of(tmp / "out.lcov"), row.want) << row.name << "\n" << read_file(tmp / "out.lcov");
    EXPECT_EQ(tracefile_of(tmp / "out.lcov").sources.size(), row.records) << row.name;
  }
}

TEST(MergeLcovTest, SumsBranchesAndKeepsLaterEndLineForm) {
  TempDir tmp;
  write_file(tmp / "a", "SF:x.c\nFN:3,9,main\nFNDA:1,main\nBRDA:4,0,0,1\nBRDA:4,0,1,-\nDA:4,1\nend_of_record\n");
  write_file(tmp / "b", "SF:x.c\nFN:3,9,main\nFNDA:2,main\nBRDA:4,0,0,-\nBRDA:4,0,1,2\nDA:4,0\n");
  ASSERT_TRUE(merge_lcov_files({tmp / "a", tmp / "b"}, tmp / "out"));
  EXPECT_EQ(read_file(tmp / "out"),
            "TN:\nSF:x.c\nFN:3,9,main\nFNDA:3,main\nFNF:1\nFNH:1\n"
            "BRDA:4,0,0,1\nBRDA:4,0,1,2\nBRF:2\nBRH:2\n"
            "DA:4,1\nLF:1\nLH:1\nend_of_record\n");
}

TEST(MergeLcovTest, RepeatsInAnyOrderAreSummedAndTheFirstFunctionLineStays) {
  TempDir tmp;
  // Lines out of order and repeated in one record, a function first placed on line 3 and then on
  // line 4, one known only from FNDA, and a count that saturates.
  write_file(tmp / "a", "SF:x.c\nFN:3,main\nFNDA:1,main\nFNDA:2,helper\nDA:9,1\nDA:2,0\nDA:9,2\n"
                        "DA:5,18446744073709551615\nend_of_record\n");
  write_file(tmp / "b", "SF:x.c\nFN:4,main\nFN:1,alpha\nFNDA:0,alpha\nFNDA:5,main\nDA:5,1\nDA:2,0\nDA:1,3\n"
                        "end_of_record\n");
  ASSERT_TRUE(merge_lcov_files({tmp / "a", tmp / "b"}, tmp / "out"));
  EXPECT_EQ(read_file(tmp / "out"),
            "TN:\nSF:x.c\nFN:1,alpha\nFN:3,main\nFNDA:0,alpha\nFNDA:2,helper\nFNDA:6,main\nFNF:3\nFNH:2\n"
            "DA:1,3\nDA:2,0\nDA:5,18446744073709551615\nDA:9,3\nLF:4\nLH:3\nend_of_record\n");
}

TEST(MergeLcovTest, OneInputIsCopiedByteForByte) {
  Inputs in;
  const fs::path out = in.tmp / "core.lcov";
  write_file(out, "old content that is longer than nothing\n");
  ASSERT_TRUE(merge_lcov_files({in.tmp / "missing.lcov", in.unit}, out));
  EXPECT_EQ(read_file(out), kUnit);
}

TEST(MergeLcovTest, NoExistingInputLeavesTheOutputUntouched) {
  TempDir tmp;
  const fs::path out = tmp / "merged.lcov";
  ASSERT_TRUE(merge_lcov_files({}, out));
  EXPECT_FALSE(fs::exists(out));
  write_file(out, "previous");
  ASSERT_TRUE(merge_lcov_files({tmp / "a.lcov", tmp / "b.lcov"}, out));
  EXPECT_EQ(read_file(out), "previous");
}

TEST(MergeLcovTest, OutputPathThatIsNotUtf8) {
  Inputs in;
  const fs::path out = in.tmp / "merged-\xFF.lcov";
  ASSERT_TRUE(merge_lcov_files({in.unit, in.integration}, out));
  EXPECT_EQ(total_of(out), kMergedTotal);
}

TEST(MergeLcovTest, Errors) {
  Inputs in;

  auto copy = merge_lcov_files({in.unit}, in.tmp / "no/such/dir/out.lcov");
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().message(),
            "copy " + in.unit.string() + " to " + (in.tmp / "no/such/dir/out.lcov").string());

  auto write = merge_lcov_files({in.unit, in.integration}, in.tmp / "no/such/dir/out.lcov");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().message(), "write concatenated lcov");

  write_file(in.tmp / "bad.lcov", "SF:\xFF\n");
  const fs::path out = in.tmp / "out.lcov";
  write_file(out, "previous");
  auto read = merge_lcov_files({in.unit, in.tmp / "bad.lcov"}, out);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "read " + (in.tmp / "bad.lcov").string());
  EXPECT_EQ(read_file(out), "previous");
}

}  // namespace
