#include "korvex/tracefile.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <memory>
#include <queue>

#include "korvex/lcov_text.hpp"
#include "korvex_common/background.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/platform.hpp"
#include "korvex_common/text.hpp"

namespace korvex::coverage {
namespace {

namespace text = korvex_common::text;
using lcov_text::counter;
using lcov_text::value_of;
using korvex_common::paths::lossy_text;
using text::saturating_add;

bool by_line(const LineEntry& a, const LineEntry& b) { return a.line < b.line; }

void sum_into(LineEntry& into, const LineEntry& more) { into.count = saturating_add(into.count, more.count); }

// The lines of a record just read ordered, each once: its counts summed, the last DA line of the
// number deciding whether it is covered.
void settle_record_lines(std::vector<LineEntry>& lines) {
  auto not_ascending = [](const LineEntry& a, const LineEntry& b) { return !(a.line < b.line); };
  if (std::adjacent_find(lines.begin(), lines.end(), not_ascending) == lines.end()) return;
  std::stable_sort(lines.begin(), lines.end(), by_line);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (kept > 0 && lines[kept - 1].line == lines[i].line) {
      sum_into(lines[kept - 1], lines[i]);
      lines[kept - 1].covered = lines[i].covered;
    } else {
      lines[kept++] = lines[i];
    }
  }
  lines.resize(kept);
}

// The first position in `lines[from, end)` whose line is not below `line` (`end` when none),
// looked for in doubling steps from `from`: ascending look-ups cost what their gaps do.
std::size_t seek_line(const std::vector<LineEntry>& lines, std::size_t from, std::size_t end, std::uint32_t line) {
  std::size_t step = 1;
  while (from + step <= end && lines[from + step - 1].line < line) {
    from += step;
    step *= 2;
  }
  auto first = lines.begin() + static_cast<std::ptrdiff_t>(from);
  auto last = lines.begin() + static_cast<std::ptrdiff_t>(std::min(from + step, end));
  auto below = [](const LineEntry& entry, std::uint32_t value) { return entry.line < value; };
  return static_cast<std::size_t>(std::lower_bound(first, last, line, below) - lines.begin());
}

// Joins `more` into `into`, both ascending with each line once: a line of both gets the counts
// summed and is covered when either is. A line already there is folded in place and a new one
// appended, and only new lines among the old ones cost a merge, so that many small records of one
// source join in one pass.
void join_lines(std::vector<LineEntry>& into, const std::vector<LineEntry>& more) {
  if (into.empty()) {
    into = more;
    return;
  }
  const std::size_t old_end = into.size();
  std::size_t at = 0;
  for (const LineEntry& entry : more) {
    at = seek_line(into, at, old_end, entry.line);
    if (at < old_end && into[at].line == entry.line) {
      sum_into(into[at], entry);
      into[at].covered = into[at].covered || entry.covered;
    } else {
      into.push_back(entry);
    }
  }
  if (old_end < into.size() && !(into[old_end - 1].line < into[old_end].line)) {
    std::inplace_merge(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(old_end), into.end(), by_line);
  }
}

// A run holds every package's tracefiles at once: the room a vector grew into beyond its entries
// (up to as much again) is given back once they are settled.
template <class Entry>
void fit(std::vector<Entry>& entries) {
  if (entries.capacity() > entries.size() + entries.size() / 8) entries.shrink_to_fit();
}

// How function entries of one name fold: the first line text read stays, the hits add up.
void keep_first_text(const std::string&, const std::string&) {}
void add_hits(std::uint64_t& hits, std::uint64_t more) { hits = saturating_add(hits, more); }

void keep_largest(CoverageSummary& into, const CoverageSummary& more) {
  into.lines_hit = std::max(into.lines_hit, more.lines_hit);
  into.lines_found = std::max(into.lines_found, more.lines_found);
  into.functions_hit = std::max(into.functions_hit, more.functions_hit);
  into.functions_found = std::max(into.functions_found, more.functions_found);
}

// Entries without hits for the functions that FN lines name and no FNDA line does, joined with
// the hits of a record whose entries are settled.
void add_unhit_functions(SourceRecord& record) {
  std::vector<std::pair<std::string, std::uint64_t>> unhit;
  auto hit = record.function_hits.begin();
  for (const auto& [name, line] : record.function_lines) {
    while (hit != record.function_hits.end() && hit->first < name) ++hit;
    if (hit == record.function_hits.end() || hit->first != name) unhit.emplace_back(name, 0);
  }
  lcov_text::join_settled(record.function_hits, unhit, add_hits);
}

// The function entries of a record just read settled: a function an FN line names has hits,
// none when no FNDA line names it.
void settle_functions(SourceRecord& record) {
  auto& lines = record.function_lines;
  auto& hits = record.function_hits;
  if (lcov_text::is_settled(lines)) {
    lcov_text::settle(hits, add_hits);
  } else {
    // FN and FNDA lines mostly name the same functions in one order: sorted once for both.
    auto name = [](const auto& entry) -> const std::string& { return entry.first; };
    const bool same_names = std::ranges::equal(lines, hits, std::ranges::equal_to{}, name, name);
    const std::vector<std::size_t> order = lcov_text::settled_order(lines);
    lcov_text::settle_in_order(lines, order, keep_first_text);
    if (same_names) {
      lcov_text::settle_in_order(hits, order, add_hits);
    } else {
      lcov_text::settle(hits, add_hits);
    }
  }
  add_unhit_functions(record);
}

void add_function(SourceRecord& record, std::string_view value) {
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos || !text::parse_u32(value.substr(0, comma))) return;
  std::size_t name_at = comma + 1;
  // Newer lcov writes "FN:start,end,name"; keep the end line with the start.
  const std::size_t second = value.find(',', name_at);
  if (second != std::string_view::npos && text::parse_u32(value.substr(name_at, second - name_at))) name_at = second + 1;
  if (name_at >= value.size()) return;
  record.function_lines.emplace_back(std::string(value.substr(name_at)), std::string(value.substr(0, name_at - 1)));
}

