/*
 * Reads and writes the JSON forms of the adapter protocol records. A request is written by hand
 * into a string, with members in declaration order. A response goes through a json_writer::Writer
 * with its keys written in alphabetical order. Reading parses text, or takes a converted value,
 * into a json_reader::Node tree, which one Reader walks. The Reader fills each record from a table
 * of fields whose readers are FieldRead references to lambdas. Its from_text flag decides whether
 * failures carry an offset, which read_text turns into a line and column, and which wording they
 * use.
 */
#include "korvex_common/adapter.hpp"

#include <concepts>
#include <type_traits>
#include <limits>

#include "korvex_common/json_reader.hpp"
#include "korvex_common/json_writer.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/record_fields.hpp"
#include "korvex_common/text.hpp"

namespace korvex_common::adapter {

// Only Container gives "container"; every other value gives "local", the inverse of
// parse_execution_mode.
const char* execution_mode_word(ExecutionMode mode) { return mode == ExecutionMode::Container ? "container" : "local"; }

// Matches case-sensitively and accepts only these two words; anything else is nullopt, which
// variant reports as an unknown variant.
std::optional<ExecutionMode> parse_execution_mode(std::string_view word) {
  if (word == "local") return ExecutionMode::Local;
  if (word == "container") return ExecutionMode::Container;
  return std::nullopt;
}

// The default branch covers Passed, so these words are exactly those parse_test_status accepts.
const char* test_status_word(TestStatus status) {
  switch (status) {
    case TestStatus::Failed: return "failed";
    case TestStatus::Skipped: return "skipped";
    default: return "passed";
  }
}

// These capitalized forms do not read back, because parse_test_status accepts only the lowercase
// wire words.
const char* test_status_display(TestStatus status) {
  switch (status) {
    case TestStatus::Failed: return "Failed";
    case TestStatus::Skipped: return "Skipped";
    default: return "Passed";
  }
}

namespace {

using error::Result;
using json_reader::Failure;
using json_reader::Node;
using Check = std::optional<Failure>;

// Inverse of test_status_word; test_status reaches it through variant, where nullopt becomes an
// "unknown variant" failure.
std::optional<TestStatus> parse_test_status(std::string_view word) {
  if (word == "passed") return TestStatus::Passed;
  if (word == "failed") return TestStatus::Failed;
  if (word == "skipped") return TestStatus::Skipped;
  return std::nullopt;
}

// ---- writing ----

std::string json_string(std::string_view s) {
  // The text comes back quoted and escaped by json_writer::append_string, ready to be appended
  // after a key.
  std::string out;
  json_writer::append_string(out, s);
  return out;
}

Result<std::string> json_path(const fs::path& path) {
  // A path that paths::utf8_text cannot give as UTF-8 fails here, and the failure is passed up to
  // the caller.
  KORVEX_TRY_ASSIGN(const std::string text, paths::utf8_text(path));
  return json_string(text);
}

// ---- reading ----

// A field's reader: a reference to a callable that outlives the reading of the record (a lambda
// of the very `record` call), so that naming the fields of each of thousands of records allocates
// nothing per field.
class FieldRead {
 public:
  // Keeps only the callable's address and a captureless function that casts it back to its type,
  // so nothing is allocated. The callable must outlive this object: the field lambdas are
  // temporaries of the call to record, so they live until record returns. The requires-clause
  // keeps copies of a FieldRead on the copy constructor instead of wrapping a FieldRead inside
  // another.
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, FieldRead>)
  FieldRead(F&& read)  // NOLINT(google-explicit-constructor): the field tables list plain lambdas
      : target_(static_cast<const void*>(&read)),
        call_([](const void* target, const Node& node) { return (*static_cast<const std::remove_reference_t<F>*>(target))(node); }) {}

  Check operator()(const Node& node) const { return call_(target_, node); }

