// Scope names: the reserved "none", the global names, and names looked up in the configuration's
// scopes and projects. Pure functions over a loaded configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex_core::scope {

using korvex_core::config::KorvexConfig;

// False only for "none" in any ASCII case.
bool needs_docker(std::string_view scope);
// "all", "global" or "workspace" after ASCII lower-casing.
bool is_global(std::string_view scope);
// The attribute when given (even empty), else the configured default scope.
std::string effective_scope(const KorvexConfig& config, std::optional<std::string_view> attribute);
// The projects a scope stands for: none -> [], global -> every project, a scope key -> its list
// unchanged, a project key -> that project; anything else is an error listing the known names.
korvex_common::error::Result<std::vector<std::string>> resolve_projects(const KorvexConfig& config,
                                                                         std::string_view scope);
// Whether the project's service (its key in the project's services map) belongs to the scope.
bool service_filter(const KorvexConfig& config, std::string_view scope, std::string_view project,
                    std::string_view service_key);

}  // namespace korvex_core::scope
