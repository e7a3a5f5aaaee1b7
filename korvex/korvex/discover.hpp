// The projects and packages of one configuration root that take part in a run.
#pragma once

#include <filesystem>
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

}  // namespace korvex::discover
