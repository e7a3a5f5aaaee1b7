// The projects and packages of one configuration root that take part in a run, and the tests
// found in their sources.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace korvex::discover {

// One configured package of a project.
struct WorkspaceMember {
  std::string name;                // the package's key in its project's `packages` map
  std::filesystem::path manifest;  // relative to the configuration root when under it, else absolute
  std::string project;             // the key of the project the package belongs to
  bool node = false;               // the package's runtime is node
  bool operator==(const WorkspaceMember&) const = default;
};

// One configured project with its members, sorted by name in byte order.
struct ProjectGroup {
  std::string id;
  std::vector<WorkspaceMember> members;
  bool operator==(const ProjectGroup&) const = default;
};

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

// The directory of a member's manifest under the root ("." standing for a manifest without one).
std::filesystem::path package_dir(const std::filesystem::path& root, const discover::WorkspaceMember& member);

// The file as a discovered test names it: relative to the root when below it, else as found.
std::filesystem::path relative_to_root(const std::filesystem::path& root, const std::filesystem::path& file);

}  // namespace korvex::discover
