/*
 * Checks how a run's identifier and paths are derived and how the `latest` link is kept. Each test
 * builds a UTC time with `at` and pins the clock with `pinned`, so the identifier, and through it
 * every path, is known in advance. Directory tests run in a fresh `TempDir`. Link tests call
 * `create` before `update_latest_symlink`, with the same root and runs base, so the link names a
 * run directory that really exists.
 */
#include "korvex/run_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvex_common/files.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using korvex::run_dir::RunDir;
using korvex::run_dir::run_id;
using korvex_test::TempDir;

// Builds a UTC time from a civil date: `sys_days` gives midnight of that day since the epoch, and
// the clock fields and nanoseconds are added on top. For example, at(2024, 2, 29, 23, 59, 59) is
// the last second of the leap day. The sum is converted to the clock's own tick with
// `duration_cast`.
system_clock::time_point at(int y, unsigned m, unsigned d, int hh, int mm, int ss, std::int64_t nanos = 0) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(hh) +
                                            minutes(mm) + seconds(ss) + nanoseconds(nanos)));
}

// Every call of the returned clock yields `t`, so `create` always builds the same identifier.
korvex::run_dir::Clock pinned(system_clock::time_point t) {
  return [t] { return t; };
}

// Each row pairs a time with its expected identifier. The date and time are printed as digits, and
// the last six characters are the low 24 bits of the nanoseconds in lower-case hex: 0xabcdef gives
// "abcdef". 2100 is not a leap year, so one second after 28 February 23:59:59 is 1 March.
TEST(RunIdTest, FormatsUtcDateTimeAndLowNanosecondBits) {
  struct Row {
    system_clock::time_point time;
    const char* want;
  };
  const Row rows[] = {
      {at(1970, 1, 1, 0, 0, 0), "19700101-000000-000000"},
      {at(1970, 1, 1, 0, 0, 0, 1), "19700101-000000-000001"},
      {at(2026, 12, 16, 8, 5, 9, 0xabcdef), "20261216-080509-abcdef"},
      // 999999999 ns = 0x3B9AC9FF; only the low 24 bits are kept.
      {at(2031, 7, 4, 13, 0, 42, 999'999'999), "20310704-130042-9ac9ff"},
      {at(2024, 2, 29, 23, 59, 59), "20240229-235959-000000"},
      {at(2024, 2, 29, 23, 59, 59) + seconds(1), "20240301-000000-000000"},
      {at(2000, 2, 29, 12, 0, 0), "20000229-120000-000000"},
      {at(2100, 2, 28, 23, 59, 59) + seconds(1), "21000301-000000-000000"},
      {at(2023, 12, 31, 23, 59, 59), "20231231-235959-000000"},
      {at(2023, 12, 31, 23, 59, 59) + seconds(1), "20240101-000000-000000"},
      {at(2024, 12, 31, 0, 0, 0), "20241231-000000-000000"},  // day 366 of a leap year
      // Before the epoch the whole time counts as zero.
      {at(1969, 12, 31, 23, 59, 59, 500'000'000), "19700101-000000-000000"},
      {at(1900, 1, 1, 0, 0, 0), "19700101-000000-000000"},
  };
  for (const auto& row : rows) EXPECT_EQ(run_id(row.time), row.want);
}

// Kiritimati is UTC+14, so formatting in local time would print 2024-03-01 13:59:59. `tzset` makes
// the C library read TZ again before the check, so the identifier must still show the UTC date.
TEST(RunIdTest, DoesNotDependOnTheTimeZone) {
  korvex_test::ScopedEnv tz("TZ", "Pacific/Kiritimati");
  tzset();
  EXPECT_EQ(run_id(at(2024, 2, 29, 23, 59, 59)), "20240229-235959-000000");
}

// A relative runs base is joined below the root. The pinned 0x10 nanoseconds appear as the suffix
// "000010".
TEST(RunDirTest, CreatesReportsAndCoverageUnderTheRunsBase) {
  TempDir tmp;
  auto run = RunDir::create(tmp.path(), "target/korvex/runs", pinned(at(2024, 2, 29, 23, 59, 59, 0x10)));
  ASSERT_TRUE(run) << run.error().alternate();
  EXPECT_EQ(run->id, "20240229-235959-000010");
  EXPECT_EQ(run->dir, tmp.path() / "target/korvex/runs/20240229-235959-000010");
  EXPECT_EQ(run->reports, run->dir / "reports");
  EXPECT_EQ(run->coverage, run->dir / "coverage");
  EXPECT_TRUE(fs::is_directory(run->reports));
  EXPECT_TRUE(fs::is_directory(run->coverage));
}

// With an absolute base, the root plays no part: `latest` is placed in the base's parent,
// `elsewhere`, and nothing is created under the root.
TEST(RunDirTest, AbsoluteRunsBaseIgnoresTheRoot) {
  TempDir root, elsewhere;
  const fs::path base = elsewhere / "runs";
  auto run = RunDir::create(root.path(), base, pinned(at(2025, 1, 2, 3, 4, 5)));
  ASSERT_TRUE(run) << run.error().alternate();
  EXPECT_EQ(run->dir, base / "20250102-030405-000000");
  ASSERT_TRUE(run->update_latest_symlink(root.path(), base));
  EXPECT_EQ(fs::read_symlink(elsewhere / "latest"), run->dir);
  EXPECT_FALSE(fs::exists(root / "latest"));
}

