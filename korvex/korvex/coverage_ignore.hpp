// The coverage ignore file: one path pattern per line, keeping files out of every coverage figure.
// The pattern language is our own (not gitignore's); see `is_ignored`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvex_core::config {
struct KorvexConfig;
}

namespace korvex::coverage_ignore {

struct CoverageIgnore {
  // Trimmed, never empty, in file order, duplicates kept. Empty ignores nothing.
  std::vector<std::string> patterns;

  // The file named by the configuration's `coverage_ignore` below `root` (an absolute setting is
  // used as it is). A missing, unreadable or non-UTF-8 file gives no rules; never fails.
  static CoverageIgnore load(const std::filesystem::path& root, const korvex_core::config::KorvexConfig& config);
  // The rules of an ignore file's text.
  static CoverageIgnore parse(std::string_view text);

  // True when any pattern matches the path ("\" and "/" count the same).
  bool is_ignored(std::string_view path) const;
};

}  // namespace korvex::coverage_ignore
