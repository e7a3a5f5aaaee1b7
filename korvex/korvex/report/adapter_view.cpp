#include "korvex/report/adapter_view.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "korvex/adapters/builtins.hpp"
#include "korvex/coverage.hpp"
#include "korvex/tracefile.hpp"
#include "korvex/run_dir.hpp"
#include "korvex_common/adapter.hpp"
#include "korvex_common/background.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/report_shell.hpp"
#include "korvex_common/text.hpp"

namespace korvex::report::adapter_view {

namespace files = korvex_common::files;
namespace paths = korvex_common::paths;
namespace text = korvex_common::text;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::Attachment;
using korvex_common::error::Error;
using korvex_common::error::fail;
using korvex_common::report_shell::html_escape;
using korvex_common::report_shell::html_escape_into;

namespace {

constexpr std::string_view INTRO =
    "<p><a href=\"index.html\">Back to report</a></p><h1>Tests and coverage by phase</h1><p>Green lines were covered. "
    "Red lines were not covered. Unmarked lines have no coverage measurement.</p>";

void note(std::string& out, std::string_view message) { out += fmt::format("<p class=\"muted\">{}</p>", html_escape(message)); }

// Every byte but ASCII letters, digits and "-./_" as "%XX".
std::string percent_encode(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                 c == '/' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned>(c));
    }
  }
  return out;
}

Result<std::string> read_text(const fs::path& path) {
  auto content = files::read_bytes(path);
  if (!content) return fail(std::move(content.error()).context(fmt::format("read {}", paths::lossy_text(path))));
  return std::move(*content);
}

Result<AdapterRequest> read_request(const fs::path& path) {
  KORVEX_TRY_ASSIGN(const std::string content, read_text(path));
  return korvex_common::error::with_context(korvex_common::adapter::read_request(content),
                                            fmt::format("parse {}", paths::lossy_text(path)));
}

// One attachment of a test: its link and, for a PNG, its picture; or a note when its file is gone.
Status attachment_html(std::string& out, const Attachment& attachment, const fs::path& reports) {
  auto resolved = files::canonical(attachment.path);
  if (!resolved) {
    note(out, fmt::format("attachment {} not found: {}", attachment.name, resolved.error().alternate()));
    return {};
  }
  auto relative = paths::strip_prefix(*resolved, reports);
  if (!relative || relative->empty()) return fail("report artifact outside reports");
  const std::string target = percent_encode(paths::lossy_text(*relative));
  const std::string name = html_escape(attachment.name);
  out += fmt::format("<p><a href=\"{}\">{}</a></p>", target, name);
  if (attachment.media_type == "image/png") {
    out += fmt::format("<img style=\"max-width:100%\" src=\"{}\" alt=\"{}\">", target, name);
  }
  return {};
}

// Saved results and sources may hold control characters (a NUL, an escape sequence, a form feed)
// or bytes that are not UTF-8: the page gets U+FFFD in their place, as the index page does, keeping
// tabs and line breaks. Each part of the page ends between elements, so no character is cut.
// Only the part from `from` on is cleaned: what is before it was cleaned already.
void drop_controls(std::string& part, std::size_t from = 0) { text::without_controls_from(part, from, true); }

// The page as it is made: every byte cleaned once, by `spill` or by the maker of a part added
// clean, and written out as it grows when the page goes to a file.
class PageText {
 public:
  // Into `file`'s buffer, or kept whole in `text` when there is no file.
  PageText(std::string& text, files::Replacement* file) : text_(text), file_(file), cleaned_(text.size()) {}

  std::string& text() { return text_; }

  // Cleans what was added since, and writes it out once enough has gathered.
  Status spill() {
    drop_controls(text_, cleaned_);
    Status spilled = file_ ? file_->spill() : Status{};
    cleaned_ = text_.size();
    if (!spilled) write_failed_ = true;
    return spilled;
  }

  // Appends a part its maker cleaned.
  Status add_clean(std::string_view part) {
    drop_controls(text_, cleaned_);
    text_ += part;
    cleaned_ = text_.size();
    return spill();
  }

  bool write_failed() const { return write_failed_; }

 private:
  std::string& text_;
  files::Replacement* file_;
  std::size_t cleaned_;
  bool write_failed_ = false;
};

