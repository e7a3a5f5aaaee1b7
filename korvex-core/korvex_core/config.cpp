#include "korvex_core/config.hpp"

#include "korvex_common/paths.hpp"

namespace korvex_core::config {

std::string default_scope() { return "global"; }
std::string default_diff_base() { return "main"; }
fs::path default_runs_base() { return "target/korvex/runs"; }
fs::path default_report_dir() { return "target/korvex/reports"; }
fs::path default_coverage_ignore() { return ".coverageignore"; }

bool is_default_report_dir(const fs::path& path) {
  return korvex_common::paths::same_path(path, default_report_dir());
}

const std::vector<std::string>& config_file_names() {
  static const std::vector<std::string> names = {"test.yaml", "test.yml", "test.toml", "korvex.toml"};
  return names;
}

}  // namespace korvex_core::config
