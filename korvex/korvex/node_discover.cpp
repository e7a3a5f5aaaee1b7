#include "korvex/node_discover.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <re2/re2.h>

#include "korvex_common/files.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/naming.hpp"

namespace korvex::node_discover {

namespace fs = std::filesystem;
namespace files = korvex_common::files;
using korvex_common::error::Result;
using korvex_common::error::Status;
using discover::DiscoveredTest;

namespace {

constexpr std::array<std::string_view, 6> TEST_SUFFIXES = {".test.ts", ".spec.ts", ".test.tsx",
                                                           ".spec.tsx", ".test.vue", ".spec.vue"};

// `it(` or `test(`, optional white space (Unicode's), a quote, the title, a quote. The word
// boundary before the call is checked by hand (`word_before`), since RE2's `\b` knows only ASCII
// word characters.
std::string call_pattern() {
  return fmt::format(R"((?:it|test)\({}*['"]([^'"]+)['"])", korvex_common::text::RE2_WHITE_SPACE_CLASS);
}

// Unicode word characters: letters, marks, decimal and letter numbers, connector punctuation and
// the two joiners.
constexpr const char* WORD_CHAR_PATTERN = R"([\pL\p{Nl}\pM\p{Nd}\p{Pc}\x{200C}\x{200D}])";

using files::is_dir;

// Whether the character just before `at` in the UTF-8 text is a word character.
bool word_before(std::string_view source, std::size_t at, const RE2& word_char) {
  if (at == 0) return false;
  std::size_t start = at - 1;
  while (start > 0 && at - start < 4 && (static_cast<unsigned char>(source[start]) & 0xC0) == 0x80) --start;
  return RE2::FullMatch(source.substr(start, at - start), word_char);
}

bool is_test_file_name(const std::string& name) {
  if (!korvex_common::text::is_utf8(name)) return false;
  for (auto suffix : TEST_SUFFIXES) {
    if (name.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<fs::path>> walk_test_files(const fs::path& dir) {
  return files::walk(
      dir, [](const fs::path& entry) { return entry.filename() != "node_modules"; },
      [](const fs::path& entry) { return is_test_file_name(entry.filename().native()) && files::is_file(entry); });
}

Result<std::vector<DiscoveredTest>> discover_package_node_tests(const fs::path& root,
                                                                const discover::WorkspaceMember& member,
                                                                const std::string& project) {
  const fs::path dir = discover::package_dir(root, member);
  std::vector<DiscoveredTest> tests;
  if (!is_dir(dir)) return tests;
  const RE2 call(call_pattern());
  const RE2 word_char(WORD_CHAR_PATTERN);
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> test_files, walk_test_files(dir));
  for (const auto& file : test_files) {
    KORVEX_TRY_ASSIGN(const std::string content, files::read_utf8(file));
    const std::string_view source = content;
    std::size_t pos = 0;
    std::size_t counted_to = 0;
    std::uint64_t line = 1;
    std::array<re2::StringPiece, 2> match;
    while (pos <= source.size() &&
           call.Match(source, pos, source.size(), RE2::UNANCHORED, match.data(), static_cast<int>(match.size()))) {
      const auto start = static_cast<std::size_t>(match[0].data() - source.data());
      if (word_before(source, start, word_char)) {
        pos = start + 1;  // `it` and `test` are ASCII, so this is a character boundary
        continue;
      }
      pos = start + match[0].size();
      const std::string name_part = korvex_core::naming::slug(std::string_view(match[1].data(), match[1].size()));
      DiscoveredTest test;
      test.package = member.name;
      test.name = korvex_core::naming::test_name(project, "unit", name_part);
      test.scope = "none";
      test.project = project;
      test.suite = "unit";
      test.test = name_part;
      test.file = discover::relative_to_root(root, file);
      line += static_cast<std::uint64_t>(std::count(source.begin() + counted_to, source.begin() + start, '\n'));
      counted_to = start;
      test.line = line;
      tests.push_back(std::move(test));
    }
  }
  return tests;
}

}  // namespace korvex::node_discover
