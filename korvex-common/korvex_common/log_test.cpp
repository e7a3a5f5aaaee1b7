/*
 * Checks the logger through what it writes to standard error: nothing when no subscriber is
 * installed, the exact layout of warn and debug lines, that an empty KORVEX_LOG still installs
 * one, and how directives pick the deciding level. TearDown installs an "off" filter so that the
 * next test starts from a filter that shows nothing.
 */
#include "korvex_common/log.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace klog = korvex_common::log;

namespace {

// The lines written to standard error while `body` runs.
template <class F>
std::string stderr_of(F body) {
  testing::internal::CaptureStderr();
  body();
  return testing::internal::GetCapturedStderr();
}

// The event most tests emit: a warning from "korvex::adapters::process" with one field.
void emit() { klog::warn("korvex::adapters::process", "could not terminate process group", {{"pid", "4242"}}); }

class LogTest : public testing::Test {
 protected:
  // A filter that lets nothing through, for the next test.
  void TearDown() override { klog::install("off"); }
};

TEST_F(LogTest, DroppedWithoutASubscriber) {
  korvex_test::ScopedEnv unset(klog::LOG_VARIABLE, std::nullopt);
  EXPECT_FALSE(klog::install_from_env());
  EXPECT_EQ(stderr_of(emit), "");
}

TEST_F(LogTest, WarningLineOnStandardError) {
  korvex_test::ScopedEnv set(klog::LOG_VARIABLE, "warn");
  ASSERT_TRUE(klog::install_from_env());
  std::string line = stderr_of(emit);
  // "2026-01-02T03:04:05.123456Z  WARN target: message pid=4242\n"
  ASSERT_GE(line.size(), 28u);
  // In "YYYY-MM-DDTHH:MM:SS.ffffff", the '-' sits at index 4, 'T' at 10 and '.' at 19, and the six
  // microsecond digits put 'Z' at index 26.
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  EXPECT_EQ(line.substr(19, 1), ".");
  EXPECT_EQ(line.substr(26), "Z  WARN korvex::adapters::process: could not terminate process group pid=4242\n");
}

TEST_F(LogTest, DebugLinesNeedADebugFilter) {
  auto debug = [] { klog::debug("korvex::preflight", "passed over", {{"file", "a.rs"}}); };
  // "warn" admits Warn and less verbose levels. Debug is more verbose, so nothing is written.
  klog::install("warn");
  EXPECT_EQ(stderr_of(debug), "");
  // The target directive covers "korvex::preflight" at Debug.
  klog::install("korvex::preflight=debug");
  std::string line = stderr_of(debug);
  ASSERT_GE(line.size(), 27u);
  EXPECT_EQ(line.substr(26), "Z DEBUG korvex::preflight: passed over file=a.rs\n");
}

TEST_F(LogTest, EmptyValueInstallsTheSubscriber) {
  korvex_test::ScopedEnv empty(klog::LOG_VARIABLE, "");
  // The empty filter has no directives, so only errors would pass, yet install_from_env still
  // reports that it installed.
  EXPECT_TRUE(klog::install_from_env());
}

TEST_F(LogTest, FilterDirectives) {
  struct Case {
    const char* filter;
    bool shown;
  };
  // The emitted event is Warn from "korvex::adapters::process". "error" hides it because Warn is
  // above Error. "off,korvex=info" shows it because "korvex" outmatches the empty target and Info
  // admits Warn.
  const Case cases[] = {
      {"", false},  // no directive: errors only
      {"error", false},
      {"off", false},
      {"WARN", true},
      {"debug", true},
      {"korvex", true},  // a bare target enables every level of it
      {"korvex::adapters=warn", true},
      {"korvex::adapters=error", false},
      {"warn,korvex::adapters::process=off", false},  // the longest matching target decides
      {"off,korvex=info", true},
      {"other=trace", false},
      {"=warn,bogus=level", false},  // invalid directives are ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    klog::install(c.filter);
    EXPECT_EQ(!stderr_of(emit).empty(), c.shown);
  }
}

}  // namespace
