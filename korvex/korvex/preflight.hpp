// The preflight plan of one configuration root: the tests found by reading the selected packages'
// sources (attributed Rust integration tests, Node unit tests), the scopes and authentication
// profiles they ask for, and the tests that will not run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex_common/error.hpp"
#include "korvex/discover.hpp"
#include "korvex_core/config.hpp"

namespace korvex::preflight {

// One test found without compiling anything.
struct DiscoveredTest {
  std::string package;  // the workspace member's name
  std::string name;     // Rust: the function name; Node: `{project}_project_unit_suite_{slug}_test`
  std::string scope;    // the effective scope; "none" for Node tests
  std::string project;
  std::string suite;
  std::string test;
  std::filesystem::path file;  // relative to the configuration root when below it
  std::optional<std::string> scope_attr;  // the attribute's own `scope` argument
  std::optional<std::string> auth;        // the attribute's `auth` argument (a profile name)
  std::uint64_t line = 0;                 // 1-based
  bool operator==(const DiscoveredTest&) const = default;
};

// A test that will not run, with why ("no docker", "auth unavailable").
struct SkippedTest {
  std::string package;
  std::string name;
  std::string scope;
  std::string project;
  std::string suite;
  std::string test;
  std::string reason;
  bool operator==(const SkippedTest&) const = default;
};

struct PreflightPlan {
  std::vector<std::string> skipped_names;  // once per skipped test, in the order skipped
  std::vector<SkippedTest> skipped;        // the same order
  std::vector<std::string> docker_scopes;  // distinct scopes needing docker, first appearance first
  std::vector<DiscoveredTest> tests;       // every discovered test, in discovery order
  bool operator==(const PreflightPlan&) const = default;
};

korvex_common::error::Result<PreflightPlan> build_preflight_plan(const std::filesystem::path& root,
                                                                 const std::vector<discover::ProjectGroup>& groups,
                                                                 const korvex_core::config::KorvexConfig& config,
                                                                 bool quiet);

// The value of `key = "..."` in an attribute text; the last occurrence wins.
std::optional<std::string> parse_string_attr(std::string_view attribute, std::string_view key);

// Every `.rs` file below the directory, in listing order.
korvex_common::error::Result<std::vector<std::filesystem::path>> walk_rs_files(const std::filesystem::path& dir);

}  // namespace korvex::preflight
