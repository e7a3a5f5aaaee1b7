/*
 * Turns toolchain output into test results and coverage. The libtest text, JUnit XML, Vitest JSON
 * and Playwright JSON each become a list of TestResult, and JaCoCo XML becomes LCOV text. All XML
 * goes through one parser that refuses document type declarations and returns every element in
 * document order. The JUnit and JaCoCo readers then filter that list by local name, so namespace
 * prefixes do not matter. `files` gathers result files by extension, skips symbolic links below
 * the start, and sorts the files by path components. Errors for bad numbers reuse the toolchains'
 * own wording.
 */
#include "korvex/adapters/formats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "korvex/lcov_text.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/json_writer.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::adapters::formats {

namespace text = korvex_common::text;
using korvex_common::adapter::Attachment;
using korvex_common::adapter::TestStatus;
using korvex_common::error::Error;
using korvex_common::error::fail;
using nlohmann::json;

namespace {

// ---- files ----

// Whether the part of the file name after its last "." is `extension` exactly. ".." and a name
// whose only "." is its first character have no extension.
bool has_extension(const fs::path& path, std::string_view extension) {
  const std::string name = path.filename().native();
  if (name == "..") return false;
  std::size_t dot = name.rfind('.');
  // "a.tar.gz" has the extension "gz", ".profile" has none, and "a." has the empty extension.
  if (dot == std::string::npos || dot == 0) return false;
  return std::string_view(name).substr(dot + 1) == extension;
}

// A path that is a file is taken only if its extension matches. A directory is walked recursively,
// and a failure to list it is returned as the error.
korvex_common::error::Status collect(const fs::path& path, std::string_view extension, std::vector<fs::path>& out) {
  if (korvex_common::files::is_file(path)) {
    if (has_extension(path, extension)) out.push_back(path);
    return {};
  }
  // Nothing there, or a FIFO, socket or device: no result files.
  if (!korvex_common::files::is_dir(path)) return {};
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> entries, korvex_common::files::list_dir(path));
  for (const fs::path& entry : entries) {
    // Every symbolic link below the start is skipped, whether it points to a file or a directory,
    // so the walk stays inside the tree.
    if (korvex_common::files::is_symlink(entry)) continue;
    KORVEX_TRY(collect(entry, extension, out));
  }
  return {};
}

// ---- numbers, with the wording of the toolchains' own number readers ----

std::string integer_message(std::string_view t) {
  // Picks the message from the shape of the text. "" gives the empty-string message. Only digits,
  // with an optional leading '+', can only fail by size, so that gives "too large". Anything else,
  // such as "-1", "1a" or a lone "+", gives "invalid digit".
  if (t.empty()) return "cannot parse integer from empty string";
  std::string_view digits = t.front() == '+' ? t.substr(1) : t;
  bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  return all_digits ? "number too large to fit in target type" : "invalid digit found in string";
}

Result<std::uint32_t> read_u32(std::string_view t) {
  if (auto v = text::parse_u32(t)) return *v;
  return fail(integer_message(t));
}

Result<std::uint64_t> read_u64(std::string_view t) {
  if (auto v = text::parse_u64(t)) return *v;
  return fail(integer_message(t));
}

// ---- XML ----

