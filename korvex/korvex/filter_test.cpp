#include "korvex/filter.hpp"

#include <gtest/gtest.h>

namespace {

using korvex::discover::ProjectGroup;
using korvex::discover::WorkspaceMember;
using korvex::filter::apply_filter;
using Groups = std::vector<ProjectGroup>;

WorkspaceMember member(const std::string& name, const std::string& project) {
  return {name, project + "/" + name + "/Cargo.toml", project, false};
}

// Groups a (members a1, shared) and b (members b1, b2, shared), and a group named like a package.
Groups sample() {
  return {{"a", {member("a1", "a"), member("shared", "a")}},
          {"b", {member("b1", "b"), member("b2", "b"), member("shared", "b")}},
          {"b1", {member("x", "b1")}}};
}

TEST(Filter, SelectsGroupsThenPackages) {
  struct Case {
    std::optional<std::string> filter;
    Groups want;
  };
  const Groups all = sample();
  const Case cases[] = {
      {std::nullopt, all},
      {"a", {all[0]}},
      {"b1", {all[2]}},  // a group id wins over a package name
      {"b2", {{"b", {member("b2", "b")}}}},
      {"shared", {{"a", {member("shared", "a")}}, {"b", {member("shared", "b")}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter.value_or("(none)"));
    auto got = apply_filter(sample(), c.filter);
    ASSERT_TRUE(got) << got.error().alternate();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Filter, UnknownFilterListsGroupsAndPackages) {
  auto got = apply_filter(sample(), "A");  // case-sensitive
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().chain,
            std::vector<std::string>{"unknown filter 'A'. Valid project groups: [a, b, b1]. Valid packages: [a1, "
                                     "shared, b1, b2, shared, x]"});
  // The driver tells a filter that names nothing by this kind, not by the words.
  EXPECT_EQ(got.error().kind, korvex_common::error::Kind::UnknownName);
  EXPECT_EQ(apply_filter({}, "x").error().message(), "unknown filter 'x'. Valid project groups: []. Valid packages: []");
}

}  // namespace
