/*
 * Reads and writes the process environment, treating any variable whose name or value is not UTF-8
 * as absent. `var` is the one read path that `is_set_nonempty` and `flag` build on, while `vars`
 * walks `environ` itself. `set_var` and `set_default_var` share a mutex-guarded set of names, so a
 * default lands only on a name `set_var` has not yet recorded.
 */
#include "korvex_common/env.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include "korvex_common/text.hpp"

extern char** environ;

namespace korvex_common::env {

std::optional<std::string> var(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // A null from getenv means unset; a value failing `is_utf8` is reported the same way.
  if (value == nullptr || !korvex_common::text::is_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool is_set_nonempty(const std::string& name) {
  auto value = var(name);
  return value && !value->empty();
}

bool flag(const std::string& name) {
  auto value = var(name);
  // The whole value is compared, so " 1", "11" or "true " are off.
  return value && (*value == "1" || korvex_common::text::ascii_iequals(*value, "true"));
}

namespace {

// The names `set_var` has set.
struct OwnNames {
  std::mutex lock;
  std::set<std::string> names;
};

OwnNames& own_names() {
  static OwnNames own;
  return own;
}

}  // namespace

void set_var(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
  auto& own = own_names();
  std::lock_guard guard(own.lock);
  // Only `set_var` records names, so a name set earlier by `set_default_var` alone can still take
  // a later default.
  own.names.insert(name);
}

bool set_default_var(const std::string& name, const std::string& value) {
  {
    auto& own = own_names();
    std::lock_guard guard(own.lock);
    if (own.names.contains(name)) return false;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
  return true;
}

std::vector<std::pair<std::string, std::string>> vars() {
  std::vector<std::pair<std::string, std::string>> out;
  // Entries are read in the environment's own order, which `vars` keeps.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    auto eq = item.find('=');
    // An entry with no "=" or an empty name, such as "=x" where eq is 0, is skipped.
    if (eq == std::string_view::npos || eq == 0) continue;
    auto name = item.substr(0, eq);
    auto value = item.substr(eq + 1);
    if (!korvex_common::text::is_utf8(name) || !korvex_common::text::is_utf8(value)) continue;
    out.emplace_back(std::string(name), std::string(value));
  }
  return out;
}

bool can_be_in_name(std::string_view part) {
  // The explicit length of 2 keeps the NUL in the searched set; a plain "=\0" view would stop at
  // the NUL and search only "=".
  return part.find_first_of(std::string_view("=\0", 2)) == std::string_view::npos;
}

}  // namespace korvex_common::env
