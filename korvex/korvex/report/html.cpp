#include "korvex/report/html.hpp"

#include <fmt/format.h>

#include "korvex_common/env.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/platform.hpp"
#include "korvex_common/text.hpp"

namespace korvex::report::html {

namespace env = korvex_common::env;
namespace text = korvex_common::text;
using korvex_common::error::fail;

bool ci_env_set(const std::string& name) {
  auto value = env::var(name);
  return value && !value->empty() && *value != "0" && !text::ascii_iequals(*value, "false");
}

bool should_open_report(bool no_open, const korvex_core::config::Defaults& defaults) {
  for (const char* name : {"CI", "GITHUB_ACTIONS", "GITLAB_CI", "BUILD_ID"}) {
    if (ci_env_set(name)) return false;
  }
  if (no_open) return false;
  if (auto value = env::var("KORVEX_NO_OPEN"); value && (*value == "1" || text::ascii_iequals(*value, "true"))) {
    return false;
  }
  return defaults.open_report;
}

Status open_html_report(const fs::path& page) {
  const std::string shown = korvex_common::paths::lossy_text(page);
  std::error_code ec;
  if (!fs::exists(page, ec)) return fail(fmt::format("html report not found at {}", shown));
  auto exit = korvex_common::platform::open_file(page);
  if (!exit) return fail(std::move(exit.error()).context(fmt::format("open {}", shown)));
  if (exit->has_value() && !(*exit)->success()) return fail(fmt::format("open {} failed", shown));
  return {};
}

}  // namespace korvex::report::html
