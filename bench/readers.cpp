// Times the two readers that were quadratic once, on input generated here:
//   lcov-line-map  LCOV of N records that all name one source path, read into a tracefile and
//                  its lines looked up as the diff view does;
//   config-load    a test.yaml of N projects and N legacy top-level packages, each package in the
//                  directory of one project, loaded (and the packages folded in).
// Prints one line per case: "<case> <size> <seconds>". Usage: korvex-bench-readers [SCALE [CASE]]
// (SCALE 1 = 40,000 records and 2,000 projects; CASE one of the two names, both by default).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "korvex/tracefile.hpp"
#include "korvex_common/files.hpp"
#include "korvex_core/config.hpp"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "korvex-bench-readers: %s\n", message.c_str());
  std::exit(1);
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  if (!korvex_common::files::replace(path, text)) die("cannot write " + path.string());
}

template <class F>
double seconds_of(F&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A temporary directory removed at exit.
struct Scratch {
  fs::path dir;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "korvex-bench-readers-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) die("cannot create a temporary directory");
    dir = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void lcov_line_map(const fs::path& scratch, std::size_t records) {
  std::string lcov;
  for (std::size_t i = 0; i < records; ++i) {
    lcov += "TN:\nSF:crates/api/src/lib.rs\n";
    for (std::size_t line = 1; line <= 5; ++line) lcov += fmt::format("DA:{},{}\n", i % 200 + line, (i + line) % 3);
    lcov += "LF:5\nLH:3\nend_of_record\n";
  }
  const fs::path file = scratch / "core.lcov";
  write(file, lcov);
  std::size_t lines = 0;
  const double taken = seconds_of([&] {
    auto tracefile = korvex::coverage::read_tracefile(file);
    if (!tracefile || !*tracefile) die(tracefile ? "no tracefile" : tracefile.error().alternate());
    lines = korvex::coverage::line_coverage_for_path({&**tracefile}, "crates/api/src/lib.rs").size();
  });
  if (lines == 0) die("the line map came out empty");
  std::printf("lcov-line-map %zu %.3f\n", records, taken);
}

void config_load(const fs::path& scratch, std::size_t projects) {
  const fs::path root = scratch / "config";
  std::string yaml = "projects:\n";
  for (std::size_t i = 0; i < projects; ++i) {
    yaml += fmt::format("  p{0:05}:\n    packages:\n      own{0:05}:\n        adapter: command\n", i);
    fs::create_directories(root / fmt::format("p{:05}", i) / fmt::format("own{:05}", i));
    write(root / fmt::format("p{:05}", i) / fmt::format("legacy{:05}", i) / "Cargo.toml", "[package]\n");
  }
  yaml += "packages:\n";
  for (std::size_t i = 0; i < projects; ++i) yaml += fmt::format("  legacy{:05}:\n    kinds: [unit]\n", i);
  write(root / "test.yaml", yaml);
  std::size_t packages = 0;
  const double taken = seconds_of([&] {
    auto config = korvex_core::config::KorvexConfig::load(root);
    if (!config) die(config.error().alternate());
    for (const auto& [name, project] : config->projects) packages += project.packages.size();
  });
  if (packages != 2 * projects) die(fmt::format("{} packages loaded, {} expected", packages, 2 * projects));
  std::printf("config-load %zu %.3f\n", projects, taken);
}

}  // namespace

int main(int argc, char** argv) {
  const double scale = argc > 1 ? std::atof(argv[1]) : 1.0;
  if (!(scale > 0)) die("the scale must be a positive number");
  const std::string only = argc > 2 ? argv[2] : "";
  if (!only.empty() && only != "lcov-line-map" && only != "config-load") die("unknown case " + only);
  const Scratch scratch;
  if (only.empty() || only == "lcov-line-map") lcov_line_map(scratch.dir, static_cast<std::size_t>(40000 * scale));
  if (only.empty() || only == "config-load") config_load(scratch.dir, static_cast<std::size_t>(2000 * scale));
  return 0;
}
