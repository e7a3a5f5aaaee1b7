/*
 * Parses the command lines of korvex from declarative specs. Each command (the default run,
 * update, adapter and help) is a static CommandSpec listing its options, positionals, optional
 * trailing words after `--` and subcommands. parse chooses the spec from the first word, and
 * parse_words turns the words into Matches: option values keyed by id, positionals, and trailing
 * words. Those are then copied into RunCli, UpdateCli or AdapterCli. Help, version and usage
 * errors return as a ParseExit on the unexpected side, with their text rendered from the same spec
 * that drives parsing.
 */
#include "korvex/cli.hpp"

#include <algorithm>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "korvex/test_kind.hpp"
#include "korvex_common/error.hpp"

namespace korvex::cli {

namespace {

// Flag takes no value. Value takes exactly one, at most once. List takes comma-separated values
// and may repeat. Help and Version end parsing at once with exit text.
enum class Kind { Flag, Value, List, Help, Version };

// id is the key in Matches, long_name is matched after "--", and a short_name of 0 means the
// option has no short form. An empty possible list accepts any non-empty value.
struct OptionSpec {
  std::string_view id;
  std::string_view long_name;
  char short_name = 0;
  Kind kind = Kind::Flag;
  std::string_view value_name = {};
  std::string_view help = {};
  std::vector<std::string_view> possible = {};
};

// A required positional prints as <NAME>, an optional one as [NAME]. default_value only appears in
// help text; parse_words never fills it in.
struct PositionalSpec {
  std::string_view value_name;
  std::string_view help = {};
  bool required = false;
  std::string_view default_value = {};
};

struct SubcommandEntry {
  std::string_view name;
  std::string_view about;
};

struct CommandSpec {
  std::string_view usage_name;
  std::string_view about;
  std::vector<OptionSpec> options;
  std::vector<PositionalSpec> positionals;
  // Non-empty for the command whose words after `--` are collected under this value name.
  std::string_view trailing_name = {};
  std::string_view trailing_help = {};
  // Subcommands listed here only feed the help and usage text; dispatch on them happens in parse
  // by comparing the first word.
  std::vector<SubcommandEntry> subcommands = {};
};

// Every spec includes help_option, but only the top-level spec includes version_option, so "update
// -V" is an error.
const OptionSpec help_option{"help", "help", 'h', Kind::Help, {}, "Print help"};
const OptionSpec version_option{"version", "version", 'V', Kind::Version, {}, "Print version"};

// The values of `--kinds`: the test kinds, in phase order.
std::vector<std::string_view> kind_values() {
  std::vector<std::string_view> values;
  // The order of TestKind::all becomes the order of the "[possible values: ...]" text for --kinds.
  for (config::TestKind kind : config::TestKind::all()) values.push_back(kind.as_str());
  return values;
}

// Built once on first use, as a function-local static. Entries that give only an id and a long
// name get Kind::Flag and no help text, so they show as bare labels in the Options section.
const CommandSpec& top_spec() {
  static const CommandSpec spec{
      "korvex",
      "Workspace test aggregator with coverage",
      {
          {"root", "root", 0, Kind::Value, "ROOT", "Repo root directory (default: auto-detect from cwd)"},
          {"init_only", "init-only", 0, Kind::Flag, {}, "Create test.yaml from discovered packages and exit"},
          {"force_init", "force-init", 0, Kind::Flag, {}, "Regenerate test.yaml even when it already exists"},
          {"no_coverage", "no-coverage"},
          {"execution", "execution", 0, Kind::Value, "EXECUTION", {}, {"local", "container"}},
          {"strict", "strict"},
          {"kinds", "kinds", 0, Kind::List, "KINDS", {}, kind_values()},
          {"no_html", "no-html"},
          {"no_open", "no-open", 0, Kind::Flag, {}, "Do not open the HTML report in a browser"},
          {"keep_going", "keep-going", 0, Kind::Flag, {}, "Continue after a project failure"},
          {"quiet", "quiet", 'q'},
          help_option,
          version_option,
      },
      {{"FILTER", "Project group id (e.g. demo) or package name (e.g. demo-rs-api)"}},
      "CARGO_TEST_ARGS",
      "Extra args forwarded to cargo test",
      {{"update", "Reinstall korvex from its git repository"},
       {"adapter", {}},
       {"help", "Print this message or the help of the given subcommand(s)"}},
  };
  return spec;
}

const CommandSpec& update_spec() {
  static const CommandSpec spec{
      "korvex update",
      "Reinstall korvex from its git repository",
      {
          {"repo", "repo", 0, Kind::Value, "REPO", "Git repository URL or local checkout path"},
          {"branch", "branch", 0, Kind::Value, "BRANCH", "Git branch to install (default: main)"},
          {"quiet", "quiet", 'q'},
          help_option,
      },
      {},
  };
  return spec;
}

// The adapter spec has no about text, so its help starts directly with the Usage line. OPERATION
// is optional and shows "run" as its default.
const CommandSpec& adapter_spec() {
  static const CommandSpec spec{
      "korvex adapter",
      {},
      {help_option},
      {{"NAME", {}, true}, {"OPERATION", {}, false, "run"}},
  };
  return spec;
}

const CommandSpec& help_spec() {
  static const CommandSpec spec{
      "korvex help",
      "Print this message or the help of the given subcommand(s)",
      {help_option},
      {{"COMMAND", "Print help for the subcommand"}},
  };
  return spec;
}

// Help and Version are excluded, so " [OPTIONS]" appears only for specs with a real option; the
// adapter and help usage lines omit it.
bool has_plain_options(const CommandSpec& spec) {
  return std::any_of(spec.options.begin(), spec.options.end(),
                     [](const OptionSpec& o) { return o.kind != Kind::Help && o.kind != Kind::Version; });
}

std::string positional_usage(const PositionalSpec& p) {
  return p.required ? fmt::format("<{}>", p.value_name) : fmt::format("[{}]", p.value_name);
}

// For the top-level spec this yields "korvex [OPTIONS] [FILTER] [-- <CARGO_TEST_ARGS>...]",
// followed by a second line "       korvex <COMMAND>" because it has subcommands.
std::string usage(const CommandSpec& spec) {
  std::string line(spec.usage_name);
  if (has_plain_options(spec)) line += " [OPTIONS]";
  for (const auto& p : spec.positionals) line += " " + positional_usage(p);
  if (!spec.trailing_name.empty()) line += fmt::format(" [-- <{}>...]", spec.trailing_name);
  if (!spec.subcommands.empty()) line += fmt::format("\n       {} <COMMAND>", spec.usage_name);
  return line;
}

std::string option_label(const OptionSpec& o) {
  // Options without a short form get four spaces, the width of "-q, ", so long names line up in
  // one column.
  std::string label = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string("    ");
  label += fmt::format("--{}", o.long_name);
  if (!o.value_name.empty()) label += fmt::format(" <{}>", o.value_name);
  return label;
}

// For example, --execution has no help text and renders as just "[possible values: local,
// container]".
std::string option_help(const OptionSpec& o) {
  std::string help(o.help);
  if (!o.possible.empty()) {
    if (!help.empty()) help += " ";
    help += fmt::format("[possible values: {}]", fmt::join(o.possible, ", "));
  }
  return help;
}

// Rows are collected into three sections. Within a section the left column is padded to that
// section's widest label. A row with empty help prints only its label, unpadded.
std::string render_help(const CommandSpec& spec) {
  using Row = std::pair<std::string, std::string>;
  std::vector<Row> commands, arguments, options;
  for (const auto& s : spec.subcommands) commands.emplace_back(std::string(s.name), std::string(s.about));
  for (const auto& p : spec.positionals) {
    std::string help(p.help);
    // The separating space is added only when help text precedes it, so OPERATION renders as
    // "[default: run]".
    if (!p.default_value.empty()) help += fmt::format("{}[default: {}]", help.empty() ? "" : " ", p.default_value);
    arguments.emplace_back(positional_usage(p), help);
  }
  if (!spec.trailing_name.empty()) {
    arguments.emplace_back(fmt::format("[{}]...", spec.trailing_name), std::string(spec.trailing_help));
  }
  for (const auto& o : spec.options) options.emplace_back(option_label(o), option_help(o));

  std::string out;
  if (!spec.about.empty()) out += fmt::format("{}\n\n", spec.about);
  out += fmt::format("Usage: {}\n", usage(spec));
  auto section = [&](std::string_view title, const std::vector<Row>& rows) {
    // An empty section is left out along with its title; update, for instance, has no Commands or
    // Arguments section.
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    out += fmt::format("\n{}:\n", title);
    for (const auto& [left, right] : rows) {
      if (right.empty()) {
        out += fmt::format("  {}\n", left);
      } else {
        out += fmt::format("  {:<{}}  {}\n", left, width, right);
      }
    }
  };
  section("Commands", commands);
  section("Arguments", arguments);
  section("Options", options);
  return out;
}

// Status 2 marks an error text. Because every usage_name starts with "korvex", each error's Usage
// line does too.
ParseExit usage_error(const CommandSpec& spec, const std::string& message) {
  return ParseExit{2, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage(spec))};
}

// A key is present only if its option appeared, which is what has() tests. Value and List options
// accumulate their values in order of appearance.
struct Matches {
  std::map<std::string, std::vector<std::string>, std::less<>> values;  // a flag holds one "" per use
  std::vector<std::string> positionals;
  std::vector<std::string> trailing;

