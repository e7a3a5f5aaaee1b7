#include "korvex/coverage_merge.hpp"

#include <algorithm>
#include <iterator>
#include <map>

#include <fmt/format.h>

#include "korvex/lcov_text.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::coverage {
namespace {

namespace text = korvex_common::text;
using korvex_common::paths::lossy_text;
using korvex_common::text::saturating_add;
using lcov_text::counter;
using lcov_text::value_of;

// Entries gathered in reading order, a key repeated as often as it was read: appending is cheaper
// than keeping a tree per record, and `settle` orders them once.
template <class Value>
using Entries = std::vector<std::pair<Value, std::uint64_t>>;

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
        if (auto entry = lcov_text::parse_da(*da)) open->lines.emplace_back(entry->first, entry->second);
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
      lcov_text::settle(r.lines, sum);
      lcov_text::settle(r.function_lines, keep_first);
      lcov_text::settle(r.function_hits, sum);
    }
  }

  // The counters the rendered records state, summed over the sources the rules do not ignore.
  CoverageSummary summary(const CoverageIgnore& ignore) {
    settle_all();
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
      lcov_text::write_test_name(out, r.test_name);
      lcov_text::write_source(out, path);
      for (const auto& [name, line] : r.function_lines) lcov_text::write_function(out, line, name);
      for (const auto& [name, hits] : r.function_hits) lcov_text::write_function_hits(out, hits, name);
      lcov_text::write_function_totals(out, r.function_hits.size(), hit(r.function_hits));
      if (!r.branches.empty()) {
        std::uint64_t branches_hit = 0;
        for (const auto& [key, taken] : r.branches) {
          lcov_text::write_branch(out, key.first, key.second, taken);
          if (taken.value_or(0) > 0) ++branches_hit;
        }
        lcov_text::write_branch_totals(out, r.branches.size(), branches_hit);
      }
      for (const auto& [line, count] : r.lines) lcov_text::write_line(out, line, count);
      lcov_text::write_record_end(out, r.lines.size(), hit(r.lines));
    }
  }

  // How many entries have a count above 0.
  template <class Value>
  static std::uint64_t hit(const Entries<Value>& entries) {
    auto counted = [](const auto& entry) { return entry.second > 0; };
    return static_cast<std::uint64_t>(std::count_if(entries.begin(), entries.end(), counted));
  }
};

Status merge_in_process(const std::vector<fs::path>& inputs, const fs::path& output) {
  MergedFiles merged;
  for (const auto& input : inputs) {
    KORVEX_TRY_ASSIGN(const std::string content, korvex_common::files::read_utf8(input));
    merged.add(content);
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
    KORVEX_TRY_ASSIGN(const std::optional<std::string> content, lcov_text::read_existing(input));
    if (!content) continue;
    if (!merged) merged.emplace().only = only;
    merged->add(*content);
  }
  return merged;
}

}  // namespace

Status merge_lcov_files(const std::vector<fs::path>& inputs, const fs::path& output) {
  std::vector<fs::path> kept;
  std::copy_if(inputs.begin(), inputs.end(), std::back_inserter(kept), [](const fs::path& input) { return korvex_common::files::exists(input); });
  if (kept.empty()) return {};
  if (kept.size() == 1) {
    if (auto copied = korvex_common::files::copy_file(kept.front(), output); !copied) {
      const std::string what = fmt::format("copy {} to {}", lossy_text(kept.front()), lossy_text(output));
      return std::unexpected(std::move(copied.error()).context(what));
    }
    return {};
  }
  return merge_in_process(kept, output);
}

Result<std::optional<CoverageSummary>> merged_summary(const std::vector<fs::path>& files, const CoverageIgnore& ignore) {
  KORVEX_TRY_ASSIGN(std::optional<MergedFiles> merged, merge_existing(files));
  if (!merged) return std::optional<CoverageSummary>{};
  return std::optional{merged->summary(ignore)};
}

Result<CoverageSummary> merged_summary_of(const std::vector<fs::path>& files, const std::set<std::string>& sources,
                                          const CoverageIgnore& ignore) {
  if (sources.empty()) return CoverageSummary{};
  KORVEX_TRY_ASSIGN(std::optional<MergedFiles> merged, merge_existing(files, &sources));
  return merged ? merged->summary(ignore) : CoverageSummary{};
}

}  // namespace korvex::coverage