// "@acme/ui" under `adapters` nests into two directories. Under `targets` and `coverage`,
// "apps/web" becomes the single name "apps%2Fweb". "%" itself becomes "%25", so the key "50%"
// cannot collide with an escaped key.
TEST(RunDirTest, LayoutJoinsAdapterKeysAsWrittenAndEscapesCoverageKeys) {
  const RunDir run{.id = "r", .dir = "/runs/r", .reports = "/runs/r/reports", .coverage = "/runs/r/coverage"};
  const std::pair<fs::path, const char*> rows[] = {
      {run.adapter_dir("web", "@acme/ui", "unit"), "/runs/r/reports/adapters/web/@acme/ui/unit"},
      {run.index_page(), "/runs/r/reports/index.html"},
      {korvex::run_dir::phases_page(run.reports), "/runs/r/reports/phases.html"},
      {korvex::run_dir::unit_reports(run.reports), "/runs/r/reports/unit"},
      {run.merged_lcov(), "/runs/r/coverage/merged.lcov"},
      {run.project_targets("apps/web"), "/runs/r/targets/apps%2Fweb"},
      {run.project_coverage("apps/web"), "/runs/r/coverage/apps%2Fweb"},
      {korvex::run_dir::package_lcov(run.project_coverage("web"), "@acme/ui"), "/runs/r/coverage/web/@acme%2Fui.lcov"},
      {korvex::run_dir::phase_lcov(run.project_coverage("web"), "50%", "integration"),
       "/runs/r/coverage/web/integration/50%25.lcov"},
  };
  for (const auto& [got, want] : rows) EXPECT_EQ(got, fs::path(want));
}

// `blocker` is a regular file, so no directory can be made below it. The error message names the
// `reports` path that `create` was making, and the chain holds more than that one message.
TEST(RunDirTest, UncreatableDirectoryNamesTheReportsPath) {
  TempDir tmp;
  korvex_test::write_file(tmp / "blocker", "not a directory");
  auto run = RunDir::create(tmp.path(), "blocker/runs", pinned(at(2025, 1, 2, 3, 4, 5)));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), "create " + (tmp / "blocker/runs/20250102-030405-000000/reports").string());
  EXPECT_GT(run.error().chain.size(), 1u);
}

// Both variables are unset first, so the checks can only pass if `export_env` sets them.
TEST(RunDirTest, ExportsRunAndReportDirectories) {
  korvex_test::ScopedEnv run_var("KORVEX_RUN_DIR", std::nullopt);
  korvex_test::ScopedEnv report_var("KORVEX_REPORT_DIR", std::nullopt);
  RunDir run{.id = "x", .dir = "/r/runs/x", .reports = "/r/runs/x/reports", .coverage = "/r/runs/x/coverage"};
  run.export_env();
  EXPECT_STREQ(std::getenv("KORVEX_RUN_DIR"), "/r/runs/x");
  EXPECT_STREQ(std::getenv("KORVEX_REPORT_DIR"), "/r/runs/x/reports");

  // A directory name holding the byte 0xFF, which is not valid UTF-8, is exported with U+FFFD (EF
  // BF BD) in its place.
  RunDir odd{.id = "x", .dir = "/r/\xFFx", .reports = "/r/\xFFx/reports", .coverage = ""};
  odd.export_env();
  EXPECT_STREQ(std::getenv("KORVEX_RUN_DIR"), "/r/\xEF\xBF\xBDx");
}

// The second run is pinned one second later, so it gets a different identifier and directory.
TEST(LatestLinkTest, CreatedThenReplacedEvenWhenDangling) {
  TempDir tmp;
  const fs::path latest = tmp / "target/korvex/latest";
  auto first = RunDir::create(tmp.path(), "target/korvex/runs", pinned(at(2025, 1, 1, 0, 0, 0)));
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->update_latest_symlink(tmp.path(), "target/korvex/runs"));
  EXPECT_EQ(fs::read_symlink(latest), first->dir);

  auto second = RunDir::create(tmp.path(), "target/korvex/runs", pinned(at(2025, 1, 1, 0, 0, 1)));
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->update_latest_symlink(tmp.path(), "target/korvex/runs"));
  EXPECT_EQ(fs::read_symlink(latest), second->dir);

  // `fs::exists` follows the link, so a link to a missing target reads as absent; it must still be
  // replaced.
  fs::remove(latest);
  fs::create_symlink(tmp / "gone", latest);
  ASSERT_FALSE(fs::exists(latest));  // dangling
  ASSERT_TRUE(second->update_latest_symlink(tmp.path(), "target/korvex/runs"));
  EXPECT_EQ(fs::read_symlink(latest), second->dir);
  EXPECT_TRUE(fs::is_directory(latest / "reports"));
}

