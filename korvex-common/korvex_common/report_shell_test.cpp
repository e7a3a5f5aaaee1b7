#include "korvex_common/report_shell.hpp"

#include <gtest/gtest.h>

#include <string>

#include "korvex_common/text.hpp"
#include "test_support.hpp"

namespace shell = korvex_common::report_shell;

namespace {

// The page with each embedded asset replaced by its name, so the golden holds the shell alone.
std::string with_assets_named(std::string page) {
  for (auto [name, asset] : {std::pair{"{REPORT_CSS}", shell::REPORT_CSS}, std::pair{"{THEME_JS}", shell::THEME_JS},
                             std::pair{"{FILTER_JS}", shell::FILTER_JS}}) {
    auto at = page.find(asset);
    EXPECT_NE(at, std::string::npos) << name;
    if (at != std::string::npos) page.replace(at, asset.size(), name);
  }
  return page;
}

}  // namespace

TEST(ReportShell, EscapesTheFourCharactersAmpersandFirst) {
  EXPECT_EQ(shell::html_escape(R"(<a href="x">&lt;'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;lt;'&lt;/a&gt;");
  EXPECT_EQ(shell::html_escape(""), "");
  EXPECT_EQ(shell::html_escape("caf\xC3\xA9"), "caf\xC3\xA9");
  // Long runs are searched eight bytes at a time: each character found wherever it falls, and
  // none of the bytes beside them ('%', "'", ';', '=' are near them in value) taken for one.
  for (auto [special, escaped] : {std::pair<std::string, std::string>{"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"},
                                   {"\"", "&quot;"}}) {
    for (std::size_t at = 0; at < 17; ++at) {
      const std::string before = std::string(at, '%') + "'=";
      EXPECT_EQ(shell::html_escape(before + special + ";;;;;;;;;" + special), before + escaped + ";;;;;;;;;" + escaped)
          << special << at;
    }
  }
}

TEST(ReportShell, DocumentMatchesTheGolden) {
  std::string page = shell::render_combined_report_document(
      "korvex <report> & \"x\"", "<span class=\"ok\">korvex OK</span>", "<section id=\"a\"><p>main</p></section>");
  const std::string named = with_assets_named(page);
  EXPECT_EQ(named, korvex_test::golden_text("report/shell.golden.html", named));
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

TEST(ReportShell, AssetsCannotBreakOutOfTheirElements) {
  for (auto asset : {shell::REPORT_CSS, shell::THEME_JS, shell::FILTER_JS}) {
    ASSERT_FALSE(asset.empty());
    EXPECT_FALSE(asset.ends_with("\n"));
    EXPECT_TRUE(korvex_common::text::is_utf8(asset));
    std::string lower = korvex_common::text::ascii_lower(asset);
    for (const char* bad : {"</style", "<script", "</script", "<!--"}) EXPECT_EQ(lower.find(bad), std::string::npos) << bad;
  }
  // The scripts never write markup into the page.
  for (auto script : {shell::THEME_JS, shell::FILTER_JS}) {
    for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "eval("}) {
      EXPECT_EQ(script.find(sink), std::string::npos) << sink;
    }
  }
}