std::string_view local_name(const pugi::xml_node& node) {
  // "junit:testcase" yields "testcase".
  std::string_view name = node.name();
  std::size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

bool is_element(const pugi::xml_node& node, std::string_view name) {
  return node.type() == pugi::node_element && local_name(node) == name;
}

bool is_text(const pugi::xml_node& node) {
  return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The element's text: its first child when that is text or CDATA. Adjacent text and CDATA nodes
// are one text, as the XML data model sees them.
std::optional<std::string> element_text(const pugi::xml_node& element) {
  // An element whose first child is an element or a comment has no text, even if text follows
  // later. `<failure>a<![CDATA[b]]>c</failure>` gives "abc".
  pugi::xml_node child = element.first_child();
  if (!child || !is_text(child)) return std::nullopt;
  std::string out;
  for (; child && is_text(child); child = child.next_sibling()) out += child.value();
  return out;
}

std::optional<std::string> attribute(const pugi::xml_node& element, const char* name) {
  pugi::xml_attribute a = element.attribute(name);
  if (!a) return std::nullopt;
  return std::string(a.value());
}

// Every element of the document in document order (the walk itself is not recursive, so depth
// costs no stack).
struct ElementCollector : pugi::xml_tree_walker {
  std::vector<pugi::xml_node> elements;
  bool for_each(pugi::xml_node& node) override {
    if (node.type() == pugi::node_element) elements.push_back(node);
    if (node.type() == pugi::node_doctype) has_doctype = true;
    return true;
  }
  bool has_doctype = false;
};

// Parses with whitespace-only text kept (it is an element's text too) and document type
// declarations refused; no entity is ever loaded from outside. Comments and processing
// instructions stay nodes, so text after them is not taken for an element's first child.
Result<std::vector<pugi::xml_node>> parse_xml(pugi::xml_document& doc, const std::string& xml) {
  // parse_doctype keeps a declaration as a node, which is how the collector finds it and refuses
  // it.
  unsigned flags = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_doctype | pugi::parse_comments | pugi::parse_pi;
  pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
  // Errors give pugixml's description and the byte offset.
  if (!parsed) {
    return fail(std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset));
  }
  ElementCollector collector;
  doc.traverse(collector);
  if (collector.has_doctype) return fail("document type declarations are not allowed");
  return std::move(collector.elements);
}

// The first error or failure child wins over any skipped child, and only that one child supplies
// the message. The name is classname::name, with "tests" when there is no classname. The time is
// in seconds and defaults to "0", so "1.5" gives 1500 ms.
Result<TestResult> junit_case(const pugi::xml_node& testcase) {
  auto name = attribute(testcase, "name");
  if (!name) return fail("JUnit testcase missing name");
  TestResult result;
  pugi::xml_node detail;
  for (pugi::xml_node child : testcase.children()) {
    if (is_element(child, "error") || is_element(child, "failure")) {
      detail = child;
      result.status = TestStatus::Failed;
      break;
    }
  }
  if (!detail) {
    for (pugi::xml_node child : testcase.children()) {
      if (is_element(child, "skipped")) {
        detail = child;
        result.status = TestStatus::Skipped;
        break;
      }
    }
  }
  if (detail) {
    // The message is always "attribute\ntext", even when both parts are empty, which gives "\n".
    result.message = attribute(detail, "message").value_or("") + "\n" + element_text(detail).value_or("");
  }
  std::string time = attribute(testcase, "time").value_or("0");
  auto seconds = text::parse_f64(time);
  if (!seconds) {
    return fail(Error(time.empty() ? "cannot parse float from empty string" : "invalid float literal").context("JUnit duration"));
  }
  // Negative, infinite and NaN durations are refused; a huge finite one saturates.
  if (*seconds < 0 || !std::isfinite(*seconds)) return fail("invalid JUnit duration");
  result.duration_ms = text::saturating_u64(*seconds * 1000.0);
  result.name = attribute(testcase, "classname").value_or("tests") + "::" + *name;
  if (auto file = attribute(testcase, "file")) result.source = fs::path(*file);
  if (auto line = attribute(testcase, "line")) {
    // A line that is not a valid 32-bit number fails the whole report with the integer wording.
    KORVEX_TRY_ASSIGN(result.line, read_u32(*line));
  }
  return result;
}

// ---- JSON ----

using korvex_common::json_reader::array_member;
using korvex_common::json_reader::member;
using korvex_common::json_reader::string_member;

// Accepts only JSON integers of 0 or more. 12.5, -3, strings and null give nothing.
std::optional<std::uint64_t> non_negative_integer(const json* value) {
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// Each test of each spec gives one result. "expected" passes and "skipped" skips; any other
// status, or none, fails. The name is file:line:title [project], for example "a.spec.ts:12:login
// [chromium]". The message comes from the last attempt's error, and the duration is the sum over
// all attempts.
korvex_common::error::Status playwright_suite(const json& suite, std::vector<TestResult>& out) {
  if (const json* specs = array_member(suite, "specs")) {
    for (const json& spec : *specs) {
      const json* tests = array_member(spec, "tests");
      if (!tests) return fail("Playwright tests missing");
      for (const json& test : *tests) {
        TestResult result;
        auto status = string_member(test, "status");
        result.status = status == "expected" ? TestStatus::Passed
                        : status == "skipped" ? TestStatus::Skipped
                                              : TestStatus::Failed;
        const json* results = array_member(test, "results");
        if (!results) return fail("Playwright results missing");
        auto file = string_member(spec, "file");
        const json* line = member(spec, "line");
        // The line is written as JSON, so a missing line shows as "null" and a non-integer one
        // keeps its text.
        std::string line_text = line ? korvex_common::json_writer::compact(*line) : "null";
        result.name = file.value_or("") + ":" + line_text + ":" + string_member(spec, "title").value_or("") + " [" +
                      string_member(test, "projectName").value_or("") + "]";
        if (!results->empty()) {
          if (const json* error = member(results->back(), "error")) result.message = string_member(*error, "message");
        }
        for (const json& attempt : *results) {
          if (auto d = non_negative_integer(member(attempt, "duration"))) {
            result.duration_ms = text::saturating_add(result.duration_ms, *d);
          }
        }
        if (file) result.source = fs::path(*file);
        // The line is kept only when it is an integer that fits in 32 bits.
        if (auto l = non_negative_integer(line); l && *l <= std::numeric_limits<std::uint32_t>::max()) {
          result.line = static_cast<std::uint32_t>(*l);
        }
        // Attachments are gathered from every attempt. An attachment without a path is dropped,
        // and a missing name or content type gets a default.
        for (const json& attempt : *results) {
          const json* attachments = array_member(attempt, "attachments");
          if (!attachments) continue;
          for (const json& a : *attachments) {
            auto path = string_member(a, "path");
            if (!path) continue;
            result.attachments.push_back(Attachment{string_member(a, "name").value_or("attachment"), fs::path(*path),
                                                    string_member(a, "contentType").value_or("application/octet-stream")});
          }
        }
        out.push_back(std::move(result));
      }
    }
  }
  // The reader bounds nesting, so this recursion is bounded too.
  if (const json* suites = array_member(suite, "suites")) {
    for (const json& child : *suites) {
      KORVEX_TRY(playwright_suite(child, out));
    }
  }
  return {};
}

}  // namespace

// The returned nodes point into `doc`, which must outlive them.
Result<std::vector<pugi::xml_node>> xml_elements(pugi::xml_document& doc, const std::string& xml) {
  return parse_xml(doc, xml);
}

Result<std::vector<fs::path>> files(const fs::path& path, std::string_view extension) {
  std::vector<fs::path> out;
  KORVEX_TRY(collect(path, extension, out));
  // A stable sort by components makes the order independent of the directory listing.
  std::stable_sort(out.begin(), out.end(), korvex_common::paths::component_less);
  return out;
}

// Reads lines of the form "test NAME ... OUTCOME". Splitting at the last " ... " keeps a name that
// contains " ... " whole. "ok" passes, "FAILED" fails and anything starting "ignored" skips. Other
// outcomes, and lines without the separator, give no result.
std::vector<TestResult> rust_tests(std::string_view output) {
  constexpr std::string_view SHOULD_PANIC = " - should panic";
  const std::string decoded = text::lossy_utf8(output);
  std::vector<TestResult> out;
  text::for_each_line(decoded, [&](std::string_view line) {
    if (!line.starts_with("test ")) return;
    line.remove_prefix(5);
    std::size_t sep = line.rfind(" ... ");
    if (sep == std::string_view::npos) return;
    std::string_view outcome = text::trim(line.substr(sep + 5));
    TestResult result;
    if (outcome == "ok") {
      result.status = TestStatus::Passed;
    } else if (outcome == "FAILED") {
      result.status = TestStatus::Failed;
    } else if (outcome.starts_with("ignored")) {
      result.status = TestStatus::Skipped;
    } else {
      return;
    }
    // A `#[should_panic]` test is printed as "tests::x - should panic": its name is tests::x.
    std::string_view name = line.substr(0, sep);
    if (name.ends_with(SHOULD_PANIC)) name.remove_suffix(SHOULD_PANIC.size());
    result.name = std::string(name);
    out.push_back(std::move(result));
  });
  return out;
}

// The root must be testsuite or testsuites, but testcases are taken from anywhere in the document,
// in document order. After them, each error or failure directly under a testsuite becomes a failed
// result named after the suite. The name is "suite setup" when the suite has none, and the message
// is "suite failed" when the child has no text.
Result<std::vector<TestResult>> junit(std::string_view xml) {
  pugi::xml_document doc;
  auto elements = parse_xml(doc, text::lossy_utf8(xml));
  if (!elements) return fail(elements.error().context("parse JUnit XML"));
  pugi::xml_node root = doc.document_element();
  if (!root || (local_name(root) != "testsuite" && local_name(root) != "testsuites")) {
    return fail("expected JUnit testsuite or testsuites");
  }
  std::vector<TestResult> out;
  for (const pugi::xml_node& element : *elements) {
    if (local_name(element) != "testcase") continue;
    KORVEX_TRY_ASSIGN(TestResult result, junit_case(element));
    out.push_back(std::move(result));
  }
  for (const pugi::xml_node& suite : *elements) {
    if (local_name(suite) != "testsuite") continue;
    for (pugi::xml_node child : suite.children()) {
      if (!is_element(child, "error") && !is_element(child, "failure")) continue;
      TestResult result;
      result.status = TestStatus::Failed;
      result.name = attribute(suite, "name").value_or("suite setup");
      result.message = element_text(child).value_or("suite failed");
      out.push_back(std::move(result));
    }
  }
  return out;
}

// Only the first "<!DOCTYPE" is cut out; any later one still reaches parse_xml and is refused
// there. A source lives at package/name, for example "com/ex" and "A.java" give com/ex/A.java. It
// must exist as a file under exactly one source root, or it is listed in left_out instead of the
// LCOV.
Result<JacocoLcov> jacoco(std::string_view xml, const std::vector<fs::path>& source_roots) {
  std::string input = text::lossy_utf8(xml);
  // JaCoCo writes a public document type; the reader refuses any, so it is cut out first.
  if (std::size_t start = input.find("<!DOCTYPE"); start != std::string::npos) {
    std::size_t close = input.find('>', start);
    if (close == std::string::npos) return fail("invalid JaCoCo doctype");
    // A '[' before the first '>' marks an internal subset, which this cut cannot remove whole.
    if (input.substr(start, close - start).find('[') != std::string::npos) {
      return fail("JaCoCo internal DTD is not supported");
    }
    input.erase(start, close - start + 1);
  }
  pugi::xml_document doc;
  auto elements = parse_xml(doc, input);
  if (!elements) return fail(elements.error().context("parse JaCoCo XML"));
  JacocoLcov out;
  for (const pugi::xml_node& package : *elements) {
    if (local_name(package) != "package") continue;
    auto package_name = attribute(package, "name");
    if (!package_name) return fail("JaCoCo package name");
    for (pugi::xml_node source : package.children()) {
      if (!is_element(source, "sourcefile")) continue;
      auto source_name = attribute(source, "name");
      if (!source_name) return fail("JaCoCo source name");
      fs::path relative = fs::path(*package_name) / *source_name;
      // An absolute path or one with a ".." part would lead outside the source roots.
      bool escapes = relative.is_absolute() ||
                     std::any_of(relative.begin(), relative.end(), [](const fs::path& part) { return part == ".."; });
      if (escapes) return fail("invalid JaCoCo source path");
      std::vector<fs::path> found;
      for (const fs::path& root : source_roots) {
        fs::path candidate = root / relative;
        if (korvex_common::files::is_file(candidate)) found.push_back(std::move(candidate));
      }
      // Line number to hit, checked whether or not the source resolves.
      std::vector<std::pair<std::uint32_t, bool>> lines;
      for (pugi::xml_node line : source.children()) {
        if (!is_element(line, "line")) continue;
        auto nr_text = attribute(line, "nr");
        if (!nr_text) return fail("JaCoCo line number");
        KORVEX_TRY_ASSIGN(const std::uint32_t nr, read_u32(*nr_text));
        auto ci_text = attribute(line, "ci");
        if (!ci_text) return fail("JaCoCo covered instructions");
        KORVEX_TRY_ASSIGN(const std::uint64_t ci, read_u64(*ci_text));
        // A line number that does not parse fails before the zero check does.
        if (nr == 0) return fail("invalid JaCoCo line zero");
        lines.emplace_back(nr, ci > 0);
      }
      if (found.size() != 1) {
        out.left_out.push_back("JaCoCo source " + text::lossy_utf8(relative.native()) +
                               " must resolve uniquely; left out of coverage");
        continue;
      }
      lcov_text::write_source(out.lcov, text::lossy_utf8(found.front().native()));
      std::map<std::uint32_t, bool> distinct;
      // Every line entry is written as given, repeats included, but the record's totals count
      // distinct numbers, with the last entry for each number winning. (5,hit),(5,miss),(7,hit)
      // writes three line records with totals of 2 lines found and 1 hit.
      for (const auto& [nr, hit] : lines) {
        lcov_text::write_line(out.lcov, nr, hit ? 1 : 0);
        distinct[nr] = hit;
      }
      const auto hit_lines = std::count_if(distinct.begin(), distinct.end(), [](const auto& l) { return l.second; });
      lcov_text::write_record_end(out.lcov, distinct.size(), static_cast<std::uint64_t>(hit_lines));
    }
  }
  return out;
}

// A missing or non-string status counts as failed, like any unknown word.
TestStatus vitest_status(const json* status) {
  if (!status || !status->is_string()) return TestStatus::Failed;
  const auto& word = status->get_ref<const std::string&>();
  if (word == "passed") return TestStatus::Passed;
  if (word == "skipped" || word == "pending" || word == "todo") return TestStatus::Skipped;
  return TestStatus::Failed;
}

// A missing or non-number duration gives 0. Nearest rounds 2.5 to 3; TowardZero hands the raw
// value to saturating_u64.
std::uint64_t vitest_duration_ms(const json* duration, Rounding rounding) {
  if (!duration || !duration->is_number()) return 0;
  const double ms = duration->get<double>();
  return text::saturating_u64(rounding == Rounding::Nearest ? std::round(ms) : ms);
}

// The name comes from fullName, or from title when fullName is absent. Non-string failure messages
// are skipped and the rest are joined with newlines. An empty array still sets an empty message.
// The file's name becomes the source of each of its tests.
Result<std::vector<TestResult>> vitest(std::string_view text_in) {
  KORVEX_TRY_ASSIGN(const json root, korvex_common::json_reader::parse_json(text_in));
  const json* files = array_member(root, "testResults");
  if (!files) return fail("Vitest testResults missing");
  std::vector<TestResult> out;
  for (const json& file : *files) {
    const json* assertions = array_member(file, "assertionResults");
    if (!assertions) return fail("Vitest assertionResults missing");
    auto source = string_member(file, "name");
    for (const json& assertion : *assertions) {
      TestResult result;
      auto name = string_member(assertion, "fullName");
      if (!name) name = string_member(assertion, "title");
      if (!name) return fail("Vitest test name missing");
      result.name = std::move(*name);
      result.status = vitest_status(member(assertion, "status"));
      if (const json* messages = array_member(assertion, "failureMessages")) {
        std::string joined;
        bool first = true;
        for (const json& m : *messages) {
          if (!m.is_string()) continue;
          if (!first) joined += '\n';
          first = false;
          joined += m.get<std::string>();
        }
        result.message = std::move(joined);
      }
      result.duration_ms = vitest_duration_ms(member(assertion, "duration"), Rounding::TowardZero);
      if (source) result.source = fs::path(*source);
      out.push_back(std::move(result));
    }
  }
  return out;
}

// Each top-level error becomes a failed "Playwright setup" result, placed after all the spec
// results.
Result<std::vector<TestResult>> playwright(std::string_view text_in) {
  KORVEX_TRY_ASSIGN(const json root, korvex_common::json_reader::parse_json(text_in));
  std::vector<TestResult> out;
  KORVEX_TRY(playwright_suite(root, out));
  if (const json* errors = array_member(root, "errors")) {
    for (const json& error : *errors) {
      TestResult result;
      result.name = "Playwright setup";
      result.status = TestStatus::Failed;
      result.message = string_member(error, "message");
      out.push_back(std::move(result));
    }
  }
  return out;
}

}  // namespace korvex::adapters::formats