// Runs that end at the same time each point `latest` at themselves: none fails, `latest` is never
// missing meanwhile, and it ends up naming one of them.
TEST(LatestLinkTest, ConcurrentRunsReplaceTheLinkWithoutAGap) {
  TempDir tmp;
  const fs::path latest = tmp / "target/korvex/latest";
  std::vector<RunDir> runs;
  for (int i = 0; i < 6; ++i) {
    auto run = RunDir::create(tmp.path(), "target/korvex/runs", pinned(at(2025, 1, 1, 0, 0, i)));
    ASSERT_TRUE(run);
    runs.push_back(*run);
  }
  ASSERT_TRUE(runs[0].update_latest_symlink(tmp.path(), "target/korvex/runs"));

  // The reader counts every moment at which `latest` is not a symbolic link. A replacement that
  // removed the old link before making the new one would show up as a gap.
  std::atomic<bool> done = false;
  std::atomic<int> failures = 0, gaps = 0;
  std::thread reader([&] {
    while (!done) {
      if (!korvex_common::files::is_symlink(latest)) ++gaps;
    }
  });
  std::vector<std::thread> writers;
  for (const RunDir& run : runs) {
    // Six writers each replace the link 200 times. Each captures its own `run` by reference from
    // the range loop, and the runs stay alive in `runs` until all writers are joined.
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        if (!run.update_latest_symlink(tmp.path(), "target/korvex/runs")) ++failures;
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(gaps, 0);
  std::set<fs::path> dirs;
  for (const RunDir& run : runs) dirs.insert(run.dir);
  EXPECT_TRUE(dirs.contains(fs::read_symlink(latest)));
  // No temporary link is left beside it.
  std::set<std::string> names;
  // Only `latest` and `runs` may remain in the parent directory.
  for (const auto& entry : fs::directory_iterator(latest.parent_path())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"latest", "runs"}));
}

TEST(LatestLinkTest, SingleComponentBaseLinksBesideIt) {
  // Each spelling names the same runs directory `runs`, so its parent, and the place of `latest`,
  // is `tmp` and never `runs` itself.
  for (const char* base : {"runs", "runs/", "runs/.", "runs/./", "runs/./."}) {
    SCOPED_TRACE(base);
    TempDir tmp;
    auto run = RunDir::create(tmp.path(), base, pinned(at(2025, 1, 1, 0, 0, 0)));
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->update_latest_symlink(tmp.path(), base));
    EXPECT_TRUE(fs::is_directory(tmp / "latest/reports"));
    EXPECT_FALSE(fs::exists(tmp / "runs/latest"));
  }
}

TEST(LatestLinkTest, RealDirectoryNamedLatestIsAnErrorAndStays) {
  TempDir tmp;
  auto run = RunDir::create(tmp.path(), "target/korvex/runs", pinned(at(2025, 1, 1, 0, 0, 0)));
  ASSERT_TRUE(run);
  const fs::path latest = tmp / "target/korvex/latest";
  fs::create_directories(latest);  // empty, so only unlink-not-rmdir keeps it
  auto status = run->update_latest_symlink(tmp.path(), "target/korvex/runs");
  ASSERT_FALSE(status);
  // The error names both the link and its intended target, and the directory is still there and
  // still not a link.
  EXPECT_EQ(status.error().message(), "symlink " + latest.string() + " -> " + run->dir.string());
  EXPECT_TRUE(fs::is_directory(latest));
  EXPECT_FALSE(fs::is_symlink(latest));
}

TEST(LatestLinkTest, UsersOwnFileNamedLatestIsAnErrorAndStays) {
  TempDir tmp;
  auto run = RunDir::create(tmp.path(), "runs", pinned(at(2025, 1, 1, 0, 0, 0)));
  ASSERT_TRUE(run);
  korvex_test::write_file(tmp / "latest", "my notes\n");
  auto status = run->update_latest_symlink(tmp.path(), "runs");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "symlink " + (tmp / "latest").string() + " -> " + run->dir.string());
  // The user's file keeps its content byte for byte.
  EXPECT_EQ(korvex_test::read_file(tmp / "latest"), "my notes\n");
}

// The root is relative to the working directory, which is set to `tmp`. The link's target must
// still be absolute, because a relative target would be resolved from the link's own directory.
TEST(LatestLinkTest, RelativeRootStillLinksToAnAbsoluteTarget) {
  TempDir tmp;
  korvex_test::ScopedCwd cwd(tmp.path());
  auto run = RunDir::create("repo", "runs", pinned(at(2025, 1, 1, 0, 0, 0)));
  ASSERT_TRUE(run);
  ASSERT_TRUE(run->update_latest_symlink("repo", "runs"));
  const fs::path target = fs::read_symlink(tmp / "repo/latest");
  EXPECT_TRUE(target.is_absolute());
  EXPECT_TRUE(fs::is_directory(tmp / "repo/latest/coverage"));
}

}  // namespace
