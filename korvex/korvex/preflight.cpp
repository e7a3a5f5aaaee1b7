/*
 * Builds the preflight plan by reading package sources as text. build_preflight_plan walks each
 * group's members. For members whose kinds include integration it scans `tests` for `#[korvex...]`
 * attributes, and for node packages with the unit kind it appends their Node unit tests.
 * scan_korvex_attributes pairs each attribute with its `async fn` and uses parse_string_attr to
 * take the scope and auth values; names that fail the test-name grammar are dropped. Once every
 * member is scanned, docker_check runs over the whole list and either records the distinct docker
 * scopes or marks those tests skipped.
 */
#include "korvex/preflight.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "korvex/test_kind.hpp"
#include "korvex/node_discover.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/log.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"
#include "korvex_core/naming.hpp"
#include "korvex_core/scope.hpp"
#include "korvex_core/workspace.hpp"

namespace korvex::preflight {

namespace fs = std::filesystem;
namespace text = korvex_common::text;
namespace files = korvex_common::files;
using korvex_common::error::Result;
using korvex_common::error::Status;
using korvex::config::TestKind;
using discover::DiscoveredTest;

namespace {

constexpr std::string_view ASYNC_FN = "async fn ";

// True when any written kind parses to `kind`. Entries TestKind::parse rejects simply never match,
// so an unknown kind in the config does not fail the run.
bool has_kind(const std::vector<std::string>& kinds, TestKind kind) {
  return std::any_of(kinds.begin(), kinds.end(), [&](const std::string& written) {
    const auto parsed = TestKind::parse(written);
    return parsed && *parsed == kind;
  });
}

// The attributed Rust integration tests of one member, appended to `tests`.
Status scan_member_rust_tests(const fs::path& root, const discover::WorkspaceMember& member,
                              const korvex_core::config::KorvexConfig& config, std::vector<DiscoveredTest>& tests) {
  const fs::path dir = discover::package_dir(root, member) / "tests";
  // A member without a `tests` directory adds nothing and is no error.
  if (!files::exists(dir)) return {};
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> sources, walk_rs_files(dir));
  for (const auto& source : sources) {
    auto content = files::read_utf8(source);
    if (!content) {
      // One unreadable source must not cost the whole run its plan.
      korvex_common::log::debug("korvex::preflight", "test source passed over",
                                {{"file", korvex_common::paths::lossy_text(source)},
                                 {"error", content.error().alternate()}});
      continue;
    }
    for (auto& function : scan_korvex_attributes(*content)) {
      auto id = korvex_core::naming::parse_test_name(function.name);
      // A function whose name is not a test name, such as `not_a_test_name`, is left out with no
      // log.
      if (!id) continue;
      DiscoveredTest test;
      test.package = member.name;
      // With no scope in the attribute, nullopt is passed so effective_scope falls back on the
      // config's default (with `defaults: scope: db` an unscoped test gets db).
      test.scope = korvex_core::scope::effective_scope(
          config, function.scope_attr ? std::optional<std::string_view>(*function.scope_attr) : std::nullopt);
      test.project = std::move(id->project);
      test.suite = std::move(id->suite);
      test.test = std::move(id->test);
      test.name = std::move(function.name);
      // Stored relative to the root so plans from different checkouts compare equal.
      test.file = discover::relative_to_root(root, source);
      test.scope_attr = std::move(function.scope_attr);
      test.auth = std::move(function.auth);
      test.line = function.line;
      tests.push_back(std::move(test));
    }
  }
  return {};
}

void docker_check(PreflightPlan& plan, progress::Mode progress) {
  // Both the probe guard and the loops below use this one predicate, so "needs docker" cannot
  // drift between them.
  auto needs = [](const DiscoveredTest& test) { return korvex_core::scope::needs_docker(test.scope); };
  // Checked first so a plan with no scoped test never probes docker at all.
  if (std::none_of(plan.tests.begin(), plan.tests.end(), needs)) return;
  if (korvex_core::workspace::docker_available()) {
    for (const auto& test : plan.tests) {
      if (!needs(test)) continue;
      // A linear search keeps first-appearance order and drops repeats: scopes db, api, db give
      // [db, api].
      if (std::find(plan.docker_scopes.begin(), plan.docker_scopes.end(), test.scope) == plan.docker_scopes.end()) {
        plan.docker_scopes.push_back(test.scope);
      }
    }
    return;
  }
  // Quiet only silences standard error; the skip lists below are filled either way.
  const bool quiet = progress == progress::Mode::Quiet;
  if (!quiet) files::write_stream(stderr, "warning: Docker not available; skipping scoped integration test(s):\n");
  for (const auto& test : plan.tests) {
    if (!needs(test)) continue;
    if (!quiet) files::write_stream(stderr, fmt::format("  - {} (scope={})\n", test.name, test.scope));
    // The test stays in plan.tests; skipping adds one entry to each skip list, so both lists keep
    // the same order and the same length.
    plan.skipped_names.push_back(test.name);
    plan.skipped.push_back(
        SkippedTest{test.package, test.name, test.scope, test.project, test.suite, test.test, "no docker"});
  }
}

}  // namespace

