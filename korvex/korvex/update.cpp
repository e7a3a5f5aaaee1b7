#include "korvex/update.hpp"

#include <cstdio>
#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "korvex_common/env.hpp"
#include "korvex_common/files.hpp"
#include "korvex_common/interrupt.hpp"
#include "korvex_common/paths.hpp"
#include "korvex_common/platform.hpp"
#include "korvex_common/process.hpp"

namespace korvex::update {

namespace fs = std::filesystem;
namespace process = korvex_common::process;
using korvex_common::error::fail;
using korvex_common::error::Result;

namespace {

void print_line(const std::string& line) { korvex_common::files::write_stream(stdout, line + "\n"); }

// Whether the program starts and exits 0 with these arguments (output captured and dropped).
bool answers(std::vector<std::string> argv) {
  process::Command command;
  command.argv = std::move(argv);
  auto done = process::output(command);
  return done && done->exit.success();
}

// A path's parent the way a path's own components give it: none for "/" or an empty path, "." for
// a single relative name.
std::optional<fs::path> parent_of(const fs::path& path) {
  auto parts = korvex_common::paths::components(path);
  if (parts.empty() || (parts.size() == 1 && parts.front() == "/")) return std::nullopt;
  parts.pop_back();
  if (parts.empty()) return fs::path(".");
  fs::path parent;
  for (const auto& part : parts) parent /= part;
  return parent;
}

std::optional<std::string> nonempty_var(const char* name) {
  auto value = korvex_common::env::var(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Removes the update's scratch directory however the update ends.
struct ScratchDir {
  fs::path path;
  void remove() const { (void)korvex_common::files::remove_all(path); }
  ~ScratchDir() { remove(); }
};

}  // namespace

bool is_local_checkout(const std::string& repository) {
  return repository.starts_with('/') || repository.starts_with("./") || repository.starts_with(".\\");
}

Result<fs::path> install_root_for_executable(const fs::path& exe) {
  auto dir = parent_of(exe);
  if (!dir) return fail("korvex binary has no parent directory");
  const auto parts = korvex_common::paths::components(*dir);
  if (!parts.empty() && parts.back() == "bin") {
    auto root = parent_of(*dir);
    if (!root) return fail("install bin directory has no parent");
    return *root;
  }
  return *dir;
}

Result<fs::path> cargo_install_root() {
  if (auto root = nonempty_var("CARGO_INSTALL_ROOT")) return fs::path(*root);
  if (auto install_dir = nonempty_var("INSTALL_DIR")) {
    auto parent = parent_of(*install_dir);
    if (!parent) return fail("INSTALL_DIR has no parent");
    return *parent;
  }
  auto exe = korvex_common::platform::current_exe();
  if (!exe) return std::unexpected(std::move(exe.error()).context("current_exe"));
  return install_root_for_executable(*exe);
}

std::vector<std::vector<std::string>> update_commands(const std::string& repository, const std::string& branch,
                                                      const fs::path& scratch, const fs::path& root) {
  std::vector<std::vector<std::string>> commands;
  std::string source = repository;
  if (!is_local_checkout(repository)) {
    source = (scratch / "src").native();
    // "--" ends the options, so no repository text is ever read as one.
    commands.push_back({"git", "clone", "--depth", "1", "--branch", branch, "--", repository, source});
  }
  const std::string build = (scratch / "build").native();
  commands.push_back({"cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release"});
  commands.push_back({"cmake", "--build", build});
  commands.push_back({"cmake", "--install", build, "--prefix", korvex_common::paths::lossy_text(root)});
  return commands;
}

Result<int> run_update(const cli::UpdateCli& options) {
  if (!answers({"cmake", "--version"})) return fail("cmake not found; install CMake from https://cmake.org/download/");
  const std::string repository =
      options.repo ? *options.repo : korvex_common::env::var("KORVEX_REPO").value_or(DEFAULT_REPOSITORY);
  const std::string branch = options.branch ? *options.branch : korvex_common::env::var("KORVEX_VERSION").value_or("main");
  if (repository.starts_with('-')) {
    return fail(fmt::format("repository `{}` is refused: it must not begin with `-`", repository));
  }
  KORVEX_TRY_ASSIGN(const fs::path root, cargo_install_root());
  const bool local = is_local_checkout(repository);
  if (!local && !answers({"git", "--version"})) {
    return fail("git not found; install Git from https://git-scm.com/downloads");
  }
  if (!options.quiet) print_line(fmt::format("korvex update: {} @ {}", repository, branch));

  // An interrupt would otherwise end the program with the clone and the build tree left in the
  // temporary directory. It is held back until the running tool has ended (the terminal's Ctrl-C
  // reaches the tools, which share our process group and terminal, so git can still ask for a
  // password); then the scratch directory goes and the update ends with the interrupt's status.
  korvex_common::interrupt::Deferral deferral;
  auto scratch = korvex_common::files::create_temp_dir("korvex-update-");
  if (!scratch) return std::unexpected(std::move(scratch.error()).context("create temporary directory"));
  ScratchDir cleanup{*scratch};
  auto stop_if_interrupted = [&] {
    if (!korvex_common::interrupt::requested()) return;
    cleanup.remove();
    korvex_common::interrupt::exit_interrupted();
  };
  for (auto& argv : update_commands(repository, branch, *scratch, root)) {
    stop_if_interrupted();
    const std::string words = fmt::format("{}", fmt::join(argv, " "));
    process::Command command;
    command.argv = std::move(argv);
    auto exit = process::status(command);
    stop_if_interrupted();
    if (!exit) return std::unexpected(std::move(exit.error()).context(words));
    if (!exit->success()) return fail("korvex update failed");
  }
  if (!options.quiet) print_line(fmt::format("korvex updated: {}", korvex_common::paths::lossy_text(root / "bin" / "korvex")));
  return 0;
}

}  // namespace korvex::update
