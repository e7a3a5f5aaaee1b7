/*
 * Tests for the scope functions, built on small configurations made by config_with; parameterised
 * suites cover resolve_projects and service_filter case by case, each case printed by its scope
 * (and project and service) so that a failure names it.
 */
#include "korvex_core/scope.hpp"

#include <gtest/gtest.h>

namespace korvex_core::scope {
namespace {

using korvex_core::config::ProjectConfig;
using korvex_core::config::ScopeConfig;
using Names = std::vector<std::string>;

// Every listed project gets a default ProjectConfig; only the names matter to these functions.
KorvexConfig config_with(Names projects, std::map<std::string, ScopeConfig> scopes) {
  KorvexConfig config;
  for (auto& name : projects) config.projects[name] = ProjectConfig{};
  config.scopes = std::move(scopes);
  return config;
}

TEST(Scope, NeedsDockerIsFalseOnlyForNone) {
  // Only "none" in some ASCII case skips Docker; near misses, such as the empty name or a trailing
  // space, still need it.
  for (const char* name : {"none", "NONE", "None", "nOnE"}) EXPECT_FALSE(needs_docker(name)) << name;
  for (const char* name : {"", "global", "db", "unknown", "none ", "nonе"}) EXPECT_TRUE(needs_docker(name)) << name;
}

TEST(Scope, IsGlobalLowerCasesAsciiOnly) {
  for (const char* name : {"all", "ALL", "global", "Global", "workspace", "Workspace"}) EXPECT_TRUE(is_global(name)) << name;
  // Matching is exact after lower-casing, so surrounding spaces or a longer word fail, and bytes
  // outside ASCII are not folded.
  for (const char* name : {"", "globals", " global", "global ", "none", "db", "\xc3\x80LL"}) {
    EXPECT_FALSE(is_global(name)) << name;
  }
}

TEST(Scope, EffectiveScopePrefersTheAttributeEvenWhenEmpty) {
  KorvexConfig config;
  // A configuration left at its defaults has "global" as its default scope.
  EXPECT_EQ(effective_scope(config, std::nullopt), "global");
  config.defaults.scope = "db";
  EXPECT_EQ(effective_scope(config, std::nullopt), "db");
  EXPECT_EQ(effective_scope(config, "api"), "api");
  // An empty attribute is still an attribute and is returned as is, not replaced by the default.
  EXPECT_EQ(effective_scope(config, ""), "");
}

struct Resolve {
  std::string scope;
  Names expected;
};
void PrintTo(const Resolve& param, std::ostream* os) { *os << param.scope; }

class ResolveProjects : public ::testing::TestWithParam<Resolve> {};

TEST_P(ResolveProjects, ByTheFirstRuleThatApplies) {
  // "none" and "Global" are scope keys too; the reserved meanings win over them.
  auto config = config_with({"web", "api", "db"}, {{"none", ScopeConfig{{"api"}, {}}},
                                                   {"Global", ScopeConfig{{"db"}, {}}},
                                                   {"backend", ScopeConfig{{"db", "api", "db", "ghost"}, {}}},
                                                   {"api", ScopeConfig{{"web"}, {}}}});
  // The error message is printed only if a case unexpectedly fails to resolve.
  auto resolved = resolve_projects(config, GetParam().scope);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(*resolved, GetParam().expected);
}

// The global names list every project in the sorted order of the project keys, so "web", "api",
// "db" come back as api, db, web.
INSTANTIATE_TEST_SUITE_P(Scope, ResolveProjects,
                         ::testing::Values(Resolve{"none", {}}, Resolve{"NONE", {}},
                                           Resolve{"Global", {"api", "db", "web"}}, Resolve{"all", {"api", "db", "web"}},
                                           Resolve{"WORKSPACE", {"api", "db", "web"}},
                                           // Duplicates and unknown projects are kept as written.
                                           Resolve{"backend", {"db", "api", "db", "ghost"}},
                                           // A scope key goes before a project key of the same name.
                                           Resolve{"api", {"web"}}, Resolve{"db", {"db"}}));

TEST(Scope, UnknownScopeListsScopesAndProjectsOnce) {
  // "db" is both a scope and a project, yet the list names it once.
  auto config = config_with({"db", "api"}, {{"db", ScopeConfig{}}});
  auto resolved = resolve_projects(config, "x");
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().chain, Names{"unknown korvex scope `x`; known scopes/projects: api, db"});

