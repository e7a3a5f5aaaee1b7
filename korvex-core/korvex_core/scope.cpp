/*
 * Scope names resolved against a loaded configuration. resolve_projects and service_filter both
 * check the reserved "none" and the global names first, then the configuration's scope keys and
 * project keys, but in different orders: resolving takes a scope key over a project key, while
 * filtering admits everything for a name that is a project.
 */
#include "korvex_core/scope.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "korvex_common/text.hpp"

namespace korvex_core::scope {

using korvex_common::error::fail;
using korvex_common::error::Result;
namespace text = korvex_common::text;

namespace {

// Case-insensitive over ASCII only, so "NONE" is none but "none " is not.
bool is_none(std::string_view scope) { return text::ascii_iequals(scope, "none"); }

}  // namespace

bool needs_docker(std::string_view scope) { return !is_none(scope); }

bool is_global(std::string_view scope) {
  std::string lower = text::ascii_lower(scope);
  return lower == "all" || lower == "global" || lower == "workspace";
}

std::string effective_scope(const KorvexConfig& config, std::optional<std::string_view> attribute) {
  if (attribute) return std::string(*attribute);
  return config.defaults.scope;
}

Result<std::vector<std::string>> resolve_projects(const KorvexConfig& config, std::string_view scope) {
  if (is_none(scope)) return std::vector<std::string>{};
  if (is_global(scope)) {
    std::vector<std::string> all;
    for (const auto& [name, project] : config.projects) all.push_back(name);
    return all;
  }
  std::string key(scope);
  // A scope key is looked up before a project key of the same name, and its list is returned as
  // written, duplicates and unknown names included.
  if (auto found = config.scopes.find(key); found != config.scopes.end()) return found->second.projects;
  if (config.projects.contains(key)) return std::vector<std::string>{key};

  std::vector<std::string> known;
  // Each name quoted by its beginning, so that no key of any size makes the message huge.
  for (const auto& [name, entry] : config.scopes) known.push_back(text::excerpt(name));
  for (const auto& [name, entry] : config.projects) known.push_back(text::excerpt(name));
  // Sorting and then erasing adjacent duplicates lists a name that is both a scope and a project
  // once; for example, scope "db" with projects "db" and "api" gives "api, db".
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());
  return fail(fmt::format("unknown korvex scope `{}`; known scopes/projects: {}", text::excerpt(scope),
                          fmt::join(known, ", ")));
}

bool service_filter(const KorvexConfig& config, std::string_view scope, std::string_view project,
                    std::string_view service_key) {
  if (is_none(scope) || is_global(scope)) return true;
  std::string key(scope);
  // A scope named after a project takes all of that project's services, even when a scope of that
  // name exists too.
  if (config.projects.contains(key)) return true;
  auto found = config.scopes.find(key);
  // Anything not narrowed admits the service: an unknown scope, a scope with no services map, or a
  // project that the map does not name; only a listed project restricts to its exact service keys.
  if (found == config.scopes.end()) return true;
  const auto& services = found->second.services;
  if (services.empty()) return true;
  auto entry = services.find(std::string(project));
  if (entry == services.end()) return true;
  return std::find(entry->second.begin(), entry->second.end(), service_key) != entry->second.end();
}

}  // namespace korvex_core::scope
