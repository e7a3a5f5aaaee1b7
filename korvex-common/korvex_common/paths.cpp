/*
 * Normalises paths into component lists and builds equality, prefix, relative-path and ordering
 * checks on them, beside text helpers for reports and a caching resolver of canonical paths.
 * components underlies own_name, same_path, strip_prefix, starts_with and component_less, so any
 * change to how it drops "." or empty parts changes all of them. CanonicalResolver keeps
 * per-directory state across calls and falls back to files::canonical wherever its shortcut could
 * answer differently.
 */
#include "korvex_common/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "korvex_common/files.hpp"
#include "korvex_common/text.hpp"

namespace korvex_common::paths {

std::string own_name(const fs::path& path) {
  const auto parts = components(path);
  // Trailing slashes and later "." parts are already gone, so "/repo/app/" gives "app" while
  // "a/.." gives "".
  if (parts.empty() || parts.back() == "/" || parts.back() == "." || parts.back() == "..") return "";
  return parts.back();
}

std::vector<std::string> components(const fs::path& path) {
  const std::string& s = path.native();
  std::vector<std::string> out;
  std::size_t i = 0;
  // Any run of leading slashes becomes the single "/" component, so "//a" and "/a" compare equal.
  if (!s.empty() && s.front() == '/') {
    out.emplace_back("/");
    while (i < s.size() && s[i] == '/') ++i;
  }
  // A "." is kept only as the first part of a relative path: "./a" gives [".", "a"], but "/./a"
  // gives ["/", "a"] and "a/./b" gives ["a", "b"].
  bool first = out.empty();
  while (i < s.size()) {
    std::size_t end = s.find('/', i);
    if (end == std::string::npos) end = s.size();
    std::string part = s.substr(i, end - i);
    if (!part.empty() && (part != "." || first)) out.push_back(std::move(part));
    // Once a name has been taken, any later "." part is dropped.
    if (!part.empty() || end > i) first = false;
    // A trailing slash leaves i equal to the size, so no empty part is added: "a/b/" gives ["a",
    // "b"].
    i = end + 1;
  }
  return out;
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool starts_with(const fs::path& path, const fs::path& base) { return strip_prefix(path, base).has_value(); }

std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& base) {
  auto p = components(path);
  auto b = components(base);
  // Each component of base must equal the component of path at the same index. "/repo" against
  // "/repo2/a" fails at "repo" versus "repo2".
  if (b.size() > p.size() || !std::equal(b.begin(), b.end(), p.begin())) return std::nullopt;
  fs::path rest;
  // The rest is rejoined from normalised parts, so "/repo//src/./a.rs" under "/repo" gives
  // "src/a.rs", and equal paths give an empty path.
  for (std::size_t i = b.size(); i < p.size(); ++i) rest /= p[i];
  return rest;
}

std::optional<std::string_view> canonical_relative(std::string_view path, std::string_view base) {
  if (base.empty() || !path.starts_with(base)) return std::nullopt;
  if (path.size() == base.size()) return std::string_view();
  // A base ending in "/", such as the root, already ends at a boundary: "/a.rs" under "/" gives
  // "a.rs".
  if (base.back() == '/') return path.substr(base.size());
  // Otherwise the next character must be the separator, so "/repo2/a.rs" is not under "/repo".
  if (path[base.size()] != '/') return std::nullopt;
  return path.substr(base.size() + 1);
}

// Compares the string vectors element by element, so "a/b" comes before "a-b", because "a" is a
// prefix of "a-b".
bool component_less(const fs::path& a, const fs::path& b) { return components(a) < components(b); }

std::string lossy_text(const fs::path& path) { return korvex_common::text::lossy_utf8(path.native()); }

std::string report_text(const fs::path& path) { return forward_slashes(lossy_text(path)); }

std::string forward_slashes(std::string_view path) {
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

error::Result<std::string> utf8_text(const fs::path& path) {
  if (!korvex_common::text::is_utf8(path.native())) return error::fail("path contains invalid UTF-8 characters");
  return path.native();
}

fs::path absolute(const fs::path& path) {
  if (path.is_absolute()) return path;
  auto cwd = files::current_dir();
  // If the current directory cannot be read, the relative path comes back unchanged.
  if (!cwd) return path;
  // Returns the current directory itself, rather than appending an empty name, which would add a
  // trailing separator.
  if (path.empty()) return *cwd;
  return *cwd / path;
}

fs::path canonical_or_self(const fs::path& path) { return files::canonical(path).value_or(path); }

namespace {

// The names in the directory that its listing tells are no links; none when it cannot be listed.
template <class Names>
Names plain_names(const fs::path& dir) {
  Names names;
  DIR* stream = ::opendir(dir.c_str());
  // A directory that cannot be listed gives an empty set, so every name in it later falls back to
  // files::canonical.
  if (stream == nullptr) return names;
  while (const dirent* entry = ::readdir(stream)) {
    // DT_UNKNOWN entries, from file systems that do not report a type, are left out along with
    // links, so those names also fall back.
    if (entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) names.emplace(entry->d_name);
  }
  ::closedir(stream);
  return names;
}

// Whether something that is no link is at the path.
bool is_plain_entry(const std::string& path) {
  struct stat info {};
  // lstat inspects the entry itself, not a link's target. A missing entry, or a path that runs
  // through a non-directory, fails here and counts as not plain.
  return ::lstat(path.c_str(), &info) == 0 && !S_ISLNK(info.st_mode);
}

}  // namespace

error::Result<fs::path> CanonicalResolver::canonical(const fs::path& path) {
  // Split as text: a path object made for each part would cost more than the look-ups.
  const std::string_view text = path.native();
  const std::size_t slash = text.rfind('/');
  // A bare relative name or a trailing slash leaves no last name to look up in a parent.
  if (slash == std::string_view::npos || slash + 1 == text.size()) return files::canonical(path);
  const std::string_view name = text.substr(slash + 1);
  if (name == "." || name == "..") return files::canonical(path);
  // A slash at index 0 means the parent is the root, kept as "/".
  const std::string_view parent = slash == 0 ? text.substr(0, 1) : text.substr(0, slash);
  // Keys are the parent text as given, so "x/sub" and "x/sub/" (from "x/sub//b") are cached and
  // resolved separately.
  auto entry = directories_.find(parent);
  if (entry == directories_.end()) {
    // The parent's canonical form or its error is stored, so a failing parent is not retried
    // either.
    entry = directories_.emplace(std::string(parent), Directory{files::canonical(fs::path(parent)), 0, std::nullopt}).first;
  }
  Directory& directory = entry->second;
  // With a failed parent, the whole path goes to files::canonical so that the error is exactly its
  // own.
  if (!directory.canonical) return files::canonical(path);
  std::string resolved = directory.canonical->native();
  // Avoids "//" when the parent is the root "/".
  if (!resolved.ends_with('/')) resolved += '/';
  resolved += name;
  // Listing pays once a directory is asked for more names than a few.
  constexpr std::size_t NAMES_BEFORE_LISTING = 8;
  // asked counts only until the listing exists. The ninth name asked for in a directory triggers
  // the listing, and later names become set look-ups instead of lstat calls.
  if (!directory.plain && ++directory.asked > NAMES_BEFORE_LISTING) {
    directory.plain = plain_names<TextSet>(*directory.canonical);
  }
  // Names created after the listing are not in it and fall back, which keeps answers exact.
  const bool plain = directory.plain ? directory.plain->contains(name) : is_plain_entry(resolved);
  if (!plain) return files::canonical(path);
  // A non-link entry in a canonical directory needs no further resolving, so the parent plus the
  // name is already canonical.
  return fs::path(std::move(resolved));
}

std::string file_name_component(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    if (c == '%') {
      // Encoding "%" as well keeps distinct names distinct: "a/b" becomes "a%2Fb" while "a%2Fb"
      // becomes "a%252Fb".
      out += "%25";
    } else if (c == '/') {
      out += "%2F";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace korvex_common::paths