void add_branch(SourceRecord& record, std::uint32_t line, std::string block_branch, std::optional<std::uint64_t> taken) {
  auto [it, fresh] = record.branches.try_emplace({line, std::move(block_branch)}, taken);
  if (!fresh && taken) it->second = saturating_add(it->second.value_or(0), *taken);
}

void add_branch_line(SourceRecord& record, std::string_view value) {
  const std::size_t first = value.find(',');
  const std::size_t last = value.rfind(',');
  if (first == std::string_view::npos || last == first) return;
  auto line = text::parse_u32(value.substr(0, first));
  if (!line) return;
  std::string_view taken_text = value.substr(last + 1);
  std::optional<std::uint64_t> taken;
  if (taken_text != "-") taken = counter(taken_text);
  add_branch(record, *line, std::string(value.substr(first + 1, last - first - 1)), taken);
}

void merge_record_into(SourceRecord& into, const SourceRecord& more) {
  join_lines(into.lines, more.lines);
  fit(into.lines);
  lcov_text::join_settled(into.function_lines, more.function_lines, keep_first_text);
  lcov_text::join_settled(into.function_hits, more.function_hits, add_hits);
  fit(into.function_lines);
  fit(into.function_hits);
  for (const auto& [key, taken] : more.branches) add_branch(into, key.first, key.second, taken);
  keep_largest(into.stated, more.stated);
}

template <class Value>
std::uint64_t count_above_zero(const std::vector<std::pair<std::string, Value>>& entries) {
  return static_cast<std::uint64_t>(
      std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return entry.second > 0; }));
}