std::optional<std::string> parse_string_attr(std::string_view attribute, std::string_view key) {
  const std::string needle = fmt::format("{} = \"", key);
  // The needle requires exactly one space on each side of `=`, so `scope="db"` finds nothing.
  // rfind makes the last occurrence win: `scope = "a", scope = "b"` gives b.
  const auto at = attribute.rfind(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const auto start = at + needle.size();
  // The value runs to the next quote with no escape handling. A missing closing quote gives
  // nullopt, while `scope = ""` gives an empty string.
  const auto end = attribute.find('"', start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(attribute.substr(start, end - start));
}

std::vector<AttributedFunction> scan_korvex_attributes(std::string_view source) {
  const std::vector<std::string_view> lines = text::lines(source);
  std::vector<AttributedFunction> found;
  std::size_t i = 0;
  while (i < lines.size()) {
    const auto line = text::trim(lines[i]);
    // Only a trimmed line starting with `#[korvex` opens an attribute; any other line is stepped
    // over one at a time.
    if (!line.starts_with("#[korvex")) {
      ++i;
      continue;
    }
    std::string attribute(line);
    std::size_t last = i;
    // Trimmed follow-on lines are joined with single spaces until `]` appears or the source ends.
    // An unclosed attribute therefore swallows the rest of the file and finds no function.
    while (attribute.find(']') == std::string::npos && last + 1 < lines.size()) {
      ++last;
      attribute += ' ';
      attribute += text::trim(lines[last]);
    }
    std::size_t look = last + 1;
    for (; look < lines.size(); ++look) {
      const auto candidate = text::trim(lines[look]);
      // Only a trimmed line that begins with `async fn ` matches, so `pub async fn` and plain `fn`
      // lines are passed over and the look continues.
      if (candidate.size() >= ASYNC_FN.size() && candidate.starts_with(ASYNC_FN)) {
        auto rest = candidate.substr(ASYNC_FN.size());
        // With no `(`, find returns npos and the whole rest is kept: `async fn  spaced  ` gives
        // `spaced` after the trim.
        rest = rest.substr(0, rest.find('('));
        found.push_back(AttributedFunction{std::string(text::trim(rest)), parse_string_attr(attribute, "scope"),
                                           parse_string_attr(attribute, "auth"), look + 1, i + 1});
        break;
      }
      // Another attribute ends the look with no result. Because `i` then jumps past this line, a
      // `#[korvex` here is not scanned as a new attribute.
      if (candidate.starts_with("#[")) break;
    }
    // Resumes after the function line or the stopping line, or past the end when the look ran out.
    i = look + 1;
  }
  return found;
}

Result<std::vector<fs::path>> walk_rs_files(const fs::path& dir) {
  // Every directory is entered, and only files whose extension is `.rs` are kept; a file named
  // just `.rs` has an empty extension and is left out.
  return files::walk(dir, [](const fs::path&) { return true; },
                     [](const fs::path& entry) { return entry.extension() == ".rs"; });
}

Result<PreflightPlan> build_preflight_plan(const fs::path& root, const std::vector<discover::ProjectGroup>& groups,
                                          const korvex_core::config::KorvexConfig& config, progress::Mode progress) {
  PreflightPlan plan;
  for (const auto& group : groups) {
    for (const auto& member : group.members) {
      const auto kinds = config.package_kinds(member.name, group.id);
      if (has_kind(kinds, TestKind::Integration)) {
        // A directory that cannot be listed returns at once, and the partial plan is dropped.
        KORVEX_TRY(scan_member_rust_tests(root, member, config, plan.tests));
      }
      if (config.package_runtime(member.name, group.id) == korvex_core::config::PackageRuntime::Node &&
          has_kind(kinds, TestKind::Unit)) {
        KORVEX_TRY_ASSIGN(std::vector<DiscoveredTest> node_tests,
                          node_discover::discover_package_node_tests(root, member, group.id));
        plan.tests.insert(plan.tests.end(), std::make_move_iterator(node_tests.begin()),
                          std::make_move_iterator(node_tests.end()));
      }
    }
  }
  // Runs after every group, so docker is probed at most once per plan.
  docker_check(plan, progress);
  return plan;
}

}  // namespace korvex::preflight
