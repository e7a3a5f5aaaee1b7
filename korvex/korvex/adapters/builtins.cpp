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
  static const std::vector<Builtin> all = {
      {"cargo", [](std::string_view, AdapterRequest r) { return cargo(std::move(r)); }, {"Cargo.toml"}},
      {"vitest", node, {"package.json"}},
      {"playwright", node, {"package.json"}},
      {"command", [](std::string_view, AdapterRequest r) { return command(std::move(r)); }, {"package.json"},
       Response::AsWritten},
      {"gradle", jvm, {"build.gradle", "build.gradle.kts"}, Response::Tidied, true},
      {"maven", jvm, {"pom.xml"}, Response::Tidied, true},
      {"cmake", [](std::string_view, AdapterRequest r) { return native(std::move(r)); }, {"CMakeLists.txt"},
       Response::Tidied, true},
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
  auto response = builtin->run(name, std::move(copy));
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