// Results in one list of a section: a list off screen costs the browser no layout (the page's
// stylesheet gives it `content-visibility: auto`), and one result can hold a hundred thousand tests.
constexpr std::size_t RESULTS_PER_LIST = 200;
// The height the browser gives a list until it has laid it out.
constexpr std::size_t RESULT_ROW_PX = 24;

// A section's test results, printed in lists of RESULTS_PER_LIST, the name isolated from the text
// around it (a right-to-left name must not turn the duration round). An empty message is none.
Status results_html(PageText& page, const std::vector<korvex_common::adapter::TestResult>& tests,
                    const fs::path& reports) {
  std::string& out = page.text();
  if (tests.empty()) {
    out += "<ul></ul>";
    return {};
  }
  for (std::size_t i = 0; i < tests.size(); ++i) {
    if (i % RESULTS_PER_LIST == 0) {
      const std::size_t count = std::min(RESULTS_PER_LIST, tests.size() - i);
      out += "<ul class=\"results\" style=\"contain-intrinsic-block-size:auto ";
      text::append_decimal(out, count * RESULT_ROW_PX);
      out += "px\">";
    }
    const auto& test = tests[i];
    out += "<li><strong>";
    out += korvex_common::adapter::test_status_display(test.status);
    out += "</strong> <bdi>";
    html_escape_into(out, test.name);
    out += "</bdi> (";
    text::append_decimal(out, test.duration_ms);
    out += " ms)";
    if (test.message && !test.message->empty()) {
      out += "<pre>";
      html_escape_into(out, *test.message);
      out += "</pre>";
    }
    for (const auto& attachment : test.attachments) {
      if (auto added = attachment_html(out, attachment, reports); !added) return added;
    }
    out += "</li>";
    if (i % RESULTS_PER_LIST == RESULTS_PER_LIST - 1 || i + 1 == tests.size()) {
      out += "</ul>";
      if (auto spilled = page.spill(); !spilled) return spilled;
    }
  }
  return {};
}

