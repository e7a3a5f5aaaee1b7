#include "korvex/coverage.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::coverage {
namespace {

namespace text = korvex_common::text;
using korvex_common::error::os_error;
using korvex_common::paths::lossy_text;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Result<std::string> read_lcov(const fs::path& path) {
  auto content = korvex_common::files::read_utf8(path);
  if (!content) return std::unexpected(std::move(content.error()).context("read " + lossy_text(path)));
  return content;
}

// The trimmed value after `key` when the line starts with it exactly.
std::optional<std::string_view> value_of(std::string_view line, std::string_view key) {
  if (!line.starts_with(key)) return std::nullopt;
  return text::trim(line.substr(key.size()));
}

std::uint64_t counter(std::string_view value) { return text::parse_u64(value).value_or(0); }

// "DA:" line "," count ["," ...]: the line and its count, or none when the line number is unreadable.
// An unreadable count is 0.
std::optional<std::pair<std::uint32_t, std::uint64_t>> parse_da(std::string_view value) {
  // A number that starts and ends with a digit has no white space to trim, which is by far the
  // most common case and saves the Unicode-aware trim on millions of lines.
  auto number_text = [](std::string_view piece) {
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return !piece.empty() && digit(piece.front()) && digit(piece.back()) ? piece : text::trim(piece);
  };
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto line = text::parse_u32(number_text(value.substr(0, comma)));
  if (!line) return std::nullopt;
  std::string_view rest = value.substr(comma + 1);
  rest = rest.substr(0, rest.find(','));
  return std::pair{*line, text::parse_u64(number_text(rest)).value_or(0)};
}

// DA entries of one record in reading order, for the totals a record does not state.
using LineEntries = std::vector<std::pair<std::uint32_t, bool>>;

// The distinct lines of the entries and how many of them were hit, a later entry for a line
// replacing the earlier one. Sorts the entries unless they are strictly ascending already.
std::pair<std::uint64_t, std::uint64_t> distinct_lines(LineEntries& entries) {
  auto not_ascending = [](const auto& a, const auto& b) { return a.first >= b.first; };
  if (std::adjacent_find(entries.begin(), entries.end(), not_ascending) != entries.end()) {
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::uint64_t found = 0;
  std::uint64_t hit = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 < entries.size() && entries[i + 1].first == entries[i].first) continue;
    ++found;
    hit += entries[i].second ? 1 : 0;
  }
  return {found, hit};
}

// ---- merging several files: one record per source file, counts summed, totals recomputed ----

// Entries gathered in reading order, a key repeated as often as it was read: appending is cheaper
// than keeping a tree per record, and `settle` orders them once.
template <class Value>
using Entries = std::vector<std::pair<Value, std::uint64_t>>;

// Sorts the entries by key, a repeated key keeping its reading order, and folds each repeat into
// the first entry of its key.
template <class Key, class Value, class Fold>
void settle(std::vector<std::pair<Key, Value>>& entries, Fold fold) {
  auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  auto not_ascending = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  if (std::adjacent_find(entries.begin(), entries.end(), not_ascending) == entries.end()) return;
  std::stable_sort(entries.begin(), entries.end(), by_key);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].first == entries[i].first) {
      fold(entries[kept - 1].second, entries[i].second);
    } else {
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  }
  entries.resize(kept);
}

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  out.append(digits, static_cast<std::size_t>(std::to_chars(std::begin(digits), std::end(digits), value).ptr - digits));
}

struct MergedRecord {
  std::string test_name;
  Entries<std::uint32_t> lines;                                   // line -> count, summed
  std::vector<std::pair<std::string, std::string>> function_lines;  // name -> its line text ("12", or "12,15"), the first read
  Entries<std::string> function_hits;                             // every known function, hit count summed
  // (line, "block,branch") -> taken; none for "-" (never evaluated)
  std::map<std::pair<std::uint32_t, std::string>, std::optional<std::uint64_t>> branches;
};

struct MergedFiles {
  std::map<std::string, MergedRecord> records;
  // With it, only the records of these sources are gathered, under their "/"-separated path.
  const std::set<std::string>* only = nullptr;

