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

// Results in one list of a section: a list off screen costs the browser no layout (the page's
// stylesheet gives it `content-visibility: auto`), and one result can hold a hundred thousand tests.
constexpr std::size_t RESULTS_PER_LIST = 200;
// The height the browser gives a list until it has laid it out.
constexpr std::size_t RESULT_ROW_PX = 24;

// A section's test results, printed in lists of RESULTS_PER_LIST, the name isolated from the text
// around it (a right-to-left name must not turn the duration round). An empty message is none.
Status results_html(std::string& out, const std::vector<korvex_common::adapter::TestResult>& tests,
                    const fs::path& reports, const std::function<Status()>& spill) {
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
      if (auto spilled = spill(); !spilled) return spilled;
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

// Every source of the section below the (canonical) root of `page`, printed whole in a closed
// fold, or a note for one that cannot be shown, in groups of SOURCES_PER_GROUP; the page is
// spilled after each.
Status sources_html(std::string& out, const std::function<Status()>& spill, const AdapterRequest& request,
                    const coverage::Tracefile& coverage, PageSources& page) {
  std::size_t left = coverage.sources.size();
  std::size_t grouped = 0;
  for (const auto& [source, record] : coverage.sources) {
    --left;
    PlacedSource& placed = page.place(paths::absolute(korvex::adapters::builtins::source_path(request, source)));
    if (!placed.host) {
      note(out, fmt::format("source {} cannot be resolved: {}", source, placed.host.error().message()));
      continue;
    }
    if (!placed.shown) continue;
    const std::string& shown = *placed.shown;
    if (!placed.found) {
      note(out, fmt::format("source {} not found", shown));
      continue;
    }
    if (!placed.text) placed.text = files::read_bytes(*placed.host);
    const Result<std::string>& content = *placed.text;
    if (!content) {
      note(out, fmt::format("source {} could not be read: {}", shown, content.error().alternate()));
      continue;
    }
    if (grouped == 0) {
      // As high as the sources left could make it: one left out is only a little space.
      const std::size_t count = std::min(SOURCES_PER_GROUP, left + 1);
      out += "<div class=\"sources\" style=\"contain-intrinsic-block-size:auto ";
      text::append_decimal(out, count * SOURCE_ROW_PX);
      out += "px\">";
    }
    const coverage::CoverageSummary figures = coverage::summary_of(record);
    out += "<details class=\"source\"><summary>";
    html_escape_into(out, shown);
    out += ": ";
    text::append_decimal(out, figures.lines_hit);
    out += '/';
    text::append_decimal(out, figures.lines_found);
    out += " covered lines</summary><pre class=\"listing\">";
    listing_html(out, *content, record.lines);
    out += "</pre></details>";
    if (++grouped == SOURCES_PER_GROUP) {
      out += "</div>";
      grouped = 0;
    }
    if (auto spilled = spill(); !spilled) return spilled;
  }
  if (grouped > 0) out += "</div>";
  return {};
}

// The run's root as given, and made canonical as the sources are (or why it cannot be).
struct RunRoot {
  fs::path given;
  Result<fs::path> canonical;
};

RunRoot run_root_of(const fs::path& root) { return {root, files::canonical(root)}; }

// Appends one invocation's section to `out`, or a note when its saved pair cannot be read.
Status section_html(const adapters::SavedResultRead& saved, const fs::path& reports, const RunRoot& root,
                    std::optional<PageSources>& page, std::string& out, const std::function<Status()>& spill) {
  auto request = read_request(saved.dir / "request.json");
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
  if (auto listed = results_html(out, response.tests, reports, spill); !listed) return listed;

  const coverage::Tracefile coverage = read_coverage(response.coverage, out);
  if (!coverage.sources.empty()) {
    if (!root.canonical) {
      note(out, fmt::format("root {} cannot be resolved: {}", paths::report_text(root.given),
                            root.canonical.error().alternate()));
    } else if (auto done = sources_html(out, spill, *request, coverage, *page); !done) {
      return done;
    }
  }
  out += "</section>";
  return {};
}

// The page's main fragment appended to `out`; `spill` may empty `out` on the way.
Status render_main(const fs::path& reports, const fs::path& root, const std::vector<adapters::SavedResultRead>& saved,
                   std::string& out, const std::function<Status()>& spill) {
  out += INTRO;
  const RunRoot run_root = run_root_of(root);
  // The sources of every section, below the root when it resolves.
  std::optional<PageSources> sources;
  if (run_root.canonical) sources.emplace(*run_root.canonical);
  std::optional<fs::path> resolved_reports;
  for (const auto& result : saved) {
    // A result saved without invoking the adapter (a scope that did not boot) has no request.
    if (!files::entry_type(result.dir / "request.json")) continue;
    if (!resolved_reports) {
      auto canonical = files::canonical(reports);
      if (!canonical) {
        return fail(std::move(canonical.error()).context(fmt::format("resolve {}", paths::lossy_text(reports))));
      }
      resolved_reports = std::move(*canonical);
    }
    if (auto section = section_html(result, *resolved_reports, run_root, sources, out, spill); !section) return section;
  }
  return {};
}

constexpr std::string_view TITLE = "Test phases";

// Saved results and sources may hold control characters (a NUL, an escape sequence, a form feed)
// or bytes that are not UTF-8: the page gets U+FFFD in their place, as the index page does, keeping
// tabs and line breaks. Each part of the page ends between elements, so no character is cut.
// Only the part from `from` on is cleaned: what is before it was cleaned already.
void drop_controls(std::string& part, std::size_t from = 0) { text::without_controls_from(part, from, true); }

}  // namespace

Result<std::string> render(const fs::path& reports, const fs::path& root,
                           const std::vector<adapters::SavedResultRead>& saved) {
  std::string page = korvex_common::report_shell::report_document_head(TITLE, "");
  KORVEX_TRY(render_main(reports, root, saved, page, [] { return Status{}; }));
  page += korvex_common::report_shell::report_document_tail();
  drop_controls(page);
  return page;
}

Status write(const fs::path& reports, const fs::path& root, const std::vector<adapters::SavedResultRead>& saved) {
  const fs::path target = run_dir::phases_page(reports);
  const std::string context = fmt::format("write {}", paths::lossy_text(target));
  // Written as it is made: the page holds every measured source, megabytes in a large run.
  auto page = files::Replacement::begin(target);
  if (!page) return fail(std::move(page.error()).context(context));
  page->buffer() = korvex_common::report_shell::report_document_head(TITLE, "");
  bool write_failed = false;
  // How much of the buffer is cleaned: each spill cleans what was added since the last one, so
  // every byte is cleaned once however long the buffer gathers.
  std::size_t cleaned = 0;
  auto spill = [&]() -> Status {
    drop_controls(page->buffer(), cleaned);
    auto spilled = page->spill();
    cleaned = page->buffer().size();
    if (!spilled) write_failed = true;
    return spilled;
  };
  if (auto done = render_main(reports, root, saved, page->buffer(), spill); !done) {
    return fail(write_failed ? std::move(done.error()).context(context) : done.error());
  }
  page->buffer() += korvex_common::report_shell::report_document_tail();
  drop_controls(page->buffer(), cleaned);
  return korvex_common::error::with_context(page->commit(), context);
}

}  // namespace korvex::report::adapter_view
