#include "korvex/coverage.hpp"

#include "korvex/lcov_text.hpp"
#include "korvex/tracefile.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::coverage {
namespace {

namespace text = korvex_common::text;
using korvex_common::paths::lossy_text;
using lcov_text::value_of;

// Orders one record's DA lines by number, a later entry for a line replacing the earlier one.
void settle_lines(LineList& lines) {
  lcov_text::settle(lines, [](bool& kept, bool later) { kept = later; });
}

}  // namespace

CoverageSummary& CoverageSummary::operator+=(const CoverageSummary& other) {
  lines_hit = text::saturating_add(lines_hit, other.lines_hit);
  lines_found = text::saturating_add(lines_found, other.lines_found);
  functions_hit = text::saturating_add(functions_hit, other.functions_hit);
  functions_found = text::saturating_add(functions_found, other.functions_found);
  return *this;
}

CoveragePaths::CoveragePaths(const run_dir::RunDir& run, std::string_view project)
    : targets(run.project_targets(project)), coverage(run.project_coverage(project)) {}

Status CoveragePaths::ensure_dirs() const {
  for (const fs::path* dir : {&targets, &coverage}) {
    if (auto made = korvex_common::files::create_dirs(*dir); !made) {
      return std::unexpected(std::move(made.error()).context("create " + lossy_text(*dir)));
    }
  }
  return {};
}

fs::path CoveragePaths::lcov_file(std::string_view package) const {
  return run_dir::package_lcov(coverage, package);
}

fs::path CoveragePaths::kind_lcov_file(std::string_view package, config::TestKind kind) const {
  return run_dir::phase_lcov(coverage, package, kind.as_str());
}

std::vector<FileLineList> parse_lcov_line_lists(std::string_view content) {
  std::vector<FileLineList> records;
  bool is_open = false;
  FileLineList open;
  auto close = [&] {
    settle_lines(open.lines);
    records.push_back(std::move(open));
    is_open = false;
  };
  text::for_each_line(content, [&](std::string_view line) {
    if (line.size() < 3) return;
    if (line.front() == 'D') {
      if (!is_open) return;
      if (auto v = value_of(line, "DA:")) {
        if (auto entry = lcov_text::parse_da(*v)) open.lines.emplace_back(entry->first, entry->second > 0);
      }
    } else if (auto path = value_of(line, "SF:")) {
      if (is_open) close();
      open = FileLineList{.path = std::string(*path), .lines = {}};
      is_open = true;
    } else if (is_open && line == "end_of_record") {
      close();
    }
  });
  if (is_open) close();
  return records;
}

LineList merge_line_lists(const LineList& a, const LineList& b) {
  LineList merged;
  merged.reserve(a.size() + b.size());
  std::size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      merged.push_back(a[i++]);
    } else if (i == a.size() || b[j].first < a[i].first) {
      merged.push_back(b[j++]);
    } else {
      merged.emplace_back(a[i].first, a[i].second || b[j].second);
      ++i, ++j;
    }
  }
  return merged;
}

Result<CoverageSummary> summary_for_lcov(const fs::path& path, const CoverageIgnore& ignore) {
  KORVEX_TRY_ASSIGN(const std::optional<Tracefile> tracefile, read_tracefile(path));
  return tracefile ? summary_of(*tracefile, ignore) : CoverageSummary{};
}

}  // namespace korvex::coverage
