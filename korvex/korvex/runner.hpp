// The runner's outcome for one configuration root: what the run driver turns into reports and an
// exit status. (The runner loop that fills it belongs in this module too.)
#pragma once

#include <filesystem>
#include <vector>

#include "korvex/report/run_result.hpp"

namespace korvex::runner {

struct RunOutcome {
  // One per package that took part in at least one phase, sorted by project, then package.
  std::vector<report::ProjectRunResult> results;
  std::vector<std::filesystem::path> lcov_files;              // each package's merged LCOV file, same order
  std::vector<std::filesystem::path> unit_lcov_files;         // imported in the unit phase, in import order
  std::vector<std::filesystem::path> integration_lcov_files;  // imported in the integration phase
  bool failed = false;          // a package did not pass, or (strict) none took part
  bool scopes_started = false;  // some package in some phase needed a scope
  bool operator==(const RunOutcome&) const = default;
};

}  // namespace korvex::runner