void render_record(const std::string& path, const SourceRecord& r, std::string& out) {
  lcov_text::write_test_name(out, r.test_name);
  lcov_text::write_source(out, path);
  for (const auto& [name, line] : r.function_lines) lcov_text::write_function(out, line, name);
  for (const auto& [name, hits] : r.function_hits) lcov_text::write_function_hits(out, hits, name);
  if (r.function_hits.empty()) {
    lcov_text::write_function_totals(out, r.stated.functions_found, r.stated.functions_hit);
  } else {
    lcov_text::write_function_totals(out, r.function_hits.size(), count_above_zero(r.function_hits));
  }
  if (!r.branches.empty()) {
    std::uint64_t branches_hit = 0;
    for (const auto& [key, taken] : r.branches) {
      lcov_text::write_branch(out, key.first, key.second, taken);
      if (taken.value_or(0) > 0) ++branches_hit;
    }
    lcov_text::write_branch_totals(out, r.branches.size(), branches_hit);
  }
  for (const LineEntry& entry : r.lines) lcov_text::write_line(out, entry.line, entry.count);
  if (r.lines.empty()) {
    lcov_text::write_record_end(out, r.stated.lines_found, r.stated.lines_hit);
  } else {
    auto executed = [](const LineEntry& entry) { return entry.count > 0; };
    lcov_text::write_record_end(out, r.lines.size(),
                                static_cast<std::uint64_t>(std::count_if(r.lines.begin(), r.lines.end(), executed)));
  }
}

// Each source of the tracefiles once, in path order, with its records: one per tracefile that
// holds it, in the tracefiles' order.
void for_each_source(const std::vector<const Tracefile*>& tracefiles,
                     const std::function<void(const std::string&, const std::vector<const SourceRecord*>&)>& visit) {
  using Position = std::pair<std::map<std::string, SourceRecord>::const_iterator, std::size_t>;
  auto later = [](const Position& a, const Position& b) {
    return a.first->first != b.first->first ? a.first->first > b.first->first : a.second > b.second;
  };
  std::priority_queue<Position, std::vector<Position>, decltype(later)> next(later);
  for (std::size_t i = 0; i < tracefiles.size(); ++i) {
    if (!tracefiles[i]->sources.empty()) next.emplace(tracefiles[i]->sources.begin(), i);
  }
  std::vector<const SourceRecord*> records;
  std::vector<Position> advanced;
  while (!next.empty()) {
    const std::string& path = next.top().first->first;
    records.clear();
    advanced.clear();
    while (!next.empty() && next.top().first->first == path) {
      Position at = next.top();
      next.pop();
      records.push_back(&at.first->second);
      advanced.push_back(at);
    }
    visit(path, records);
    for (Position& at : advanced) {
      if (++at.first != tracefiles[at.second]->sources.end()) next.push(at);
    }
  }
}

// One record of the source from several: the first, or their merge.
template <class Use>
void with_merged(const std::vector<const SourceRecord*>& records, Use use) {
  if (records.size() == 1) {
    use(*records.front());
    return;
  }
  SourceRecord merged = *records.front();
  for (std::size_t i = 1; i < records.size(); ++i) merge_record_into(merged, *records[i]);
  use(merged);
}

// Appends a line of `text` and a "\n": the one that ends it there, at once with it, when it has one.
void append_line(std::string& out, std::string_view line, std::string_view text) {
  const auto end = static_cast<std::size_t>(line.data() - text.data()) + line.size();
  if (end < text.size() && text[end] == '\n') {
    out.append(line.data(), line.size() + 1);
  } else {
    out.append(line).push_back('\n');
  }
}

// The source's path relative to the root as an imported file names it; none when it lies outside.
std::optional<std::string> relative_source(const fs::path& canonical, const fs::path& root) {
  if (auto relative = korvex_common::paths::canonical_relative(canonical.native(), root.native())) {
    return text::lossy_utf8(*relative);
  }
  auto relative = korvex_common::paths::strip_prefix(canonical, root);
  if (!relative) return std::nullopt;
  return lossy_text(*relative);
}

// Where an import's source paths lead: each SF text is mapped to a host path, then made relative
// to the root.
struct SourceMapping {
  const fs::path& canonical_root;
  const std::function<fs::path(std::string_view)>& source_path;
};

