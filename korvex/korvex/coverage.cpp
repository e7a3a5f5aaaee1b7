/*
 * Holds the summing of coverage counters, the per-project coverage directory layout of a run, and
 * the dropping of ignored file records. `CoveragePaths` computes its two directories from the run
 * without touching the disk, and `ensure_dirs` must be called before anything is written into
 * them. The package and phase file paths are built by the `run_dir` helpers under `coverage`.
 */
#include "korvex/coverage.hpp"

#include <vector>

#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::coverage {

namespace text = korvex_common::text;
using korvex_common::paths::lossy_text;

CoverageSummary& CoverageSummary::operator+=(const CoverageSummary& other) {
  // A sum that would pass the largest `uint64_t` stays at that maximum instead of wrapping, so
  // adding many packages cannot make a total smaller.
  lines_hit = text::saturating_add(lines_hit, other.lines_hit);
  lines_found = text::saturating_add(lines_found, other.lines_found);
  functions_hit = text::saturating_add(functions_hit, other.functions_hit);
  functions_found = text::saturating_add(functions_found, other.functions_found);
  return *this;
}

CoveragePaths::CoveragePaths(const run_dir::RunDir& run, std::string_view project)
    : targets(run.project_targets(project)), coverage(run.project_coverage(project)) {}

Status CoveragePaths::ensure_dirs() const {
  // Creation stops at the first failure, so if `targets` cannot be made, `coverage` is not
  // attempted.
  for (const fs::path* dir : {&targets, &coverage}) {
    if (auto made = korvex_common::files::create_dirs(*dir); !made) {
      // The path goes through `lossy_text` so that a path which is not UTF-8 still gives a
      // printable message, such as "create {run}/targets/web".
      return std::unexpected(std::move(made.error()).context("create " + lossy_text(*dir)));
    }
  }
  return {};
}

fs::path CoveragePaths::lcov_file(std::string_view package) const {
  return run_dir::package_lcov(coverage, package);
}

fs::path CoveragePaths::kind_lcov_file(std::string_view package, config::TestKind kind) const {
  return run_dir::phase_lcov(coverage, package, kind.as_str());
}

std::vector<FileCoverage> filter_file_coverage(std::vector<FileCoverage> records, const CoverageIgnore& ignore) {
  // `erase_if` removes records in place and leaves the survivors in their relative order;
  // `records` is taken by value, so a caller can move its vector in.
  std::erase_if(records, [&](const FileCoverage& r) { return ignore.is_ignored(r.path); });
  return records;
}

}  // namespace korvex::coverage