  void add(std::string_view content) {
    std::string test_name;
    MergedRecord* open = nullptr;
    text::for_each_line(content, [&](std::string_view line) {
      if (line.size() < 3) return;
      // The keys differ in their first letter but for FN and FNDA, so one test picks the key.
      switch (line.front()) {
        case 'T':
          if (auto v = value_of(line, "TN:")) test_name = *v;
          return;
        case 'S':
          if (auto path = value_of(line, "SF:")) {
            std::string key(*path);
            if (only != nullptr) {
              key = korvex_common::paths::forward_slashes(key);
              if (!only->contains(key)) {
                open = nullptr;
                return;
              }
            }
            auto [it, fresh] = records.try_emplace(std::move(key));
            if (fresh) it->second.test_name = test_name;
            open = &it->second;
          }
          return;
        case 'e':
          if (line == "end_of_record") open = nullptr;
          return;
        default:
          break;
      }
      if (open == nullptr) return;
      if (auto da = value_of(line, "DA:")) {
        if (auto entry = parse_da(*da)) open->lines.emplace_back(entry->first, entry->second);
      } else if (auto fn = value_of(line, "FN:")) {
        add_function(*open, *fn);
      } else if (auto fnda = value_of(line, "FNDA:")) {
        const std::size_t comma = fnda->find(',');
        if (comma == std::string_view::npos || comma + 1 == fnda->size()) return;
        open->function_hits.emplace_back(std::string(fnda->substr(comma + 1)), counter(text::trim(fnda->substr(0, comma))));
      } else if (auto brda = value_of(line, "BRDA:")) {
        add_branch(*open, *brda);
      }
    });
  }

  static void add_function(MergedRecord& record, std::string_view value) {
    const std::size_t comma = value.find(',');
    if (comma == std::string_view::npos || !text::parse_u32(value.substr(0, comma))) return;
    std::size_t name_at = comma + 1;
    // Newer lcov writes "FN:start,end,name"; keep the end line with the start.
    const std::size_t second = value.find(',', name_at);
    if (second != std::string_view::npos && text::parse_u32(value.substr(name_at, second - name_at))) name_at = second + 1;
    if (name_at >= value.size()) return;
    std::string name(value.substr(name_at));
    record.function_lines.emplace_back(name, std::string(value.substr(0, name_at - 1)));
    record.function_hits.emplace_back(std::move(name), 0);
  }

  static void add_branch(MergedRecord& record, std::string_view value) {
    const std::size_t first = value.find(',');
    const std::size_t last = value.rfind(',');
    if (first == std::string_view::npos || last == first) return;
    auto line = text::parse_u32(value.substr(0, first));
    if (!line) return;
    std::string_view taken_text = value.substr(last + 1);
    std::optional<std::uint64_t> taken;
    if (taken_text != "-") taken = counter(taken_text);
    auto [it, fresh] = record.branches.try_emplace({*line, std::string(value.substr(first + 1, last - first - 1))}, taken);
    if (!fresh && taken) it->second = saturating_add(it->second.value_or(0), *taken);
  }

  // Orders every record's entries and folds their repeats, once all input is added.
  void settle_all() {
    auto sum = [](std::uint64_t& into, std::uint64_t more) { into = saturating_add(into, more); };
    auto keep_first = [](const std::string&, const std::string&) {};
    for (auto& [path, r] : records) {
      settle(r.lines, sum);
      settle(r.function_lines, keep_first);
      settle(r.function_hits, sum);
    }
  }