// The number of ASCII digits `text` starts with.
std::size_t leading_digits(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

// Whether a "DA:" line holds an unsigned line number and an unsigned hit count. The usual form,
// digits "," digits (up to another "," or the end) that cannot be out of range, is told without
// the full grammar.
bool well_formed_da(std::string_view line) {
  std::string_view rest = line.substr(3);
  const std::size_t line_digits = leading_digits(rest);
  if (line_digits > 0 && line_digits < 10 && line_digits < rest.size() && rest[line_digits] == ',') {
    const std::string_view after = rest.substr(line_digits + 1);
    const std::size_t count_digits = leading_digits(after);
    if (count_digits > 0 && count_digits < 20 && (count_digits == after.size() || after[count_digits] == ',')) return true;
  }
  std::size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return false;
  std::string_view count = rest.substr(comma + 1);
  return text::parse_u32(text::trim(rest.substr(0, comma))) && text::parse_u64(text::trim(count.substr(0, count.find(','))));
}

// The sources of a section's LCOV files, read into one tracefile so that a source several files
// measured is one; a file that is missing, unreadable or holds malformed DA lines is noted.
coverage::Tracefile read_coverage(const std::vector<fs::path>& lcov_files, std::string& notes) {
  coverage::Tracefile read;
  coverage::TracefileReader reader(read, coverage::TracefileReader::Keep::lines);
  for (const auto& file : lcov_files) {
    const std::string shown = paths::report_text(file);
    if (!files::exists(file)) {
      note(notes, fmt::format("coverage file {} not found", shown));
      continue;
    }
    auto content = files::read_utf8(file);
    if (!content) {
      note(notes, fmt::format("coverage file {} could not be read: {}", shown, content.error().alternate()));
      continue;
    }
    std::size_t bad = 0;
    text::for_each_line(*content, [&](std::string_view line) {
      if (line.starts_with("DA:") && !well_formed_da(line)) ++bad;
      reader.line(line);
    });
    reader.finish();
    if (bad != 0) {
      note(notes, fmt::format("coverage file {}: {} malformed DA {} read as not covered or skipped", shown, bad,
                              bad == 1 ? "line" : "lines"));
    }
  }
  return read;
}

// A source's lines, each "{:5} {text}", in runs of lines measured alike: a covered run in a
// `span.line-hit`, an uncovered one in a `span.line-miss` (each a block of its lines), lines
// without measurement as plain text. A file of thousands of lines is a few dozen elements.
void listing_html(std::string& out, std::string_view content, const std::vector<coverage::LineEntry>& lines) {
  // Both go up, so the measurement of a line is the next one not below it.
  auto measured = lines.begin();
  char open = '-';
  std::uint64_t no = 0;
  text::for_each_line(content, [&](std::string_view line) {
    ++no;
    while (measured != lines.end() && measured->line < no) ++measured;
    const char state = measured == lines.end() || measured->line != no ? '-' : measured->covered ? 'c' : 'u';
    if (state != open) {
      if (open != '-') out += "</span>";
      if (state != '-') out += state == 'c' ? "<span class=\"line-hit\">" : "<span class=\"line-miss\">";
      open = state;
    }
    text::append_decimal(out, no, 5);
    out += ' ';
    html_escape_into(out, line);
    out += '\n';
  });
  if (open != '-') out += "</span>";
}

// Sources in one group of a section: a group off screen costs the browser no layout (the page's
// stylesheet gives it `content-visibility: auto`), and a phase can measure thousands of sources.
constexpr std::size_t SOURCES_PER_GROUP = 50;
// The height the browser gives a group until it has laid it out: its sources, closed.
constexpr std::size_t SOURCE_ROW_PX = 26;

// Where a measured source lies on the host, as far as the page needs to know.
struct PlacedSource {
  // Canonical, or as far as it exists when it does not; or why it cannot be resolved.
  Result<fs::path> host;
  // Its path below the root in report form; none for a source outside the root, which is not shown.
  std::optional<std::string> shown;
  bool found = false;
  // Its text once it is printed, or why it could not be read.
  std::optional<Result<std::string>> text;
};

// What the page keeps of the sources while it is written: sections of several phases print the
// same sources, and each is placed and read once for all of them.
class PageSources {
 public:
  explicit PageSources(const fs::path& root) : root_(root) {}

  PlacedSource& place(const fs::path& absolute) {
    auto at = placed_.find(absolute.native());
    if (at == placed_.end()) at = placed_.emplace(absolute.native(), placed_at(absolute)).first;
    return at->second;
  }

 private:
  PlacedSource placed_at(const fs::path& absolute) {
    // Resolved as far as it exists, so that a missing file below the root is told apart from one
    // outside it (a toolchain's cache, a dependency).
    auto resolved = resolver_.canonical(absolute);
    const bool exists = resolved.has_value();
    if (!exists) resolved = files::weakly_canonical(absolute);
    PlacedSource placed{std::move(resolved), std::nullopt, false, std::nullopt};
    if (!placed.host) return placed;
    auto relative = paths::strip_prefix(*placed.host, root_);
    if (!relative) return placed;
    placed.shown = paths::report_text(*relative);
    placed.found = exists || files::exists(*placed.host);
    return placed;
  }

  fs::path root_;
  // Sources share few directories: each is resolved once.
  paths::CanonicalResolver resolver_;
  // By absolute path as the sections name them.
  std::unordered_map<std::string, PlacedSource> placed_;
};

// A source printed whole in a closed fold, headed by its path and figures.
void source_html(std::string& out, const std::string& shown, const std::string& content,
                 const coverage::SourceRecord& record) {
  const coverage::CoverageSummary figures = coverage::summary_of(record);
  out += "<details class=\"source\"><summary>";
  html_escape_into(out, shown);
  out += ": ";
  text::append_decimal(out, figures.lines_hit);
  out += '/';
  text::append_decimal(out, figures.lines_found);
  out += " covered lines</summary><pre class=\"listing\">";
  listing_html(out, content, record.lines);
  out += "</pre></details>";
}

// What a section prints of one source, in order: the notes and group tags before it, then the
// source itself when it is printed.
struct SourcePiece {
  std::string before;
  const PlacedSource* source = nullptr;
  const coverage::SourceRecord* record = nullptr;
};

// A group of sources and what comes before them: made on a thread of its own.
using SourcePart = std::vector<SourcePiece>;

std::string part_html(const SourcePart& part) {
  std::string out;
  for (const SourcePiece& piece : part) {
    out += piece.before;
    if (piece.source != nullptr) source_html(out, *piece.source->shown, **piece.source->text, *piece.record);
  }
  drop_controls(out);
  return out;
}

// Reads the texts of the sources placed to be printed that are not read yet, on several threads.
void read_texts(const std::vector<PlacedSource*>& placed) {
  std::vector<PlacedSource*> unread;
  for (PlacedSource* source : placed) {
    if (source->host && source->shown && source->found && !source->text) unread.push_back(source);
  }
  // A source two names of the section place is read once.
  std::ranges::sort(unread);
  unread.erase(std::unique(unread.begin(), unread.end()), unread.end());
  constexpr std::size_t SOURCES_PER_READ = 64;
  korvex_common::background::for_each_index(
      (unread.size() + SOURCES_PER_READ - 1) / SOURCES_PER_READ, korvex_common::background::worth_running(),
      [&](std::size_t index) {
        const std::size_t end = std::min(unread.size(), (index + 1) * SOURCES_PER_READ);
        for (std::size_t at = index * SOURCES_PER_READ; at < end; ++at) unread[at]->text = files::read_bytes(*unread[at]->host);
      });
}

// The section's sources as the page prints them, cut after each group: every source placed and
// read, and what cannot be shown told in a note where it would have stood.
std::vector<SourcePart> source_parts(const AdapterRequest& request, const coverage::Tracefile& coverage,
                                     PageSources& page) {
  std::vector<PlacedSource*> placed;
  placed.reserve(coverage.sources.size());
  for (const auto& [source, record] : coverage.sources) {
    placed.push_back(&page.place(paths::absolute(korvex::adapters::builtins::source_path(request, source))));
  }
  read_texts(placed);
  std::vector<SourcePart> parts(1);
  std::string before;
  std::size_t left = coverage.sources.size();
  std::size_t grouped = 0;
  auto next = placed.begin();
  for (const auto& [source, record] : coverage.sources) {
    --left;
    const PlacedSource& shown_source = **next++;
    if (!shown_source.host) {
      note(before, fmt::format("source {} cannot be resolved: {}", source, shown_source.host.error().message()));
      continue;
    }
    if (!shown_source.shown) continue;
    const std::string& shown = *shown_source.shown;
    if (!shown_source.found) {
      note(before, fmt::format("source {} not found", shown));
      continue;
    }
    const Result<std::string>& content = *shown_source.text;
    if (!content) {
      note(before, fmt::format("source {} could not be read: {}", shown, content.error().alternate()));
      continue;
    }
    if (grouped == 0) {
      // As high as the sources left could make it: one left out is only a little space.
      const std::size_t count = std::min(SOURCES_PER_GROUP, left + 1);
      before += "<div class=\"sources\" style=\"contain-intrinsic-block-size:auto ";
      text::append_decimal(before, count * SOURCE_ROW_PX);
      before += "px\">";
    }
    parts.back().push_back({.before = std::move(before), .source = &shown_source, .record = &record});
    before.clear();
    if (++grouped == SOURCES_PER_GROUP) {
      before += "</div>";
      grouped = 0;
      parts.emplace_back();
    }
  }
  if (grouped > 0) before += "</div>";
  parts.back().push_back({.before = std::move(before)});
  return parts;
}

// Every source of the section below the (canonical) root of `page`, printed whole in a closed
// fold, or a note for one that cannot be shown, in groups of SOURCES_PER_GROUP. The groups are
// made on several threads, a few ahead of the one the page takes.
Status sources_html(PageText& out, const AdapterRequest& request, const coverage::Tracefile& coverage,
                    PageSources& page) {
  const std::vector<SourcePart> parts = source_parts(request, coverage, page);
  const std::size_t threads = korvex_common::background::worth_running();
  return korvex_common::background::in_order(
      parts.size(), threads, [&](std::size_t index) { return part_html(parts[index]); },
      [&](const std::string& part) { return out.add_clean(part); });
}

// The run's root as given, and made canonical as the sources are (or why it cannot be).
struct RunRoot {
  fs::path given;
  Result<fs::path> canonical;
};

RunRoot run_root_of(const fs::path& root) { return {root, files::canonical(root)}; }

// What a section reads before it is printed, made while the section before it is: its request and
// the sources its LCOV files measured, with the notes on those files.
struct SectionInput {
  const adapters::SavedResultRead* saved = nullptr;
  // None for a result saved without invoking the adapter (a scope that did not boot).
  std::optional<Result<AdapterRequest>> request;
  coverage::Tracefile coverage;
  std::string coverage_notes;
};

SectionInput read_section(const adapters::SavedResultRead& saved) {
  SectionInput input;
  input.saved = &saved;
  if (!files::entry_type(saved.dir / "request.json")) return input;
  input.request = read_request(saved.dir / "request.json");
  if (*input.request && saved.result) input.coverage = read_coverage(saved.result->response.coverage, input.coverage_notes);
  return input;
}

// Appends one invocation's section to `out`, or a note when its saved pair cannot be read.
Status section_html(SectionInput& input, const fs::path& reports, const RunRoot& root, std::optional<PageSources>& page,
                    PageText& page_text) {
  std::string& out = page_text.text();
  const adapters::SavedResultRead& saved = *input.saved;
  Result<AdapterRequest>& request = *input.request;
  const Error* unreadable = !request ? &request.error() : !saved.result ? &saved.result.error() : nullptr;
  if (unreadable) {
    note(out, fmt::format("saved result {} could not be read: {}", paths::report_text(saved.dir), unreadable->alternate()));
    return {};
  }
  const AdapterResponse& response = saved.result->response;
  // Whatever the request on disk says, its sources are placed and confined by the run's root.
  request->root = root.given;

  out += fmt::format("<section><h2>{} / {} / {}</h2>", html_escape(request->project), html_escape(request->package),
                     html_escape(request->phase));
  for (const auto& diagnostic : response.diagnostics) out += fmt::format("<pre>{}</pre>", html_escape(diagnostic));
  if (auto listed = results_html(page_text, response.tests, reports); !listed) return listed;
  out += input.coverage_notes;
  if (!input.coverage.sources.empty()) {
    if (!root.canonical) {
      note(out, fmt::format("root {} cannot be resolved: {}", paths::report_text(root.given),
                            root.canonical.error().alternate()));
    } else if (auto done = sources_html(page_text, *request, input.coverage, *page); !done) {
      return done;
    }
  }
  out += "</section>";
  return {};
}

// The page's main fragment appended to `out`, which may write it out on the way. Each section's
// input is read while the one before it is printed.
Status render_main(const fs::path& reports, const fs::path& root, const std::vector<adapters::SavedResultRead>& saved,
                   PageText& out) {
  out.text() += INTRO;
  const RunRoot run_root = run_root_of(root);
  // The sources of every section, below the root when it resolves.
  std::optional<PageSources> sources;
  if (run_root.canonical) sources.emplace(*run_root.canonical);
  std::optional<fs::path> resolved_reports;
  constexpr std::size_t SECTIONS_READ_AHEAD = 2;
  return korvex_common::background::in_order(
      saved.size(), SECTIONS_READ_AHEAD, [&](std::size_t index) { return read_section(saved[index]); },
      [&](SectionInput input) -> Status {
        if (!input.request) return {};
        if (!resolved_reports) {
          auto canonical = files::canonical(reports);
          if (!canonical) {
            return fail(std::move(canonical.error()).context(fmt::format("resolve {}", paths::lossy_text(reports))));
          }
          resolved_reports = std::move(*canonical);
        }
        return section_html(input, *resolved_reports, run_root, sources, out);
      });
}

constexpr std::string_view TITLE = "Test phases";

}  // namespace

