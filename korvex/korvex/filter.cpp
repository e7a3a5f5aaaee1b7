/*
 * Narrows project groups by one positional name in three tiers: exact group id first, then exact
 * member name within each group, then an error listing every candidate.
 */
#include "korvex/filter.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex_common/text.hpp"

namespace korvex::filter {

using discover::ProjectGroup;

korvex_common::error::Result<std::vector<ProjectGroup>> apply_filter(std::vector<ProjectGroup> groups,
                                                                     const std::optional<std::string>& filter) {
  // No filter passes the groups through untouched, an empty list included.
  if (!filter) return groups;
  std::vector<ProjectGroup> by_id;
  for (const auto& group : groups) {
    if (group.id == *filter) by_id.push_back(group);
  }
  // A group id match wins outright, so when a group and a member share a name (group b1 and member
  // b1) the members are never consulted.
  if (!by_id.empty()) return by_id;

  std::vector<ProjectGroup> by_member;
  for (const auto& group : groups) {
    // Each group is rebuilt holding only its matching members, and groups left empty are dropped;
    // "shared" thus gives groups a and b with one member each.
    ProjectGroup kept{group.id, {}};
    std::copy_if(group.members.begin(), group.members.end(), std::back_inserter(kept.members),
                 [&](const discover::WorkspaceMember& member) { return member.name == *filter; });
    if (!kept.members.empty()) by_member.push_back(std::move(kept));
  }
  if (!by_member.empty()) return by_member;

  std::vector<std::string> ids;
  std::vector<std::string> names;
  // Each name quoted by its beginning, so that no key of any size makes the message huge.
  for (const auto& group : groups) {
    ids.push_back(korvex_common::text::excerpt(group.id));
    for (const auto& member : group.members) names.push_back(korvex_common::text::excerpt(member.name));
  }
  return korvex_common::error::fail(korvex_common::error::Kind::UnknownName,
                                    fmt::format("unknown filter '{}'. Valid project groups: [{}]. Valid packages: [{}]",
                                                korvex_common::text::excerpt(*filter), fmt::join(ids, ", "),
                                                fmt::join(names, ", ")));
}

}  // namespace korvex::filter