 private:
  // Points at the caller's callable and does not own it.
  const void* target_;
  // Knows the callable's real type; it is called with target_ as its first argument.
  Check (*call_)(const void*, const Node&);
};

// One record reader for both sources: from text it places errors at offsets and uses the text
// reader's wording where that differs from the value reader's.
struct Reader {
  // True when reading text (read_text); false when reading a value (response_from_value). In that
  // case offsets are dropped and some messages use the value reader's wording.
  bool from_text = false;

  Failure fail(std::string message, std::size_t offset) const {
    // The offset is kept only when reading text, so messages read from a value carry no position.
    return Failure{std::move(message), from_text ? std::optional<std::size_t>(offset) : std::nullopt};
  }

  // A scalar is read whole before its type is judged; a container is judged at its opening bracket.
  Failure invalid_type(const Node& node, std::string_view expected) const {
    // For a scalar the position is its end; for an object or array it is its start. For example,
    // `"tests":null` at the end of a 41-character object is reported at column 41.
    return fail("invalid type: " + json_reader::describe(node) + ", expected " + std::string(expected),
                node.is_container() ? node.start : node.end);
  }

  template <class U>
  Check unsigned_int(const Node& node, U& out, std::string_view name) const {
    // Only an Unsigned node within U's range is accepted. A Negative node is an invalid value, and
    // a float, string, null or container is an invalid type.
    if (node.kind == Node::Kind::Unsigned) {
      // For example, 4294967296 read into a u32 exceeds its maximum of 4294967295 and fails at the
      // number's end as "invalid value: integer `4294967296`, expected u32".
      if (node.unsigned_value > std::numeric_limits<U>::max()) {
        return fail("invalid value: integer `" + std::to_string(node.unsigned_value) + "`, expected " + std::string(name),
                    node.end);
      }
      out = static_cast<U>(node.unsigned_value);
      return std::nullopt;
    }
    if (node.kind == Node::Kind::Negative) {
      return fail("invalid value: integer `" + std::to_string(node.negative_value) + "`, expected " + std::string(name),
                  node.end);
    }
    return invalid_type(node, name);
  }

  Check boolean(const Node& node, bool& out) const {
    if (node.kind != Node::Kind::Bool) return invalid_type(node, "a boolean");
    out = node.boolean;
    return std::nullopt;
  }

  Check string(const Node& node, std::string& out) const {
    if (node.kind != Node::Kind::String) return invalid_type(node, "a string");
    out = node.string;
    return std::nullopt;
  }

  Check path(const Node& node, fs::path& out) const {
    if (node.kind != Node::Kind::String) return invalid_type(node, "path string");
    out = fs::path(node.string);
    return std::nullopt;
  }

  template <class T, class F>
  Check optional(const Node& node, std::optional<T>& out, F&& read) const {
    // Null clears the optional; an absent key never reaches here, so the member keeps its default
    // nullopt.
    if (node.kind == Node::Kind::Null) {
      out.reset();
      return std::nullopt;
    }
    // Reading into a temporary leaves `out` unchanged when the read fails.
    T value{};
    if (auto f = read(node, value)) return f;
    out = std::move(value);
    return std::nullopt;
  }

  template <class T, class F>
  Check sequence(const Node& node, std::vector<T>& out, F&& read) const {
    if (node.kind != Node::Kind::Array) return invalid_type(node, "a sequence");
    // Cleared first so the result holds only this array's items. On a failing item the function
    // returns at once, and `out` keeps the items before it.
    out.clear();
    for (const Node& item : node.items) {
      T value{};
      if (auto f = read(item, value)) return f;
      out.push_back(std::move(value));
    }
    return std::nullopt;
  }

  // A map keeps the last value of a repeated key.
  template <class V, class F>
  Check map(const Node& node, std::map<std::string, V>& out, F&& read) const {
    if (node.kind != Node::Kind::Object) return invalid_type(node, "a map");
    // Cleared first; a failing value returns at once with the members read before it.
    out.clear();
    for (const auto& member : node.members) {
      V value{};
      if (auto f = read(member.value, value)) return f;
      out.insert_or_assign(member.key, std::move(value));
    }
    return std::nullopt;
  }

