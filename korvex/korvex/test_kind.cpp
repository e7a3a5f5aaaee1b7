#include "korvex/test_kind.hpp"

#include "korvex_common/text.hpp"

namespace korvex::config {

std::optional<TestKind> TestKind::parse(std::string_view text) {
  // ASCII lowering is enough here: the only non-ASCII characters whose lower case contains an
  // ASCII letter are KELVIN SIGN (k) and DOTTED CAPITAL I (i + combining dot), and neither can
  // turn a text into one of the five names.
  const std::string lower = korvex_common::text::ascii_lower(text);
  for (TestKind kind : all()) {
    if (lower == kind.as_str()) return kind;
  }
  return std::nullopt;
}

std::string_view TestKind::as_str() const {
  switch (value) {
    case Unit: return "unit";
    case Integration: return "integration";
    case Functional: return "functional";
    case Ui: return "ui";
    case Visual: return "visual";
  }
  return "unit";
}

}  // namespace korvex::config
