// Paths compared component by component: "a/b/" equals "a/b", "a/./b" equals "a/b", and "/repo" is
// not a prefix of "/repo2". A leading "." component is kept; ".." is never folded.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvex_common/error.hpp"

namespace korvex_common::paths {

namespace fs = std::filesystem;

// The normalised components: "/" for the root, then each name; empty and "." components after the
// first are dropped.
std::vector<std::string> components(const fs::path& path);
// The last component, as a directory's own name: empty for "/", "." and ".." (and "").
std::string own_name(const fs::path& path);
bool same_path(const fs::path& a, const fs::path& b);
bool starts_with(const fs::path& path, const fs::path& base);
// `path` relative to `base` when `base` is a component-wise prefix of it ("" when equal).
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& base);
// `strip_prefix` by the text alone, for a `path` as `files::canonical` gives it (absolute,
// normalised): the rest after `base` when `base` ends at a component boundary of it. None also
// for a `base` in another form (empty, or with "." components), that `strip_prefix` may match.
std::optional<std::string_view> canonical_relative(std::string_view path, std::string_view base);
// Lexicographic order of the components, the order used wherever files are listed.
bool component_less(const fs::path& a, const fs::path& b);

// The path's bytes as lossy UTF-8, for messages and arguments; "\" stays as it is.
std::string lossy_text(const fs::path& path);
// The text written into reports: lossy UTF-8 with every "\" turned into "/".
std::string report_text(const fs::path& path);
// The path text with every backslash turned into "/", so that paths recorded on Windows compare
// with the ones recorded here.
std::string forward_slashes(std::string_view path);
// The path as UTF-8, or "path contains invalid UTF-8 characters".
error::Result<std::string> utf8_text(const fs::path& path);

// The path made absolute against the current directory without resolving links.
fs::path absolute(const fs::path& path);
// The path with every link and "."/".." resolved, or the path unchanged when that fails (a file
// that does not exist).
fs::path canonical_or_self(const fs::path& path);

// `files::canonical` for many paths in few directories: each directory is resolved once, and a
// path in it then costs one `lstat`, or, once the directory has been asked for more than a few
// names, a look-up in its listing, read once then (a large directory asked for few names is never
// read whole). A last component that is a link, of a kind the listing does not tell, missing, ".",
// ".." or empty is left to `files::canonical`. It keeps every directory's answer, so it serves one
// pass over paths while the directories stay as they are. Errors are those of `files::canonical`.
class CanonicalResolver {
 public:
  error::Result<fs::path> canonical(const fs::path& path);

 private:
  // Texts looked up by view, without a string made for each.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;
  struct Directory {
    error::Result<fs::path> canonical;
    std::size_t asked = 0;         // the names asked for in it so far
    std::optional<TextSet> plain;  // once listed: its entries that are no links, by name
  };
  std::unordered_map<std::string, Directory, TextHash, std::equal_to<>> directories_;
};

// A name made into one file-name component: "%" becomes "%25" and "/" becomes "%2F", everything
// else stays. "", "." and ".." stay what they are; callers that build paths refuse them.
std::string file_name_component(std::string_view name);

}  // namespace korvex_common::paths
