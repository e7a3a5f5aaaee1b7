// An LCOV tracefile read once into one record per source file: the form the runner imports an
// adapter's files into and every later step of a run works from (the merged files it writes, the
// figures of packages, totals and changed files, the diff view's line maps), so no step reads a
// file another step has read. Figures follow one rule: a source's lines are its DA lines and its
// functions its FN and FNDA lines, whatever LF, LH, FNF and FNH say; a source without any counts
// the totals its records state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvex/coverage.hpp"

namespace korvex::coverage {

// One DA line of a source.
struct LineEntry {
  std::uint32_t line = 0;
  // Executed at least once: within one record the last DA line of the number decides, over
  // several records any of them.
  bool covered = false;
  std::uint64_t count = 0;  // the counts of all its DA lines, summed
  bool operator==(const LineEntry&) const = default;
};

// Every record of one source taken together.
struct SourceRecord {
  std::string test_name;          // the TN before its first record
  std::vector<LineEntry> lines;   // ascending, each line once
  // By function name: its line text ("12", or "12,15"), the first read; its hits, summed.
  std::vector<std::pair<std::string, std::string>> function_lines;
  std::vector<std::pair<std::string, std::uint64_t>> function_hits;
  // (line, "block,branch") -> taken; none for "-" (never evaluated)
  std::map<std::pair<std::uint32_t, std::string>, std::optional<std::uint64_t>> branches;
  // The LF, LH, FNF and FNH its records state, the largest of each: the figures of a source that
  // has no DA (or no FN and FNDA) lines.
  CoverageSummary stated;
  bool operator==(const SourceRecord&) const = default;
};

struct Tracefile {
  std::map<std::string, SourceRecord> sources;  // by the SF path as written
  bool operator==(const Tracefile&) const = default;
};

// A package's tracefiles in a run: each phase file written, by the phase's name, with what its
// figures need (`sums_only`: the sums of a source no other package measured in the phase,
// the lines and functions of one that another did too), and its package file (every phase
// merged), present when any phase file was written.
struct PackageTracefiles {
  std::map<std::string, Tracefile> phases;
  std::optional<Tracefile> package;
  // The phase's tracefile; none when it wrote no file.
  const Tracefile* phase(std::string_view name) const;
  bool operator==(const PackageTracefiles&) const = default;
};

// The package tracefiles of a run by project, in the runner's order.
using TracefilesByProject = std::map<std::string, std::vector<const Tracefile*>>;

// Reads LCOV text into a tracefile a line at a time; `finish` once after the last line. Records
// for a source already in the tracefile join it, as `merge_into` joins another file's. With
// `Keep::lines` it reads the DA, LF and LH lines alone, for a reader that shows lines and their
// figures.
class TracefileReader {
 public:
  enum class Keep { everything, lines };
  explicit TracefileReader(Tracefile& into, Keep keep = Keep::everything) : into_(into), keep_(keep) {}
  void line(std::string_view line);
  void finish();

 private:
  void close();

  Tracefile& into_;
  Keep keep_;
  std::string test_name_;
  SourceRecord* open_ = nullptr;  // the source of the open record
  // What the open record holds but its branches, read on their own and joined with its source's
  // at its end.
  SourceRecord record_;
};

Tracefile parse_tracefile(std::string_view content);
// The tracefile at `path`; none when nothing is there. Error: "read {path}", also for text that
// is not UTF-8.
Result<std::optional<Tracefile>> read_tracefile(const fs::path& path);

// Adds `more` to `into` as if its text followed `into`'s: counts summed, a line covered in either
// covered, the first line text of a function kept.
void merge_into(Tracefile& into, const Tracefile& more);
// The same, taking over the records `into` does not hold yet; `more` is left empty.
void merge_into(Tracefile& into, Tracefile&& more);
// The tracefile as LCOV text, one record per source in path order, totals recomputed.
void render(const Tracefile& tracefile, std::string& out);
// The same of several taken together as one merged file of them.
void render(const std::vector<const Tracefile*>& tracefiles, std::string& out);
// Drops what only writing a file needs (test names, function lines, branches), keeping every figure.
void keep_figures_only(Tracefile& tracefile);
// The figures of the tracefile as `keep_figures_only` leaves them, and of each source but those of
// `whole` its sums alone, no line or function: a source that no other tracefile measures is never
// merged with another, so its sums are all it is asked.
Tracefile sums_only(const Tracefile& tracefile, const std::set<std::string>& whole);

CoverageSummary summary_of(const SourceRecord& record);
// The figures of every source of the file at `path` that the rules do not ignore, summed; zero
// when nothing is there. Error: as `read_tracefile`.
Result<CoverageSummary> summary_for_lcov(const fs::path& path, const CoverageIgnore& ignore);
// The sources the rules do not ignore, summed.
CoverageSummary summary_of(const Tracefile& tracefile, const CoverageIgnore& ignore);
// Several tracefiles taken together as one merged file of them: each source once, its lines and
// functions over all of them; the sources of `only` alone when given.
CoverageSummary merged_summary(const std::vector<const Tracefile*>& tracefiles, const CoverageIgnore& ignore,
                               const std::set<std::string>* only = nullptr);

// What an import wrote: the tracefile as read, and the first source left out.
struct ImportedLcov {
  Tracefile tracefile;
  std::optional<std::string> first_outside;
};

// How an import cuts each file to read it on several threads: into at most `pieces` pieces of
// `min_piece_bytes` or more, each ending after an "end_of_record" line.
struct ImportSplit {
  std::size_t pieces = 1;
  std::size_t min_piece_bytes = 0;
};
// A piece a core, up to 8, of a megabyte or more: a small file is read on the calling thread alone.
ImportSplit default_import_split();

// Rewrites an adapter's LCOV files into `target` with every source path relative to the canonical
// root (each SF text mapped to a host path by `source_path` first), and reads them as written. A
// record whose source lies outside the root is left out; the text of the first such source is
// returned. Errors: a file that cannot be read, a source that cannot be made canonical ("coverage
// source {}"), a target (or its directory) that cannot be written. The pieces of a file are read
// on threads of their own, so `source_path` is called from several at once; whatever the split,
// the result is that of one reader of every line in order.
Result<ImportedLcov> import_lcov(const std::vector<fs::path>& files, const fs::path& canonical_root,
                                 const fs::path& target, const std::function<fs::path(std::string_view)>& source_path,
                                 const ImportSplit& split = default_import_split());

// The record of `path` exactly: after the import every source is relative to the configuration
// root, so a record names the one file at its path and no other.
const SourceRecord* find_source(const Tracefile& tracefile, std::string_view path);

// The figures of the changed paths the rules do not ignore, each source once.
CoverageSummary summary_for_files(const Tracefile& tracefile, const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore);
// Per changed path (not ignored), its figures in each given tracefile (none: no records), sorted
// by path; a path without a record of its own anywhere has no unit, no integration and a zero total.
std::vector<ChangedFileCoverage> file_coverage_for_records(const Tracefile* unit, const Tracefile* integration,
                                                           const Tracefile* total, const std::vector<std::string>& changed,
                                                           const CoverageIgnore& ignore);
// Every source of the tracefile with its figures, in path order.
std::vector<FileCoverage> file_coverage_of(const Tracefile& tracefile);
// The lines of `path` over all the tracefiles; a line covered in any of them is covered.
LineMap line_coverage_for_path(const std::vector<const Tracefile*>& tracefiles, std::string_view path);

}  // namespace korvex::coverage
