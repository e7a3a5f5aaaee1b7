// One package's result of a run, as the runner fills it and the reports read it.
#pragma once

#include <string>

#include "korvex/coverage.hpp"

namespace korvex::report {

struct ProjectRunResult {
  coverage::PackageCoverage coverage;
  std::string project;  // the group id
  std::string package;  // the member name
  bool passed = false;  // the package's saved response succeeded in every phase it took part in
  bool operator==(const ProjectRunResult&) const = default;
};

}  // namespace korvex::report
