/*
 * Checks TestKind parsing against a table of expected results, then checks that each kind's text
 * form parses back to the same kind, in phase order.
 */
#include <gtest/gtest.h>

#include "korvex/test_kind.hpp"

namespace {

using korvex::config::TestKind;

TEST(TestKindTest, ParsesEveryKindInAnyAsciiCase) {
  struct Row {
    const char* text;
    std::optional<TestKind> want;
  };
  const Row rows[] = {
      {"unit", TestKind::Unit},
      {"Unit", TestKind::Unit},
      {"UNIT", TestKind::Unit},
      {"integration", TestKind::Integration},
      {"Functional", TestKind::Functional},
      {"UI", TestKind::Ui},
      {"visual", TestKind::Visual},
      {"e2e", std::nullopt},
      {"", std::nullopt},
      {" unit", std::nullopt},
      {"units", std::nullopt},
      // The Kelvin sign lowers to "k", DOTTED CAPITAL I to "i" + a combining dot: neither makes a name.
      {"un\xC4\xB0t", std::nullopt},
      {"\xFF", std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = TestKind::parse(row.text);
    // Presence is compared first so that a row where parse and the table disagree stops before an
    // empty want is dereferenced.
    ASSERT_EQ(got.has_value(), row.want.has_value()) << row.text;
    if (got) {
      EXPECT_EQ(*got, *row.want) << row.text;
    }
  }
}

TEST(TestKindTest, TextFormsRoundTripInPhaseOrder) {
  std::vector<std::string> names;
  for (TestKind kind : TestKind::all()) {
    names.emplace_back(kind.as_str());
    EXPECT_EQ(TestKind::parse(kind.as_str()), kind);
  }
  // Pins both the spelling and the order that all() gives, so reordering the kinds fails here.
  EXPECT_EQ(names, (std::vector<std::string>{"unit", "integration", "functional", "ui", "visual"}));
}

}  // namespace