  // The counters the rendered records state, summed over the sources the rules do not ignore.
  CoverageSummary summary(const CoverageIgnore& ignore) {
    settle_all();
    auto hit = [](const auto& entries) {
      return static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), [](const auto& e) { return e.second > 0; }));
    };
    CoverageSummary sum;
    for (const auto& [path, r] : records) {
      if (ignore.is_ignored(path)) continue;
      sum += CoverageSummary{hit(r.lines), r.lines.size(), hit(r.function_hits), r.function_hits.size()};
    }
    return sum;
  }

  // Appends the merged records to `out`.
  void render(std::string& out) {
    settle_all();
    for (auto& [path, r] : records) {
      out += "TN:";
      out += r.test_name;
      out += "\nSF:";
      out += path;
      out += '\n';
      for (const auto& [name, line] : r.function_lines) {
        out += "FN:";
        out += line;
        out += ',';
        out += name;
        out += '\n';
      }
      std::uint64_t functions_hit = 0;
      for (const auto& [name, hits] : r.function_hits) {
        out += "FNDA:";
        append_number(out, hits);
        out += ',';
        out += name;
        out += '\n';
        if (hits > 0) ++functions_hit;
      }
      out += "FNF:";
      append_number(out, r.function_hits.size());
      out += "\nFNH:";
      append_number(out, functions_hit);
      out += '\n';
      if (!r.branches.empty()) {
        std::uint64_t branches_hit = 0;
        for (const auto& [key, taken] : r.branches) {
          fmt::format_to(std::back_inserter(out), "BRDA:{},{},{}\n", key.first, key.second, taken ? std::to_string(*taken) : "-");
          if (taken.value_or(0) > 0) ++branches_hit;
        }
        fmt::format_to(std::back_inserter(out), "BRF:{}\nBRH:{}\n", r.branches.size(), branches_hit);
      }
      std::uint64_t lines_hit = 0;
      for (const auto& [line, count] : r.lines) {
        out += "DA:";
        append_number(out, line);
        out += ',';
        append_number(out, count);
        out += '\n';
        if (count > 0) ++lines_hit;
      }
      out += "LF:";
      append_number(out, r.lines.size());
      out += "\nLH:";
      append_number(out, lines_hit);
      out += "\nend_of_record\n";
    }
  }
};

Status merge_in_process(const std::vector<fs::path>& inputs, const fs::path& output) {
  MergedFiles merged;
  for (const auto& input : inputs) {
    auto content = korvex_common::files::read_utf8(input);
    if (!content) return std::unexpected(std::move(content.error()));
    merged.add(*content);
  }
  std::string out;
  merged.render(out);
  if (auto written = korvex_common::files::write_bytes(output, out); !written) {
    return std::unexpected(std::move(written.error()).context("write concatenated lcov"));
  }
  return {};
}

// The inputs that exist, merged (the records of `only` alone, when given); none when no input exists.
Result<std::optional<MergedFiles>> merge_existing(const std::vector<fs::path>& inputs,
                                                  const std::set<std::string>* only = nullptr) {
  std::optional<MergedFiles> merged;
  for (const auto& input : inputs) {
    if (!korvex_common::files::exists(input)) continue;
    auto content = read_lcov(input);
    if (!content) return std::unexpected(std::move(content.error()));
    if (!merged) merged.emplace().only = only;
    merged->add(*content);
  }
  return merged;
}

template <class Record>
Result<std::vector<Record>> read_records(const fs::path& path, std::vector<Record> (*parse)(std::string_view)) {
  if (!korvex_common::files::exists(path)) return std::vector<Record>{};
  auto content = read_lcov(path);
  if (!content) return std::unexpected(std::move(content.error()));
  return parse(*content);
}

// ---- which records name a path ----

using korvex_common::paths::forward_slashes;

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

// The indices among `candidates` (ascending) of the records whose source path is `source`.
template <class Record>
std::vector<std::size_t> records_of_source(const std::vector<Record>& records, const std::vector<std::size_t>& candidates,
                                           std::string_view source) {
  std::string scratch;
  std::vector<std::size_t> matches;
  for (std::size_t i : candidates) {
    if (source_of(records[i].path, scratch) == source) matches.push_back(i);
  }
  return matches;
}

// The indices of records by the last component of their source path ("\\" read as "/"). A record
// names a path only when they share the last component, so looking up many paths weighs only the
// records of each one's name: linear in the records rather than their product with the paths.
class RecordsByName {
 public:
  template <class Record>
  explicit RecordsByName(const std::vector<Record>& records) {
    for (std::size_t i = 0; i < records.size(); ++i) by_name_[std::string(last_component(forward_slashes(records[i].path)))].push_back(i);
  }

  // The records whose source path is `source` (with "/" separators).
  template <class Record>
  std::vector<std::size_t> of_source(const std::vector<Record>& records, std::string_view source) const {
    auto found = by_name_.find(std::string(last_component(source)));
    if (found == by_name_.end()) return {};
    return records_of_source(records, found->second, source);
  }

 private:
  std::unordered_map<std::string, std::vector<std::size_t>> by_name_;
};

std::vector<std::size_t> all_indices(std::size_t size) {
  std::vector<std::size_t> all(size);
  for (std::size_t i = 0; i < size; ++i) all[i] = i;
  return all;
}

