#include "korvex/coverage.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>


#include "korvex/lcov_text.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::coverage {
namespace {

namespace text = korvex_common::text;
using korvex_common::paths::forward_slashes;
using korvex_common::paths::lossy_text;
using lcov_text::counter;
using lcov_text::value_of;

// ---- reading records ----

// Orders one record's DA lines by number, a later entry for a line replacing the earlier one.
void settle_lines(LineList& lines) {
  lcov_text::settle(lines, [](bool& kept, bool later) { kept = later; });
}

// The last component, "\\" read as "/".
std::string file_name_of(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

// The records of `content` for their DA lines; with `names`, only the records whose file name is
// one of them get their lines, the others their path alone.
std::vector<FileLineList> parse_line_lists(std::string_view content, const std::unordered_set<std::string>* names) {
  std::vector<FileLineList> records;
  bool is_open = false;
  FileLineList open;
  bool wanted = true;
  auto close = [&] {
    settle_lines(open.lines);
    records.push_back(std::move(open));
    is_open = false;
  };
  text::for_each_line(content, [&](std::string_view line) {
    if (line.size() < 3) return;
    if (line.front() == 'D') {
      if (!is_open || !wanted) return;
      if (auto v = value_of(line, "DA:")) {
        if (auto entry = lcov_text::parse_da(*v)) open.lines.emplace_back(entry->first, entry->second > 0);
      }
    } else if (auto path = value_of(line, "SF:")) {
      if (is_open) close();
      open = FileLineList{.path = std::string(*path), .lines = {}};
      is_open = true;
      wanted = names == nullptr || names->contains(file_name_of(*path));
    } else if (is_open && line == "end_of_record") {
      close();
    }
  });
  if (is_open) close();
  return records;
}

// ---- which records name a path ----

std::string_view last_component(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

constexpr std::size_t kExactMatch = std::numeric_limits<std::size_t>::max();

// How well an LCOV source path names a wanted path (both with "/" separators): 0 not at all,
// kExactMatch when equal, else the number of trailing components they share when one is a
// "/"-suffix of the other. A file of the same name in another directory is another file
// (`lib.rs`, `mod.rs`, `index.ts` recur in every package), so the last component alone is no match.
std::size_t match_strength(std::string_view source, std::string_view wanted) {
  if (source == wanted) return kExactMatch;
  auto components = [](std::string_view path) { return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/')) + 1; };
  auto slash_suffix = [](std::string_view longer, std::string_view shorter) {
    return longer.size() > shorter.size() && longer.ends_with(shorter) && longer[longer.size() - shorter.size() - 1] == '/';
  };
  if (slash_suffix(source, wanted)) return components(wanted);
  if (slash_suffix(wanted, source)) return components(source);
  return 0;
}

// A record's path with "/" separators; `scratch` holds the copy made only when it has a "\\".
std::string_view source_of(const std::string& path, std::string& scratch) {
  if (path.find('\\') == std::string::npos) return path;
  scratch = forward_slashes(path);
  return scratch;
}

// The indices of records by the last component of their source path ("\\" read as "/"). A record
// names a path only when they share the last component, so looking up many paths weighs only the
// records of each one's name: linear in the records rather than their product with the paths.
class RecordsByName {
 public:
  explicit RecordsByName(const std::vector<FileCoverage>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) by_name_[file_name_of(records[i].path)].push_back(i);
  }

  // The indices, ascending, of the records whose source path is `source` (with "/" separators).
  std::vector<std::size_t> of_source(const std::vector<FileCoverage>& records, std::string_view source) const {
    auto found = by_name_.find(std::string(last_component(source)));
    if (found == by_name_.end()) return {};
    std::string scratch;
    std::vector<std::size_t> matches;
    for (std::size_t i : found->second) {
      if (source_of(records[i].path, scratch) == source) matches.push_back(i);
    }
    return matches;
  }

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
};

// Adds the lines of every record of `source` among `records` to `into`; a line covered in any of
// them is covered.
void add_lines_of_source(const std::vector<FileLineList>& records, std::string_view source, LineMap& into) {
  std::string scratch;
  for (const auto& record : records) {
    if (source_of(record.path, scratch) != source) continue;
    for (const auto& [line, covered] : record.lines) {
      auto [it, fresh] = into.try_emplace(line, covered);
      if (!fresh && covered) it->second = true;
    }
  }
}

LineCoverageIndex index_line_coverage(std::vector<FileLineList> records) {
  LineCoverageIndex index;
  for (auto& record : records) index.by_file_name[file_name_of(record.path)].push_back(std::move(record));
  return index;
}

// A project's line records; with `names`, the lines of the records of those file names alone.
Result<ProjectLineCoverage> load_line_coverage(const run_dir::RunDir& run, std::string_view project,
                                               const std::vector<std::string>& packages, const CoverageIgnore& ignore,
                                               const std::unordered_set<std::string>* names) {
  const CoveragePaths paths(run, project);
  ProjectLineCoverage coverage;
  for (const auto& package : packages) {
    for (const fs::path& file : {paths.kind_lcov_file(package, config::TestKind::Unit), paths.lcov_file(package)}) {
      KORVEX_TRY_ASSIGN(const std::optional<std::string> content, lcov_text::read_existing(file));
      const std::string_view lcov = content ? std::string_view(*content) : std::string_view();
      std::vector<FileLineList> records = ignore.filter_line_coverage(parse_line_lists(lcov, names));
      coverage.sources.add(records);
      if (names != nullptr) {
        std::erase_if(records, [&](const FileLineList& record) { return !names->contains(file_name_of(record.path)); });
      }
      coverage.files.push_back(index_line_coverage(std::move(records)));
    }
  }
  return coverage;
}

}  // namespace

void SourcePaths::add_path(std::string_view source) {
  std::string path = forward_slashes(source);
  auto name = std::string(last_component(path));
  by_name_[std::move(name)].insert(std::move(path));
}

std::optional<std::string> SourcePaths::best_for(std::string_view path) const {
  const std::string wanted = forward_slashes(path);
  auto found = by_name_.find(std::string(last_component(wanted)));
  if (found == by_name_.end()) return std::nullopt;
  std::size_t best = 0;
  const std::string* best_source = nullptr;
  bool shared = false;
  for (const std::string& source : found->second) {
    const std::size_t strength = match_strength(source, wanted);
    if (strength == 0 || strength < best) continue;
    shared = strength == best;
    best = strength;
    best_source = &source;
  }
  if (best == 0 || shared) return std::nullopt;
  return *best_source;
}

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

std::vector<FileCoverage> parse_lcov_content(std::string_view content) {
  std::vector<FileCoverage> records;
  // The open record, whether it stated LH and LF, and its DA values for the totals it does not
  // state: read only then, as records mostly state both.
  bool is_open = false;
  FileCoverage record;
  bool has_lines_hit = false;
  bool has_lines_found = false;
  std::vector<std::string_view> da_values;
  LineList lines;
  auto close = [&] {
    if (!is_open) return;
    if (!has_lines_found || !has_lines_hit) {
      lines.clear();
      for (std::string_view value : da_values) {
        if (auto entry = lcov_text::parse_da(value)) lines.emplace_back(entry->first, entry->second > 0);
      }
      settle_lines(lines);
      if (!has_lines_found) record.lines_found = lines.size();
      auto hit = [](const auto& line) { return line.second; };
      if (!has_lines_hit) record.lines_hit = static_cast<std::uint64_t>(std::count_if(lines.begin(), lines.end(), hit));
    }
    records.push_back(std::move(record));
    is_open = false;
  };
  text::for_each_line(content, [&](std::string_view line) {
    if (line.size() < 3) return;
    if (line.front() == 'S') {
      if (auto path = value_of(line, "SF:")) {
        close();
        is_open = true;
        record = FileCoverage{.path = std::string(*path)};
        has_lines_hit = has_lines_found = false;
        da_values.clear();
      }
      return;
    }
    if (!is_open) return;
    // One test of the first letter picks the key.
    switch (line.front()) {
      case 'D':
        if (auto v = value_of(line, "DA:")) da_values.push_back(*v);
        break;
      case 'L':
        if (auto v = value_of(line, "LH:")) {
          record.lines_hit = counter(*v);
          has_lines_hit = true;
        } else if (auto v = value_of(line, "LF:")) {
          record.lines_found = counter(*v);
          has_lines_found = true;
        }
        break;
      case 'F':
        if (auto v = value_of(line, "FNH:")) {
          record.functions_hit = counter(*v);
        } else if (auto v = value_of(line, "FNF:")) {
          record.functions_found = counter(*v);
        }
        break;
      case 'e':
        if (line == "end_of_record") close();
        break;
      default:
        break;
    }
  });
  close();
  return records;
}

Result<std::vector<FileCoverage>> parse_lcov_files(const fs::path& path) {
  KORVEX_TRY_ASSIGN(const std::optional<std::string> content, lcov_text::read_existing(path));
  return content ? parse_lcov_content(*content) : std::vector<FileCoverage>{};
}

std::vector<FileLineList> parse_lcov_line_lists(std::string_view content) { return parse_line_lists(content, nullptr); }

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
  KORVEX_TRY_ASSIGN(const std::vector<FileCoverage> records, parse_lcov_files(path));
  CoverageSummary sum;
  for (const auto& record : records) {
    if (!ignore.is_ignored(record.path)) sum += record.summary();
  }
  return sum;
}

CoverageSummary summary_for_files(const std::vector<FileCoverage>& records, const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore) {
  return summary_for_files(records, changed, ignore, SourcePaths(records));
}

CoverageSummary summary_for_files(const std::vector<FileCoverage>& records, const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore, const SourcePaths& sources) {
  // Each record counts once, however many changed paths it names.
  std::vector<bool> counted(records.size(), false);
  const RecordsByName by_name(records);
  for (const auto& path : changed) {
    if (ignore.is_ignored(path)) continue;
    auto source = sources.best_for(path);
    if (!source) continue;
    for (std::size_t i : by_name.of_source(records, *source)) counted[i] = true;
  }
  CoverageSummary sum;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (counted[i]) sum += records[i].summary();
  }
  return sum;
}