// One piece of a file imported on its own: the text it wrote and the tracefile it read, with what
// depends on the reader's state where it begins, which only the pieces before it know. Joined in
// order, the pieces give what one reader of every line gives.
struct ImportedPiece {
  std::string out;
  Tracefile tracefile;
  // Read on a thread of its own: its records lie in that thread's allocator arena.
  bool on_own_thread = false;
  // Left unfinished until the piece is joined: the next piece may go on with its open record.
  TracefileReader reader{tracefile};
  // Its own: a piece's directories are mostly its alone, as tracefiles list sources in path order.
  korvex_common::paths::CanonicalResolver resolver;
  std::optional<std::string> first_outside;
  std::optional<korvex_common::error::Error> failure;
  std::optional<std::string> test_name;  // the value of its last TN line
  // The sources first read before its first TN line: they take the name of the TN before the piece.
  std::vector<std::string> unnamed;
  // Whether lines come before its first SF or end_of_record line, which a record open before it
  // would take.
  bool continues_record = false;
  // Whether a record is open at its end; none when it reads no SF or end_of_record line.
  std::optional<bool> ends_open;
};

// What the one reader of the whole input would hold where the next piece begins.
struct ReaderState {
  std::string test_name;
  bool open = false;
};

// Where the first "end_of_record" line at `from` or after ends, past its "\n"; none when no such
// line ends with one. A line is what `text::for_each_line` makes one.
std::optional<std::size_t> record_end_from(std::string_view text, std::size_t from) {
  constexpr std::string_view end_line = "end_of_record";
  for (std::size_t at = text.find(end_line, from); at != std::string_view::npos; at = text.find(end_line, at + 1)) {
    if (at > 0 && text[at - 1] != '\n') continue;
    std::size_t after = at + end_line.size();
    if (after < text.size() && text[after] == '\r') ++after;
    if (after < text.size() && text[after] == '\n') return after + 1;
  }
  return std::nullopt;
}

// The text cut into pieces of near equal size, each but the last ending after a record.
std::vector<std::string_view> split_at_records(std::string_view text, const ImportSplit& split) {
  const std::size_t by_size = split.min_piece_bytes == 0 ? split.pieces : text.size() / split.min_piece_bytes;
  const std::size_t wanted = std::clamp<std::size_t>(by_size, 1, std::max<std::size_t>(split.pieces, 1));
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 1; i < wanted && start < text.size(); ++i) {
    const std::optional<std::size_t> end = record_end_from(text, std::max(start, text.size() / wanted * i));
    if (!end) break;
    pieces.push_back(text.substr(start, *end - start));
    start = *end;
  }
  if (start < text.size() || pieces.empty()) pieces.push_back(text.substr(start));
  return pieces;
}

// Notes what a line the reader took tells of the state at the piece's ends.
void note_state(ImportedPiece& piece, std::string_view line) {
  if (line == "end_of_record") {
    piece.ends_open = false;
  } else if (auto name = value_of(line, "TN:")) {
    piece.test_name = std::string(*name);
  } else if (!piece.ends_open) {
    piece.continues_record = true;
  }
}

// Imports the lines of `text`, all of them or those after a failure, into the piece.
void import_piece(std::string_view text, const SourceMapping& mapping, ImportedPiece& piece) {
  // Near its input's size: only the source paths change.
  piece.out.reserve(piece.out.size() + text.size());
  bool skipping = false;  // inside a record whose source lies outside the root
  text::for_each_line(text, [&](std::string_view line) {
    if (piece.failure) return;
    if (skipping) {
      if (line == "end_of_record") skipping = false;
      return;
    }
    if (!lcov_text::has_key(line, "SF:")) {
      append_line(piece.out, line, text);
      piece.reader.line(line);
      note_state(piece, line);
      return;
    }
    const fs::path mapped = mapping.source_path(line.substr(3));
    auto canonical = piece.resolver.canonical(mapped);
    if (!canonical) {
      piece.failure = std::move(canonical.error()).context("coverage source " + lossy_text(mapped));
      return;
    }
    const std::optional<std::string> relative = relative_source(*canonical, mapping.canonical_root);
    if (!relative) {
      if (!piece.first_outside) piece.first_outside = lossy_text(*canonical);
      skipping = true;
      return;
    }
    const std::size_t written = piece.out.size();
    lcov_text::write_source(piece.out, *relative);
    const std::string_view source_line = std::string_view(piece.out).substr(written, piece.out.size() - written - 1);
    piece.reader.line(source_line);
    // By the path the reader keeps the record under: the value of the line, trimmed.
    if (!piece.test_name) piece.unnamed.emplace_back(*value_of(source_line, "SF:"));
    piece.ends_open = true;
  });
}

