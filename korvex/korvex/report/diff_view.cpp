/*
 * Builds the "changes" view of a run. Reports are grouped by project, and each project's changed
 * files are the union of its reports' lists, kept in sorted order. The unified diffs come from git
 * through the shared `RepoDiffs`, one scope per project. Each diff is parsed into hunks whose
 * added and context rows take a coverage state from the project's tracefiles. The state for
 * uncovered rows is `FailedPackage` when the innermost package directory around the file failed.
 * Per-file counts and percentages are averaged up into modules and projects. `ask_ahead` can put
 * the repository-wide git requests in before the sections are built.
 */
#include "korvex/report/diff_view.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "korvex/git_diff.hpp"
#include "korvex_common/git_diff.hpp"
#include "korvex_common/text.hpp"

namespace korvex::report::diff_view {
namespace {

namespace text = korvex_common::text;
namespace common_git = korvex_common::git_diff;

// Passed to git both by `project_section` and by `ask_ahead`, so a request made ahead uses the
// same context width as the one made while building.
constexpr std::uint32_t CONTEXT_LINES = 5;

// The counter a hunk header word gives: the number after `sign` up to the first ",", else 1.
std::uint32_t header_start(std::string_view word, char sign) {
  // "-12,7" with sign '-' gives 12 and "+3" gives 3. An empty word, the wrong sign or an
  // unreadable number gives 1.
  if (word.empty() || word.front() != sign) return 1;
  word.remove_prefix(1);
  return text::parse_u32(word.substr(0, word.find(','))).value_or(1);
}

// The line count a hunk header word states after its ",": 1 without one, 0 when unreadable.
std::uint64_t header_count(std::string_view word) {
  const std::size_t comma = word.find(',');
  // "-12,7" gives 7. "+3" has no comma and counts as 1 line, as git leaves out a count of one. An
  // unreadable count such as "+5,x" gives 0.
  if (comma == std::string_view::npos) return 1;
  return text::parse_u32(word.substr(comma + 1)).value_or(0);
}

// A missing map or a line with no entry is `NotMeasured`. A mapped line is `Covered` when its
// value is true; otherwise it takes the caller's state, `Uncovered` or `FailedPackage`.
LineState state_of(const coverage::LineMap* lines, std::uint32_t line, LineState uncovered) {
  if (lines == nullptr) return LineState::NotMeasured;
  auto found = lines->find(line);
  if (found == lines->end()) return LineState::NotMeasured;
  return found->second ? LineState::Covered : uncovered;
}

bool is_uncovered(LineState state) { return state == LineState::Uncovered || state == LineState::FailedPackage; }

double covered_share(std::size_t covered, std::size_t measured) {
  // 3 covered of 4 measured gives 75.0. With nothing measured it gives NaN, which the headers show
  // as "-".
  return measured == 0 ? NAN : static_cast<double>(covered) / static_cast<double>(measured) * 100.0;
}

// The arithmetic mean of the values that are numbers; NaN when none is.
template <class Items, class Get>
double mean_of(const Items& items, Get get) {
  // NaN values are skipped rather than counted as zero: 50, NaN and 100 average to 75.
  double sum = 0;
  std::size_t count = 0;
  for (const auto& item : items) {
    const double value = get(item);
    if (std::isnan(value)) continue;
    sum += value;
    ++count;
  }
  return count == 0 ? NAN : sum / static_cast<double>(count);
}

// With hunks, the counts and share cover the added rows only. Without hunks, the share covers the
// file's whole line map, and `added` and `deleted` stay 0.
void add_statistics(FileDiffSection& section, const std::optional<coverage::LineMap>& lines) {
  if (!section.hunks.empty()) {
    std::size_t covered = 0;
    std::size_t measured = 0;
    for (const auto& hunk : section.hunks) {
      for (const auto& row : hunk.rows) {
        // Deleted rows have no new line number and are always `NotMeasured`, so they are only
        // counted.
        if (row.kind == RowKind::Deleted) {
          ++section.deleted;
          continue;
        }
        if (row.kind != RowKind::Added) continue;
        ++section.added;
        // Only added rows count: a context row's state is shown, not measured.
        if (row.coverage == LineState::NotMeasured) continue;
        ++measured;
        if (row.coverage == LineState::Covered) ++covered;
        if (row.coverage == LineState::FailedPackage) ++section.failed_lines;
        if (is_uncovered(row.coverage)) section.has_uncovered = true;
      }
    }
    section.covered_pct = covered_share(covered, measured);
  } else if (lines && !lines->empty()) {
    const auto covered = static_cast<std::size_t>(
        std::count_if(lines->begin(), lines->end(), [](const auto& entry) { return entry.second; }));
    section.covered_pct = covered_share(covered, lines->size());
    section.has_uncovered = covered < lines->size();
  }
  // Kept as the complement, so the two percentages are both NaN or add up to 100.
  section.uncovered_pct = std::isnan(section.covered_pct) ? NAN : 100.0 - section.covered_pct;
}

// The manifest directory of each of the project's packages that ran, and whether it passed.
struct PackageDir {
  std::string dir;  // "" for a manifest in the root itself
  bool passed = true;
};

// For each report, every group member whose name matches its package adds a directory. Members
// without a directory prefix are skipped, and two reports of one package add the same directory
// twice.
std::vector<PackageDir> package_dirs(const discover::ProjectGroup& group,
                                     const std::vector<const model::ProjectReport*>& reports) {
  std::vector<PackageDir> dirs;
  for (const auto* report : reports) {
    for (const auto& member : group.members) {
      if (member.name != report->package) continue;
      if (auto dir = git_diff::member_directory_prefix(member)) dirs.push_back({.dir = std::move(*dir), .passed = report->passed});
    }
  }
  return dirs;
}

// Whether the file lies in a package that failed: the innermost package directory around it
// decides, so a failing package around the project does not mark a passing package inside it.
bool in_failed_package(std::string_view path, const std::vector<PackageDir>& dirs) {
  const PackageDir* owner = nullptr;
  for (const auto& dir : dirs) {
    if (!git_diff::path_matches_prefix(path, dir.dir)) continue;
    // The longest matching directory wins. On equal lengths, such as the same directory from two
    // reports, a failing one replaces a passing one. With "lib" failing and "lib/a" passing,
    // "lib/a/x.cpp" is not in a failed package.
    if (owner == nullptr || dir.dir.size() > owner->dir.size() || (dir.dir.size() == owner->dir.size() && !dir.passed)) {
      owner = &dir;
    }
  }
  return owner != nullptr && !owner->passed;
}

// The project's section; none when none of its changed files has anything to show.
Result<std::optional<ProjectDiffSection>> project_section(const std::string& project, const fs::path& root,
                                                          const std::vector<const coverage::Tracefile*>& coverage,
                                                          const korvex_core::config::KorvexConfig& config,
                                                          const discover::ProjectGroup& group,
                                                          const std::vector<const model::ProjectReport*>& reports,
                                                          const coverage_ignore::CoverageIgnore& ignore,
                                                          const common_git::ProjectChanges* changes,
                                                          common_git::RepoDiffs& repos) {
  // The set removes duplicates across reports and sorts the paths. Module file lists therefore
  // come out in path order, and `diffs` lines up with `files` by index.
  std::set<std::string> distinct;
  for (const auto* report : reports) {
    for (const auto& file : report->changed_files) distinct.insert(file.path);
  }
  if (distinct.empty()) return std::nullopt;
  const std::vector<std::string> files(distinct.begin(), distinct.end());

  // One git scope and base for the project, its diffs split from what git said of its repository
  // for every project of the run.
  const std::vector<std::string> prefixes = git_diff::package_prefixes(root, config, group);
  std::optional<common_git::DiffScope> resolved;
  // No scope came from the change listing, so one is resolved here. The workspace is the config
  // base, the project directory comes from the config or else `root / project`, and the base is
  // the project's configured diff base.
  if (changes == nullptr) {
    const fs::path workspace = config.config_base();
    const fs::path project_dir = config.project_path(project).value_or(root / project);
    const auto scope = common_git::resolve_project_git_scope(workspace, project_dir, common_git::ScopeChoice::AskGit);
    resolved = common_git::resolve_diff_scope(workspace, scope.git_dir, scope.prefix, config.diff_base_for_project(project));
  }
  // Read below by the same index as `files`, so it must hold one diff per file, in that order.
  const std::vector<std::string> diffs =
      common_git::unified_diffs(resolved ? *resolved : changes->scope, files, CONTEXT_LINES, repos);
  const std::vector<PackageDir> dirs = package_dirs(group, reports);

  std::map<std::string, ModuleDiffSection> modules;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& path = files[i];
    std::optional<coverage::LineMap> lines;
    // An ignored file keeps no line map, so all its rows are `NotMeasured` and its share is NaN.
    if (!ignore.is_ignored(path)) lines = coverage::line_coverage_for_path(coverage, path);
    auto section = file_diff_section(path, diffs[i], lines,
                                     in_failed_package(path, dirs) ? LineState::FailedPackage : LineState::Uncovered);
    // Files with no hunks, no diff text and no line map are left out.
    if (!section) continue;
    // `std::map` keeps the modules sorted by name for the loop below.
    ModuleDiffSection& module = modules[git_diff::module_path_for_file(path, prefixes)];
    module.files.push_back(std::move(*section));
  }
  if (modules.empty()) return std::nullopt;