  // Exact comparison: a project differing only in case is unknown.
  EXPECT_FALSE(resolve_projects(config, "API").has_value());
}

TEST(Scope, AnUnknownScopeIsQuotedByItsBeginningAndSoAreTheKnownNames) {
  // Both the scope and the only project are 100000 characters long; each is cut to its first 200
  // followed by an ellipsis.
  const std::string long_name(100000, 's');
  auto config = config_with({std::string(100000, 'p')}, {});
  auto resolved = resolve_projects(config, long_name);
  ASSERT_FALSE(resolved.has_value());
  EXPECT_EQ(resolved.error().message(), "unknown korvex scope `" + std::string(200, 's') +
                                            "\u2026`; known scopes/projects: " + std::string(200, 'p') + "\u2026");
}

TEST(Scope, UnknownScopeWithNothingConfigured) {
  auto resolved = resolve_projects(KorvexConfig{}, "x");
  ASSERT_FALSE(resolved.has_value());
  // With no scopes or projects the list after the colon is empty, its trailing space kept.
  EXPECT_EQ(resolved.error().chain, Names{"unknown korvex scope `x`; known scopes/projects: "});
}

struct Filter {
  std::string scope;
  std::string project;
  std::string service;
  bool admitted;
};
void PrintTo(const Filter& param, std::ostream* os) { *os << param.scope << "/" << param.project << "/" << param.service; }

class ServiceFilter : public ::testing::TestWithParam<Filter> {};

TEST_P(ServiceFilter, AdmitsTheScopesServices) {
  // only_db limits api to "db"; no_api gives api an empty list, admitting none of its services;
  // plain has no services map at all.
  ScopeConfig only_db{{"api", "web"}, {{"api", {"db"}}}};
  ScopeConfig no_api{{"api"}, {{"api", {}}}};
  ScopeConfig plain{{"api"}, {}};
  // "web" is a project and a scope whose services exclude all of api's.
  auto config = config_with({"api", "web"}, {{"only_db", only_db}, {"no_api", no_api}, {"plain", plain}, {"web", no_api}});
  const auto& p = GetParam();
  EXPECT_EQ(service_filter(config, p.scope, p.project, p.service), p.admitted)
      << p.scope << " " << p.project << " " << p.service;
}

// Case by case: a listed project admits only exact matches ("DB" is refused), an unlisted project
// such as web admits everything, and scope "web" admits api's db because a project name wins over
// its scope entry.
INSTANTIATE_TEST_SUITE_P(Scope, ServiceFilter,
                         ::testing::Values(Filter{"none", "api", "cache", true}, Filter{"NONE", "api", "db", true},
                                           Filter{"all", "api", "cache", true}, Filter{"api", "api", "cache", true},
                                           Filter{"web", "api", "db", true}, Filter{"unknown", "api", "db", true},
                                           Filter{"plain", "api", "cache", true}, Filter{"only_db", "api", "db", true},
                                           Filter{"only_db", "api", "cache", false},
                                           Filter{"only_db", "api", "DB", false},
                                           Filter{"only_db", "web", "cache", true}, Filter{"no_api", "api", "db", false},
                                           Filter{"no_api", "web", "db", true}));

// Here "api" resolves by its scope entry to web, yet service_filter admits web's db even though
// that entry gives web an empty list, because the project check comes first.
TEST(Scope, ScopeNamedLikeAProjectResolvesToItsListAndAdmitsEverything) {
  auto config = config_with({"api", "web"}, {{"api", ScopeConfig{{"web"}, {{"web", {}}}}}});
  EXPECT_EQ(resolve_projects(config, "api").value(), Names{"web"});
  EXPECT_TRUE(service_filter(config, "api", "web", "db"));
}

}  // namespace
}  // namespace korvex_core::scope
