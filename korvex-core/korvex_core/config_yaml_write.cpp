/*
 * Turns a RawConfig record tree into the text of a YAML configuration file, in two passes. First
 * the record functions, from raw_node down to runner_node, service_node and json_node, build a
 * YNode tree. Mappings in that tree keep insertion order, so the order of the add calls is the key
 * order in the file, and MappingBuilder holds on to the first path conversion failure. Then
 * render_mapping, render_sequence, render_value and render_item walk the finished tree and append
 * to one string, indenting two spaces per mapping level. Each scalar becomes either a literal
 * block or the single-line form chosen by inline_text.
 */
#include "korvex_core/config_yaml_write.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/yaml_scalar.hpp"

namespace korvex_core::config_yaml_write {

using korvex_common::error::Result;
using korvex_common::error::transform;
using namespace korvex_core::config;

namespace {

// ---- texts ----

// Code points of valid UTF-8 (the writer makes texts valid before it looks at them).
std::vector<char32_t> code_points(std::string_view text) {
  // The lead byte sets the number of continuation bytes: below 0x80 none, below 0xE0 one, below
  // 0xF0 two, otherwise three. For example "ü" is C3 BC, which gives extra 1, cp 0x03, then (0x03
  // << 6) | 0x3C = 0xFC.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
    // The bound on the text size keeps a sequence cut off at the end of the view from reading past
    // it.
    for (int k = 1; k <= extra && i + static_cast<std::size_t>(k) < text.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    out.push_back(cp);
    // Steps over the whole sequence, so each code point is pushed once.
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// What YAML lets stand in a file unescaped (line breaks apart).
bool printable(char32_t cp) {
  if (cp == '\t') return true;
  // C0 controls other than tab, and DEL, must be escaped.
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls, NEL included
  // Line and paragraph separators, U+FEFF and the non-characters U+FFFE/U+FFFF are treated as
  // unprintable so that they end up escaped.
  if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || cp == 0xFFFE || cp == 0xFFFF) return false;
  return true;
}

// A line feed is the only break allowed here; a carriage return is unprintable, so "cr\r\nlf" can
// never become a literal block.
bool all_printable_or_newline(std::string_view text) {
  for (char32_t cp : code_points(text)) {
    if (cp != '\n' && !printable(cp)) return false;
  }
  return true;
}

std::string double_quoted(std::string_view text) {
  std::string out = "\"";
  // `i` is a byte offset into `text`, kept in step with the code points, so a printable character
  // is copied as its original bytes.
  std::size_t i = 0;
  for (char32_t cp : code_points(text)) {
    // The UTF-8 length of the code point; for example U+2713 is 3 bytes. For valid input this
    // matches the bytes code_points consumed.
    std::size_t length = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\0': out += "\\0"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case 0x85: out += "\\N"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      default:
        // The unprintable ones up to 0xFF get two hex digits (0x07 becomes \x07). The rest are
        // 0xFEFF, 0xFFFE and 0xFFFF, because code points above 0xFFFF all count as printable, so
        // four digits always suffice.
        if (printable(cp)) out.append(text.substr(i, length));
        else if (cp <= 0xFF) out += fmt::format("\\x{:02X}", static_cast<unsigned>(cp));
        else out += fmt::format("\\u{:04X}", static_cast<unsigned>(cp));
    }
    i += length;
  }
  return out + "\"";
}

// Doubling the apostrophe is the only escape single quotes have; checking per byte is enough
// because the apostrophe is ASCII. For example 'x' becomes '''x'''.
std::string single_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// ---- the value tree the records are turned into ----

struct YNode {
  // Token is written verbatim (null, true, numbers, execution words); Text goes through quoting
  // when it is rendered.
  enum class Kind { Token, Text, Mapping, Sequence };
  Kind kind = Kind::Token;
  std::string value;  // Token: written as it is; Text: a text still to be quoted
  // Mapping children in insertion order, which is the order in the file.
  std::vector<std::pair<std::string, YNode>> entries;
  // Sequence children.
  std::vector<YNode> items;