  ProjectDiffSection out;
  out.name = project;
  // One failing report is enough to clear the flag.
  out.all_passed = std::all_of(reports.begin(), reports.end(), [](const auto* report) { return report->passed; });
  for (auto& [name, module] : modules) {
    module.name = name;
    // `files` is already in path order: it follows the sorted changed list.
    module.file_count = module.files.size();
    // An unweighted mean over files, not over lines: a file with 1 of 1 added line covered (100)
    // and one with 0 of 9 (0) give 50.
    module.covered_pct = mean_of(module.files, [](const FileDiffSection& f) { return f.covered_pct; });
    module.uncovered_pct = mean_of(module.files, [](const FileDiffSection& f) { return f.uncovered_pct; });
    module.has_uncovered =
        std::any_of(module.files.begin(), module.files.end(), [](const FileDiffSection& f) { return f.has_uncovered; });
    out.file_count += module.file_count;
    out.modules.push_back(std::move(module));
  }
  // Likewise the mean of the module means, whatever their file counts.
  out.covered_pct = mean_of(out.modules, [](const ModuleDiffSection& m) { return m.covered_pct; });
  out.uncovered_pct = mean_of(out.modules, [](const ModuleDiffSection& m) { return m.uncovered_pct; });
  return out;
}

}  // namespace

