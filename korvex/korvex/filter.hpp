// The command line's positional filter over the project groups of one root.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvex/discover.hpp"
#include "korvex_common/error.hpp"

namespace korvex::filter {

// No filter: the groups unchanged. Otherwise the groups whose id equals the filter; failing that,
// every group holding a member of that name, with only those members; failing that, the error
// "unknown filter '{}'. Valid project groups: [{}]. Valid packages: [{}]" (of kind UnknownName).
// Exact, case-sensitive.
korvex_common::error::Result<std::vector<discover::ProjectGroup>> apply_filter(
    std::vector<discover::ProjectGroup> groups, const std::optional<std::string>& filter);

}  // namespace korvex::filter