  static YNode token(std::string value) { return YNode{Kind::Token, std::move(value), {}, {}}; }
  static YNode text(std::string_view value) {
    // Texts pass through lossy_utf8 when they are built, the same step inline_text applies, before
    // code_points ever sees them.
    return YNode{Kind::Text, korvex_common::text::lossy_utf8(value), {}, {}};
  }
  static YNode mapping() { return YNode{Kind::Mapping, {}, {}, {}}; }
  static YNode sequence() { return YNode{Kind::Sequence, {}, {}, {}}; }

  // Appends without checking for a duplicate key.
  void add(std::string key, YNode value) { entries.emplace_back(std::move(key), std::move(value)); }
};

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// A text with line breaks as a literal block scalar whose lines sit at `indent`; nullopt when the
// text cannot be one (unprintable characters, nothing but line breaks).
std::optional<std::string> literal_block(std::string_view text, std::size_t indent) {
  // A text qualifies only with at least one line feed and nothing else unprintable; anything else
  // falls back to inline_text.
  if (text.find('\n') == std::string_view::npos || !all_printable_or_newline(text)) return std::nullopt;
  std::size_t body_end = text.find_last_not_of('\n');
  // A text made only of line feeds, such as "\n", has no body to indent and goes double-quoted
  // instead.
  if (body_end == std::string_view::npos) return std::nullopt;
  std::string_view body = text.substr(0, body_end + 1);
  // The number of final line feeds, which picks the chomping indicator below.
  std::size_t trailing = text.size() - body.size();
  std::string out = "|";
  // A leading blank, tab or empty line would defeat the reader's indentation detection.
  if (body.front() == ' ' || body.front() == '\t' || body.front() == '\n') out += "2";
  // No final break strips ("-"), one clips (the default), more keep ("+"). For example
  // "ends\n\n\n" has trailing 3 and the header "|+".
  out += trailing == 0 ? "-" : trailing == 1 ? "" : "+";
  out += "\n";
  std::size_t start = 0;
  for (;;) {
    std::size_t end = body.find('\n', start);
    std::string_view line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty lines get no indentation, so the file has no trailing blanks.
    if (!line.empty()) out += spaces(indent) + std::string(line);
    out += "\n";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The line loop already wrote the first trailing break, so only the remaining ones are added
  // here; for "ends\n\n\n" that is two more.
  for (std::size_t i = 1; i < trailing; ++i) out += "\n";
  return out;
}

// The text written after "key:" or "-" (leading blank included), ending with a line break.
std::string scalar_after(const YNode& node, std::size_t block_indent) {
  if (node.kind == YNode::Kind::Token) return " " + node.value + "\n";
  // The literal block is tried first; a single-line text or one with unprintables gets the inline
  // form.
  if (auto block = literal_block(node.value, block_indent)) return " " + *block;
  return " " + inline_text(node.value) + "\n";
}

void render_mapping(const YNode& node, std::size_t indent, std::string& out);
void render_sequence(const YNode& node, std::size_t indent, std::string& out);

// A nested collection written "compactly" after a dash: its first line joins the dash's line.
void render_item(const YNode& node, std::size_t indent, std::string& out) {
  bool empty_collection = (node.kind == YNode::Kind::Mapping && node.entries.empty()) ||
                          (node.kind == YNode::Kind::Sequence && node.items.empty());
  if (node.kind == YNode::Kind::Token || node.kind == YNode::Kind::Text) {
    out += scalar_after(node, indent + 2);
  } else if (empty_collection) {
    // Empty collections use flow form, because block form has nothing to put on the line.
    out += node.kind == YNode::Kind::Mapping ? " {}\n" : " []\n";
  } else {
    std::string nested;
    if (node.kind == YNode::Kind::Mapping) render_mapping(node, indent + 2, nested);
    else render_sequence(node, indent + 2, nested);
    out += " " + nested.substr(indent + 2);
  }
}

// `indent` is the column of the key. The value starts right after the colon, and a nested mapping
// starts on the next line.
void render_value(const YNode& node, std::size_t indent, std::string& out) {
  switch (node.kind) {
    case YNode::Kind::Token:
    case YNode::Kind::Text: out += scalar_after(node, indent + 2); break;
    case YNode::Kind::Mapping:
      if (node.entries.empty()) {
        out += " {}\n";
      } else {
        out += "\n";
        render_mapping(node, indent + 2, out);
      }
      break;
    case YNode::Kind::Sequence:
      if (node.items.empty()) {
        out += " []\n";
      } else {
        out += "\n";
        // A block sequence stays at its key's indent, which YAML allows inside a mapping, as in
        // "kinds:\n        - unit".
        render_sequence(node, indent, out);
      }
      break;
  }
}

// YAML lets a key stand on its line, before its colon, only up to 1024 characters; counted here in
// bytes, which are never fewer.
constexpr std::size_t MAX_IMPLICIT_KEY = 1024;

void render_mapping(const YNode& node, std::size_t indent, std::string& out) {
  for (const auto& [key, value] : node.entries) {
    // Keys go through inline_text, so a key never spans lines. The limit is checked on the written
    // form, quotes and escapes included.
    const std::string written = inline_text(key);
    if (written.size() <= MAX_IMPLICIT_KEY) {
      out += spaces(indent) + written + ":";
    } else {
      // The explicit form: the key after "? ", its value after ":" on the next line.
      out += spaces(indent) + "? " + written + "\n" + spaces(indent) + ":";
    }
    render_value(value, indent, out);
  }
}

void render_sequence(const YNode& node, std::size_t indent, std::string& out) {
  for (const auto& item : node.items) {
    out += spaces(indent) + "-";
    render_item(item, indent, out);
  }
}

// ---- records ----

YNode optional_text(const std::optional<std::string>& value) {
  // An absent value becomes the null token, while a present text reading "null" or "" is quoted,
  // so the two read back apart.
  return value ? YNode::text(*value) : YNode::token("null");
}

YNode boolean(bool value) { return YNode::token(value ? "true" : "false"); }
YNode number(std::uint64_t value) { return YNode::token(std::to_string(value)); }

Result<YNode> path_node(const fs::path& path) {
  // Fails when utf8_text fails; the error is carried in the Result for MappingBuilder to collect.
  return transform(korvex_common::paths::utf8_text(path), [](const std::string& text) { return YNode::text(text); });
}

// An empty list still gives a sequence, which renders as [].
YNode text_list(const std::vector<std::string>& values) {
  YNode out = YNode::sequence();
  for (const auto& value : values) out.items.push_back(YNode::text(value));
  return out;
}

YNode json_node(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: {
      YNode out = YNode::mapping();
      // Keys come in nlohmann::json's object order, which for the default json type is sorted by
      // key.
      for (const auto& [key, child] : value.items()) out.add(key, json_node(child));
      return out;
    }
    case nlohmann::json::value_t::array: {
      YNode out = YNode::sequence();
      for (const auto& child : value) out.items.push_back(json_node(child));
      return out;
    }
    case nlohmann::json::value_t::string: return YNode::text(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::boolean: return boolean(value.get<bool>());
    case nlohmann::json::value_t::number_float: {
      double number_value = value.get<double>();
      // NaN and infinities get YAML's own float spellings, so they read back as floats.
      if (std::isnan(number_value)) return YNode::token(".nan");
      if (std::isinf(number_value)) return YNode::token(number_value > 0 ? ".inf" : "-.inf");
      // dump() keeps a float looking like one, for example 1.0 as "1.0", so it does not read back
      // as an integer.
      return YNode::token(value.dump());
    }
    case nlohmann::json::value_t::number_integer:
    // Integers are written in their dump() form.
    case nlohmann::json::value_t::number_unsigned: return YNode::token(value.dump());
    // Null and any remaining JSON type become null.
    default: return YNode::token("null");
  }
}

YNode options_node(const Options& options) {
  YNode out = YNode::mapping();
  for (const auto& [key, value] : options) out.add(key, json_node(value));
  return out;
}

// A mapping whose values may fail to be written (only a path that is not valid UTF-8 does). The
// first failure is kept and returned by done(), so a record reads as its list of keys.
class MappingBuilder {
 public:
  void add(std::string key, YNode value) { node_.add(std::move(key), std::move(value)); }
  // Only the first failure is kept; values added after it are still collected but discarded by
  // done().
  void add(std::string key, Result<YNode> value) {
    if (value) {
      add(std::move(key), std::move(*value));
    } else if (!failure_) {
      failure_ = std::move(value.error());
    }
  }
  // Rvalue-qualified, so the builder is used up by one call and its node moved out.
  Result<YNode> done() && {
    if (failure_) return korvex_common::error::fail(std::move(*failure_));
    return std::move(node_);
  }

 private:
  YNode node_ = YNode::mapping();
  std::optional<korvex_common::error::Error> failure_;
};

// adapter, scope, options and command are always written, in this order; args and cwd only when
// set.
Result<YNode> runner_node(const ExternalRunner& runner) {
  MappingBuilder out;
  out.add("adapter", optional_text(runner.adapter));
  out.add("scope", optional_text(runner.scope));
  out.add("options", options_node(runner.options));
  out.add("command", YNode::text(runner.command));
  if (!runner.args.empty()) out.add("args", text_list(runner.args));
  if (runner.cwd) out.add("cwd", path_node(*runner.cwd));
  return std::move(out).done();
}

// An absent runner written as null, for the keys that are always written.
Result<YNode> runner_or_null(const std::optional<ExternalRunner>& runner) {
  if (!runner) return YNode::token("null");
  return runner_node(*runner);
}

Result<YNode> package_node(const PackageConfig& package) {
  MappingBuilder out;
  out.add("adapter", optional_text(package.adapter));
  // An absent execution mode is written as null, like the other keys that are always present.
  out.add("execution", package.execution ? YNode::token(korvex_common::adapter::execution_mode_word(*package.execution))
                                         : YNode::token("null"));
  out.add("options", options_node(package.options));
  out.add("integration", runner_or_null(package.integration));
  out.add("visual", runner_or_null(package.visual));
  // The runtime key appears only for Node; any other runtime is left out.
  if (package.runtime == PackageRuntime::Node) out.add("runtime", YNode::token("node"));
  if (!package.kinds.empty()) out.add("kinds", text_list(package.kinds));
  if (package.manifest) out.add("manifest", path_node(*package.manifest));
  // The per-kind runners are written only when set, unlike integration and visual, which are
  // written as null.
  if (package.unit) out.add("unit", runner_node(*package.unit));
  if (package.functional) out.add("functional", runner_node(*package.functional));
  if (package.ui) out.add("ui", runner_node(*package.ui));
  return std::move(out).done();
}

Result<YNode> packages_node(const std::map<std::string, PackageConfig>& packages) {
  MappingBuilder out;
  // std::map order, so packages are written sorted by name.
  for (const auto& [name, package] : packages) out.add(name, package_node(package));
  return std::move(out).done();
}

YNode service_node(const ServiceConfig& service) {
  YNode out = YNode::mapping();
  out.add("service", YNode::text(service.service));
  out.add("port", number(service.port));
  if (service.health) out.add("health", YNode::text(*service.health));
  if (service.kind) out.add("kind", YNode::text(*service.kind));
  return out;
}

// Every key is optional here; an empty project becomes an empty mapping and renders as {}.
Result<YNode> project_node(const ProjectConfig& project) {
  MappingBuilder out;
  if (project.path) out.add("path", YNode::text(*project.path));
  if (project.diff_base) out.add("diff_base", YNode::text(*project.diff_base));
  if (project.compose) out.add("compose", YNode::text(*project.compose));
  if (!project.services.empty()) {
    YNode services = YNode::mapping();
    for (const auto& [key, service] : project.services) services.add(key, service_node(service));
    out.add("services", std::move(services));
  }
  if (!project.packages.empty()) out.add("packages", packages_node(project.packages));
  if (project.functional) out.add("functional", runner_node(*project.functional));
  if (project.ui) out.add("ui", runner_node(*project.ui));
  return std::move(out).done();
}

Result<YNode> defaults_node(const Defaults& defaults) {
  MappingBuilder out;
  out.add("execution", YNode::token(korvex_common::adapter::execution_mode_word(defaults.execution)));
  out.add("strict", boolean(defaults.strict));
  out.add("coverage", boolean(defaults.coverage));
  out.add("html_report", boolean(defaults.html_report));
  out.add("open_report", boolean(defaults.open_report));
  out.add("runs_base", path_node(defaults.runs_base));
  // Only report_dir can be left out; is_default_report_dir decides, and the other defaults are
  // always written.
  if (!is_default_report_dir(defaults.report_dir)) out.add("report_dir", path_node(defaults.report_dir));
  out.add("scope", YNode::text(defaults.scope));
  out.add("diff_base", YNode::text(defaults.diff_base));
  out.add("coverage_ignore", path_node(defaults.coverage_ignore));
  return std::move(out).done();
}

Result<YNode> auth_node(const AuthProfileConfig& auth) {
  MappingBuilder out;
  out.add("profile", YNode::text(auth.profile));
  out.add("issuer", YNode::text(auth.issuer));
  out.add("client_id", YNode::text(auth.client_id));
  out.add("client_secret", YNode::text(auth.client_secret));
  out.add("audience", YNode::text(auth.audience));
  out.add("email", YNode::text(auth.email));
  out.add("access_ttl_secs", number(auth.access_ttl_secs));
  out.add("refresh_ttl_secs", number(auth.refresh_ttl_secs));
  if (auth.token_url) out.add("token_url", YNode::text(*auth.token_url));
  // cache_path is the only field here that can fail the record, since it goes through path_node.
  out.add("cache_path", path_node(auth.cache_path));
  if (auth.idp_api_project) out.add("idp_api_project", YNode::text(*auth.idp_api_project));
  if (auth.idp_api_service) out.add("idp_api_service", YNode::text(*auth.idp_api_service));
  return std::move(out).done();
}

YNode adapter_node(const AdapterConfig& adapter) {
  YNode out = YNode::mapping();
  out.add("command", YNode::text(adapter.command));
  // args is always written, as [] when empty.
  out.add("args", text_list(adapter.args));
  out.add("timeout_secs", number(adapter.timeout_secs));
  return out;
}

YNode scope_node(const ScopeConfig& scope) {
  YNode out = YNode::mapping();
  // projects is always written; services only when non-empty.
  out.add("projects", text_list(scope.projects));
  if (!scope.services.empty()) {
    YNode services = YNode::mapping();
    for (const auto& [project, keys] : scope.services) services.add(project, text_list(keys));
    out.add("services", std::move(services));
  }
  return out;
}

// Top-level order: adapters, defaults, auth, projects, packages, scopes. All but auth are written
// even when empty, as {}.
Result<YNode> raw_node(const RawConfig& raw) {
  MappingBuilder out;
  YNode adapters = YNode::mapping();
  for (const auto& [name, adapter] : raw.adapters) adapters.add(name, adapter_node(adapter));
  out.add("adapters", std::move(adapters));
  out.add("defaults", defaults_node(raw.defaults));
  if (!raw.auth.empty()) {
    MappingBuilder auth;
    for (const auto& [name, profile] : raw.auth) auth.add(name, auth_node(profile));
    // The auth builder's own failure is passed on through the Result overload of add, so it
    // reaches the outer record.
    out.add("auth", std::move(auth).done());
  }
  MappingBuilder projects;
  for (const auto& [name, project] : raw.projects) projects.add(name, project_node(project));
  out.add("projects", std::move(projects).done());
  out.add("packages", packages_node(raw.packages));
  YNode scopes = YNode::mapping();
  for (const auto& [name, scope] : raw.scopes) scopes.add(name, scope_node(scope));
  out.add("scopes", std::move(scopes));
  return std::move(out).done();
}

}  // namespace

std::string inline_text(std::string_view raw) {
  std::string text = korvex_common::text::lossy_utf8(raw);
  for (char32_t cp : code_points(text)) {
    // A line feed or any unprintable character forces double quotes, the only style with escapes.
    if (cp == '\n' || !printable(cp)) return double_quoted(text);
  }
  // Otherwise yaml_scalar::needs_quotes decides whether the plain form would read back as
  // something else; tabs land here, since they are printable.
  if (yaml_scalar::needs_quotes(text)) return single_quoted(text);
  return text;
}

Result<std::string> write_raw_config(const RawConfig& raw) {
  // The whole tree is built before any rendering, so a path failure produces no text at all. The
  // root mapping starts at column 0.
  return transform(raw_node(raw), [](const YNode& tree) {
    std::string out;
    render_mapping(tree, 0, out);
    return out;
  });
}

}  // namespace korvex_core::config_yaml_write