  // A variant word, or an object with the variant as its only key and null as its value.
  template <class E, class P>
  Check variant(const Node& node, E& out, P&& parse, std::string_view expected) const {
    // Each unknown word is quoted through text::excerpt, so a very long word is cut short in the
    // message.
    auto word = [&](const std::string& text, std::size_t offset) -> Check {
      auto parsed = parse(text);
      if (!parsed) return fail("unknown variant `" + korvex_common::text::excerpt(text) + "`, " + std::string(expected), offset);
      out = *parsed;
      return std::nullopt;
    };
    // A string is the word itself, and a failure points at its end.
    if (node.kind == Node::Kind::String) return word(node.string, node.end);
    if (node.kind == Node::Kind::Object) {
      // An empty object always fails. A value with several keys is rejected at once, with offset
      // 0, which is dropped anyway without from_text. Text with several keys is rejected only
      // after its first key and value have been checked.
      if (node.members.empty() || (!from_text && node.members.size() > 1)) {
        return from_text ? fail("expected value", node.end) : fail("invalid value: map, expected map with a single key", 0);
      }
      const auto& member = node.members.front();
      if (auto f = word(member.key, member.key_end)) return f;
      // The variant's value must be null. For example, {"failed":1} fails as "invalid type:
      // integer `1`, expected unit".
      if (member.value.kind != Node::Kind::Null) return invalid_type(member.value, "unit");
      // From text, a second key after a valid first member gives "expected value" at the end of
      // the first value.
      if (node.members.size() > 1) return fail("expected value", member.value.end);
      return std::nullopt;
    }
    // From text, any other kind is "expected value" one past its start. For example, a status 3 at
    // offset 59 is reported at column 60.
    if (from_text) return fail("expected value", node.start + 1);
    return invalid_type(node, "string or map");
  }

  using Field = record_fields::Field<FieldRead>;

  // A record from its object form (members in any order, unknown keys skipped) or its array form
  // (values in declaration order, optional ones may be left off the end).
  Check record(const Node& node, std::string_view name, const std::vector<Field>& fields) const {
    if (node.kind == Node::Kind::Object) {
      // GivenKeys tracks the keys already seen. take() reports a repeated key, or returns no field
      // for an unknown key, which is skipped without being read.
      record_fields::GivenKeys given(fields);
      for (const auto& member : node.members) {
        auto match = given.take(member.key);
        // A repeated key fails at the end of its second occurrence, before its value is read.
        if (match.repeated) return fail(record_fields::duplicate_field(member.key), member.key_end);
        if (!match.field) continue;
        if (auto f = match.field->read(member.value)) return f;
      }
      // The object's members are all read first, so an error inside a value wins over a missing
      // field. A missing field is reported at the object's end.
      if (auto missing = given.first_missing()) return fail(record_fields::missing_field(missing->key), node.end);
      return std::nullopt;
    }
    if (node.kind == Node::Kind::Array) {
      // Items are matched to fields by position. Only min(items, fields) are read, and their
      // errors come before any length error. For example, a TestResult given as ["n"] reads the
      // name, then fails because status is required: "invalid length 1, expected struct TestResult
      // with 7 elements".
      std::size_t present = std::min(node.items.size(), fields.size());
      for (std::size_t k = 0; k < present; ++k) {
        if (auto f = fields[k].read(node.items[k])) return f;
      }
      if (record_fields::lacks_required(fields, present)) {
        return fail(record_fields::invalid_length(node.items.size(), name, fields.size()), node.end);
      }
      if (node.items.size() > fields.size()) {
        // The first extra item is reported one past its start. For example, an eighth item of a
        // seven-field TestResult starting at offset 72 gives column 73.
        if (from_text) return fail("trailing characters", node.items[fields.size()].start + 1);
        return fail("invalid length " + std::to_string(node.items.size()) + ", expected fewer elements in array", 0);
      }
      return std::nullopt;
    }
    // A string, number, bool or null in place of a record fails with the record's description as
    // the expected type, such as "struct AdapterResponse".
    return invalid_type(node, record_fields::record_description(name));
  }

