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

const std::vector<Builtin>& table() {
  using korvex_core::config::PackageRuntime;
  static const std::vector<Builtin> all = {
      {.name = "cargo",
       .run = [](AdapterRequest r) { return cargo(std::move(r)); },
       .manifest_names = {"Cargo.toml"},
       .runs_cargo_tests = true,
       .default_phases = {"unit", "integration"},
       .default_runtime = PackageRuntime::Rust},
      {.name = "vitest",
       .run = [](AdapterRequest r) { return node(NodeTool::Vitest, std::move(r)); },
       .manifest_names = {"package.json"},
       .default_phases = {"unit", "integration"},
       .default_runtime = PackageRuntime::Node},
      {.name = "playwright",
       .run = [](AdapterRequest r) { return node(NodeTool::Playwright, std::move(r)); },
       .manifest_names = {"package.json"},
       .default_phases = {"ui", "visual"}},
      {.name = "command",
       .run = [](AdapterRequest r) { return command(std::move(r)); },
       .manifest_names = {"package.json"},
       .response = Response::AsWritten,
       .default_phases = {"functional"}},
      {.name = "gradle",
       .run = [](AdapterRequest r) { return jvm(JvmTool::Gradle, std::move(r)); },
       .manifest_names = {"build.gradle", "build.gradle.kts"},
       .keeps_build_dir = true,
       .package_name = gradle_package_name,
       .manifest_rank = 1},
      {.name = "maven",
       .run = [](AdapterRequest r) { return jvm(JvmTool::Maven, std::move(r)); },
       .manifest_names = {"pom.xml"},
       .keeps_build_dir = true,
       .package_name = maven_package_name,
       .manifest_rank = 0},
      {.name = "cmake",
       .run = [](AdapterRequest r) { return native(std::move(r)); },
       .manifest_names = {"CMakeLists.txt"},
       .keeps_build_dir = true,
       .package_name = cmake_package_name,
       .manifest_rank = 2},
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

const Builtin* default_for(std::string_view phase, korvex_core::config::PackageRuntime runtime) {
  for (const auto& builtin : table()) {
    if (builtin.default_runtime && *builtin.default_runtime != runtime) continue;
    if (std::ranges::find(builtin.default_phases, phase) != builtin.default_phases.end()) return &builtin;
  }
  return nullptr;
}

std::vector<const Builtin*> build_tools() {
  std::vector<const Builtin*> tools;
  for (const auto& builtin : table()) {
    if (builtin.package_name) tools.push_back(&builtin);
  }
  std::ranges::stable_sort(tools, {}, &Builtin::manifest_rank);
  return tools;
}

namespace {

// An empty coverage file (a runner that measured nothing) would fail the whole response in
// validation and take the test results with it; a built-in adapter names it instead.
void leave_out_empty_coverage(const AdapterRequest& request, AdapterResponse& response) {
  std::erase_if(response.coverage, [&](const fs::path& path) {
    const auto size = files::file_size(source_path(request, lossy_text(path)));
    if (!size || *size != 0) return false;
    response.diagnostics.push_back("empty coverage artifact left out: " + lossy_text(path));
    return true;
  });
}

}  // namespace

Result<AdapterResponse> run(std::string_view name, const AdapterRequest& request) {
  AdapterRequest copy = request;
  KORVEX_TRY(files::create_dirs(copy.output));
  copy.env["KORVEX_PHASE"] = copy.phase;
  copy.env["KORVEX_ADAPTER_OUTPUT"] = lossy_text(copy.output);
  const Builtin* builtin = find(name);
  if (!builtin) return error::fail("unknown bundled adapter " + std::string(name));
  auto response = builtin->run(std::move(copy));
  if (response && builtin->response == Response::Tidied) {
    number_repeated_names(response->tests);
    leave_out_empty_coverage(request, *response);
  }
  return response;
}

fs::path source_path(const AdapterRequest& request, std::string_view text) {
  const std::string mount = std::string(process::MOUNT_POINT) + "/";
  fs::path path = text.starts_with(mount) ? process::mount_root(request) / text.substr(mount.size()) : fs::path(text);
  if (path.is_absolute()) return path;
  return request.cwd / path;
}

void number_repeated_names(std::vector<TestResult>& tests) {
  // Every name of the response is taken from the start, so that a suffix given to a repeat never
  // equals a name the toolchain reported itself, earlier or later.
  std::set<std::string> used;
  for (const auto& test : tests) used.insert(test.name);
  std::set<std::string> kept;
  std::map<std::string, std::size_t> next_suffix;
  for (auto& test : tests) {
    if (kept.insert(test.name).second) continue;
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
  return std::ranges::any_of(tests, [](const TestResult& test) {
    return test.status == korvex_common::adapter::TestStatus::Failed;
  });
}

}  // namespace korvex::adapters::builtins
