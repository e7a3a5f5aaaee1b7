/*
 * Runs an adapter process on a request and turns its standard output into a checked response, then
 * saves responses as `result.json` files and reads them back as report rows. `invoke` and
 * `invoke_served_by` both go through `invoke_with`. It builds the command, writes `request.json`
 * as the child's standard input, runs the child through `run_adapter`, and parses `adapter.stdout`
 * up to `MAX_RESPONSE_BYTES`. It then passes the parsed response to `validate`, which rewrites
 * paths and confines them through `check_test`, `check_source` and `confined`. `save` wraps a
 * response with its project, package and phase keys under `run_dir::adapter_dir`.
 * `saved_result_dirs` finds those files, `read_saved_results` takes over results still held in
 * memory or parses the file, and `rows_of` flattens each result into `TestRow` values, with one
 * warning per result that cannot be had.
 */
#include "korvex/adapters/invoke.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex/run_dir.hpp"
#include "korvex/test_kind.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/interrupt.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/json_writer.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/platform.hpp"
#include "korvex_common/process.hpp"
#include "korvex_common/text.hpp"

namespace korvex::adapters {
namespace {

namespace error = korvex_common::error;
namespace files = korvex_common::files;
namespace proc = korvex_common::process;
namespace text = korvex_common::text;
using korvex_common::adapter::TestResult;
using korvex_common::adapter::TestStatus;
using korvex_common::json_reader::Node;

// The path the way the built-in adapters map what a toolchain reported.
fs::path resolved(const AdapterRequest& request, const fs::path& path) {
  // `source_path` takes text, so the path goes through `lossy_text` first. In the tests a relative
  // `src/a.rs` comes back as `<cwd>/src/a.rs`, and `/workspace/src/b.rs` comes back as
  // `<root>/src/b.rs`.
  return builtins::source_path(request, korvex_common::paths::lossy_text(path));
}

// Both sides are made canonical before the prefix test, so links and `..` parts are followed
// first. The tests show that a sibling `repo2` of root `repo` is rejected, so the test is not a
// plain text prefix.
Status check_source(const AdapterRequest& request, const fs::path& source) {
  if (!files::exists(source)) return {};  // a source that is not there cannot leave the root
  KORVEX_TRY_ASSIGN(const fs::path canonical_source, files::canonical(source));
  KORVEX_TRY_ASSIGN(const fs::path canonical_root, files::canonical(request.root));
  if (!korvex_common::paths::starts_with(canonical_source, canonical_root)) {
    return error::fail("test source escapes workspace");
  }
  return {};
}

// Rewrites the source and every attachment path in place before checking them. A failure therefore
// leaves the earlier paths already rewritten. A missing attachment fails through `confined`'s
// canonicalisation, while a missing source passes.
Status check_test(const AdapterRequest& request, TestResult& test) {
  if (test.source) {
    test.source = resolved(request, *test.source);
    KORVEX_TRY(check_source(request, *test.source));
  }
  for (auto& attachment : test.attachments) {
    attachment.path = resolved(request, attachment.path);
    KORVEX_TRY(confined(request.output, attachment.path));
  }
  return {};
}

// Builds the flat report row for one test. For project "alpha", package "pkg", phase "unit" and
// test "adds", `full_name` is "alpha/pkg/unit/adds" and `test` is "pkg: adds". The reserves count
// three slashes and the two characters of ": ".
korvex_core::report::TestRow row(const std::string& project, const std::string& package, const std::string& phase,
                                 const TestResult& test) {
  korvex_core::report::TestRow row;
  row.elapsed_ms = test.duration_ms;
  row.full_name.reserve(project.size() + package.size() + phase.size() + test.name.size() + 3);
  for (std::string_view part : {std::string_view(project), std::string_view(package), std::string_view(phase)}) {
    row.full_name += part;
    row.full_name += '/';
  }
  row.full_name += test.name;
  row.project = project;
  row.reason = test.message;
  row.status = korvex_core::report::status_word(test.status);
  row.suite = phase;
  row.target_project = project;
  row.target_service = package;
  row.test.reserve(package.size() + test.name.size() + 2);
  row.test += package;
  row.test += ": ";
  row.test += test.name;
  return row;
}

// The program that serves the built-in adapters: the one given, else this program.
Result<fs::path> builtin_program(const std::optional<fs::path>& served_by) {
  // Tests pass the built korvex executable here because the test binary cannot answer `adapter
  // NAME run` itself.
  if (served_by) return *served_by;
  return korvex_common::platform::current_exe();
}

// The member's text, or the error `failure` when the value is no object or its member no string.
Result<std::string> required_string(const Node& saved, std::string_view key, const char* failure) {
  // `member` gives null both for a missing key and for a value that is not an object. A file
  // holding `[1,2]` therefore fails with "result project".
  const Node* value = korvex_common::json_reader::member(saved, key);
  if (!value || value->kind != Node::Kind::String) return error::fail(failure);
  return value->string;
}

// Runs the adapter process. Killing it (at its limit, or the interrupt handler killing its group)
// kills the `docker run` client of a container execution but not the container: that is removed,
// with an interrupt held back meanwhile.
Result<bool> run_adapter(const AdapterRequest& request, proc::Command command, const fs::path& log_base,
                         std::uint64_t limit_secs) {
  // Outside containers, killing the process group at the limit ends everything, so no cleanup step
  // is needed.
  if (request.execution != korvex_common::adapter::ExecutionMode::Container) {
    return process::capture(std::move(command), log_base, limit_secs, process::Group::Own);
  }
  // The deferral spans both the run and the container removal, so an interrupt during either only
  // gets noted and the container is still removed.
  korvex_common::interrupt::Deferral deferral;
  auto succeeded = process::capture(std::move(command), log_base, limit_secs, process::Group::Own);
  // Removal happens when `capture` returned an error (a time-out or a start failure) or an
  // interrupt was noted. A run that completed, whatever its exit status, skips it.
  if (!succeeded || korvex_common::interrupt::requested()) {
    korvex_common::interrupt::Sparing sparing;
    process::remove_container(request);
  }
  return succeeded;
}

Result<AdapterResponse> invoke_with(const std::optional<fs::path>& served_by, std::string_view name,
                                    const std::optional<AdapterConfig>& config, const AdapterRequest& request) {
  // The output directory must exist before `request.json` and the adapter's logs are written into
  // it.
  KORVEX_TRY(files::create_dirs(request.output));

  proc::Command command;
  // The built-in limit is the default; a configured adapter replaces it with its own
  // `timeout_secs`.
  std::uint64_t limit_secs = BUILTIN_ADAPTER_LIMIT_SECS;
  if (config) {
    // The user's command wins over a built-in adapter of the same name.
    command.argv.push_back(config->command);
    command.argv.insert(command.argv.end(), config->args.begin(), config->args.end());
    // "run" always comes after the user's arguments. With args `record <seen>`, the fixture
    // records "<seen> run".
    command.argv.push_back("run");
    limit_secs = config->timeout_secs;
  } else if (builtins::is_builtin(name)) {
    KORVEX_TRY_ASSIGN(const fs::path program, builtin_program(served_by));
    // The name is matched exactly by `is_builtin`: "Cargo" and "cargo " are not registered.
    command.argv = {program.native(), "adapter", std::string(name), "run"};
  } else {
    // This fails before `request.json` is written, which the tests check.
    return error::fail(fmt::format("adapter `{}` is not registered", name));
  }

  KORVEX_TRY_ASSIGN(const std::string request_text, korvex_common::adapter::write_request(request));
  const fs::path request_file = request.output / "request.json";
  KORVEX_TRY(error::with_context(files::write_bytes(request_file, request_text),
                                 "write " + korvex_common::paths::lossy_text(request_file)));
  // The child reads the request from this file on standard input, so it can re-read the file if it
  // needs to.
  command.stdin_file = request_file;
  command.cwd = request.root;

  // `capture` writes `adapter.stdout` and `adapter.stderr` beside this base, and a time-out error
  // names the base itself.
  const fs::path log_base = request.output / "adapter";
  // An error here (a start failure or the limit) ends the call with no response. A plain `false`
  // only lowers `success` further down.
  KORVEX_TRY_ASSIGN(const bool succeeded, run_adapter(request, std::move(command), log_base, limit_secs));

  const fs::path stdout_file = request.output / "adapter.stdout";
  // `read_at_most` yields nullopt past the limit. A response of exactly 33,554,432 bytes is
  // accepted and one byte more is rejected.
  KORVEX_TRY_ASSIGN(const std::optional<std::string> output, files::read_at_most(stdout_file, MAX_RESPONSE_BYTES));
  if (!output) return error::fail(std::string(RESPONSE_TOO_LARGE));
  // Empty output fails here, with the parser's error kept under the context.
  KORVEX_TRY_ASSIGN(AdapterResponse response, error::with_context(korvex_common::adapter::read_response(*output),
                                                                  "invalid adapter JSON response"));
  // A non-zero exit still needs a parseable response; it only lowers `success`, after parsing.
  if (!succeeded) response.success = false;

  // `validate` can only lower `success` further or fail, so a failed exit is never turned back
  // into success.
  KORVEX_TRY(validate(request, response));
  return response;
}

}  // namespace

Result<AdapterResponse> invoke(std::string_view name, const std::optional<AdapterConfig>& config,
                               const AdapterRequest& request) {
  return invoke_with(std::nullopt, name, config, request);
}

Result<AdapterResponse> invoke_served_by(const fs::path& program, std::string_view name,
                                         const std::optional<AdapterConfig>& config, const AdapterRequest& request) {
  return invoke_with(program, name, config, request);
}

Status validate(const AdapterRequest& request, AdapterResponse& response) {
  // The protocol check comes first, so a mismatched response fails before any of its paths are
  // rewritten.
  if (response.protocol != korvex_common::adapter::PROTOCOL_VERSION) {
    return error::fail("adapter protocol version mismatch");
  }
  // Views of the names: the tests stay where they are while they are checked.
  std::unordered_set<std::string_view> names;
  // `check_test` never reassigns `test.name` and the vector is not resized in this loop, so the
  // views stay valid until the set is dropped.
  names.reserve(response.tests.size());
  for (auto& test : response.tests) {
    // Trimming is used only for the blank check; the stored name stays as is, so "a" and "a " are
    // two different names.
    if (text::trim(test.name).empty() || !names.insert(test.name).second) {
      return error::fail("empty or duplicate adapter test name");
    }
    // A skipped test counts against success only in strict mode; a failed test always counts.
    if (test.status == TestStatus::Failed || (test.status == TestStatus::Skipped && request.strict)) {
      response.success = false;
    }
    KORVEX_TRY(check_test(request, test));
  }
  // Coverage is resolved like sources, so a relative "cov.lcov" lands under cwd. When cwd is not
  // below the output directory, that path escapes it.
  for (auto& coverage : response.coverage) {
    coverage = resolved(request, coverage);
    KORVEX_TRY(confined(request.output, coverage));
    // `confined` has already proven a regular file, so the size read here is that file's size.
    KORVEX_TRY_ASSIGN(const std::uintmax_t size, files::file_size(coverage));
    if (size == 0) return error::fail("empty coverage artifact");
  }
  // Strict mode adds diagnostics after the adapter's own and lowers `success`, but never fails the
  // call.
  if (request.strict) {
    if (response.tests.empty()) {
      response.success = false;
      response.diagnostics.push_back("required phase produced zero tests");
    }
    // The functional and visual phases are exempt from the coverage requirement even in strict
    // mode.
    if (request.coverage && response.coverage.empty() && request.phase != "functional" && request.phase != "visual") {
      response.success = false;
      response.diagnostics.push_back("required coverage artifact missing");
    }
  }
  return {};
}

Status confined(const fs::path& output, const fs::path& artifact) {
  // A missing artifact fails here with the system's error, because it has no canonical form.
  KORVEX_TRY_ASSIGN(const fs::path canonical_artifact, files::canonical(artifact));
  KORVEX_TRY_ASSIGN(const fs::path canonical_output, files::canonical(output));
  // Canonicalisation follows links, so a link inside the output directory that points outside it
  // is rejected.
  if (!korvex_common::paths::starts_with(canonical_artifact, canonical_output)) {
    return error::fail("artifact escapes adapter output directory");
  }
  // The type test runs on the canonical path, so a link to a regular file inside the directory
  // passes, while a directory fails.
  if (!files::is_file(canonical_artifact)) return error::fail("artifact is not a file");
  return {};
}

namespace {

// About what one test takes in the saved file, to reserve its text at once.
constexpr std::size_t SAVED_BYTES_PER_TEST = 256;

}  // namespace

Result<StoredResult> save(const AdapterRequest& request, AdapterResponse response, const fs::path& reports) {
  bool any_failed = false;
  // Checks whether any test already explains an unsuccessful run.
  for (const auto& test : response.tests) any_failed = any_failed || test.status == TestStatus::Failed;
  // With diagnostics {"first", "second"}, the added runner's message is "first\nsecond". With no
  // diagnostics, it is empty.
  if (!response.success && !any_failed) {
    // Every unsuccessful run shows up as at least one failed test.
    TestResult runner;
    runner.name = "runner";
    runner.status = TestStatus::Failed;
    std::string message;
    for (std::size_t i = 0; i < response.diagnostics.size(); ++i) {
      if (i > 0) message += '\n';
      message += response.diagnostics[i];
    }
    runner.message = std::move(message);
    response.tests.push_back(std::move(runner));
  }

  std::string content;
  // The `+ 1` leaves room for the wrapper keys and the response's own fields.
  content.reserve(SAVED_BYTES_PER_TEST * (response.tests.size() + 1));
  // Keys are written in sorted order (package, phase, project, result) with an indent of two
  // spaces, which is the exact text the save test expects.
  korvex_common::json_writer::Writer writer(content, 2);
  writer.begin_object();
  writer.key("package");
  writer.string(request.package);
  writer.key("phase");
  writer.string(request.phase);
  writer.key("project");
  writer.string(request.project);
  writer.key("result");
  // `write_response` can fail, for example on a coverage path that is not UTF-8. It does so before
  // the directory or the file is written.
  KORVEX_TRY(korvex_common::adapter::write_response(writer, response));
  writer.end_object();
  const fs::path dir = run_dir::adapter_dir(reports, request.project, request.package, request.phase);
  KORVEX_TRY(files::create_dirs(dir));
  // The command adapter's program writes its answer under this very name; whatever it left there
  // is replaced, not written into.
  const fs::path file = dir / "result.json";
  KORVEX_TRY(error::with_context(files::write_bytes(file, content), "write " + korvex_common::paths::lossy_text(file)));
  // Texts pass through `lossy_utf8` and `as_written` so that the returned result equals what
  // `read_saved` gives for the file just written.
  return StoredResult{dir, SavedResult{text::lossy_utf8(request.project), text::lossy_utf8(request.package),
                                       text::lossy_utf8(request.phase), korvex_common::adapter::as_written(std::move(response))}};
}

namespace {

Result<SavedResult> read_saved(const fs::path& file) {
  const std::string shown = korvex_common::paths::report_text(file);
  auto content = files::read_bytes(file);
  // A file that cannot be read keeps the system's error. For a named pipe that is "not a regular
  // file", and the read does not wait on it.
  if (!content) return std::unexpected(std::move(content.error()).context("read " + shown));
  auto parsed = [&]() -> Result<SavedResult> {
    // Read as its JSON value holds it (members by key, a repeated key's last value), without
    // making that value: the file may hold tens of thousands of tests.
    KORVEX_TRY_ASSIGN(Node saved, korvex_common::json_reader::parse(*content));
    korvex_common::json_reader::sort_members_as_json(saved);
    KORVEX_TRY_ASSIGN(std::string project, required_string(saved, "project", "result project"));
    KORVEX_TRY_ASSIGN(std::string package, required_string(saved, "package", "result package"));
    KORVEX_TRY_ASSIGN(std::string phase, required_string(saved, "phase", "result phase"));
    const Node* member = korvex_common::json_reader::member(saved, "result");
    // A missing "result" member passes an empty node, so `response_from_value` reports its own
    // type error for null.
    KORVEX_TRY_ASSIGN(AdapterResponse response, korvex_common::adapter::response_from_value(member ? *member : Node{}));
    return SavedResult{std::move(project), std::move(package), std::move(phase), std::move(response)};
  }();
  return korvex_common::error::with_context(std::move(parsed), "parse " + shown);
}

// The error without its outermost context, the file that the warning names already.
std::string cause_of(const korvex_common::error::Error& error) {
  std::string out;
  // Starts at index 1 only when there is more than one entry. The chain {"parse f", "result
  // project"} gives "result project", while a single entry is kept whole.
  for (std::size_t i = error.chain.size() > 1 ? 1 : 0; i < error.chain.size(); ++i) {
    if (!out.empty()) out += ": ";
    out += error.chain[i];
  }
  return out;
}

}  // namespace

// Looks only at the `result.json` directly in each package's phase directory, one per kind in
// `TestKind::all()`; nothing deeper is ever considered.
std::vector<fs::path> saved_result_dirs(const fs::path& reports, const std::vector<RunPackage>& packages) {
  std::vector<fs::path> dirs;
  for (const RunPackage& package : packages) {
    for (config::TestKind phase : config::TestKind::all()) {
      fs::path dir = run_dir::adapter_dir(reports, package.project, package.package, phase.as_str());
      // Any kind of entry: one that cannot be read is told, not passed over.
      if (files::entry_type(dir / "result.json").has_value()) dirs.push_back(std::move(dir));
    }
  }
  // A component-wise order puts "alpha" before "zeta" whatever order the packages came in;
  // stability keeps equal paths in input order.
  std::stable_sort(dirs.begin(), dirs.end(), korvex_common::paths::component_less);
  return dirs;
}

// `stored` is taken by value so that its results can be moved out rather than copied.
std::vector<SavedResultRead> read_saved_results(const std::vector<fs::path>& saved,
                                                std::vector<StoredResult> stored) {
  // Both sides name a directory by `run_dir::adapter_dir`: the same path is the same text.
  std::unordered_map<std::string_view, SavedResult*> held;
  // A directory saved twice holds its last result.
  for (StoredResult& result : stored) held.insert_or_assign(result.dir.native(), &result.saved);
  std::vector<SavedResultRead> out;
  out.reserve(saved.size());
  for (const auto& dir : saved) {
    // The match is on exact path text, so a stored result under another directory does not stand
    // in for this one, and this file is read instead.
    auto found = held.find(dir.native());
    if (found == held.end()) {
      out.push_back({dir, read_saved(dir / "result.json")});
      continue;
    }
    // Taken over, not copied: the run's results are held once.
    out.push_back({dir, Result<SavedResult>(std::move(*found->second))});
    // Erasing after the move means that a directory listed twice in `saved` reads its file the
    // second time, rather than taking an emptied result.
    held.erase(found);
  }
  return out;
}

SavedRows rows_of(const std::vector<SavedResultRead>& saved) {
  SavedRows out;
  std::size_t tests = 0;
  // The first pass counts the tests so the rows are reserved once.
  for (const auto& read : saved) tests += read.result ? read.result->response.tests.size() : 0;
  out.rows.reserve(tests);
  for (const auto& [dir, result] : saved) {
    // A result that cannot be had adds one warning and is skipped, so the others still give their
    // rows.
    if (!result) {
      out.warnings.push_back("warning: saved adapter result " + korvex_common::paths::report_text(dir / "result.json") +
                             " left out: " + cause_of(result.error()));
      continue;
    }
    for (const auto& test : result->response.tests) {
      out.rows.push_back(row(result->project, result->package, result->phase, test));
    }
  }
  return out;
}

}  // namespace korvex::adapters
