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
#include "korvex/progress.hpp"
#include "korvex_core/config.hpp"

namespace korvex::preflight {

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
  std::vector<discover::DiscoveredTest> tests;       // every discovered test, in discovery order
  bool operator==(const PreflightPlan&) const = default;
};

// Builds the plan of one configuration root from the filtered groups, in discovery order: for each
// group and member, first its attributed Rust integration tests (when one of its kinds, in any
// letter case, is integration; read from `tests` beside its manifest), then its Node unit tests
// (a node package with the kind unit; see node_discover). Then, when some test's scope needs
// docker, probes docker once: available, `docker_scopes` lists those scopes; unavailable, every
// such test is skipped with the reason "no docker" (and, unless `Mode::Quiet`, a warning listing them
// goes to standard error). Skipped tests stay in `tests`. A Rust source that is no regular file
// or cannot be read as UTF-8 is passed over; a directory that cannot be listed, or an unreadable
// Node test file, is the error (the system's message alone).
korvex_common::error::Result<PreflightPlan> build_preflight_plan(const std::filesystem::path& root,
                                                                 const std::vector<discover::ProjectGroup>& groups,
                                                                 const korvex_core::config::KorvexConfig& config,
                                                                 progress::Mode progress);

// One `#[korvex...]` attribute of a Rust source and the `async fn` it stands on, before the name
// is checked against the test-name grammar.
struct AttributedFunction {
  std::string name;
  std::optional<std::string> scope_attr;
  std::optional<std::string> auth;
  std::uint64_t line = 0;            // 1-based, the `async fn` line
  std::uint64_t attribute_line = 0;  // 1-based, the line where the attribute begins
  bool operator==(const AttributedFunction&) const = default;
};

// The attributed functions of one Rust source, read line by line as text: an attribute may run
// over several lines until one holds `]`; the function is the first later line starting with
// `async fn ` (a line starting with `#[` ends the search without one; any other line, `pub async
// fn` included, is passed over).
std::vector<AttributedFunction> scan_korvex_attributes(std::string_view source);

// The value of `key = "..."` (spaces around `=` as written) in an attribute text; the last
// occurrence wins, and the match is on text only (`myscope = "x"` also answers for `scope`).
std::optional<std::string> parse_string_attr(std::string_view attribute, std::string_view key);

// Every `.rs` file below the directory (links followed, each directory entered once), in listing
// order, depth first. Not a directory: empty. A listing that fails is the error.
korvex_common::error::Result<std::vector<std::filesystem::path>> walk_rs_files(const std::filesystem::path& dir);

}  // namespace korvex::preflight
