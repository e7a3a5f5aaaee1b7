/*
 * Decodes a parsed configuration tree, from either YAML or TOML, into the `RawConfig` records. A
 * `Reader` holding only the format walks the tree top-down. Each record reader lists its keys as
 * fields built by `into`, hands them to `record` to match against the node, and returns the filled
 * local struct through `filled`. Scalars are read by format: YAML plain scalars are resolved from
 * their text, while TOML needs the typed scalar kind. The first failure stops the walk and comes
 * back as a `DecodeError` holding a dotted path, the node's mark and a message such as "invalid
 * type: map, expected a string".
 */
#include "korvex_core/config_decode.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "korvex_common/error.hpp"
#include "korvex_common/record_fields.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/yaml_scalar.hpp"

namespace korvex_core::config_decode {

using config_node::DecodeError;
using config_node::Format;
using config_node::Node;
using config_node::NodeKind;
using config_node::ScalarKind;
namespace record_fields = korvex_common::record_fields;
using korvex_common::error::transform;
using namespace korvex_core::config;
using yaml_scalar::is_empty;
using yaml_scalar::is_null;
using yaml_scalar::is_scalar;
using yaml_scalar::parse_float;
using yaml_scalar::parse_integer;
using yaml_scalar::PlainKind;
using yaml_scalar::resolve_plain;
using yaml_scalar::resolves_by_text;

namespace {

// Every reader returns either its value or the first `DecodeError`; `KORVEX_TRY` and
// `KORVEX_TRY_ASSIGN` pass that error straight up.
template <class T>
using Expected = std::expected<T, DecodeError>;
using Done = Expected<void>;

// The error carries the node's source mark, so the message can point at the offending value as
// well as its path.
std::unexpected<DecodeError> error_at(const Node& node, const std::string& path, std::string message) {
  return std::unexpected(DecodeError{path, node.mark, std::move(message)});
}

// The path names each key by its beginning only, as error messages quote every input.
std::string key_path(const std::string& path, std::string_view key) {
  // At the top level the path is empty, so key "projects" gives "projects"; under it, key "web"
  // gives "projects.web".
  const std::string shown = korvex_common::text::excerpt(key);
  return path.empty() ? shown : path + "." + shown;
}

// For example, path "projects.web.packages.api.kinds" and index 2 give
// "projects.web.packages.api.kinds[2]".
std::string index_path(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// The text's beginning in double quotes, for the found part of a message.
std::string quoted_text(std::string_view text) {
  // The excerpt is taken first and then escaped, so text a"b is shown as "a\"b" and a backslash is
  // doubled.
  std::string out = "\"";
  for (char c : korvex_common::text::excerpt(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// NaN and the infinities get fixed spellings; every other value uses fmt's default formatting, so
// 1.5 prints as 1.5.
std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{}", value);
}

// The found part of "invalid type: {}, expected {}".
std::string found(const Node& node) {
  // Mappings and sequences are named by kind alone. Scalars are described by the value they would
  // decode to, so a message shows the type the reader actually met.
  if (node.kind == NodeKind::Mapping) return "map";
  if (node.kind == NodeKind::Sequence) return "sequence";
  switch (node.scalar) {
    case ScalarKind::YamlQuoted: return "string " + quoted_text(node.text);
    case ScalarKind::YamlPlain:
      // A YAML null is called "unit value".
      if (is_null(node)) return "unit value";
      // Only plain scalars that resolve by text are classified further. Any other plain scalar,
      // and any kind `resolve_plain` reports other than these three, is described as a string.
      if (resolves_by_text(node)) {
        switch (resolve_plain(node.text)) {
          case PlainKind::Boolean: return fmt::format("boolean `{}`", node.text);
          case PlainKind::Integer: return fmt::format("integer `{}`", korvex_common::text::excerpt(node.text));
          // A float is shown by its parsed value through `number_text`, not by its source text. An
          // integer keeps its source text, shortened by `excerpt`.
          case PlainKind::Float: return fmt::format("floating point `{}`", number_text(*parse_float(node.text)));
          default: break;
        }
      }
      return "string " + quoted_text(node.text);
    case ScalarKind::String: return "string " + quoted_text(node.text);
    case ScalarKind::Integer: return fmt::format("integer `{}`", node.integer);
    case ScalarKind::Float: return fmt::format("floating point `{}`", number_text(node.floating));
    case ScalarKind::Boolean: return fmt::format("boolean `{}`", node.boolean ? "true" : "false");
    case ScalarKind::DateTime: return "datetime " + quoted_text(node.text);
  }
  // Fallback for a `scalar` value that matches none of the cases above.
  return "value";
}

// For example, a mapping given where `defaults.scope` needs text yields path "defaults.scope" and
// the message "invalid type: map, expected a string".
std::unexpected<DecodeError> invalid_type(const Node& node, const std::string& path, std::string_view expected) {
  return error_at(node, path, fmt::format("invalid type: {}, expected {}", found(node), expected));
}

// Holds only the format, and every method is const. Each reader takes one node plus the path
// naming it in messages, and returns the value or the first error found beneath it.
struct Reader {
  Format format;

  bool yaml() const { return format == Format::Yaml; }

  // ---- plain values ----

  Expected<std::string> text(const Node& node, const std::string& path) const {
    // In YAML, any node that `is_scalar` accepts is taken as its source text, so a plain `80` read
    // as text gives "80". TOML accepts only a String scalar, so a TOML integer here is an invalid
    // type.
    if (yaml() ? is_scalar(node) : (node.kind == NodeKind::Scalar && node.scalar == ScalarKind::String)) {
      return node.text;
    }
    return invalid_type(node, path, "a string");
  }

  Expected<fs::path> path_value(const Node& node, const std::string& path) const {
    // Accepts exactly what `text` accepts and wraps the text in a path unchanged.
    return transform(text(node, path), [](std::string value) { return fs::path(std::move(value)); });
  }

  Expected<bool> boolean(const Node& node, const std::string& path) const {
    if (yaml()) {
      // In YAML the boolean comes from `parse_boolean` on the text. A null, a node that does not
      // resolve by text, or text that `parse_boolean` rejects all fall to the invalid-type error
      // below. In TOML only a Boolean scalar is accepted.
      if (resolves_by_text(node) && !is_null(node)) {
        if (auto value = yaml_scalar::parse_boolean(node.text)) return *value;
      }
    } else if (node.kind == NodeKind::Scalar && node.scalar == ScalarKind::Boolean) {
      return node.boolean;
    }
    return invalid_type(node, path, "a boolean");
  }

  // `max` is the top of the target type and `expected` names that type in messages. For example,
  // with u16, port 70000 gives "invalid value: integer `70000`, expected u16", and -1 gives
  // "invalid value: integer `-1`, expected u16".
  Expected<std::uint64_t> unsigned_value(const Node& node, const std::string& path, std::uint64_t max,
                                         std::string_view expected) const {
    if (yaml()) {
      if (resolves_by_text(node) && !is_null(node)) {
        if (auto value = parse_integer(node.text)) {
          // A negative sign with magnitude zero ("-0") is not rejected and reads as 0.
          if (value->negative && value->magnitude != 0) {
            return error_at(node, path, fmt::format("invalid value: integer `-{}`, expected {}", value->magnitude, expected));
          }
          if (value->magnitude > max) {
            return error_at(node, path, fmt::format("invalid value: integer `{}`, expected {}", value->magnitude, expected));
          }
          return value->magnitude;
        }
      }
    } else if (node.kind == NodeKind::Scalar && node.scalar == ScalarKind::Integer) {
      // The `< 0` test comes first, so the cast in the second operand only ever sees a
      // non-negative value.
      if (node.integer < 0 || static_cast<std::uint64_t>(node.integer) > max) {
        return error_at(node, path, fmt::format("invalid value: integer `{}`, expected {}", node.integer, expected));
      }
      return static_cast<std::uint64_t>(node.integer);
    }
    return invalid_type(node, path, expected);
  }

  Expected<std::uint16_t> u16(const Node& node, const std::string& path) const {
    // This narrowing loses nothing, because `unsigned_value` has already bounded the value to
    // 65535.
    auto narrow = [](std::uint64_t value) { return static_cast<std::uint16_t>(value); };
    return transform(unsigned_value(node, path, std::numeric_limits<std::uint16_t>::max(), "u16"), narrow);
  }

  Expected<std::uint64_t> u64(const Node& node, const std::string& path) const {
    // With the u64 maximum as the bound, the range test cannot fail, so only the sign and the
    // integer parse can reject a value.
    return unsigned_value(node, path, std::numeric_limits<std::uint64_t>::max(), "u64");
  }

  // The enumerations: exactly one of two words.
  template <class E>
  Expected<E> word(const Node& node, const std::string& path, std::string_view first, E first_value,
                   std::string_view second, E second_value) const {
    // `expected` reads, for example, "`local` or `container`". The match is exact and
    // case-sensitive, so "Local" is an unknown variant.
    std::string expected = fmt::format("`{}` or `{}`", first, second);
    auto value = text(node, path);
    // The error from `text` is replaced so the message lists the two words rather than "a string".
    // In YAML `text` accepts any scalar, so `execution: 1` reports unknown variant `1` instead of
    // an invalid type.
    if (!value) return invalid_type(node, path, expected);
    if (*value == first) return first_value;
    if (*value == second) return second_value;
    return error_at(node, path,
                    fmt::format("unknown variant `{}`, expected {}", korvex_common::text::excerpt(*value), expected));
  }

  Expected<ExecutionMode> execution(const Node& node, const std::string& path) const {
    return word(node, path, "local", ExecutionMode::Local, "container", ExecutionMode::Container);
  }

  Expected<PackageRuntime> runtime(const Node& node, const std::string& path) const {
    return word(node, path, "rust", PackageRuntime::Rust, "node", PackageRuntime::Node);
  }

  // ---- containers ----

  template <class T, class F>
  Expected<std::optional<T>> optional(const Node& node, const std::string& path, F&& read) const {
    // Only a YAML null gives an empty optional. TOML has no such case, so any value present there
    // must read successfully; an absent key simply leaves the field's default.
    if (yaml() && is_null(node)) return std::optional<T>();
    Expected<T> value = read(node, path);
    return transform(std::move(value), [](T read_value) { return std::optional<T>(std::move(read_value)); });
  }

  template <class T, class F>
  Expected<std::vector<T>> list(const Node& node, const std::string& path, F&& read) const {
    std::vector<T> out;
    // A YAML empty value counts as an empty list. Each element is read under an indexed path, and
    // the first element that fails ends the read.
    if (yaml() && is_empty(node)) return out;
    if (node.kind != NodeKind::Sequence) return invalid_type(node, path, "a sequence");
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      KORVEX_TRY_ASSIGN(T value, read(node.items[i], index_path(path, i)));
      out.push_back(std::move(value));
    }
    return out;
  }

  Expected<std::vector<std::string>> text_list(const Node& node, const std::string& path) const {
    return list<std::string>(node, path, [this](const Node& n, const std::string& p) { return text(n, p); });
  }

  // Any scalar key is taken as its text whatever its kind, so a YAML key `1` becomes "1". A
  // mapping or sequence used as a key is an error reported at the map's own path.
  Expected<std::string> key_text(const Node& key, const std::string& path) const {
    if (key.kind == NodeKind::Scalar) return key.text;
    return invalid_type(key, path, "a string");
  }

  // A map keyed by text; a repeated key replaces the earlier entry.
  template <class T, class F>
  Expected<std::map<std::string, T>> map(const Node& node, const std::string& path, F&& read) const {
    std::map<std::string, T> out;
    // A YAML empty value gives an empty map. The result is a `std::map`, so entries come out
    // sorted by key whatever order the file used.
    if (yaml() && is_empty(node)) return out;
    if (node.kind != NodeKind::Mapping) return invalid_type(node, path, "a map");
    for (const auto& entry : node.entries) {
      KORVEX_TRY_ASSIGN(std::string key, key_text(entry.key, path));
      KORVEX_TRY_ASSIGN(T value, read(entry.value, key_path(path, key)));
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
  }

  // Turns an options subtree into JSON of the same shape. YAML plain scalars are resolved to null,
  // boolean, integer, float or text. Quoted strings and datetimes stay strings, and typed TOML
  // scalars keep their type. A repeated key in an object keeps the later value.
  Expected<nlohmann::json> json(const Node& node, const std::string& path) const {
    if (node.kind == NodeKind::Mapping) {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& entry : node.entries) {
        KORVEX_TRY_ASSIGN(const std::string key, key_text(entry.key, path));
        KORVEX_TRY_ASSIGN(nlohmann::json value, json(entry.value, key_path(path, key)));
        object[key] = std::move(value);
      }
      return object;
    }
    if (node.kind == NodeKind::Sequence) {
      nlohmann::json array = nlohmann::json::array();
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        KORVEX_TRY_ASSIGN(nlohmann::json value, json(node.items[i], index_path(path, i)));
        array.push_back(std::move(value));
      }
      return array;
    }
    switch (node.scalar) {
      case ScalarKind::YamlPlain:
        if (is_null(node)) return nullptr;
        if (!resolves_by_text(node)) return node.text;
        switch (resolve_plain(node.text)) {
          case PlainKind::Null: return nullptr;
          case PlainKind::Boolean: return *yaml_scalar::parse_boolean(node.text);
          case PlainKind::Integer: {
            auto value = *parse_integer(node.text);
            // Non-negative integers become unsigned JSON numbers and negative ones signed; "-0"
            // becomes signed 0. For magnitude 5, `0 - 5` wraps in unsigned arithmetic and the cast
            // back to signed gives -5.
            if (!value.negative) return value.magnitude;
            if (value.magnitude == 0) return std::int64_t{0};
            return static_cast<std::int64_t>(0 - value.magnitude);
          }
          case PlainKind::Float: return *parse_float(node.text);
          case PlainKind::Text: return node.text;
        }
        return node.text;
      case ScalarKind::YamlQuoted:
      case ScalarKind::String:
      case ScalarKind::DateTime: return node.text;
      case ScalarKind::Integer: return node.integer;
      case ScalarKind::Float: return node.floating;
      case ScalarKind::Boolean: return node.boolean;
    }
    return node.text;
  }

  Expected<Options> options(const Node& node, const std::string& path) const {
    // An options block must itself be a map. Its values may be any JSON shape `json` produces.
    return map<nlohmann::json>(node, path, [this](const Node& n, const std::string& p) { return json(n, p); });
  }

  // ---- records ----

  // Reads one key's value, given its node and the path that names it in messages.
  using FieldRead = std::function<Done(const Node&, const std::string&)>;
  using Field = record_fields::Field<FieldRead>;

  // The field reader that reads a value with `read` and stores it in `target`.
  template <class T>
  FieldRead into(T& target, Expected<T> (Reader::*read)(const Node&, const std::string&) const) const {
    // The closure keeps `target` by reference, so it may only run while the record reader's local
    // `out` is alive; every call here happens within that reader's own `record` call. The target
    // is assigned only on success, so on failure it keeps its prior value.
    return [this, &target, read](const Node& node, const std::string& path) {
      return transform((this->*read)(node, path), [&target](T value) { target = std::move(value); });
    };
  }

  // The fields of a record: a mapping (unknown keys skipped, a known key twice is an error), in
  // YAML an empty value (every key absent), in TOML an array read by position.
  Done record(const Node& node, const std::string& path, std::string_view name,
              const std::vector<Field>& fields) const {
    // Because the TOML array form reads fields by position, the order of every field list below is
    // also the array order. Reordering a list changes how TOML arrays decode.
    if (!yaml() && node.kind == NodeKind::Sequence) return record_by_position(node, path, name, fields);
    record_fields::GivenKeys given(fields);
    if (node.kind == NodeKind::Mapping) {
      for (const auto& entry : node.entries) {
        // Keys are matched by text through `GivenKeys`, which tracks which fields have already
        // been seen so repeats and missing required fields can be reported.
        if (entry.key.kind != NodeKind::Scalar) return invalid_type(entry.key, path, "field identifier");
        auto match = given.take(entry.key.text);
        // The repeat is reported at the second occurrence's own mark, not at the record.
        if (match.repeated) return error_at(entry.key, path, record_fields::duplicate_field(entry.key.text));
        if (!match.field) continue;
        KORVEX_TRY(match.field->read(entry.value, key_path(path, entry.key.text)));
      }
    } else if (!yaml() || !yaml_scalar::is_empty(node)) {
      return invalid_type(node, path, record_fields::record_description(name));
    }
    // A missing required field is reported at the record's node and path, because no key exists to
    // point at.
    if (auto missing = given.first_missing()) return error_at(node, path, record_fields::missing_field(missing->key));
    return {};
  }

  // The array form: its values in key order; values beyond the last key are ignored.
  Done record_by_position(const Node& node, const std::string& path, std::string_view name,
                          const std::vector<Field>& fields) const {
    // Only as many fields are read as both sides have. `lacks_required` then judges, from the
    // field list and the count read, whether the array is too short; if so, the message reports
    // the item count, the record name and the field count.
    std::size_t given = std::min(node.items.size(), fields.size());
    for (std::size_t i = 0; i < given; ++i) {
      KORVEX_TRY(fields[i].read(node.items[i], index_path(path, i)));
    }
    if (record_fields::lacks_required(fields, given)) {
      return error_at(node, path, record_fields::invalid_length(node.items.size(), name, fields.size()));
    }
    return {};
  }

  // The record that `record` filled, once it succeeded.
  template <class T>
  static Expected<T> filled(Done done, T& out) {
    // `out` is moved out only when `done` succeeded. On an error the partly filled record is
    // discarded.
    return transform(std::move(done), [&out] { return std::move(out); });
  }

  Expected<std::optional<std::string>> optional_text(const Node& node, const std::string& path) const {
    return optional<std::string>(node, path, [this](const Node& n, const std::string& p) { return text(n, p); });
  }

  Expected<std::optional<fs::path>> optional_path(const Node& node, const std::string& path) const {
    return optional<fs::path>(node, path, [this](const Node& n, const std::string& p) { return path_value(n, p); });
  }

  Expected<std::optional<ExecutionMode>> optional_execution(const Node& node, const std::string& path) const {
    return optional<ExecutionMode>(node, path, [this](const Node& n, const std::string& p) { return execution(n, p); });
  }

  Expected<std::optional<ExternalRunner>> optional_runner(const Node& node, const std::string& path) const {
    return optional<ExternalRunner>(node, path,
                                    [this](const Node& n, const std::string& p) { return external_runner(n, p); });
  }

  Expected<Defaults> defaults(const Node& node, const std::string& path) const {
    // `out` starts from the `Defaults` member initializers, so any key the file omits keeps its
    // default value.
    Defaults out;
    return filled(record(node, path, "Defaults",
                         {{"execution", false, into(out.execution, &Reader::execution)},
                          {"strict", false, into(out.strict, &Reader::boolean)},
                          {"coverage", false, into(out.coverage, &Reader::boolean)},
                          {"html_report", false, into(out.html_report, &Reader::boolean)},
                          {"open_report", false, into(out.open_report, &Reader::boolean)},
                          {"runs_base", false, into(out.runs_base, &Reader::path_value)},
                          {"report_dir", false, into(out.report_dir, &Reader::path_value)},
                          {"scope", false, into(out.scope, &Reader::text)},
                          {"diff_base", false, into(out.diff_base, &Reader::text)},
                          {"coverage_ignore", false, into(out.coverage_ignore, &Reader::path_value)}}),
                  out);
  }

  Expected<ExternalRunner> external_runner(const Node& node, const std::string& path) const {
    // `command` is not required here, so a runner without it decodes with an empty command.
    ExternalRunner out;
    return filled(record(node, path, "ExternalRunner",
                         {{"adapter", false, into(out.adapter, &Reader::optional_text)},
                          {"scope", false, into(out.scope, &Reader::optional_text)},
                          {"options", false, into(out.options, &Reader::options)},
                          {"command", false, into(out.command, &Reader::text)},
                          {"args", false, into(out.args, &Reader::text_list)},
                          {"cwd", false, into(out.cwd, &Reader::optional_path)}}),
                  out);
  }

  Expected<PackageConfig> package(const Node& node, const std::string& path) const {
    PackageConfig out;
    return filled(record(node, path, "PackageConfig",
                         {{"adapter", false, into(out.adapter, &Reader::optional_text)},
                          {"execution", false, into(out.execution, &Reader::optional_execution)},
                          {"options", false, into(out.options, &Reader::options)},
                          {"integration", false, into(out.integration, &Reader::optional_runner)},
                          {"visual", false, into(out.visual, &Reader::optional_runner)},
                          {"runtime", false, into(out.runtime, &Reader::runtime)},
                          {"kinds", false, into(out.kinds, &Reader::text_list)},
                          {"manifest", false, into(out.manifest, &Reader::optional_path)},
                          {"unit", false, into(out.unit, &Reader::optional_runner)},
                          {"functional", false, into(out.functional, &Reader::optional_runner)},
                          {"ui", false, into(out.ui, &Reader::optional_runner)}}),
                  out);
  }

  Expected<std::map<std::string, PackageConfig>> packages(const Node& node, const std::string& path) const {
    return map<PackageConfig>(node, path, [this](const Node& n, const std::string& p) { return package(n, p); });
  }

  Expected<ServiceConfig> service(const Node& node, const std::string& path) const {
    ServiceConfig out;
    // `service` and `port` are the two required keys, and `u16` limits the port to 0 through
    // 65535. A mapping holding only `port: 80` fails with the missing-field message for `service`.
    return filled(record(node, path, "ServiceConfig",
                         {{"service", true, into(out.service, &Reader::text)},
                          {"port", true, into(out.port, &Reader::u16)},
                          {"health", false, into(out.health, &Reader::optional_text)},
                          {"kind", false, into(out.kind, &Reader::optional_text)}}),
                  out);
  }

  Expected<std::map<std::string, ServiceConfig>> services(const Node& node, const std::string& path) const {
    return map<ServiceConfig>(node, path, [this](const Node& n, const std::string& p) { return service(n, p); });
  }

  Expected<ProjectConfig> project(const Node& node, const std::string& path) const {
    ProjectConfig out;
    return filled(record(node, path, "ProjectConfig",
                         {{"path", false, into(out.path, &Reader::optional_text)},
                          {"diff_base", false, into(out.diff_base, &Reader::optional_text)},
                          {"compose", false, into(out.compose, &Reader::optional_text)},
                          {"services", false, into(out.services, &Reader::services)},
                          {"packages", false, into(out.packages, &Reader::packages)},
                          {"functional", false, into(out.functional, &Reader::optional_runner)},
                          {"ui", false, into(out.ui, &Reader::optional_runner)}}),
                  out);
  }

  Expected<std::map<std::string, ProjectConfig>> projects(const Node& node, const std::string& path) const {
    return map<ProjectConfig>(node, path, [this](const Node& n, const std::string& p) { return project(n, p); });
  }

  // A scope's services: per project, the service keys it boots.
  Expected<std::map<std::string, std::vector<std::string>>> scope_services(const Node& node,
                                                                         const std::string& path) const {
    return map<std::vector<std::string>>(node, path,
                                         [this](const Node& n, const std::string& p) { return text_list(n, p); });
  }

  Expected<ScopeConfig> scope(const Node& node, const std::string& path) const {
    ScopeConfig out;
    // Every scope must list its projects; the per-project service lists may be left out.
    return filled(record(node, path, "ScopeConfig",
                         {{"projects", true, into(out.projects, &Reader::text_list)},
                          {"services", false, into(out.services, &Reader::scope_services)}}),
                  out);
  }

  Expected<std::map<std::string, ScopeConfig>> scopes(const Node& node, const std::string& path) const {
    return map<ScopeConfig>(node, path, [this](const Node& n, const std::string& p) { return scope(n, p); });
  }

  Expected<AuthProfileConfig> auth_profile(const Node& node, const std::string& path) const {
    AuthProfileConfig out;
    // Issuer, client id, client secret, audience, email and cache path are required. The TTLs fall
    // back to the struct's 3600 and 28800 seconds when absent.
    return filled(record(node, path, "AuthProfileConfig",
                         {{"profile", false, into(out.profile, &Reader::text)},
                          {"issuer", true, into(out.issuer, &Reader::text)},
                          {"client_id", true, into(out.client_id, &Reader::text)},
                          {"client_secret", true, into(out.client_secret, &Reader::text)},
                          {"audience", true, into(out.audience, &Reader::text)},
                          {"email", true, into(out.email, &Reader::text)},
                          {"access_ttl_secs", false, into(out.access_ttl_secs, &Reader::u64)},
                          {"refresh_ttl_secs", false, into(out.refresh_ttl_secs, &Reader::u64)},
                          {"token_url", false, into(out.token_url, &Reader::optional_text)},
                          {"cache_path", true, into(out.cache_path, &Reader::path_value)},
                          {"idp_api_project", false, into(out.idp_api_project, &Reader::optional_text)},
                          {"idp_api_service", false, into(out.idp_api_service, &Reader::optional_text)}}),
                  out);
  }

  Expected<std::map<std::string, AuthProfileConfig>> auth_profiles(const Node& node, const std::string& path) const {
    return map<AuthProfileConfig>(node, path,
                                  [this](const Node& n, const std::string& p) { return auth_profile(n, p); });
  }

  Expected<AdapterConfig> adapter(const Node& node, const std::string& path) const {
    AdapterConfig out;
    // `command` is the only required adapter key; `args` and `timeout_secs` keep their defaults
    // when absent.
    return filled(record(node, path, "AdapterConfig",
                         {{"command", true, into(out.command, &Reader::text)},
                          {"args", false, into(out.args, &Reader::text_list)},
                          {"timeout_secs", false, into(out.timeout_secs, &Reader::u64)}}),
                  out);
  }

  Expected<std::map<std::string, AdapterConfig>> adapters(const Node& node, const std::string& path) const {
    return map<AdapterConfig>(node, path, [this](const Node& n, const std::string& p) { return adapter(n, p); });
  }

  Expected<RawConfig> raw_config(const Node& node) const {
    RawConfig out;
    // The top-level path is empty, so error paths begin with the key itself, such as
    // "projects.web.port". The top-level `packages` map is read as written and is not merged into
    // any project here.
    return filled(record(node, "", "RawConfig",
                         {{"adapters", false, into(out.adapters, &Reader::adapters)},
                          {"defaults", false, into(out.defaults, &Reader::defaults)},
                          {"auth", false, into(out.auth, &Reader::auth_profiles)},
                          {"projects", false, into(out.projects, &Reader::projects)},
                          {"packages", false, into(out.packages, &Reader::packages)},
                          {"scopes", false, into(out.scopes, &Reader::scopes)}}),
                  out);
  }
};

}  // namespace

// Builds a fresh `Reader` on each call, so no state carries over between decodes; the result is
// either the whole record or the first error found.
std::expected<RawConfig, DecodeError> decode_raw_config(const Node& top, Format format) {
  return Reader{format}.raw_config(top);
}

}  // namespace korvex_core::config_decode
