// The "changes" view: per project and module, each changed file's unified diff with every added
// and context line marked covered, uncovered, uncovered in a failing package, or not measured,
// and the covered share of the added lines. Plain data for the report snapshot; the HTML report
// renders it.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex/coverage.hpp"
#include "korvex/tracefile.hpp"
#include "korvex/coverage_ignore.hpp"
#include "korvex/discover.hpp"
#include "korvex/git_diff.hpp"
#include "korvex/report/model.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex::report::diff_view {

namespace fs = std::filesystem;
using korvex_common::error::Result;

enum class RowKind : std::uint8_t { Context = 0, Added = 1, Deleted = 2 };

enum class LineState : std::uint8_t {
  Covered = 0,        // executed at least once
  Uncovered = 1,      // measured, never executed
  FailedPackage = 2,  // uncovered in a file of a package whose tests failed
  NotMeasured = 3,    // no line map entry, a deleted line, or an ignored file
};

// One line of a hunk.
struct DiffRow {
  std::string text;  // the diff line without its first character
  std::optional<std::uint32_t> old_no;
  std::optional<std::uint32_t> new_no;  // the working tree's line number, which coverage measured
  RowKind kind = RowKind::Context;
  LineState coverage = LineState::NotMeasured;
  bool operator==(const DiffRow&) const = default;
};

struct DiffHunk {
  std::string header;          // the whole "@@" line
  std::vector<DiffRow> rows;   // never empty
  bool operator==(const DiffHunk&) const = default;
};

// Percentages are NaN when nothing was measured (shown as "-").
struct FileDiffSection {
  std::string path;  // workspace-relative, as in the changed list
  std::vector<DiffHunk> hunks;
  // Over the added rows only (covered, uncovered and failed-package ones); context rows keep
  // their state for display but do not count. Without hunks: over the file's whole line map.
  double covered_pct = NAN;
  double uncovered_pct = NAN;
  std::uint32_t added = 0;
  std::uint32_t deleted = 0;
  std::uint32_t failed_lines = 0;  // added rows in the failed-package state
  bool has_uncovered = false;      // an added row (or, without hunks, a mapped line) is not covered
  bool unparsed = false;           // git printed text but no hunk could be read from it
};

struct ModuleDiffSection {
  std::string name;  // the module path (korvex::git_diff::module_path_for_file)
  std::vector<FileDiffSection> files;  // sorted by path
  std::size_t file_count = 0;
  double covered_pct = NAN;  // mean of the files' percentages that are numbers
  double uncovered_pct = NAN;
  bool has_uncovered = false;
};

struct ProjectDiffSection {
  std::string name;
  std::vector<ModuleDiffSection> modules;  // sorted by name
  std::size_t file_count = 0;
  double covered_pct = NAN;  // mean of the modules' percentages that are numbers
  double uncovered_pct = NAN;
  bool all_passed = false;   // every package of the project passed
};

// One section per project of `reports` with at least one file to show, in project-name order.
// The changed files are the union of the reports' `changed_files`, their lines looked up in the
// project's package tracefiles (`coverage`); per project git runs a bounded number of times (not
// per file). Error: "unknown project {}" for a project without a group.
Result<std::vector<ProjectDiffSection>> build_project_diff_sections(
    const fs::path& root, const korvex_core::config::KorvexConfig& config,
    const std::vector<discover::ProjectGroup>& groups, const std::vector<model::ProjectReport>& reports,
    const coverage::TracefilesByProject& coverage, const coverage_ignore::CoverageIgnore& ignore);
// The same with the diff scopes the change listing resolved (a project without one is resolved here)
// and what git has answered of their repositories (`ask_ahead`, or asked here).
Result<std::vector<ProjectDiffSection>> build_project_diff_sections(
    const fs::path& root, const korvex_core::config::KorvexConfig& config,
    const std::vector<discover::ProjectGroup>& groups, const std::vector<model::ProjectReport>& reports,
    const coverage::TracefilesByProject& coverage, const coverage_ignore::CoverageIgnore& ignore,
    const git_diff::ChangesByProject& changes, korvex_common::git_diff::RepoDiffs& repos);

// Asks git now for the whole-repository diffs that the sections of the projects with changed files
// will be split from, so that it can run before the sections are built.
void ask_ahead(const git_diff::ChangesByProject& changes, korvex_common::git_diff::RepoDiffs& repos);

// Each percentage as "{:.0f}%", or "-" when it is NaN.
std::pair<std::string, std::string> format_covered_uncovered_pair(double covered_pct, double uncovered_pct);

// The hunks of a unified diff, each added or context row looked up by its new line number in
// `lines` (none: not measured); an uncovered line takes `uncovered`.
std::vector<DiffHunk> parse_unified_diff(std::string_view diff, const coverage::LineMap* lines, LineState uncovered);

// One changed file's section from its diff text and line map (none for an ignored file, whose
// rows are all not measured); none when there is nothing to show.
std::optional<FileDiffSection> file_diff_section(std::string path, std::string_view diff,
                                                 const std::optional<coverage::LineMap>& lines, LineState uncovered);

}  // namespace korvex::report::diff_view