  Check attachment(const Node& node, Attachment& out) const {
    // All three fields are required, and their order here is also the order of the array form.
    return record(node, "Attachment",
                  {{"name", true, [&](const Node& n) { return string(n, out.name); }},
                   {"path", true, [&](const Node& n) { return path(n, out.path); }},
                   {"media_type", true, [&](const Node& n) { return string(n, out.media_type); }}});
  }

  Check test_status(const Node& node, TestStatus& out) const {
    return variant(node, out, parse_test_status, "expected one of `passed`, `failed`, `skipped`");
  }

  Check test_result(const Node& node, TestResult& out) const {
    // The element readers are named locals because the field lambdas capture them by reference and
    // hand them to optional and sequence.
    auto str = [this](const Node& n, std::string& v) { return string(n, v); };
    auto pth = [this](const Node& n, fs::path& v) { return path(n, v); };
    auto u32 = [this](const Node& n, std::uint32_t& v) { return unsigned_int(n, v, "u32"); };
    auto att = [this](const Node& n, Attachment& v) { return attachment(n, v); };
    // The declaration order of the array form is name, status, duration_ms, message, source, line
    // and attachments. Only the first two are required, so a two-item array reads. duration_ms is
    // not optional, so null is an invalid type, while null is accepted for message, source and
    // line.
    return record(node, "TestResult",
                  {{"name", true, [&](const Node& n) { return string(n, out.name); }},
                   {"status", true, [&](const Node& n) { return test_status(n, out.status); }},
                   {"duration_ms", false, [&](const Node& n) { return unsigned_int(n, out.duration_ms, "u64"); }},
                   {"message", false, [&](const Node& n) { return optional(n, out.message, str); }},
                   {"source", false, [&](const Node& n) { return optional(n, out.source, pth); }},
                   {"line", false, [&](const Node& n) { return optional(n, out.line, u32); }},
                   {"attachments", false, [&](const Node& n) { return sequence(n, out.attachments, att); }}});
  }

  Check response(const Node& node, AdapterResponse& out) const {
    auto str = [this](const Node& n, std::string& v) { return string(n, v); };
    auto pth = [this](const Node& n, fs::path& v) { return path(n, v); };
    auto test = [this](const Node& n, TestResult& v) { return test_result(n, v); };
    // Only protocol and success are required. The version number is read but never compared with
    // PROTOCOL_VERSION.
    return record(node, "AdapterResponse",
                  {{"protocol", true, [&](const Node& n) { return unsigned_int(n, out.protocol, "u32"); }},
                   {"success", true, [&](const Node& n) { return boolean(n, out.success); }},
                   {"tests", false, [&](const Node& n) { return sequence(n, out.tests, test); }},
                   {"coverage", false, [&](const Node& n) { return sequence(n, out.coverage, pth); }},
                   {"diagnostics", false, [&](const Node& n) { return sequence(n, out.diagnostics, str); }}});
  }