std::vector<ChangedFileCoverage> file_coverage_for_records(const std::vector<FileCoverage>& unit,
                                                           const std::vector<FileCoverage>& integration,
                                                           const std::vector<FileCoverage>& total,
                                                           const std::vector<std::string>& changed,
                                                           const CoverageIgnore& ignore) {
  SourcePaths sources;
  for (const auto* records : {&unit, &integration, &total}) sources.add(*records);
  return file_coverage_for_records(unit, integration, total, changed, ignore, sources);
}

std::vector<ChangedFileCoverage> file_coverage_for_records(const std::vector<FileCoverage>& unit,
                                                           const std::vector<FileCoverage>& integration,
                                                           const std::vector<FileCoverage>& total,
                                                           const std::vector<std::string>& changed,
                                                           const CoverageIgnore& ignore, const SourcePaths& sources) {
  // The counters of the first record of the chosen source.
  auto first_summary = [](const std::vector<FileCoverage>& records, const RecordsByName& by_name,
                          const std::optional<std::string>& source) -> std::optional<CoverageSummary> {
    if (!source) return std::nullopt;
    auto matches = by_name.of_source(records, *source);
    if (matches.empty()) return std::nullopt;
    return records[matches.front()].summary();
  };
  const RecordsByName unit_names(unit);
  const RecordsByName integration_names(integration);
  const RecordsByName total_names(total);
  std::vector<ChangedFileCoverage> entries;
  for (const auto& path : changed) {
    if (ignore.is_ignored(path)) continue;
    const auto source = sources.best_for(path);
    ChangedFileCoverage entry{
        .unit = first_summary(unit, unit_names, source),
        .integration = first_summary(integration, integration_names, source),
        .path = path,
        .total = first_summary(total, total_names, source).value_or(CoverageSummary{}),
    };
    // Nothing measured at all: a plain zero entry, even if the total had function counters.
    if (!entry.unit && !entry.integration && entry.total.lines_found == 0) entry.total = CoverageSummary{};
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ChangedFileCoverage& a, const ChangedFileCoverage& b) { return a.path < b.path; });
  return entries;
}

Result<ProjectLineCoverage> load_project_line_coverage(const run_dir::RunDir& run, std::string_view project,
                                                       const std::vector<std::string>& packages,
                                                       const CoverageIgnore& ignore) {
  return load_line_coverage(run, project, packages, ignore, nullptr);
}

Result<ProjectLineCoverage> load_project_line_coverage(const run_dir::RunDir& run, std::string_view project,
                                                       const std::vector<std::string>& packages,
                                                       const CoverageIgnore& ignore,
                                                       const std::vector<std::string>& paths) {
  std::unordered_set<std::string> names;
  for (const auto& path : paths) names.insert(file_name_of(path));
  return load_line_coverage(run, project, packages, ignore, &names);
}

LineMap line_coverage_for_path(const ProjectLineCoverage& coverage, std::string_view path) {
  const auto source = coverage.sources.best_for(path);
  if (!source) return {};
  LineMap lines;
  for (const auto& file : coverage.files) {
    auto found = file.by_file_name.find(std::string(last_component(*source)));
    if (found != file.by_file_name.end()) add_lines_of_source(found->second, *source, lines);
  }
  return lines;
}

}  // namespace korvex::coverage
