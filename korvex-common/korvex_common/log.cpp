/*
 * Keeps one process-wide filter, set by install or install_from_env, and checks each warn or debug
 * event against it before writing one line to standard error. A filter string is split on commas
 * into directives, each parsed alone, so a bad one is dropped without affecting the rest. install
 * and emit share one mutex around the optional subscriber, so a filter replaced mid-run is seen
 * whole and lines from several threads are written one at a time. Until install runs, emit finds
 * no subscriber and drops everything.
 */
#include "korvex_common/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/text.hpp"

namespace korvex_common::log {
namespace {

// Ordered by verbosity: a directive of level L lets through every event at L or below.
enum class Level { Off = 0, Error, Warn, Info, Debug, Trace };

// The target is compared as a plain text prefix of the event's target, so "korvex::ad" also
// matches "korvex::adapters::process".
struct Directive {
  std::string target;  // empty: every target
  Level level;
};

struct Subscriber {
  std::vector<Directive> directives;
};

// Guards `subscriber` for install and for emit, which holds it through formatting and the write.
std::mutex subscriber_mutex;
std::optional<Subscriber> subscriber;

// Case-insensitive. A word that is no level gives nullopt: after "=" that drops the directive, and
// on its own it makes a bare target.
std::optional<Level> parse_level(std::string_view word) {
  std::string lower = text::ascii_lower(word);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

std::optional<Directive> parse_directive(std::string_view item) {
  item = text::trim(item);
  if (item.empty()) return std::nullopt;
  auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    // A bare level such as "warn" gets the empty target, which is a prefix of every event's
    // target.
    if (auto level = parse_level(item)) return Directive{"", *level};
    // Any other bare word is a target enabled at every level, e.g. "korvex".
    return Directive{std::string(item), Level::Trace};
  }
  auto target = item.substr(0, eq);
  auto level = parse_level(item.substr(eq + 1));
  // "=warn" (empty target) and "bogus=level" (no level) give nullopt and are skipped.
  if (target.empty() || !level) return std::nullopt;
  return Directive{std::string(target), *level};
}

// An empty filter or a trailing comma yields an empty item, which parse_directive drops, so ""
// gives no directives at all.
Subscriber parse_filter(std::string_view filter) {
  Subscriber parsed;
  while (true) {
    auto comma = filter.find(',');
    if (auto directive = parse_directive(filter.substr(0, comma))) parsed.directives.push_back(*directive);
    if (comma == std::string_view::npos) break;
    filter.remove_prefix(comma + 1);
  }
  return parsed;
}

bool enabled(const Subscriber& sub, std::string_view target, Level level) {
  const Directive* best = nullptr;
  for (const auto& directive : sub.directives) {
    if (!target.starts_with(directive.target)) continue;
    // Because the test is >=, a later directive with a target of equal length replaces an earlier
    // one.
    if (best == nullptr || directive.target.size() >= best->target.size()) best = &directive;
  }
  // With no matching directive only Error passes. An Off directive makes max Off, and no event
  // passes it because Off events are refused outright.
  Level max = best ? best->level : Level::Error;
  return level != Level::Off && level <= max;
}

}  // namespace

bool install_from_env() {
  auto value = env::var(LOG_VARIABLE);
  if (!value) return false;
  install(*value);
  return true;
}

void install(std::string_view filter) {
  std::lock_guard lock(subscriber_mutex);
  subscriber = parse_filter(filter);
}

namespace {

void emit(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  std::lock_guard lock(subscriber_mutex);
  if (!subscriber || !enabled(*subscriber, target, level)) return;
  auto now = std::chrono::system_clock::now();
  auto seconds = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // The sub-second remainder: at 12.3456789 s, seconds is 12 and micros is 345678. The format pads
  // it to six digits, so 42 prints as "000042".
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - seconds).count();
  std::tm utc = fmt::gmtime(std::chrono::system_clock::to_time_t(seconds));
  // Only Warn and Debug reach emit, through warn and debug, so every other level prints as DEBUG.
  // " WARN" is padded to the width of "DEBUG" so that targets line up.
  const char* word = level == Level::Warn ? " WARN" : "DEBUG";
  // E.g. "2026-01-02T03:04:05.000042Z  WARN korvex::adapters::process: message", followed by "
  // name=value" for each field.
  std::string line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z {} {}: {}", utc, micros, word, target, message);
  for (const auto& [name, value] : fields) line += fmt::format(" {}={}", name, value);
  line += '\n';
  (void)files::write_stream(stderr, line);
}

}  // namespace

// Emitted at Warn, which passes any filter at warn or more verbose.
void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(Level::Warn, target, message, fields);
}

// Emitted at Debug, which passes only a debug or trace directive, or a bare target.
void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
  emit(Level::Debug, target, message, fields);
}

}  // namespace korvex_common::log