  Check request(const Node& node, AdapterRequest& out) const {
    auto str = [this](const Node& n, std::string& v) { return string(n, v); };
    // Any JSON kind is converted with json_reader::to_json, so an option value never fails to
    // read.
    auto any = [](const Node& n, nlohmann::json& v) -> Check {
      v = json_reader::to_json(n);
      return std::nullopt;
    };
    auto mode = [this](const Node& n, ExecutionMode& v) {
      return variant(n, v, parse_execution_mode, "expected `local` or `container`");
    };
    // The first eleven fields are required, so the array form needs 11 to 14 items. An array of
    // ten lacks strict, and an array of fifteen has trailing characters.
    return record(node, "AdapterRequest",
                  {{"protocol", true, [&](const Node& n) { return unsigned_int(n, out.protocol, "u32"); }},
                   {"project", true, [&](const Node& n) { return string(n, out.project); }},
                   {"package", true, [&](const Node& n) { return string(n, out.package); }},
                   {"phase", true, [&](const Node& n) { return string(n, out.phase); }},
                   {"root", true, [&](const Node& n) { return path(n, out.root); }},
                   {"manifest", true, [&](const Node& n) { return path(n, out.manifest); }},
                   {"cwd", true, [&](const Node& n) { return path(n, out.cwd); }},
                   {"output", true, [&](const Node& n) { return path(n, out.output); }},
                   {"execution", true, [&](const Node& n) { return mode(n, out.execution); }},
                   {"coverage", true, [&](const Node& n) { return boolean(n, out.coverage); }},
                   {"strict", true, [&](const Node& n) { return boolean(n, out.strict); }},
                   {"args", false, [&](const Node& n) { return sequence(n, out.args, str); }},
                   {"env", false, [&](const Node& n) { return map(n, out.env, str); }},
                   {"options", false, [&](const Node& n) { return map(n, out.options, any); }}});
  }
};

// The value is decoded before the rest of the text is checked, so an error inside the record wins
// over trailing characters after it.
template <class T, class Decode>
Result<T> read_text(std::string_view text, Decode decode) {
  std::size_t index = 0;
  // parse_value advances `index` past the value only. check_end then looks at what follows.
  auto node = json_reader::parse_value(text, index);
  // to_error turns a failure's offset into the " at line L column C" ending of the message.
  if (!node) return error::fail(json_reader::to_error(text, node.error()));
  T out{};
  Reader reader{true};
  if (auto f = decode(reader, *node, out)) return error::fail(json_reader::to_error(text, *f));
  if (auto f = json_reader::check_end(text, index)) return error::fail(json_reader::to_error(text, *f));
  return out;
}

}  // namespace

Result<std::string> write_request(const AdapterRequest& r) {
  // Members are written in the declaration order of AdapterRequest, not sorted, unlike the
  // response.
  std::string out = "{";
  auto key = [&](const char* name) {
    // Anything past the opening brace means a member is already written, so every key but the
    // first gets a comma before it.
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
  };
  // The path is converted before its key is written, so a failure adds nothing to `out`. The whole
  // text is dropped anyway, because the error is returned.
  auto add_path = [&](const char* name, const fs::path& path) -> error::Status {
    KORVEX_TRY_ASSIGN(const std::string text, json_path(path));
    key(name);
    out += text;
    return {};
  };
  key("protocol");
  out += std::to_string(r.protocol);
  key("project");
  out += json_string(r.project);
  key("package");
  out += json_string(r.package);
  key("phase");
  out += json_string(r.phase);
  // The four paths in declaration order. The first path that is not UTF-8 fails the whole request.
  for (auto [name, path] : {std::pair{"root", &r.root}, {"manifest", &r.manifest}, {"cwd", &r.cwd}, {"output", &r.output}}) {
    KORVEX_TRY(add_path(name, *path));
  }
  key("execution");
  out += json_string(execution_mode_word(r.execution));
  key("coverage");
  out += r.coverage ? "true" : "false";
  key("strict");
  out += r.strict ? "true" : "false";
  key("args");
  out += '[';
  for (std::size_t k = 0; k < r.args.size(); ++k) {
    if (k) out += ',';
    out += json_string(r.args[k]);
  }
  out += ']';
  key("env");
  out += '{';
  bool first = true;
  // std::map iterates keys in sorted order, so env and options come out sorted whatever order they
  // were inserted in.
  for (const auto& [name, value] : r.env) {
    if (!first) out += ',';
    first = false;
    out += json_string(name) + ":" + json_string(value);
  }
  out += '}';
  key("options");
  out += '{';
  first = true;
  for (const auto& [name, value] : r.options) {
    if (!first) out += ',';
    first = false;
    // Each option value is written in the compact JSON form of json_writer::compact.
    out += json_string(name) + ":" + json_writer::compact(value);
  }
  // Closes the options map and then the request object.
  out += "}}";
  return out;
}

Result<AdapterRequest> read_request(std::string_view text) {
  return read_text<AdapterRequest>(text, [](const Reader& r, const Node& n, AdapterRequest& out) { return r.request(n, out); });
}