// The pieces imported, the first on the calling thread and each other on one of its own.
std::vector<std::unique_ptr<ImportedPiece>> import_pieces(const std::vector<std::string_view>& texts,
                                                          const SourceMapping& mapping) {
  std::vector<std::unique_ptr<ImportedPiece>> pieces;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    pieces.push_back(std::make_unique<ImportedPiece>());
    pieces.back()->on_own_thread = i > 0;
  }
  std::vector<std::future<void>> others;
  for (std::size_t i = 1; i < texts.size(); ++i) {
    others.push_back(korvex_common::background::start([&, i] { import_piece(texts[i], mapping, *pieces[i]); }));
  }
  import_piece(texts.front(), mapping, *pieces.front());
  for (auto& other : others) other.get();
  return pieces;
}

// Joins the piece's records into the import as its reader would have gone on with the state
// before it, and moves that state past it.
void join_piece(ImportedPiece& piece, ImportedLcov& imported, ReaderState& state) {
  piece.reader.finish();
  for (const std::string& path : piece.unnamed) piece.tracefile.sources.at(path).test_name = state.test_name;
  // Records read on another thread are copied: the memory the run frees of them later (another
  // phase merged in, the lines kept alone once the merged file is written) is then free for what
  // it allocates next, as it would not be in that thread's arena.
  if (piece.on_own_thread) {
    merge_into(imported.tracefile, piece.tracefile);
  } else {
    merge_into(imported.tracefile, std::move(piece.tracefile));
  }
  piece.tracefile = Tracefile();
  if (!imported.first_outside) imported.first_outside = std::move(piece.first_outside);
  if (piece.test_name) state.test_name = std::move(*piece.test_name);
  state.open = piece.ends_open.value_or(state.open);
}

// The text of every piece, in order, as the file at `target`, replaced as `files::write_bytes`
// replaces one. Errors: "create {directory}", "write {target}".
korvex_common::error::Status write_pieces(const fs::path& target, const std::vector<std::unique_ptr<ImportedPiece>>& pieces) {
  namespace files = korvex_common::files;
  if (auto made = files::create_dirs(target.parent_path()); !made) {
    return std::unexpected(std::move(made.error()).context("create " + lossy_text(target.parent_path())));
  }
  auto written = [&]() -> korvex_common::error::Status {
    KORVEX_TRY_ASSIGN(files::Replacement replacement, files::Replacement::begin(target));
    for (const auto& piece : pieces) KORVEX_TRY(replacement.write(piece->out));
    return replacement.commit();
  }();
  if (!written) return std::unexpected(std::move(written.error()).context("write " + lossy_text(target)));
  return {};
}

}  // namespace

void TracefileReader::close() {
  if (open_ == nullptr) return;
  settle_record_lines(record_.lines);
  settle_functions(record_);
  merge_record_into(*open_, record_);
  // Emptied, keeping their room for the next record.
  record_.lines.clear();
  record_.function_lines.clear();
  record_.function_hits.clear();
  record_.stated = {};
  open_ = nullptr;
}

