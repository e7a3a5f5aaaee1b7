// The test kinds: what a package declares it has, and the phases of a run, in run order.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace korvex::config {

// A small value type around the five kinds so that `TestKind::Unit` reads like an enum while the
// kind can still carry `parse` and its text form. It converts to `Value` implicitly, so it works in
// `switch`, `==` and `<` (map keys) like the enum it wraps.
struct TestKind {
  enum Value { Unit, Integration, Functional, Ui, Visual };

  constexpr TestKind(Value value) : value(value) {}
  constexpr operator Value() const { return value; }

  // The five kinds in phase order.
  static constexpr std::array<Value, 5> all() { return {Unit, Integration, Functional, Ui, Visual}; }

  // Case-insensitive: "Unit", "UNIT" and "unit" are `Unit`; anything else is none.
  static std::optional<TestKind> parse(std::string_view text);

  // "unit", "integration", "functional", "ui", "visual".
  std::string_view as_str() const;

  Value value;
};

}  // namespace korvex::config