// Every record of the one source that names `path` best among the records' own sources.
template <class Record>
std::vector<std::size_t> best_matches(const std::vector<Record>& records, std::string_view path) {
  auto source = SourcePaths(records).best_for(path);
  if (!source) return {};
  return records_of_source(records, all_indices(records.size()), *source);
}

// Adds the lines of `from` to `into`; a line covered in either is covered.
void merge_into(LineMap& into, const LineMap& from) {
  for (const auto& [line, covered] : from) {
    auto [it, fresh] = into.try_emplace(line, covered);
    if (!fresh && covered) it->second = true;
  }
}

// The merged lines of every record of `source` over the files; none without a source.
LineMap lines_of_source(const std::vector<std::vector<FileLineCoverage>>& files, const std::optional<std::string>& source) {
  LineMap lines;
  if (!source) return lines;
  for (const auto& records : files) {
    for (std::size_t i : records_of_source(records, all_indices(records.size()), *source)) merge_into(lines, records[i].lines);
  }
  return lines;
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
  lines_hit = saturating_add(lines_hit, other.lines_hit);
  lines_found = saturating_add(lines_found, other.lines_found);
  functions_hit = saturating_add(functions_hit, other.functions_hit);
  functions_found = saturating_add(functions_found, other.functions_found);
  return *this;
}

CoveragePaths::CoveragePaths(const run_dir::RunDir& run, std::string_view project)
    : targets(run.project_targets(project)), coverage(run.project_coverage(project)) {}

Status CoveragePaths::ensure_dirs() const {
  for (const fs::path* dir : {&targets, &coverage}) {
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return std::unexpected(os_error("create " + lossy_text(*dir), ec));
  }
  return {};
}

fs::path CoveragePaths::lcov_file(std::string_view package) const {
  return run_dir::package_lcov(coverage, package);
}

fs::path CoveragePaths::kind_lcov_file(std::string_view package, config::TestKind kind) const {
  return run_dir::phase_lcov(coverage, package, kind.as_str());
}