void TracefileReader::line(std::string_view line) {
  if (line.size() < 3) return;
  // The keys differ in their first letter but for the function and branch keys.
  switch (line.front()) {
    case 'T':
      if (keep_ == Keep::lines) return;
      if (auto v = value_of(line, "TN:")) test_name_ = *v;
      return;
    case 'B':
    case 'F':
      // The function and branch lines (FN, FNDA, FNF, FNH, BRDA, BRF, BRH).
      if (keep_ == Keep::lines) return;
      break;
    case 'S':
      if (auto path = value_of(line, "SF:")) {
        close();
        // Tracefiles mostly list their sources in path order: each then goes in at the end at once.
        const std::size_t before = into_.sources.size();
        auto it = into_.sources.try_emplace(into_.sources.end(), std::string(*path));
        if (into_.sources.size() != before) it->second.test_name = test_name_;
        open_ = &it->second;
      }
      return;
    case 'e':
      if (line == "end_of_record") close();
      return;
    default:
      break;
  }
  if (open_ == nullptr) return;
  if (lcov_text::has_key(line, "DA:")) {
    // parse_da trims each number itself.
    if (auto entry = lcov_text::parse_da(line.substr(3))) record_.lines.push_back({entry->first, entry->second > 0, entry->second});
  } else if (auto fn = value_of(line, "FN:")) {
    add_function(record_, *fn);
  } else if (auto fnda = value_of(line, "FNDA:")) {
    const std::size_t comma = fnda->find(',');
    if (comma == std::string_view::npos || comma + 1 == fnda->size()) return;
    record_.function_hits.emplace_back(std::string(fnda->substr(comma + 1)), counter(text::trim(fnda->substr(0, comma))));
  } else if (auto brda = value_of(line, "BRDA:")) {
    add_branch_line(*open_, *brda);
  } else if (auto lf = value_of(line, "LF:")) {
    record_.stated.lines_found = counter(*lf);
  } else if (auto lh = value_of(line, "LH:")) {
    record_.stated.lines_hit = counter(*lh);
  } else if (auto fnf = value_of(line, "FNF:")) {
    record_.stated.functions_found = counter(*fnf);
  } else if (auto fnh = value_of(line, "FNH:")) {
    record_.stated.functions_hit = counter(*fnh);
  }
}

void TracefileReader::finish() { close(); }

Tracefile parse_tracefile(std::string_view content) {
  Tracefile tracefile;
  TracefileReader reader(tracefile);
  text::for_each_line(content, [&](std::string_view line) { reader.line(line); });
  reader.finish();
  return tracefile;
}

Result<std::optional<Tracefile>> read_tracefile(const fs::path& path) {
  KORVEX_TRY_ASSIGN(const std::optional<std::string> content, lcov_text::read_existing(path));
  if (!content) return std::optional<Tracefile>{};
  return std::optional(parse_tracefile(*content));
}

void merge_into(Tracefile& into, const Tracefile& more) {
  for (const auto& [path, record] : more.sources) {
    // Sources after all of `into`'s, as the pieces of one file come, go in at the end at once.
    if (into.sources.empty() || into.sources.rbegin()->first < path) {
      into.sources.emplace_hint(into.sources.end(), path, record);
      continue;
    }
    auto [it, fresh] = into.sources.try_emplace(path, record);
    if (!fresh) merge_record_into(it->second, record);
  }
}

void merge_into(Tracefile& into, Tracefile&& more) {
  if (into.sources.empty()) {
    into.sources.swap(more.sources);
    return;
  }
  // The records `into` lacks change hands node and all; those left join the ones it has.
  into.sources.merge(more.sources);
  for (const auto& [path, record] : more.sources) merge_record_into(into.sources.find(path)->second, record);
  more.sources.clear();
}

void render(const Tracefile& tracefile, std::string& out) {
  for (const auto& [path, record] : tracefile.sources) render_record(path, record, out);
}

void render(const std::vector<const Tracefile*>& tracefiles, std::string& out) {
  if (tracefiles.size() == 1) return render(*tracefiles.front(), out);
  for_each_source(tracefiles, [&](const std::string& path, const std::vector<const SourceRecord*>& records) {
    with_merged(records, [&](const SourceRecord& record) { render_record(path, record, out); });
  });
}

void keep_figures_only(Tracefile& tracefile) {
  // Assigned fresh containers, as `= {}` would keep their room.
  for (auto& [path, record] : tracefile.sources) {
    record.test_name = std::string();
    record.function_lines = std::vector<std::pair<std::string, std::string>>();
    record.branches.clear();
  }
}