  bool has(std::string_view id) const { return values.find(id) != values.end(); }
  // Returns the first recorded value. For a flag that value is "", so first() is only meaningful
  // for value-taking options.
  std::optional<std::string> first(std::string_view id) const {
    auto found = values.find(id);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second.front();
  }
  std::vector<std::string> all(std::string_view id) const {
    auto found = values.find(id);
    return found == values.end() ? std::vector<std::string>{} : found->second;
  }
};

// A lone "-" does not count as an option, so it can be a positional or the value of an option.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

// Adds one value of a value-taking option, checking it against the possible values.
std::optional<ParseExit> take_value(const CommandSpec& spec, const OptionSpec& option, const std::string& value,
                                    Matches& matches) {
  std::string label = fmt::format("--{} <{}>", option.long_name, option.value_name);
  auto& slot = matches.values[std::string(option.id)];
  // A repeated Value option is rejected, while a List option keeps appending across repeats.
  if (option.kind == Kind::Value && !slot.empty()) {
    return usage_error(spec, fmt::format("the argument '{}' cannot be used multiple times", label));
  }
  std::vector<std::string> parts;
  // Splits on every comma and keeps empty pieces: "unit,,ui" gives "unit", "", "ui", and "unit,"
  // ends in "". Validation below then rejects each empty piece.
  if (option.kind == Kind::List) {
    std::size_t start = 0;
    while (true) {
      auto comma = value.find(',', start);
      parts.push_back(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else {
    parts.push_back(value);
  }
  for (const auto& part : parts) {
    // Membership in the possible values is exact and case-sensitive, so "Unit" fails. Without a
    // possible list, any non-empty piece passes.
    bool allowed = option.possible.empty()
                       ? !part.empty()
                       : std::find(option.possible.begin(), option.possible.end(), part) != option.possible.end();
    if (!allowed) {
      // An empty value for an option without possible values, such as "--root=", reports a missing
      // value rather than an invalid one.
      if (part.empty() && option.possible.empty()) {
        return usage_error(spec, fmt::format("a value is required for '{}' but none was supplied", label));
      }
      return usage_error(spec, fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", part, label,
                                           fmt::join(option.possible, ", ")));
    }
    slot.push_back(part);
  }
  return std::nullopt;
}

std::string version_text() { return fmt::format("korvex {}\n", version); }

// start lets subcommand parsing skip the subcommand word itself. Any error, help or version text
// comes back as the unexpected value.
std::expected<Matches, ParseExit> parse_words(const CommandSpec& spec, const std::vector<std::string>& words,
                                              std::size_t start) {
  Matches matches;
  bool after_separator = false;
  auto unexpected = [&](const std::string& word) {
    std::string message = fmt::format("unexpected argument '{}' found", word);
    // The tip is offered only before `--` and only for specs that accept trailing words, and it
    // suggests moving the option-looking word behind the separator.
    if (!after_separator && !spec.trailing_name.empty() && looks_like_option(word)) {
      message += fmt::format("\n\n  tip: to pass '{}' as a value, use '-- {}'", word, word);
    }
    return std::unexpected(usage_error(spec, message));
  };
  auto find_option = [&](auto&& predicate) -> const OptionSpec* {
    auto found = std::find_if(spec.options.begin(), spec.options.end(), predicate);
    return found == spec.options.end() ? nullptr : &*found;
  };
  // Help and Version return immediately, so later words are never checked: "-qh" prints help, and
  // "demo --quiet -V" prints the version. A plain flag records one "" per use, so repeating it is
  // allowed.
  auto finish_flag = [&](const OptionSpec& option) -> std::optional<ParseExit> {
    if (option.kind == Kind::Help) return ParseExit{0, render_help(spec)};
    if (option.kind == Kind::Version) return ParseExit{0, version_text()};
    matches.values[std::string(option.id)].push_back("");
    return std::nullopt;
  };

  for (std::size_t i = start; i < words.size(); ++i) {
    const std::string& word = words[i];
    // Once past `--`, words go verbatim to the trailing list, including another "--" or "--help".
    // A spec without a trailing name skips the option branches and treats them as positionals
    // instead.
    if (after_separator) {
      if (!spec.trailing_name.empty()) {
        matches.trailing.push_back(word);
        continue;
      }
    } else if (word == "--") {
      after_separator = true;
      continue;
    } else if (word.starts_with("--")) {
      // The name runs up to the first '=', and everything after it becomes an inline value.
      auto eq = word.find('=');
      std::string_view name = std::string_view(word).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const OptionSpec* option = find_option([&](const OptionSpec& o) { return o.long_name == name; });
      if (option == nullptr) return unexpected(word);
      if (option->kind == Kind::Value || option->kind == Kind::List) {
        std::string value;
        if (eq != std::string::npos) {
          value = word.substr(eq + 1);
        } else if (i + 1 < words.size() && !looks_like_option(words[i + 1])) {
          value = words[++i];
        } else {
          return std::unexpected(usage_error(
              spec, fmt::format("a value is required for '--{} <{}>' but none was supplied", option->long_name,
                                option->value_name)));
        }
        if (auto exit = take_value(spec, *option, value, matches)) return std::unexpected(*exit);
        continue;
      }
      // A flag written with "=value" is rejected rather than having the value ignored.
      if (eq != std::string::npos) {
        return std::unexpected(usage_error(spec, fmt::format("unexpected value '{}' for '--{}' found; no more were expected",
                                                             word.substr(eq + 1), option->long_name)));
      }
      if (auto exit = finish_flag(*option)) return std::unexpected(*exit);
      continue;
    } else if (looks_like_option(word)) {
      // A cluster of short flags such as -q or -qh; no short option takes a value.
      for (std::size_t k = 1; k < word.size(); ++k) {
        char letter = word[k];
        const OptionSpec* option = find_option([&](const OptionSpec& o) { return o.short_name == letter; });
        // An unknown first letter reports the whole word, while a later letter is reported alone:
        // "-qx" gives "-x".
        if (option == nullptr) return unexpected(k == 1 ? word : fmt::format("-{}", letter));
        if (auto exit = finish_flag(*option)) return std::unexpected(*exit);
      }
      continue;
    }
    // Words beyond the spec's positional count are errors; for example, "one two" rejects "two".
    if (matches.positionals.size() >= spec.positionals.size()) return unexpected(word);
    matches.positionals.push_back(word);
  }
  // After all words are consumed, the first missing required positional is reported; only
  // adapter's NAME is required.
  for (std::size_t p = matches.positionals.size(); p < spec.positionals.size(); ++p) {
    if (spec.positionals[p].required) {
      return std::unexpected(usage_error(spec, fmt::format("the following required arguments were not provided:\n  {}",
                                                           positional_usage(spec.positionals[p]))));
    }
  }
  return matches;
}

// "help" alone prints the top-level help, and "help NAME" prints that subcommand's help. Both use
// the unexpected channel with status 0, like --help. The words are still parsed against help_spec,
// so "help --help" prints help's own help.
std::expected<Cli, ParseExit> parse_help_command(const std::vector<std::string>& words) {
  KORVEX_TRY_ASSIGN(const Matches matches, parse_words(help_spec(), words, 1));
  if (matches.positionals.empty()) return std::unexpected(ParseExit{0, render_help(top_spec())});
  const std::string& name = matches.positionals.front();
  if (name == "update") return std::unexpected(ParseExit{0, render_help(update_spec())});
  if (name == "adapter") return std::unexpected(ParseExit{0, render_help(adapter_spec())});
  if (name == "help") return std::unexpected(ParseExit{0, render_help(help_spec())});
  return std::unexpected(usage_error(help_spec(), fmt::format("unrecognized subcommand '{}'", name)));
}

}  // namespace

// Each subcommand branch starts parse_words at index 1 so the subcommand word is not taken as a
// positional.
std::expected<Cli, ParseExit> parse(const std::vector<std::string>& words) {
  // A subcommand is recognised only as the very first word; later it is an ordinary argument.
  if (!words.empty() && words.front() == "update") {
    KORVEX_TRY_ASSIGN(const Matches matches, parse_words(update_spec(), words, 1));
    UpdateCli update{matches.first("repo"), matches.first("branch"), matches.has("quiet")};
    return Cli{RunCli{}, Command{update}};
  }
  if (!words.empty() && words.front() == "adapter") {
    KORVEX_TRY_ASSIGN(const Matches matches, parse_words(adapter_spec(), words, 1));
    // NAME is required, so parse_words has already returned an error if it is missing, and at
    // least one positional exists here.
    AdapterCli adapter{matches.positionals.at(0)};
    // Without an OPERATION the AdapterCli default "run" stands; any given value is passed through
    // unchecked.
    if (matches.positionals.size() > 1) adapter.operation = matches.positionals[1];
    return Cli{RunCli{}, Command{adapter}};
  }
  if (!words.empty() && words.front() == "help") return parse_help_command(words);

  KORVEX_TRY_ASSIGN(Matches matches, parse_words(top_spec(), words, 0));
  RunCli run;
  // The top-level spec has a single positional, so at most one word can land here, and it becomes
  // the filter.
  if (!matches.positionals.empty()) run.filter = matches.positionals.front();
  if (auto root = matches.first("root")) run.root = std::filesystem::path(*root);
  run.init_only = matches.has("init_only");
  run.force_init = matches.has("force_init");
  run.no_coverage = matches.has("no_coverage");
  run.execution = matches.first("execution");
  run.strict = matches.has("strict");
  // Values from every --kinds use are kept in order, duplicates included: "--kinds=functional,unit
  // --kinds unit" gives functional, unit, unit.
  run.kinds = matches.all("kinds");
  run.no_html = matches.has("no_html");
  run.no_open = matches.has("no_open");
  run.keep_going = matches.has("keep_going");
  run.quiet = matches.has("quiet");
  run.cargo_test_args = std::move(matches.trailing);
  return Cli{std::move(run), std::nullopt};
}

}  // namespace korvex::cli
