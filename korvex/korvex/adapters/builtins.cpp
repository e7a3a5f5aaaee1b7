/*
 * Holds the table of built-in adapters, the lookups that read it, and the common wrapper that runs
 * any of them. `table` builds its rows once, and `find`, `default_for` and `package_finders`
 * return pointers into that static vector, so the pointers stay valid for the rest of the program.
 * `run` prepares a copy of the request and calls the row's function. For rows marked Tidied, it
 * then renumbers repeated test names and drops zero-byte coverage files. `build_tool_package` is
 * the shared finder of the Maven, Gradle and CMake rows, and passes each manifest's text to the
 * row's own namer.
 */
#include "korvex/adapters/builtins.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "korvex/adapters/process.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/paths.hpp"

namespace korvex::adapters::builtins {

namespace error = korvex_common::error;
namespace files = korvex_common::files;
using korvex_common::paths::lossy_text;

// The adapters' own files: each toolchain's run function, and how scaffolding finds or names its
// packages.
Result<AdapterResponse> cargo(AdapterRequest request);
Result<std::optional<ScaffoldedPackage>> cargo_scaffolded_package(const Builtin& self, const SearchedDir& at);
Result<AdapterResponse> vitest(AdapterRequest request);
Result<AdapterResponse> playwright(AdapterRequest request);
Result<std::optional<ScaffoldedPackage>> node_scaffolded_package(const Builtin& self, const SearchedDir& at);
Result<AdapterResponse> command(AdapterRequest request);
Result<AdapterResponse> gradle(AdapterRequest request);
Result<AdapterResponse> maven(AdapterRequest request);
Result<std::string> gradle_package_name(const fs::path& dir, const std::string& manifest);
Result<std::string> maven_package_name(const fs::path& dir, const std::string& manifest);
Result<AdapterResponse> native(AdapterRequest request);  // cmake
Result<std::string> cmake_package_name(const fs::path& dir, const std::string& manifest);

// The function-local static is built on the first call only, and C++ makes that first
// initialisation thread-safe.
const std::vector<Builtin>& table() {
  using korvex_core::config::PackageRuntime;
  // Scaffolding asks Cargo's manifest first, then a package.json, then the build tools' in rank.
  static const std::vector<Builtin> all = {
      {.name = "cargo",
       .run = cargo,
       .manifest_names = {"Cargo.toml"},
       .find_package = cargo_scaffolded_package,
       .scaffold_rank = 10,
       .runs_cargo_tests = true,
       .default_phases = {"unit", "integration"},
       .default_runtime = PackageRuntime::Rust},
      {.name = "vitest",
       .run = vitest,
       .manifest_names = {"package.json"},
       .find_package = node_scaffolded_package,
       .scaffold_rank = 20,
       .default_phases = {"unit", "integration"},
       .default_runtime = PackageRuntime::Node},
      {.name = "playwright",
       .run = playwright,
       .manifest_names = {"package.json"},
       .default_phases = {"ui", "visual"}},
      {.name = "command",
       .run = command,
       .manifest_names = {"package.json"},
       .response = Response::AsWritten,
       .default_phases = {"functional"}},
      {.name = "gradle",
       .run = gradle,
       .manifest_names = {"build.gradle", "build.gradle.kts"},
       .keeps_build_dir = true,
       .find_package = build_tool_package,
       .scaffold_rank = 40,
       .package_name = gradle_package_name},
      {.name = "maven",
       .run = maven,
       .manifest_names = {"pom.xml"},
       .keeps_build_dir = true,
       .find_package = build_tool_package,
       .scaffold_rank = 30,
       .package_name = maven_package_name},
      {.name = "cmake",
       .run = native,
       .manifest_names = {"CMakeLists.txt"},
       .keeps_build_dir = true,
       .find_package = build_tool_package,
       .scaffold_rank = 50,
       .package_name = cmake_package_name},
  };
  return all;
}

const Builtin* find(std::string_view name) {
  for (const auto& builtin : table()) {
    if (builtin.name == name) return &builtin;
  }
  return nullptr;
}

bool is_builtin(std::string_view name) { return find(name) != nullptr; }

// Rows are tried in table order and the first match wins; a row without a default runtime matches
// every runtime. Example: phase "unit" with runtime Node skips cargo (Rust) and returns vitest,
// while phase "functional" reaches command for any runtime.
const Builtin* default_for(std::string_view phase, korvex_core::config::PackageRuntime runtime) {
  for (const auto& builtin : table()) {
    if (builtin.default_runtime && *builtin.default_runtime != runtime) continue;
    if (std::ranges::find(builtin.default_phases, phase) != builtin.default_phases.end()) return &builtin;
  }
  return nullptr;
}

std::vector<const Builtin*> package_finders() {
  std::vector<const Builtin*> finders;
  for (const auto& builtin : table()) {
    if (builtin.find_package) finders.push_back(&builtin);
  }
  // Sorting by rank with a stable sort gives cargo (10), vitest (20), maven (30), gradle (40),
  // cmake (50), so maven is asked before gradle even though the table lists gradle first. Rows
  // with equal ranks keep their table order.
  std::ranges::stable_sort(finders, {}, &Builtin::scaffold_rank);
  return finders;
}

Result<std::optional<ScaffoldedPackage>> build_tool_package(const Builtin& self, const SearchedDir& at) {
  std::vector<std::string> manifests = self.manifest_names;
  // Names ending in ".kts" move to the front and the rest keep their order, so {"build.gradle",
  // "build.gradle.kts"} becomes {"build.gradle.kts", "build.gradle"}.
  std::ranges::stable_partition(manifests, [](const std::string& name) { return name.ends_with(".kts"); });
  for (const std::string& manifest : manifests) {
    // A missing manifest just moves on to the next name, but a read or naming failure returns at
    // once and ends the search.
    if (!files::is_file(at.dir / manifest)) continue;
    KORVEX_TRY_ASSIGN(const std::string content, files::read_utf8(at.dir / manifest));
    KORVEX_TRY_ASSIGN(std::string name, self.package_name(at.dir, content));
    korvex_core::config::PackageConfig config;
    config.kinds = {"unit"};
    config.adapter = std::string(self.name);
    return ScaffoldedPackage{.name = std::move(name), .manifest = manifest, .config = std::move(config)};
  }
  return std::nullopt;
}

namespace {

// An empty coverage file (a runner that measured nothing) would fail the whole response in
// validation and take the test results with it; a built-in adapter names it instead.
void leave_out_empty_coverage(const AdapterRequest& request, AdapterResponse& response) {
  // Paths are resolved through source_path, because a toolchain may report them in container form.
  // A size that cannot be read keeps the path; only an exact zero removes it.
  std::erase_if(response.coverage, [&](const fs::path& path) {
    const auto size = files::file_size(source_path(request, lossy_text(path)));
    if (!size || *size != 0) return false;
    response.diagnostics.push_back("empty coverage artifact left out: " + lossy_text(path));
    return true;
  });
}

}  // namespace

Result<AdapterResponse> run(std::string_view name, const AdapterRequest& request) {
  // The copy is moved into the adapter's function, so the tidying step afterwards reads the
  // caller's original request.
  AdapterRequest copy = request;
  KORVEX_TRY(files::create_dirs(copy.output));
  copy.env["KORVEX_PHASE"] = copy.phase;
  copy.env["KORVEX_ADAPTER_OUTPUT"] = lossy_text(copy.output);
  const Builtin* builtin = find(name);
  // The output directory and env entries are made before the name is checked, so an unknown name
  // still leaves the directory behind.
  if (!builtin) return error::fail("unknown bundled adapter " + std::string(name));
  auto response = builtin->run(std::move(copy));
  // A failed Result passes through untouched; only a returned response is tidied.
  if (response && builtin->response == Response::Tidied) {
    number_repeated_names(response->tests);
    leave_out_empty_coverage(request, *response);
  }
  return response;
}

fs::path source_path(const AdapterRequest& request, std::string_view text) {
  const std::string mount = std::string(process::MOUNT_POINT) + "/";
  // A text starting with the mount point and a slash is re-rooted under the request's mount root.
  // An absolute path is kept, and a relative one such as "cov/lcov.info" becomes
  // cwd/cov/lcov.info.
  fs::path path = text.starts_with(mount) ? process::mount_root(request) / text.substr(mount.size()) : fs::path(text);
  if (path.is_absolute()) return path;
  return request.cwd / path;
}

// Trace for names a, a, "a (2)": used starts as {a, a (2)}. The first a is kept. The second a
// tries "a (2)", finds it taken and becomes "a (3)". The third is the first "a (2)" and keeps its
// name.
void number_repeated_names(std::vector<TestResult>& tests) {
  // Every name of the response is taken from the start, so that a suffix given to a repeat never
  // equals a name the toolchain reported itself, earlier or later.
  std::set<std::string> used;
  for (const auto& test : tests) used.insert(test.name);
  std::set<std::string> kept;
  std::map<std::string, std::size_t> next_suffix;
  for (auto& test : tests) {
    // Only the first test of each name is kept as is, because later copies fail the insert.
    if (kept.insert(test.name).second) continue;
    // The counter is kept per name, starting at 2, so a third repeat continues from where the
    // second stopped instead of retrying taken suffixes.
    std::size_t& n = next_suffix.try_emplace(test.name, 2).first->second;
    std::string candidate;
    do {
      candidate = test.name + " (" + std::to_string(n++) + ")";
    } while (used.contains(candidate));
    used.insert(candidate);
    test.name = std::move(candidate);
  }
}

bool any_failed(const std::vector<TestResult>& tests) {
  // Only Failed counts here; skipped or other statuses do not make this true.
  return std::ranges::any_of(tests, [](const TestResult& test) {
    return test.status == korvex_common::adapter::TestStatus::Failed;
  });
}

}  // namespace korvex::adapters::builtins