Result<std::string> render(const fs::path& reports, const fs::path& root,
                           const std::vector<adapters::SavedResultRead>& saved) {
  std::string page = korvex_common::report_shell::report_document_head(TITLE, "");
  drop_controls(page);
  PageText text(page, nullptr);
  KORVEX_TRY(render_main(reports, root, saved, text));
  page += korvex_common::report_shell::report_document_tail();
  KORVEX_TRY(text.spill());
  return page;
}

Status write(const fs::path& reports, const fs::path& root, const std::vector<adapters::SavedResultRead>& saved) {
  const fs::path target = run_dir::phases_page(reports);
  const std::string context = fmt::format("write {}", paths::lossy_text(target));
  // Written as it is made: the page holds every measured source, megabytes in a large run.
  auto page = files::Replacement::begin(target);
  if (!page) return fail(std::move(page.error()).context(context));
  page->buffer() = korvex_common::report_shell::report_document_head(TITLE, "");
  drop_controls(page->buffer());
  PageText text(page->buffer(), &*page);
  if (auto done = render_main(reports, root, saved, text); !done) {
    return fail(text.write_failed() ? std::move(done.error()).context(context) : done.error());
  }
  page->buffer() += korvex_common::report_shell::report_document_tail();
  if (auto spilled = text.spill(); !spilled) return fail(std::move(spilled.error()).context(context));
  return korvex_common::error::with_context(page->commit(), context);
}

}  // namespace korvex::report::adapter_view