namespace {

error::Status write_path(json_writer::Writer& writer, const fs::path& path) {
  // A path that is not UTF-8 fails before anything is written for it. What the writer already
  // holds stays there, and the caller must drop it.
  KORVEX_TRY_ASSIGN(const std::string text, paths::utf8_text(path));
  writer.string(text);
  return {};
}

error::Status write_test(json_writer::Writer& writer, const TestResult& test) {
  // Keys are written by hand in alphabetical order, for the test and for each attachment, to give
  // the sorted form. Absent optionals are written as null, so every key is present.
  writer.begin_object();
  writer.key("attachments");
  writer.begin_array();
  for (const Attachment& a : test.attachments) {
    writer.begin_object();
    writer.key("media_type");
    writer.string(a.media_type);
    writer.key("name");
    writer.string(a.name);
    writer.key("path");
    KORVEX_TRY(write_path(writer, a.path));
    writer.end_object();
  }
  writer.end_array();
  writer.key("duration_ms");
  writer.number(test.duration_ms);
  writer.key("line");
  if (test.line) {
    writer.number(*test.line);
  } else {
    writer.null();
  }
  writer.key("message");
  if (test.message) {
    writer.string(*test.message);
  } else {
    writer.null();
  }
  writer.key("name");
  writer.string(test.name);
  writer.key("source");
  if (test.source) {
    KORVEX_TRY(write_path(writer, *test.source));
  } else {
    writer.null();
  }
  writer.key("status");
  writer.string(test_status_word(test.status));
  writer.end_object();
  return {};
}

}  // namespace

error::Status write_response(json_writer::Writer& writer, const AdapterResponse& response) {
  // Keys go in alphabetical order: coverage, diagnostics, protocol, success, tests. The first
  // coverage or source or attachment path that is not UTF-8 stops the writing with its error.
  writer.begin_object();
  writer.key("coverage");
  writer.begin_array();
  for (const fs::path& path : response.coverage) KORVEX_TRY(write_path(writer, path));
  writer.end_array();
  writer.key("diagnostics");
  writer.begin_array();
  for (const std::string& d : response.diagnostics) writer.string(d);
  writer.end_array();
  writer.key("protocol");
  writer.number(response.protocol);
  writer.key("success");
  writer.boolean(response.success);
  writer.key("tests");
  writer.begin_array();
  for (const TestResult& test : response.tests) KORVEX_TRY(write_test(writer, test));
  writer.end_array();
  writer.end_object();
  return {};
}

Result<std::string> write_response(const AdapterResponse& response) {
  std::string out;
  // An indent of -1 selects the compact form, with no white space.
  json_writer::Writer writer(out, -1);
  KORVEX_TRY(write_response(writer, response));
  return out;
}

// Strings that are not UTF-8 are replaced by their lossy form, as the writer writes them, so that
// the read-back response compares equal. Paths are left alone, because a path that is not UTF-8
// makes writing fail instead.
AdapterResponse as_written(AdapterResponse response) {
  auto lossy = [](std::string& s) {
    // Valid text is left exactly as it is; only invalid text is rewritten.
    if (!text::is_utf8(s)) s = text::lossy_utf8(s);
  };
  for (TestResult& test : response.tests) {
    lossy(test.name);
    if (test.message) lossy(*test.message);
    for (Attachment& a : test.attachments) {
      lossy(a.name);
      lossy(a.media_type);
    }
  }
  for (std::string& d : response.diagnostics) lossy(d);
  return response;
}

Result<AdapterResponse> read_response(std::string_view text) {
  return read_text<AdapterResponse>(text,
                                    [](const Reader& r, const Node& n, AdapterResponse& out) { return r.response(n, out); });
}

// The value is first turned into a Node, so it goes through the same Reader as text, only without
// positions.
Result<AdapterResponse> response_from_json(const nlohmann::json& value) { return response_from_value(json_reader::from_json(value)); }

Result<AdapterResponse> response_from_value(const Node& value) {
  AdapterResponse out{};
  // With from_text false, no failure carries an offset. Only the message is kept, which gives
  // errors without " at line L column C".
  Reader reader{false};
  if (auto f = reader.response(value, out)) return error::fail(f->message);
  return out;
}

}  // namespace korvex_common::adapter
