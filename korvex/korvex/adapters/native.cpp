// The `cmake` adapter: configure and build with CMake and clang, run the phase's CTest label with
// a JUnit report, and with coverage merge the LLVM profiles the tests wrote into one LCOV file.
#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "korvex/adapters/build_dir.hpp"
#include "korvex/adapters/builtins.hpp"
#include "korvex/adapters/formats.hpp"
#include "korvex/adapters/log_tail.hpp"
#include "korvex/adapters/process.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/json_reader.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/text.hpp"

namespace korvex::adapters::builtins {
namespace {

namespace error = korvex_common::error;
namespace files = korvex_common::files;
using error::Error;
using korvex_common::adapter::ExecutionMode;
using korvex_common::paths::lossy_text;

// Runs one command; a non-zero exit becomes `failure` followed by what the command said last, a
// start failure or time-out stays the runner's own error.
error::Status run_or_fail(const AdapterRequest& request, const std::string& program,
                          const std::vector<std::string>& args, const std::string& log_name, const char* failure) {
  KORVEX_TRY_ASSIGN(const bool ok, process::run(request, program, args, log_name));
  if (!ok) return std::unexpected(log_tail::with_said(Error(failure), request.output, log_name, program));
  return {};
}

// What CMake said of KORVEX_COVERAGE when the project does not read it (its warning about
// manually-specified variables that were not used), if it said anything.
std::optional<std::string> coverage_variable_unused(const AdapterRequest& request) {
  auto configured = files::read_tail(request.output / "configure.stderr", log_tail::TAIL_BYTES);
  if (!configured || configured->find("KORVEX_COVERAGE") == std::string::npos) return std::nullopt;
  return log_tail::said(request.output, "configure", "cmake");
}

// A build directory configured for another source directory (the package moved) cannot be
// configured again for this one: it is started afresh.
error::Status forget_other_source(const AdapterRequest& request, const fs::path& build) {
  auto cache = files::read_bytes(build / "CMakeCache.txt");
  if (!cache) return {};
  const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  const std::size_t at = cache->find("\n" + key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + 1 + key.size();
  const std::string source = cache->substr(start, cache->find('\n', start) - start);
  // A container configured the path as it sees it.
  if (source == process::mapped(request, lossy_text(request.cwd))) return {};
  if (request.execution == ExecutionMode::Local && files::same_file(source, request.cwd)) return {};
  return build_dir::clear(build);
}

// Profiles a test run left in the build directory, which the next run must not merge as its own.
bool last_runs_profile(const fs::path& relative) {
  return relative.extension() == ".profraw" || relative.extension() == ".profdata";
}

// The program the package option `coverage_binary` names (a JSON string; relative to the build
// directory), if it names one.
std::optional<fs::path> coverage_binary_option(const AdapterRequest& request, const fs::path& build) {
  auto option = request.options.find("coverage_binary");
  if (option == request.options.end() || !option->second.is_string()) return std::nullopt;
  // operator/ keeps an absolute value unchanged.
  return build / fs::path(option->second.get<std::string>());
}

// Whether the file begins as an ELF or Mach-O object does: a test command may also be a script
// or an interpreter, whose file the export cannot read.
bool is_object_file(const fs::path& file) {
  auto head = files::read_head(file, 4);
  if (!head || head->size() < 4) return false;
  static constexpr std::string_view magics[] = {"\x7f" "ELF", "\xfe\xed\xfa\xce", "\xfe\xed\xfa\xcf",
                                                "\xce\xfa\xed\xfe", "\xcf\xfa\xed\xfe", "\xca\xfe\xba\xbe"};
  return std::find(std::begin(magics), std::end(magics), std::string_view(*head)) != std::end(magics);
}

// The programs of the tests CTest runs in the phase, as `ctest --show-only=json-v1` lists them:
// the first word of each test's command when it is an object file, each once, in CTest's order.
// A listing that fails or does not read gives none.
std::vector<fs::path> phase_test_programs(const AdapterRequest& request, const fs::path& build) {
  auto listed = process::run(request, "ctest",
                             {"--test-dir", lossy_text(build), "--show-only=json-v1", "-L", "^" + request.phase + "$"},
                             "programs");
  if (!listed || !*listed) return {};
  auto text = files::read_bytes(request.output / "programs.stdout");
  if (!text) return {};
  auto json = korvex_common::json_reader::parse_json(*text);
  if (!json || !json->is_object()) return {};
  std::vector<fs::path> programs;
  const auto tests = json->find("tests");
  if (tests == json->end() || !tests->is_array()) return {};
  for (const auto& test : *tests) {
    if (!test.is_object()) continue;
    const auto command = test.find("command");
    if (command == test.end() || !command->is_array() || command->empty() || !command->front().is_string()) continue;
    // A container lists the path as it sees it.
    fs::path program = source_path(request, command->front().get_ref<const std::string&>());
    if (std::find(programs.begin(), programs.end(), program) != programs.end() || !is_object_file(program)) continue;
    programs.push_back(std::move(program));
  }
  return programs;
}

// The instrumented programs whose coverage mappings the export reads: the one `coverage_binary`
// names, then every program the phase's tests ran; `native-tests` in the build directory when
// there is neither.
std::vector<fs::path> coverage_programs(const AdapterRequest& request, const fs::path& build) {
  std::vector<fs::path> programs;
  if (auto named = coverage_binary_option(request, build)) programs.push_back(std::move(*named));
  for (auto& program : phase_test_programs(request, build)) {
    if (std::find(programs.begin(), programs.end(), program) == programs.end()) programs.push_back(std::move(program));
  }
  if (programs.empty()) programs.push_back(build / "native-tests");
  return programs;
}

// `text` with every character that an extended regular expression gives a meaning escaped.
std::string regex_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// A directory as an expression that matches its text exactly, as the export will see it. In
// container execution the mount root is left as written, for the command's own mapping to turn
// into /workspace.
std::string directory_pattern(const AdapterRequest& request, const fs::path& dir) {
  std::string text = lossy_text(korvex_common::paths::absolute(dir).lexically_normal());
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (request.execution == ExecutionMode::Container) {
    std::string mount = lossy_text(process::mount_root(request));
    while (!mount.empty() && mount.back() == '/') mount.pop_back();
    if (!mount.empty() && text.starts_with(mount) && (text.size() == mount.size() || text[mount.size()] == '/')) {
      return mount + regex_escaped(std::string_view(text).substr(mount.size()));
    }
  }
  return regex_escaped(text);
}

// Whether `dir`, made absolute, lies below /usr.
bool below_usr(const fs::path& dir) {
  const fs::path absolute = korvex_common::paths::absolute(dir).lexically_normal();
  auto part = absolute.begin();
  return part != absolute.end() && *part == "/" && ++part != absolute.end() && *part == "usr";
}

}  // namespace

std::string native_ignored_sources(const AdapterRequest& request, const fs::path& build) {
  // System headers are everything below /usr, unless the project itself is there (a checkout in
  // /usr/src): then only the system's and the compilers' include directories.
  const bool project_in_usr =
      request.execution != ExecutionMode::Container && (below_usr(request.cwd) || below_usr(build));
  const char* system = project_in_usr ? "^/usr/(local/)?include/|^/usr/lib/" : "^/usr/";
  return "^" + directory_pattern(request, request.cwd) + "/(.*/)?(_deps|tests?)/|^" + directory_pattern(request, build) +
         "/(.*/)?_deps/|" + system;
}

namespace {

// Merges the profiles below the output directory and exports them as `coverage.lcov`.
Result<fs::path> export_coverage(const AdapterRequest& request, const fs::path& build) {
  KORVEX_TRY_ASSIGN(const std::vector<fs::path> profiles, formats::files(request.output, "profraw"));
  if (profiles.empty()) {
    Error missing("native coverage profiles missing");
    if (auto unused = coverage_variable_unused(request)) missing.chain.push_back(std::move(*unused));
    return std::unexpected(std::move(missing));
  }

  const fs::path profdata = request.output / "coverage.profdata";
  std::vector<std::string> merge = {"merge", "-sparse", "-o", lossy_text(profdata)};
  for (const auto& profile : profiles) merge.push_back(lossy_text(profile));
  KORVEX_TRY(run_or_fail(request, "llvm-profdata", merge, "profile", "LLVM profile merge failed"));

  const std::vector<fs::path> programs = coverage_programs(request, build);
  std::vector<std::string> export_args = {"export", lossy_text(programs.front())};
  for (auto program = programs.begin() + 1; program != programs.end(); ++program) {
    export_args.push_back("-object");
    export_args.push_back(lossy_text(*program));
  }
  export_args.insert(export_args.end(), {"-instr-profile=" + lossy_text(profdata), "-format=lcov",
                                         "-ignore-filename-regex=" + native_ignored_sources(request, build)});
  if (auto exported = run_or_fail(request, "llvm-cov", export_args, "coverage", "LLVM coverage export failed");
      !exported) {
    Error failed = std::move(exported.error());
    failed.chain.push_back(
        "the package option coverage_binary can name the test program built with coverage (a path below the build "
        "directory)");
    return std::unexpected(std::move(failed));
  }

  const fs::path lcov = request.output / "coverage.lcov";
  KORVEX_TRY(files::copy_file(request.output / "coverage.stdout", lcov));
  return lcov;
}

}  // namespace

Result<std::string> cmake_package_name(const fs::path&, const std::string& manifest) {
  static const RE2 project_call(
      fmt::format(R"((?i)project{0}*\({0}*["]?([A-Za-z0-9_.-]+))", korvex_common::text::RE2_WHITE_SPACE_CLASS));
  std::string name;
  if (!RE2::PartialMatch(manifest, project_call, &name)) return error::fail("CMake project name missing");
  return name;
}

Result<AdapterResponse> native(AdapterRequest request) {
  KORVEX_TRY_ASSIGN(const fs::path build, build_dir::create(request));
  KORVEX_TRY(forget_other_source(request, build));
  KORVEX_TRY(build_dir::remove_files(build, last_runs_profile));

  std::vector<std::string> configure = {"-S",
                                        lossy_text(request.cwd),
                                        "-B",
                                        lossy_text(build),
                                        "-DCMAKE_BUILD_TYPE=Debug",
                                        "-DCMAKE_C_COMPILER=clang",
                                        "-DCMAKE_CXX_COMPILER=clang++",
                                        // Dropped from the kept cache first: CMake warns of a variable
                                        // the project never reads only when its value is new, and
                                        // that warning is what names the cause of missing profiles.
                                        "-UKORVEX_COVERAGE",
                                        std::string("-DKORVEX_COVERAGE=") + (request.coverage ? "ON" : "OFF")};
  KORVEX_TRY(run_or_fail(request, "cmake", configure, "configure", "CMake configuration failed"));
  KORVEX_TRY(run_or_fail(request, "cmake", {"--build", lossy_text(build), "--parallel", "2"}, "build",
                         "native build failed"));

  request.env["LLVM_PROFILE_FILE"] = lossy_text(request.output / "native-%p.profraw");

  const fs::path junit = request.output / "results.xml";
  std::vector<std::string> ctest = {"--test-dir", lossy_text(build), "--output-on-failure", "--no-tests=error",
                                    "-L",         "^" + request.phase + "$", "--output-junit", lossy_text(junit)};
  ctest.insert(ctest.end(), request.args.begin(), request.args.end());
  KORVEX_TRY_ASSIGN(const bool passed, process::run(request, "ctest", ctest, "tests"));

  auto xml = error::with_context(files::read_bytes(junit), "read " + lossy_text(junit));
  if (!xml) {
    return std::unexpected(
        log_tail::with_said(std::move(xml.error()).context("CTest results missing"), request.output, "tests", "ctest"));
  }

  AdapterResponse response;
  KORVEX_TRY_ASSIGN(response.tests, formats::junit(*xml));
  response.success = passed;
  if (response.tests.empty()) {
    response.success = false;
    response.diagnostics.push_back("no CTest test is labelled " + request.phase +
                                   ": each test must carry the label of the phase that runs it (see \"Preparing a "
                                   "project\" in the korvex README)");
  }
  if (!passed && !any_failed(response.tests)) {
    response.diagnostics.push_back(log_tail::failed_without_failed_test(request.output, "tests", "ctest"));
  }
  if (response.tests.empty()) {
    // Nothing ran, so no profile can be there to merge: the reason is the labels, not coverage.
    if (request.coverage) {
      if (auto unused = coverage_variable_unused(request)) response.diagnostics.push_back(std::move(*unused));
    }
    return response;
  }
  if (!request.coverage) return response;

  // A coverage failure fails the package but keeps what CTest reported.
  auto lcov = export_coverage(request, build);
  if (!lcov) {
    response.success = false;
    response.diagnostics.push_back(lcov.error().alternate());
    return response;
  }
  response.coverage.push_back(std::move(*lcov));
  return response;
}

}  // namespace korvex::adapters::builtins