Tracefile sums_only(const Tracefile& tracefile, const std::set<std::string>& whole) {
  Tracefile sums;
  for (const auto& [path, record] : tracefile.sources) {
    SourceRecord& kept = sums.sources.emplace_hint(sums.sources.end(), path, SourceRecord{})->second;
    if (whole.contains(path)) {
      kept.lines = record.lines;
      kept.function_hits = record.function_hits;
      kept.stated = record.stated;
    } else {
      // With no lines and no functions, the figures are the totals stated.
      kept.stated = summary_of(record);
    }
  }
  return sums;
}

CoverageSummary summary_of(const SourceRecord& record) {
  CoverageSummary summary = record.stated;
  if (!record.lines.empty()) {
    summary.lines_found = record.lines.size();
    summary.lines_hit = static_cast<std::uint64_t>(
        std::count_if(record.lines.begin(), record.lines.end(), [](const LineEntry& entry) { return entry.covered; }));
  }
  if (!record.function_hits.empty()) {
    summary.functions_found = record.function_hits.size();
    summary.functions_hit = count_above_zero(record.function_hits);
  }
  return summary;
}

CoverageSummary summary_of(const Tracefile& tracefile, const CoverageIgnore& ignore) {
  CoverageSummary sum;
  for (const auto& [path, record] : tracefile.sources) {
    if (!ignore.is_ignored(path)) sum += summary_of(record);
  }
  return sum;
}

Result<CoverageSummary> summary_for_lcov(const fs::path& path, const CoverageIgnore& ignore) {
  KORVEX_TRY_ASSIGN(const std::optional<Tracefile> tracefile, read_tracefile(path));
  return tracefile ? summary_of(*tracefile, ignore) : CoverageSummary{};
}

CoverageSummary merged_summary(const std::vector<const Tracefile*>& tracefiles, const CoverageIgnore& ignore,
                               const std::set<std::string>* only) {
  CoverageSummary sum;
  auto add = [&](const std::vector<const SourceRecord*>& records) {
    with_merged(records, [&](const SourceRecord& record) { sum += summary_of(record); });
  };
  if (only != nullptr) {
    std::vector<const SourceRecord*> records;
    for (const std::string& path : *only) {
      if (ignore.is_ignored(path)) continue;
      records.clear();
      for (const Tracefile* tracefile : tracefiles) {
        if (const SourceRecord* record = find_source(*tracefile, path)) records.push_back(record);
      }
      if (!records.empty()) add(records);
    }
    return sum;
  }
  for_each_source(tracefiles, [&](const std::string& path, const std::vector<const SourceRecord*>& records) {
    if (!ignore.is_ignored(path)) add(records);
  });
  return sum;
}

const Tracefile* PackageTracefiles::phase(std::string_view name) const {
  auto found = phases.find(std::string(name));
  return found == phases.end() ? nullptr : &found->second;
}

const SourceRecord* find_source(const Tracefile& tracefile, std::string_view path) {
  auto found = tracefile.sources.find(std::string(path));
  return found == tracefile.sources.end() ? nullptr : &found->second;
}

CoverageSummary summary_for_files(const Tracefile& tracefile, const std::vector<std::string>& changed,
                                  const CoverageIgnore& ignore) {
  // Each source once, however often the list names it.
  std::set<std::string_view> counted;
  CoverageSummary sum;
  for (const std::string& path : changed) {
    if (ignore.is_ignored(path) || !counted.insert(path).second) continue;
    if (const SourceRecord* record = find_source(tracefile, path)) sum += summary_of(*record);
  }
  return sum;
}