Status merge_lcov_files(const std::vector<fs::path>& inputs, const fs::path& output) {
  std::vector<fs::path> kept;
  std::copy_if(inputs.begin(), inputs.end(), std::back_inserter(kept), [](const fs::path& input) { return korvex_common::files::exists(input); });
  if (kept.empty()) return {};
  if (kept.size() == 1) {
    std::error_code ec;
    fs::copy_file(kept.front(), output, fs::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected(os_error(fmt::format("copy {} to {}", lossy_text(kept.front()), lossy_text(output)), ec));
    return {};
  }
  return merge_in_process(kept, output);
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
  LineEntries lines;
  auto close = [&] {
    if (!is_open) return;
    if (!has_lines_found || !has_lines_hit) {
      lines.clear();
      for (std::string_view value : da_values) {
        if (auto entry = parse_da(value)) lines.emplace_back(entry->first, entry->second > 0);
      }
      const auto [found, hit] = distinct_lines(lines);
      if (!has_lines_found) record.lines_found = found;
      if (!has_lines_hit) record.lines_hit = hit;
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

namespace {

// The last component, "\\" read as "/".
std::string file_name_of(std::string_view path) {
  const std::size_t separator = path.find_last_of("/\\");
  return std::string(separator == std::string_view::npos ? path : path.substr(separator + 1));
}

// The records of `content` for their DA lines; with `names`, only the records whose file name is
// one of them get their lines, the others their path alone.
std::vector<FileLineList> parse_line_lists(std::string_view content, const std::unordered_set<std::string>* names) {
  std::vector<FileLineList> records;
  std::optional<FileLineList> open;
  bool wanted = true;
  // DA lines in reading order; a later line for the same number replaces the earlier flag. They
  // mostly come ascending, and then need no sorting.
  auto close = [&] {
    LineList& lines = open->lines;
    auto not_ascending = [](const auto& a, const auto& b) { return a.first >= b.first; };
    if (std::adjacent_find(lines.begin(), lines.end(), not_ascending) != lines.end()) {
      std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      std::size_t kept = 0;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        if (kept > 0 && lines[kept - 1].first == lines[i].first) {
          lines[kept - 1].second = lines[i].second;
        } else {
          lines[kept++] = lines[i];
        }
      }
      lines.resize(kept);
    }
    records.push_back(std::move(*open));
    open.reset();
  };
  text::for_each_line(content, [&](std::string_view line) {
    if (line.size() < 3) return;
    if (line.front() == 'D') {
      if (!open || !wanted) return;
      if (auto v = value_of(line, "DA:")) {
        if (auto entry = parse_da(*v)) open->lines.emplace_back(entry->first, entry->second > 0);
      }
    } else if (auto path = value_of(line, "SF:")) {
      if (open) close();
      open = FileLineList{.path = std::string(*path), .lines = {}};
      wanted = names == nullptr || names->contains(file_name_of(*path));
    } else if (open && line == "end_of_record") {
      close();
    }
  });
  if (open) close();
  return records;
}

}  // namespace

std::vector<FileLineList> parse_lcov_line_lists(std::string_view content) { return parse_line_lists(content, nullptr); }

std::vector<FileLineCoverage> parse_lcov_line_content(std::string_view content) {
  std::vector<FileLineCoverage> records;
  for (auto& record : parse_lcov_line_lists(content)) {
    records.push_back({.path = std::move(record.path), .lines = LineMap(record.lines.begin(), record.lines.end())});
  }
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

Result<std::vector<FileCoverage>> parse_lcov_files(const fs::path& path) { return read_records(path, parse_lcov_content); }

Result<std::vector<FileLineCoverage>> parse_lcov_line_coverage(const fs::path& path) {
  return read_records(path, parse_lcov_line_content);
}

Result<CoverageSummary> summary_for_lcov(const fs::path& path, const CoverageIgnore& ignore) {
  auto records = parse_lcov_files(path);
  if (!records) return std::unexpected(std::move(records.error()));
  CoverageSummary sum;
  for (const auto& record : *records) {
    if (!ignore.is_ignored(record.path)) sum += record.summary();
  }
  return sum;
}

Result<std::optional<CoverageSummary>> merged_summary(const std::vector<fs::path>& files, const CoverageIgnore& ignore) {
  auto merged = merge_existing(files);
  if (!merged) return std::unexpected(std::move(merged.error()));
  if (!*merged) return std::optional<CoverageSummary>{};
  return std::optional{(*merged)->summary(ignore)};
}

Result<CoverageSummary> merged_summary_of(const std::vector<fs::path>& files, const std::set<std::string>& sources,
                                          const CoverageIgnore& ignore) {
  if (sources.empty()) return CoverageSummary{};
  auto merged = merge_existing(files, &sources);
  if (!merged) return std::unexpected(std::move(merged.error()));
  return *merged ? (*merged)->summary(ignore) : CoverageSummary{};
}

bool path_matches_changed(std::string_view lcov_path, const std::vector<std::string>& changed) {
  const std::string source = forward_slashes(lcov_path);
  return std::any_of(changed.begin(), changed.end(),
                     [&](const std::string& changed_path) { return match_strength(source, forward_slashes(changed_path)) > 0; });
}

std::vector<std::size_t> matching_records(const std::vector<FileCoverage>& records, std::string_view path) {
  return best_matches(records, path);
}

std::vector<std::size_t> matching_records(const std::vector<FileLineCoverage>& records, std::string_view path) {
  return best_matches(records, path);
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

std::optional<CoverageSummary> find_file_summary(const std::vector<FileCoverage>& records, std::string_view path) {
  auto matches = best_matches(records, path);
  if (matches.empty()) return std::nullopt;
  return records[matches.front()].summary();
}

Result<std::vector<ChangedFileCoverage>> file_coverage_for_project(const std::optional<fs::path>& unit,
                                                                   const std::optional<fs::path>& integration,
                                                                   const std::optional<fs::path>& total,
                                                                   const std::vector<std::string>& changed,
                                                                   const CoverageIgnore& ignore) {
  auto records_of = [&](const std::optional<fs::path>& file) -> Result<std::vector<FileCoverage>> {
    if (!file) return std::vector<FileCoverage>{};
    auto records = parse_lcov_files(*file);
    if (!records) return std::unexpected(std::move(records.error()));
    return ignore.filter_file_coverage(std::move(*records));
  };
  auto unit_records = records_of(unit);
  if (!unit_records) return std::unexpected(std::move(unit_records.error()));
  auto integration_records = records_of(integration);
  if (!integration_records) return std::unexpected(std::move(integration_records.error()));
  auto total_records = records_of(total);
  if (!total_records) return std::unexpected(std::move(total_records.error()));
  return file_coverage_for_records(*unit_records, *integration_records, *total_records, changed, ignore);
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
  // The first record of the chosen source, as find_file_summary picks it.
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

LineMap merge_line_coverage_maps(const LineMap& a, const LineMap& b) {
  LineMap merged = a;
  merge_into(merged, b);
  return merged;
}

LineMap line_coverage_for_path(const std::vector<FileLineCoverage>& records, std::string_view path) {
  LineMap lines;
  for (std::size_t i : best_matches(records, path)) merge_into(lines, records[i].lines);
  return lines;
}

Result<LineMap> merge_line_coverage_from_lcovs(const std::optional<fs::path>& unit,
                                               const std::optional<fs::path>& integration,
                                               const std::optional<fs::path>& total, std::string_view path,
                                               const CoverageIgnore& ignore) {
  std::vector<std::vector<FileLineCoverage>> files;
  SourcePaths sources;
  for (const auto* file : {&unit, &integration, &total}) {
    if (!*file) continue;
    auto records = parse_lcov_line_coverage(**file);
    if (!records) return std::unexpected(std::move(records.error()));
    files.push_back(ignore.filter_line_coverage(std::move(*records)));
    sources.add(files.back());
  }
  return lines_of_source(files, sources.best_for(path));
}

Result<LineMap> merge_line_coverage_for_project_file(const run_dir::RunDir& run, std::string_view project,
                                                     const std::vector<std::string>& packages, std::string_view path,
                                                     const CoverageIgnore& ignore) {
  const CoveragePaths paths(run, project);
  std::vector<std::vector<FileLineCoverage>> files;
  SourcePaths sources;
  for (const auto& package : packages) {
    for (const fs::path& file : {paths.kind_lcov_file(package, config::TestKind::Unit), paths.lcov_file(package)}) {
      auto records = parse_lcov_line_coverage(file);
      if (!records) return std::unexpected(std::move(records.error()));
      files.push_back(ignore.filter_line_coverage(std::move(*records)));
      sources.add(files.back());
    }
  }
  return lines_of_source(files, sources.best_for(path));
}

namespace {

// The union of the lists of every record of `source` among `records`.
LineList lines_of_source(const std::vector<FileLineList>& records, std::string_view source) {
  LineList lines;
  for (std::size_t i : records_of_source(records, all_indices(records.size()), source)) {
    lines = lines.empty() ? records[i].lines : merge_line_lists(lines, records[i].lines);
  }
  return lines;
}

Result<ProjectLineCoverage> load_line_coverage(const run_dir::RunDir& run, std::string_view project,
                                               const std::vector<std::string>& packages, const CoverageIgnore& ignore,
                                               const std::unordered_set<std::string>* names) {
  const CoveragePaths paths(run, project);
  ProjectLineCoverage coverage;
  for (const auto& package : packages) {
    for (const fs::path& file : {paths.kind_lcov_file(package, config::TestKind::Unit), paths.lcov_file(package)}) {
      auto content = korvex_common::files::exists(file) ? read_lcov(file) : Result<std::string>(std::string());
      if (!content) return std::unexpected(std::move(content.error()));
      std::vector<FileLineList> records = parse_line_lists(*content, names);
      std::erase_if(records, [&](const FileLineList& record) { return ignore.is_ignored(record.path); });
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

LineCoverageIndex index_line_coverage(std::vector<FileLineList> records) {
  LineCoverageIndex index;
  for (auto& record : records) index.by_file_name[file_name_of(record.path)].push_back(std::move(record));
  return index;
}

LineMap line_coverage_for_path(const LineCoverageIndex& index, std::string_view path) {
  auto found = index.by_file_name.find(file_name_of(path));
  if (found == index.by_file_name.end()) return {};
  auto source = SourcePaths(found->second).best_for(path);
  if (!source) return {};
  const LineList lines = lines_of_source(found->second, *source);
  return LineMap(lines.begin(), lines.end());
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
  LineList lines;
  for (const auto& file : coverage.files) {
    auto found = file.by_file_name.find(std::string(last_component(*source)));
    if (found == file.by_file_name.end()) continue;
    const LineList more = lines_of_source(found->second, *source);
    lines = lines.empty() ? more : merge_line_lists(lines, more);
  }
  return LineMap(lines.begin(), lines.end());
}

}  // namespace korvex::coverage
