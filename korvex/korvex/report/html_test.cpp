#include "korvex/report/html.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_support.hpp"

namespace html = korvex::report::html;
using korvex_test::ScopedEnv;

namespace {

// No CI variable and no KORVEX_NO_OPEN, whatever the test process inherited.
struct CleanOpenEnv {
  ScopedEnv ci{"CI", std::nullopt};
  ScopedEnv github{"GITHUB_ACTIONS", std::nullopt};
  ScopedEnv gitlab{"GITLAB_CI", std::nullopt};
  ScopedEnv build{"BUILD_ID", std::nullopt};
  ScopedEnv no_open{"KORVEX_NO_OPEN", std::nullopt};
};

}  // namespace

TEST(HtmlOpen, CiVariablesFlagAndSettingDecide) {
  struct Case {
    const char* variable;
    std::optional<std::string> value;
    bool no_open_flag;
    bool open_report;
    bool opens;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, false, true, true},
      {"CI", "", false, true, true},
      {"CI", "0", false, true, true},
      {"CI", "false", false, true, true},
      {"CI", "FaLsE", false, true, true},
      {"CI", "no", false, true, false},
      {"CI", "1", false, true, false},
      {"CI", " false", false, true, false},  // not trimmed
      {"CI", "\xff", false, true, true},     // not UTF-8 counts as unset
      {"GITHUB_ACTIONS", "true", false, true, false},
      {"GITLAB_CI", "true", false, true, false},
      {"BUILD_ID", "42", false, true, false},
      {"KORVEX_NO_OPEN", "1", false, true, false},
      {"KORVEX_NO_OPEN", "TRUE", false, true, false},
      {"KORVEX_NO_OPEN", "yes", false, true, true},
      {"KORVEX_NO_OPEN", "0", false, true, true},
      {nullptr, std::nullopt, true, true, false},
      {nullptr, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    CleanOpenEnv clean;
    std::optional<ScopedEnv> set;
    if (c.variable) set.emplace(c.variable, c.value);
    korvex_core::config::Defaults defaults;
    defaults.open_report = c.open_report;
    EXPECT_EQ(html::should_open_report(c.no_open_flag, defaults), c.opens)
        << (c.variable ? c.variable : "-") << "=" << c.value.value_or("") << " flag " << c.no_open_flag << " setting "
        << c.open_report;
  }
  CleanOpenEnv clean;
  ScopedEnv ci("CI", "false");
  EXPECT_FALSE(html::ci_env_set("CI"));
  ScopedEnv gitlab("GITLAB_CI", "yes");
  EXPECT_TRUE(html::ci_env_set("GITLAB_CI"));
}

TEST(HtmlOpen, OpensThePageWithTheDesktopOpener) {
  korvex_test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_symlink(korvex_test::recorder(), dir / "bin" / "xdg-open");
  ScopedEnv path("PATH", korvex_test::path_with_first(dir / "bin"));
  ScopedEnv record("KORVEX_RECORD_DIR", (dir / "record").string());
  ScopedEnv display("DISPLAY", ":0");
  auto page = dir / "reports" / "index.html";

  auto missing = html::open_html_report(page);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().alternate(), "html report not found at " + page.string());
  EXPECT_FALSE(std::filesystem::exists(dir / "record"));

  korvex_test::write_file(page, "<!DOCTYPE html>\n");
  ASSERT_TRUE(html::open_html_report(page));
  EXPECT_EQ(korvex_test::read_file(dir / "record" / "argv"), page.string() + "\n");

  {
    ScopedEnv then("KORVEX_RECORD_THEN", "exit 1");
    auto failed = html::open_html_report(page);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().alternate(), "open " + page.string() + " failed");
  }
  {
    ScopedEnv no_opener("PATH", (dir / "empty").string());
    auto not_started = html::open_html_report(page);
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().message(), "open " + page.string());
  }
  // Without a graphical session the page is not opened, and that is no error.
  std::filesystem::remove_all(dir / "record");
  ScopedEnv no_display("DISPLAY", std::nullopt);
  ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_TRUE(html::open_html_report(page));
  EXPECT_FALSE(std::filesystem::exists(dir / "record"));
}
