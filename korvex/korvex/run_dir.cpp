/*
 * Lays out one run's output tree. `RunDir::create` names a directory after the clock's time in
 * UTC, places it under the runs directory and creates its reports and coverage subdirectories. The
 * remaining methods export the paths to the environment, point a `latest` link beside the runs
 * directory at this run, and derive the report, coverage and adapter paths inside it. Free
 * functions give the same layouts from a bare reports or coverage path.
 */
#include "korvex/run_dir.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::run_dir {
namespace {

using korvex_common::paths::file_name_component;
using korvex_common::paths::lossy_text;

struct CivilDate {
  std::uint64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date, in pure arithmetic so that neither the
// time zone nor the C library's calendar functions take part.
CivilDate civil_from_days(std::uint64_t days) {
  // Shifting the epoch to 0000-03-01 puts the leap day at the end of each shifted year. Traced for
  // 0 days: z = 719468 gives era 4, doe 135080, yoe 369, doy 306, mp 10 and day 1. That makes
  // month 1 and year 369 + 1600 + 1 = 1970.
  const std::uint64_t z = days + 719468;  // days since 0000-03-01
  // An era is a 400-year Gregorian cycle of 146097 days.
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;                                 // [0, 146096]
  // Takes out the leap days at 4-, 100- and 400-year steps so that dividing by 365 gives the year
  // within the era.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);         // [0, 365]
  // mp 0 is March and 11 is February, with 153 days for each five months.
  const std::uint64_t mp = (5 * doy + 2) / 153;                              // March-based month
  const unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February are the last months of the shifted year, so they belong to the next
  // calendar year.
  const std::uint64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

Status create_dirs(const fs::path& dir) {
  return korvex_common::error::with_context(korvex_common::files::create_dirs(dir), "create " + lossy_text(dir));
}

// The runs directory without trailing separators and "." components, so that its parent is the
// directory above it ("runs/." links beside `runs` like "runs" does).
fs::path trimmed_runs_dir(const fs::path& root, const fs::path& runs_base) {
  // Traced: "/w/runs/." drops its "." and then its "/" to give "/w/runs". Each branch checks size
  // > 1, so a lone "/" is left as it is.
  std::string text = runs_dir(root, runs_base).native();
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 1 && text.ends_with("/.")) {
      // Drops only the "."; the "/" left behind is removed on the next pass.
      text.pop_back();
    } else {
      return text;
    }
  }
}

}  // namespace

std::string run_id(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<nanoseconds>(time.time_since_epoch()).count();
  // Times before the epoch clamp to 0 and give the id of 1970-01-01 00:00:00.
  const std::uint64_t nanos = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
  const std::uint64_t secs = nanos / 1'000'000'000;
  const std::uint64_t sub_nanos = nanos % 1'000'000'000;
  const CivilDate date = civil_from_days(secs / 86400);
  const std::uint64_t of_day = secs % 86400;
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}-{:06x}", date.year, date.month, date.day, of_day / 3600,
                     of_day / 60 % 60, of_day % 60, sub_nanos & 0xFFFFFF);
}

fs::path runs_dir(const fs::path& root, const fs::path& runs_base) {
  // An absolute base ignores `root`.
  if (runs_base.is_absolute()) return runs_base;
  return root / runs_base;
}

Result<RunDir> RunDir::create(const fs::path& root, const fs::path& runs_base) {
  // Uses the system clock. The overload below takes the clock as a parameter so that the id can be
  // fixed.
  return create(root, runs_base, [] { return std::chrono::system_clock::now(); });
}

Result<RunDir> RunDir::create(const fs::path& root, const fs::path& runs_base, const Clock& clock) {
  RunDir run;
  run.id = run_id(clock());
  run.dir = runs_dir(root, runs_base) / run.id;
  run.reports = run.dir / "reports";
  run.coverage = run.dir / "coverage";
  // Only the two subdirectories are named here, and `dir` is their parent.
  KORVEX_TRY(create_dirs(run.reports));
  KORVEX_TRY(create_dirs(run.coverage));
  return run;
}

void RunDir::export_env() const {
  // Sets this process's environment, which processes it starts afterwards inherit.
  korvex_common::env::set_var("KORVEX_RUN_DIR", lossy_text(dir));
  korvex_common::env::set_var("KORVEX_REPORT_DIR", lossy_text(reports));
}

Status RunDir::update_latest_symlink(const fs::path& root, const fs::path& runs_base) const {
  const fs::path runs = trimmed_runs_dir(root, runs_base);
  // The link sits beside the runs directory. When the trimmed path has no parent, it goes inside
  // that directory instead.
  const fs::path link_dir = runs.has_parent_path() ? runs.parent_path() : runs;
  KORVEX_TRY(create_dirs(link_dir));
  const fs::path link = link_dir / "latest";
  // A relative target would be read against the link's directory, not the current one.
  const fs::path target = korvex_common::paths::absolute(dir);
  // Replaced in one step, so runs ending together neither collide nor leave `latest` missing; a
  // user's own file or directory named `latest` stays, and the link then fails.
  auto replaced = korvex_common::files::replace_symlink(link, target);
  if (!replaced) {
    return std::unexpected(std::move(replaced.error()).context(fmt::format("symlink {} -> {}", lossy_text(link), lossy_text(target))));
  }
  return {};
}

fs::path RunDir::adapter_dir(std::string_view project, std::string_view package, std::string_view phase) const {
  return run_dir::adapter_dir(reports, project, package, phase);
}

fs::path RunDir::index_page() const { return reports / "index.html"; }

fs::path RunDir::merged_lcov() const { return coverage / "merged.lcov"; }

fs::path RunDir::project_targets(std::string_view project) const {
  return dir / "targets" / file_name_component(project);
}

fs::path RunDir::project_coverage(std::string_view project) const { return coverage / file_name_component(project); }

fs::path adapter_dir(const fs::path& reports, std::string_view project, std::string_view package,
                     std::string_view phase) {
  // Project and package are joined as given, unlike `project_targets` and the lcov paths, which
  // pass their names through `file_name_component`.
  return reports / "adapters" / project / package / phase;
}

fs::path phases_page(const fs::path& reports) { return reports / "phases.html"; }

fs::path unit_reports(const fs::path& reports) { return reports / "unit"; }

fs::path package_lcov(const fs::path& project_coverage, std::string_view package) {
  // One file per package directly in the project's coverage directory, for example
  // "<coverage>/<project>/<package>.lcov".
  return project_coverage / fmt::format("{}.lcov", file_name_component(package));
}

fs::path phase_lcov(const fs::path& project_coverage, std::string_view package, std::string_view phase) {
  // The same file name, placed one level down in a directory named after the phase.
  return project_coverage / phase / fmt::format("{}.lcov", file_name_component(package));
}

}  // namespace korvex::run_dir