// Walks the text line by line. Two counters track the old and new line numbers, each reset from
// every "@@" header and advanced by the rows that carry that side.
std::vector<DiffHunk> parse_unified_diff(std::string_view diff, const coverage::LineMap* lines, LineState uncovered) {
  std::vector<DiffHunk> hunks;
  DiffHunk open;
  bool in_hunk = false;  // the file header lines before the first hunk are passed over
  std::uint32_t old_no = 1;
  std::uint32_t new_no = 1;
  // Keeps only hunks with rows, which holds `DiffHunk`'s never-empty rule, and leaves `open` reset
  // after the move.
  auto close = [&] {
    if (!open.rows.empty()) hunks.push_back(std::move(open));
    open = DiffHunk{};
  };
  std::size_t at = 0;
  while (at < diff.size()) {
    const std::size_t end = diff.find('\n', at);
    // The last line may lack a newline and is then taken to the end of the text.
    std::string_view line = diff.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? diff.size() : end + 1;
    // Drops a trailing '\r' so that CRLF diffs give the same row text.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    if (text::starts_with(line, "@@ ")) {
      close();
      const auto words = text::split_white_space(line);
      // A header with fewer than three words starts both counters at 1.
      old_no = words.size() < 3 ? 1 : header_start(words[1], '-');
      new_no = words.size() < 3 ? 1 : header_start(words[2], '+');
      // Room for the rows the header announces, so that a hunk of a whole committed file (hundreds
      // of thousands of rows) holds no spare half; never more than the text left could hold.
      if (words.size() >= 3) {
        // "@@ -1,4 +1,6 @@" reserves at most 10 rows, and never more than half the unread bytes,
        // as a row takes at least its marker and a newline.
        open.rows.reserve(std::min<std::uint64_t>(header_count(words[1]) + header_count(words[2]), (diff.size() - at) / 2));
      }
      open.header = line;
      in_hunk = true;
      continue;
    }
    if (!in_hunk || line.empty() || line.front() == '\\') continue;

    DiffRow row{.text = std::string(line.substr(1)), .old_no = {}, .new_no = {}};
    if (line.front() == '+') {
      row.kind = RowKind::Added;
      row.new_no = new_no++;
    } else if (line.front() == '-') {
      row.kind = RowKind::Deleted;
      row.old_no = old_no++;
    } else {
      row.kind = RowKind::Context;
      row.old_no = old_no++;
      row.new_no = new_no++;
    }
    // Only rows with a new line number can be looked up, so deleted rows stay `NotMeasured`.
    row.coverage = row.new_no ? state_of(lines, *row.new_no, uncovered) : LineState::NotMeasured;
    open.rows.push_back(std::move(row));
  }
  // The final hunk has no following header to close it.
  close();
  return hunks;
}