std::vector<ChangedFileCoverage> file_coverage_for_records(const Tracefile* unit, const Tracefile* integration,
                                                           const Tracefile* total, const std::vector<std::string>& changed,
                                                           const CoverageIgnore& ignore) {
  auto figures = [](const Tracefile* tracefile, const std::string& path) -> std::optional<CoverageSummary> {
    const SourceRecord* record = tracefile ? find_source(*tracefile, path) : nullptr;
    if (record == nullptr) return std::nullopt;
    return summary_of(*record);
  };
  std::vector<ChangedFileCoverage> entries;
  for (const std::string& path : changed) {
    if (ignore.is_ignored(path)) continue;
    ChangedFileCoverage entry{
        .unit = figures(unit, path),
        .integration = figures(integration, path),
        .path = path,
        .total = figures(total, path).value_or(CoverageSummary{}),
    };
    // Nothing measured at all: a plain zero entry, even if the total had function counters.
    if (!entry.unit && !entry.integration && entry.total.lines_found == 0) entry.total = CoverageSummary{};
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ChangedFileCoverage& a, const ChangedFileCoverage& b) { return a.path < b.path; });
  return entries;
}

std::vector<FileCoverage> file_coverage_of(const Tracefile& tracefile) {
  std::vector<FileCoverage> files;
  files.reserve(tracefile.sources.size());
  for (const auto& [path, record] : tracefile.sources) {
    const CoverageSummary s = summary_of(record);
    files.push_back({path, s.lines_hit, s.lines_found, s.functions_hit, s.functions_found});
  }
  return files;
}

LineMap line_coverage_for_path(const std::vector<const Tracefile*>& tracefiles, std::string_view path) {
  LineMap lines;
  for (const Tracefile* tracefile : tracefiles) {
    const SourceRecord* record = find_source(*tracefile, path);
    if (record == nullptr) continue;
    for (const LineEntry& entry : record->lines) {
      auto [it, fresh] = lines.try_emplace(entry.line, entry.covered);
      if (!fresh && entry.covered) it->second = true;
    }
  }
  return lines;
}

ImportSplit default_import_split() {
  return {.pieces = korvex_common::background::worth_running(), .min_piece_bytes = 1 << 20};
}

Result<ImportedLcov> import_lcov(const std::vector<fs::path>& files, const fs::path& canonical_root,
                                 const fs::path& target, const std::function<fs::path(std::string_view)>& source_path,
                                 const ImportSplit& split) {
  const SourceMapping mapping{canonical_root, source_path};
  // Every piece read, in order, each begun where no record it would go on with is open.
  std::vector<std::unique_ptr<ImportedPiece>> ordered;
  bool open_before_last = false;  // whether a record is open where the last of them begins
  bool threads_used = false;
  for (const fs::path& file : files) {
    auto content = korvex_common::files::read_utf8(file);
    if (!content) return std::unexpected(std::move(content.error()).context("read " + lossy_text(file)));
    const std::vector<std::string_view> texts = split_at_records(*content, split);
    std::vector<std::unique_ptr<ImportedPiece>> pieces = import_pieces(texts, mapping);
    threads_used = threads_used || pieces.size() > 1;
    // The first failure in the input's order, as one reader stops at it. Where a piece begins has
    // no part in it: no record is skipped there.
    for (auto& piece : pieces) {
      if (piece->failure) return std::unexpected(std::move(*piece->failure));
    }
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (!ordered.empty()) {
        // A record the piece before left open stays open until a line closes it; a piece whose
        // first lines belong to it, or that closes it nowhere, is read again after that piece.
        ImportedPiece& last = *ordered.back();
        const bool open = last.ends_open.value_or(open_before_last);
        if (open && (pieces[i]->continues_record || !pieces[i]->ends_open)) {
          import_piece(texts[i], mapping, last);
          continue;
        }
        open_before_last = open;
      }
      ordered.push_back(std::move(pieces[i]));
    }
  }
  // A file read on threads is written while its records are joined: neither needs the other.
  std::future<korvex_common::error::Status> writing;
  if (threads_used) writing = korvex_common::background::start([&] { return write_pieces(target, ordered); });
  ImportedLcov imported;
  ReaderState state;
  for (auto& piece : ordered) join_piece(*piece, imported, state);
  KORVEX_TRY(writing.valid() ? writing.get() : write_pieces(target, ordered));
  ordered.clear();
  // All that the threads allocated is freed by now.
  if (threads_used) korvex_common::platform::give_back_free_memory();
  return imported;
}

}  // namespace korvex::coverage
