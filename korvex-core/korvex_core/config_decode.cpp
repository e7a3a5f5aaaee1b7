#include "korvex_core/config_decode.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include <fmt/format.h>

#include "korvex_common/error.hpp"
#include "korvex_common/text.hpp"

namespace korvex_core::config_decode {

using config_node::DecodeError;
using config_node::Format;
using config_node::Node;
using config_node::NodeKind;
using config_node::ScalarKind;
using korvex_common::error::transform;
using namespace korvex_core::config;

namespace {

constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";

template <class T>
using Expected = std::expected<T, DecodeError>;
using Done = Expected<void>;

std::unexpected<DecodeError> error_at(const Node& node, const std::string& path, std::string message) {
  return std::unexpected(DecodeError{path, node.mark, std::move(message)});
}

// The path names each key by its beginning only, as error messages quote every input.
std::string key_path(const std::string& path, std::string_view key) {
  const std::string shown = korvex_common::text::excerpt(key);
  return path.empty() ? shown : path + "." + shown;
}

std::string index_path(const std::string& path, std::size_t index) { return fmt::format("{}[{}]", path, index); }

// A YAML integer: optional sign, then decimal digits (no leading zero before more digits) or a
// 0x/0o/0b literal. The magnitude is returned with its sign apart so u64 values fit.
struct YamlInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<YamlInteger> parse_yaml_integer(std::string_view text) {
  YamlInteger out;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    out.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'o' || text[1] == 'b')) {
    base = text[1] == 'x' ? 16 : text[1] == 'o' ? 8 : 2;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    return std::nullopt;  // "0123" is a text in YAML 1.2
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  out.magnitude = value;
  return out;
}

// Integers that no 64-bit type holds are not integers (they read as floats, as in the core schema
// readers that only know 64-bit integers).
bool fits_i64_or_u64(const YamlInteger& value) {
  return !value.negative || value.magnitude <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
}

// Leading zeros before more digits make a text, not a number ("0123").
bool digits_but_not_number(std::string_view text) {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text.size() > 1 && text.front() == '0' &&
         std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<double> parse_yaml_float(std::string_view text) {
  if (digits_but_not_number(text)) return std::nullopt;
  std::string_view unsigned_text = text;
  if (!unsigned_text.empty() && unsigned_text.front() == '+') {
    unsigned_text.remove_prefix(1);
    if (!unsigned_text.empty() && (unsigned_text.front() == '+' || unsigned_text.front() == '-')) return std::nullopt;
  }
  if (unsigned_text == ".inf" || unsigned_text == ".Inf" || unsigned_text == ".INF") {
    return std::numeric_limits<double>::infinity();
  }
  if (text == "-.inf" || text == "-.Inf" || text == "-.INF") return -std::numeric_limits<double>::infinity();
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  if (unsigned_text.size() > 1 && unsigned_text[0] == '-' && (unsigned_text[1] == '+' || unsigned_text[1] == '-')) {
    return std::nullopt;
  }
  auto value = korvex_common::text::parse_finite_f64(unsigned_text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

bool is_null_word(std::string_view text) {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

bool is_yaml_scalar(const Node& node) {
  return node.kind == NodeKind::Scalar && (node.scalar == ScalarKind::YamlPlain || node.scalar == ScalarKind::YamlQuoted);
}

// A plain scalar whose meaning comes from its text: untagged, or tagged with a type it resolves to.
bool resolvable_plain(const Node& node) {
  return node.kind == NodeKind::Scalar && node.scalar == ScalarKind::YamlPlain && node.tag != kStrTag;
}

bool is_yaml_null(const Node& node) {
  if (!is_yaml_scalar(node)) return false;
  if (node.tag == kNullTag) return true;
  return node.scalar == ScalarKind::YamlPlain && node.tag.empty() && is_null_word(node.text);
}

// The value where a key stands with nothing after it.
bool is_yaml_empty(const Node& node) {
  return node.kind == NodeKind::Scalar && node.scalar == ScalarKind::YamlPlain && node.tag.empty() && node.text.empty();
}

// The text's beginning in double quotes, for the found part of a message.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (char c : korvex_common::text::excerpt(text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return fmt::format("{}", value);
}

// The found part of "invalid type: {}, expected {}".
std::string found(const Node& node) {
  if (node.kind == NodeKind::Mapping) return "map";
  if (node.kind == NodeKind::Sequence) return "sequence";
  switch (node.scalar) {
    case ScalarKind::YamlQuoted: return "string " + quoted_text(node.text);
    case ScalarKind::YamlPlain:
      if (is_yaml_null(node)) return "unit value";
      if (resolvable_plain(node)) {
        switch (resolve_plain(node.text)) {
          case PlainKind::Boolean: return fmt::format("boolean `{}`", node.text);
          case PlainKind::Integer: return fmt::format("integer `{}`", korvex_common::text::excerpt(node.text));
          case PlainKind::Float: return fmt::format("floating point `{}`", number_text(*parse_yaml_float(node.text)));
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
  return "value";
}

std::unexpected<DecodeError> invalid_type(const Node& node, const std::string& path, std::string_view expected) {
  return error_at(node, path, fmt::format("invalid type: {}, expected {}", found(node), expected));
}

struct Reader {
  Format format;

  bool yaml() const { return format == Format::Yaml; }

  // ---- plain values ----

  Expected<std::string> text(const Node& node, const std::string& path) const {
    if (yaml() ? is_yaml_scalar(node) : (node.kind == NodeKind::Scalar && node.scalar == ScalarKind::String)) {
      return node.text;
    }
    return invalid_type(node, path, "a string");
  }

  Expected<fs::path> path_value(const Node& node, const std::string& path) const {
    return transform(text(node, path), [](std::string value) { return fs::path(std::move(value)); });
  }

  Expected<bool> boolean(const Node& node, const std::string& path) const {
    if (yaml()) {
      if (resolvable_plain(node) && !is_yaml_null(node) && resolve_plain(node.text) == PlainKind::Boolean) {
        return node.text.front() == 't' || node.text.front() == 'T';
      }
    } else if (node.kind == NodeKind::Scalar && node.scalar == ScalarKind::Boolean) {
      return node.boolean;
    }
    return invalid_type(node, path, "a boolean");
  }

  Expected<std::uint64_t> unsigned_value(const Node& node, const std::string& path, std::uint64_t max,
                                         std::string_view expected) const {
    if (yaml()) {
      if (resolvable_plain(node) && !is_yaml_null(node)) {
        if (auto value = parse_yaml_integer(node.text)) {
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
      if (node.integer < 0 || static_cast<std::uint64_t>(node.integer) > max) {
        return error_at(node, path, fmt::format("invalid value: integer `{}`, expected {}", node.integer, expected));
      }
      return static_cast<std::uint64_t>(node.integer);
    }
    return invalid_type(node, path, expected);
  }

  Expected<std::uint16_t> u16(const Node& node, const std::string& path) const {
    auto narrow = [](std::uint64_t value) { return static_cast<std::uint16_t>(value); };
    return transform(unsigned_value(node, path, std::numeric_limits<std::uint16_t>::max(), "u16"), narrow);
  }

  Expected<std::uint64_t> u64(const Node& node, const std::string& path) const {
    return unsigned_value(node, path, std::numeric_limits<std::uint64_t>::max(), "u64");
  }

  // The enumerations: exactly one of two words.
  template <class E>
  Expected<E> word(const Node& node, const std::string& path, std::string_view first, E first_value,
                   std::string_view second, E second_value) const {
    std::string expected = fmt::format("`{}` or `{}`", first, second);
    auto value = text(node, path);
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
    if (yaml() && is_yaml_null(node)) return std::optional<T>();
    Expected<T> value = read(node, path);
    return transform(std::move(value), [](T read_value) { return std::optional<T>(std::move(read_value)); });
  }

  template <class T, class F>
  Expected<std::vector<T>> list(const Node& node, const std::string& path, F&& read) const {
    std::vector<T> out;
    if (yaml() && is_yaml_empty(node)) return out;
    if (node.kind != NodeKind::Sequence) return invalid_type(node, path, "a sequence");
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      Expected<T> value = read(node.items[i], index_path(path, i));
      if (!value) return std::unexpected(value.error());
      out.push_back(std::move(*value));
    }
    return out;
  }

  Expected<std::vector<std::string>> text_list(const Node& node, const std::string& path) const {
    return list<std::string>(node, path, [this](const Node& n, const std::string& p) { return text(n, p); });
  }

  Expected<std::string> key_text(const Node& key, const std::string& path) const {
    if (key.kind == NodeKind::Scalar) return key.text;
    return invalid_type(key, path, "a string");
  }

  // A map keyed by text; a repeated key replaces the earlier entry.
  template <class T, class F>
  Expected<std::map<std::string, T>> map(const Node& node, const std::string& path, F&& read) const {
    std::map<std::string, T> out;
    if (yaml() && is_yaml_empty(node)) return out;
    if (node.kind != NodeKind::Mapping) return invalid_type(node, path, "a map");
    for (const auto& entry : node.entries) {
      auto key = key_text(entry.key, path);
      if (!key) return std::unexpected(key.error());
      Expected<T> value = read(entry.value, key_path(path, *key));
      if (!value) return std::unexpected(value.error());
      out.insert_or_assign(std::move(*key), std::move(*value));
    }
    return out;
  }

  Expected<nlohmann::json> json(const Node& node, const std::string& path) const {
    if (node.kind == NodeKind::Mapping) {
      nlohmann::json object = nlohmann::json::object();
      for (const auto& entry : node.entries) {
        auto key = key_text(entry.key, path);
        if (!key) return std::unexpected(key.error());
        auto value = json(entry.value, key_path(path, *key));
        if (!value) return value;
        object[*key] = std::move(*value);
      }
      return object;
    }
    if (node.kind == NodeKind::Sequence) {
      nlohmann::json array = nlohmann::json::array();
      for (std::size_t i = 0; i < node.items.size(); ++i) {
        auto value = json(node.items[i], index_path(path, i));
        if (!value) return value;
        array.push_back(std::move(*value));
      }
      return array;
    }
    switch (node.scalar) {
      case ScalarKind::YamlPlain:
        if (is_yaml_null(node)) return nullptr;
        if (!resolvable_plain(node)) return node.text;
        switch (resolve_plain(node.text)) {
          case PlainKind::Null: return nullptr;
          case PlainKind::Boolean: return node.text.front() == 't' || node.text.front() == 'T';
          case PlainKind::Integer: {
            auto value = *parse_yaml_integer(node.text);
            if (!value.negative) return value.magnitude;
            if (value.magnitude == 0) return std::int64_t{0};
            return static_cast<std::int64_t>(0 - value.magnitude);
          }
          case PlainKind::Float: return *parse_yaml_float(node.text);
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
    return map<nlohmann::json>(node, path, [this](const Node& n, const std::string& p) { return json(n, p); });
  }

  // ---- records ----

  struct RecordSpec {
    std::string_view name;  // "ScopeConfig"
    std::vector<std::string_view> keys;
    std::vector<bool> required;  // same length as keys; empty when nothing is required
  };

  // Walks the fields of a record: a mapping (unknown keys skipped, a known key twice is an error),
  // in YAML an empty value, in TOML an array read by position. `field` reads one value.
  Done record(const Node& node, const std::string& path, const RecordSpec& spec,
              const std::function<Done(std::size_t, const Node&, const std::string&)>& field) const {
    auto is_required = [&](std::size_t i) { return !spec.required.empty() && spec.required[i]; };
    std::vector<bool> seen(spec.keys.size(), false);
    std::string description = fmt::format("struct {}", spec.name);
    if (node.kind == NodeKind::Mapping) {
      for (const auto& entry : node.entries) {
        if (entry.key.kind != NodeKind::Scalar) return invalid_type(entry.key, path, "field identifier");
        auto found_key = std::find(spec.keys.begin(), spec.keys.end(), entry.key.text);
        if (found_key == spec.keys.end()) continue;
        auto index = static_cast<std::size_t>(found_key - spec.keys.begin());
        if (seen[index]) return error_at(entry.key, path, fmt::format("duplicate field `{}`", entry.key.text));
        seen[index] = true;
        if (auto done = field(index, entry.value, key_path(path, entry.key.text)); !done) return done;
      }
    } else if (yaml() && is_yaml_empty(node)) {
      // every key absent
    } else if (!yaml() && node.kind == NodeKind::Sequence) {
      std::size_t given = std::min(node.items.size(), spec.keys.size());
      for (std::size_t i = 0; i < given; ++i) {
        if (auto done = field(i, node.items[i], index_path(path, i)); !done) return done;
      }
      for (std::size_t i = given; i < spec.keys.size(); ++i) {
        if (is_required(i)) {
          return error_at(node, path, fmt::format("invalid length {}, expected {} with {} elements", node.items.size(),
                                                  description, spec.keys.size()));
        }
      }
      return {};
    } else {
      return invalid_type(node, path, description);
    }
    for (std::size_t i = 0; i < spec.keys.size(); ++i) {
      if (is_required(i) && !seen[i]) return error_at(node, path, fmt::format("missing field `{}`", spec.keys[i]));
    }
    return {};
  }

  // A record of type T read field by field: `field` reads the value of key `i` into `out`.
  template <class T, class F>
  Expected<T> record_of(const Node& node, const std::string& path, const RecordSpec& spec, const F& field) const {
    T out;
    auto read_field = [&](std::size_t i, const Node& v, const std::string& p) { return field(out, i, v, p); };
    return transform(record(node, path, spec, read_field), [&] { return std::move(out); });
  }

  template <class T>
  static Done assign(T& target, Expected<T> value) {
    return transform(std::move(value), [&target](T read_value) { target = std::move(read_value); });
  }

  Expected<std::optional<std::string>> optional_text(const Node& node, const std::string& path) const {
    return optional<std::string>(node, path, [this](const Node& n, const std::string& p) { return text(n, p); });
  }

  Expected<std::optional<fs::path>> optional_path(const Node& node, const std::string& path) const {
    return optional<fs::path>(node, path, [this](const Node& n, const std::string& p) { return path_value(n, p); });
  }

  Expected<std::optional<ExternalRunner>> optional_runner(const Node& node, const std::string& path) const {
    return optional<ExternalRunner>(node, path,
                                    [this](const Node& n, const std::string& p) { return external_runner(n, p); });
  }

  Expected<Defaults> defaults(const Node& node, const std::string& path) const {
    static const RecordSpec spec{"Defaults",
                                 {"execution", "strict", "coverage", "html_report", "open_report", "runs_base",
                                  "report_dir", "scope", "diff_base", "coverage_ignore"},
                                 {}};
    auto field = [&](Defaults& out, std::size_t i, const Node& v, const std::string& p) -> Done {
      switch (i) {
        case 0: return assign(out.execution, execution(v, p));
        case 1: return assign(out.strict, boolean(v, p));
        case 2: return assign(out.coverage, boolean(v, p));
        case 3: return assign(out.html_report, boolean(v, p));
        case 4: return assign(out.open_report, boolean(v, p));
        case 5: return assign(out.runs_base, path_value(v, p));
        case 6: return assign(out.report_dir, path_value(v, p));
        case 7: return assign(out.scope, text(v, p));
        case 8: return assign(out.diff_base, text(v, p));
        default: return assign(out.coverage_ignore, path_value(v, p));
      }
    };
    return record_of<Defaults>(node, path, spec, field);
  }

  Expected<ExternalRunner> external_runner(const Node& node, const std::string& path) const {
    static const RecordSpec spec{"ExternalRunner", {"adapter", "scope", "options", "command", "args", "cwd"}, {}};
    auto field = [&](ExternalRunner& out, std::size_t i, const Node& v, const std::string& p) -> Done {
      switch (i) {
        case 0: return assign(out.adapter, optional_text(v, p));
        case 1: return assign(out.scope, optional_text(v, p));
        case 2: return assign(out.options, options(v, p));
        case 3: return assign(out.command, text(v, p));
        case 4: return assign(out.args, text_list(v, p));
        default: return assign(out.cwd, optional_path(v, p));
      }
    };
    return record_of<ExternalRunner>(node, path, spec, field);
  }

  Expected<PackageConfig> package(const Node& node, const std::string& path) const {
    static const RecordSpec spec{"PackageConfig",
                                 {"adapter", "execution", "options", "integration", "visual", "runtime", "kinds",
                                  "manifest", "unit", "functional", "ui"},
                                 {}};
    auto field = [&](PackageConfig& out, std::size_t i, const Node& v, const std::string& p) -> Done {
      switch (i) {
        case 0: return assign(out.adapter, optional_text(v, p));
        case 1:
          return assign(out.execution, optional<ExecutionMode>(v, p, [this](const Node& n, const std::string& q) {
                          return execution(n, q);
                        }));
        case 2: return assign(out.options, options(v, p));
        case 3: return assign(out.integration, optional_runner(v, p));
        case 4: return assign(out.visual, optional_runner(v, p));
        case 5: return assign(out.runtime, runtime(v, p));
        case 6: return assign(out.kinds, text_list(v, p));
        case 7: return assign(out.manifest, optional_path(v, p));
        case 8: return assign(out.unit, optional_runner(v, p));
        case 9: return assign(out.functional, optional_runner(v, p));
        default: return assign(out.ui, optional_runner(v, p));
      }
    };
    return record_of<PackageConfig>(node, path, spec, field);
  }

  Expected<ServiceConfig> service(const Node& node, const std::string& path) const {
    static const RecordSpec spec{"ServiceConfig", {"service", "port", "health", "kind"}, {true, true, false, false}};
    auto field = [&](ServiceConfig& out, std::size_t i, const Node& v, const std::string& p) -> Done {
      switch (i) {
        case 0: return assign(out.service, text(v, p));
        case 1: return assign(out.port, u16(v, p));
        case 2: return assign(out.health, optional_text(v, p));
        default: return assign(out.kind, optional_text(v, p));
      }
    };
    return record_of<ServiceConfig>(node, path, spec, field);
  }

  Expected<ProjectConfig> project(const Node& node, const std::string& path) const {
    static const RecordSpec spec{"ProjectConfig",
                                 {"path", "diff_base", "compose", "services", "packages", "functional", "ui"},
                                 {}};
    auto field = [&](ProjectConfig& out, std::size_t i, const Node& v, const std::string& p) -> Done {
      switch (i) {
        case 0: return assign(out.path, optional_text(v, p));
        case 1: return assign(out.diff_base, optional_text(v, p));
        case 2: return assign(out.compose, optional_text(v, p));
        case 3:
          return assign(out.services, map<ServiceConfig>(v, p, [this](const Node& n, const std::string& q) {
                          return service(n, q);
                        }));
        case 4: return assign(out.packages, packages(v, p));
        case 5: return assign(out.functional, optional_runner(v, p));
        default: return assign(out.ui, optional_runner(v, p));
      }
    };
    return record_of<ProjectConfig>(node, path, spec, field);
  }

  Expected<std::map<std::string, PackageConfig>> packages(const Node& node, const std::string& path) const {
    return map<PackageConfig>(node, path, [this](const Node& n, const std::string& p) { return package(n, p); });
  }

  Expected<ScopeConfig> scope(const Node& node, const std::string& path) const {
    static const RecordSpec spec{"ScopeConfig", {"projects", "services"}, {true, false}};
    auto field = [&](ScopeConfig& out, std::size_t i, const Node& v, const std::string& p) -> Done {
      if (i == 0) return assign(out.projects, text_list(v, p));
      return assign(out.services, map<std::vector<std::string>>(v, p, [this](const Node& n, const std::string& q) {
                      return text_list(n, q);
                    }));
    };
    return record_of<ScopeConfig>(node, path, spec, field);
  }

  Expected<AuthProfileConfig> auth_profile(const Node& node, const std::string& path) const {
    static const RecordSpec spec{"AuthProfileConfig",
                                 {"profile", "issuer", "client_id", "client_secret", "audience", "email",
                                  "access_ttl_secs", "refresh_ttl_secs", "token_url", "cache_path", "idp_api_project",
                                  "idp_api_service"},
                                 {false, true, true, true, true, true, false, false, false, true, false, false}};
    auto field = [&](AuthProfileConfig& out, std::size_t i, const Node& v, const std::string& p) -> Done {
      switch (i) {
        case 0: return assign(out.profile, text(v, p));
        case 1: return assign(out.issuer, text(v, p));
        case 2: return assign(out.client_id, text(v, p));
        case 3: return assign(out.client_secret, text(v, p));
        case 4: return assign(out.audience, text(v, p));
        case 5: return assign(out.email, text(v, p));
        case 6: return assign(out.access_ttl_secs, u64(v, p));
        case 7: return assign(out.refresh_ttl_secs, u64(v, p));
        case 8: return assign(out.token_url, optional_text(v, p));
        case 9: return assign(out.cache_path, path_value(v, p));
        case 10: return assign(out.idp_api_project, optional_text(v, p));
        default: return assign(out.idp_api_service, optional_text(v, p));
      }
    };
    return record_of<AuthProfileConfig>(node, path, spec, field);
  }

  Expected<AdapterConfig> adapter(const Node& node, const std::string& path) const {
    static const RecordSpec spec{"AdapterConfig", {"command", "args", "timeout_secs"}, {true, false, false}};
    auto field = [&](AdapterConfig& out, std::size_t i, const Node& v, const std::string& p) -> Done {
      switch (i) {
        case 0: return assign(out.command, text(v, p));
        case 1: return assign(out.args, text_list(v, p));
        default: return assign(out.timeout_secs, u64(v, p));
      }
    };
    return record_of<AdapterConfig>(node, path, spec, field);
  }

  Expected<RawConfig> raw_config(const Node& node) const {
    static const RecordSpec spec{"RawConfig", {"adapters", "defaults", "auth", "projects", "packages", "scopes"}, {}};
    auto field = [&](RawConfig& out, std::size_t i, const Node& v, const std::string& p) -> Done {
      switch (i) {
        case 0:
          return assign(out.adapters, map<AdapterConfig>(v, p, [this](const Node& n, const std::string& q) {
                          return adapter(n, q);
                        }));
        case 1: return assign(out.defaults, defaults(v, p));
        case 2:
          return assign(out.auth, map<AuthProfileConfig>(v, p, [this](const Node& n, const std::string& q) {
                          return auth_profile(n, q);
                        }));
        case 3:
          return assign(out.projects, map<ProjectConfig>(v, p, [this](const Node& n, const std::string& q) {
                          return project(n, q);
                        }));
        case 4: return assign(out.packages, packages(v, p));
        default:
          return assign(out.scopes,
                        map<ScopeConfig>(v, p, [this](const Node& n, const std::string& q) { return scope(n, q); }));
      }
    };
    return record_of<RawConfig>(node, "", spec, field);
  }
};

}  // namespace

PlainKind resolve_plain(std::string_view text) {
  if (is_null_word(text)) return PlainKind::Null;
  if (text == "true" || text == "True" || text == "TRUE" || text == "false" || text == "False" || text == "FALSE") {
    return PlainKind::Boolean;
  }
  if (auto value = parse_yaml_integer(text); value && fits_i64_or_u64(*value)) return PlainKind::Integer;
  if (parse_yaml_float(text)) return PlainKind::Float;
  return PlainKind::Text;
}

std::optional<std::string> yaml_string(const Node& node) {
  if (!is_yaml_scalar(node)) return std::nullopt;
  if (node.scalar == ScalarKind::YamlQuoted || node.tag == kStrTag) return node.text;
  if (is_yaml_null(node) || !node.tag.empty()) return std::nullopt;
  if (resolve_plain(node.text) != PlainKind::Text) return std::nullopt;
  return node.text;
}

std::optional<std::uint64_t> yaml_integer_bits(const Node& node) {
  if (!resolvable_plain(node) || is_yaml_null(node) || (!node.tag.empty() && node.tag != "tag:yaml.org,2002:int")) {
    return std::nullopt;
  }
  auto value = parse_yaml_integer(node.text);
  if (!value || !fits_i64_or_u64(*value)) return std::nullopt;
  return value->negative ? ~value->magnitude + 1 : value->magnitude;
}

std::expected<RawConfig, DecodeError> decode_raw_config(const Node& top, Format format) {
  return Reader{format}.raw_config(top);
}

}  // namespace korvex_core::config_decode