std::optional<FileDiffSection> file_diff_section(std::string path, std::string_view diff,
                                                 const std::optional<coverage::LineMap>& lines, LineState uncovered) {
  FileDiffSection section;
  section.path = std::move(path);
  section.hunks = parse_unified_diff(diff, lines ? &*lines : nullptr, uncovered);
  add_statistics(section, lines);
  // E.g. a diff that only reports a binary file has text but no hunk.
  section.unparsed = section.hunks.empty() && !text::trim(diff).empty();
  // A file with a line map but an empty diff is kept, showing its whole-file share.
  if (section.hunks.empty() && !section.unparsed && (!lines || lines->empty())) return std::nullopt;
  return section;
}

std::pair<std::string, std::string> format_covered_uncovered_pair(double covered_pct, double uncovered_pct) {
  // Rounded to whole numbers: 66.67 gives "67%".
  auto one = [](double pct) { return std::isnan(pct) ? std::string("-") : fmt::format("{:.0f}%", pct); };
  return {one(covered_pct), one(uncovered_pct)};
}

Result<std::vector<ProjectDiffSection>> build_project_diff_sections(
    const fs::path& root, const korvex_core::config::KorvexConfig& config,
    const std::vector<discover::ProjectGroup>& groups, const std::vector<model::ProjectReport>& reports,
    const coverage::TracefilesByProject& coverage, const coverage_ignore::CoverageIgnore& ignore) {
  common_git::RepoDiffs repos;
  // With no changes from a listing, every project resolves its own scope, and git is asked through
  // a fresh `RepoDiffs`.
  return build_project_diff_sections(root, config, groups, reports, coverage, ignore, git_diff::ChangesByProject{}, repos);
}

Result<std::vector<ProjectDiffSection>> build_project_diff_sections(
    const fs::path& root, const korvex_core::config::KorvexConfig& config,
    const std::vector<discover::ProjectGroup>& groups, const std::vector<model::ProjectReport>& reports,
    const coverage::TracefilesByProject& coverage, const coverage_ignore::CoverageIgnore& ignore,
    const git_diff::ChangesByProject& changes, common_git::RepoDiffs& repos) {
  // Static so that the reference passed for a project without tracefiles stays valid; its files
  // are all `NotMeasured`.
  static const std::vector<const coverage::Tracefile*> unmeasured;
  std::map<std::string, std::vector<const model::ProjectReport*>> by_project;
  // The map orders the projects by name. It holds pointers into `reports`, which must outlive the
  // loop.
  for (const auto& report : reports) by_project[report.project].push_back(&report);

  std::vector<ProjectDiffSection> sections;
  for (const auto& [project, project_reports] : by_project) {
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const discover::ProjectGroup& g) { return g.id == project; });
    // The first project without a group ends the whole build, and no sections are returned.
    if (group == groups.end()) return korvex_common::error::fail(fmt::format("unknown project {}", project));
    const auto found = changes.find(project);
    const auto measured = coverage.find(project);
    KORVEX_TRY_ASSIGN(auto section,
                      project_section(project, root, measured == coverage.end() ? unmeasured : measured->second, config,
                                      *group, project_reports, ignore, found == changes.end() ? nullptr : &found->second,
                                      repos));
    // Projects with nothing to show add no section.
    if (section) sections.push_back(std::move(*section));
  }
  return sections;
}

void ask_ahead(const git_diff::ChangesByProject& changes, common_git::RepoDiffs& repos) {
  // Projects whose change listing has no files are not asked about.
  for (const auto& [project, changed] : changes) {
    if (!changed.files.empty()) repos.ask(changed.scope, CONTEXT_LINES);
  }
}

}  // namespace korvex::report::diff_view
