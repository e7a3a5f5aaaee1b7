// The seven built-in adapters, served by the program's own `adapter` subcommand. Each is one entry
// of `table()`, which says everything the rest of the program asks of an adapter by name; its
// toolchain, and how scaffolding finds its packages, live in a file of its own (builtins_cargo.cpp,
// builtins_node.cpp, builtins_command.cpp, builtins_jvm.cpp, native.cpp). Adding an adapter is its
// row, with the declarations of its file's functions beside it in builtins.cpp, and its file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex_common/adapter.hpp"
#include "korvex_common/error.hpp"
#include "korvex_core/config.hpp"

namespace korvex::adapters::builtins {

namespace fs = std::filesystem;
using korvex_common::adapter::AdapterRequest;
using korvex_common::adapter::AdapterResponse;
using korvex_common::adapter::TestResult;
using korvex_common::error::Result;

// What `run` does with an adapter's response: numbers repeated names and leaves out empty
// coverage files, or keeps it as the user's program wrote it, for the validator to report a
// repeated name or an empty coverage file there.
enum class Response { Tidied, AsWritten };

struct Builtin;

// How scaffolding's search goes on below a directory that yields a package.
enum class Below {
  Nothing,   // the package is the directory's alone: nothing below is searched
  Members,   // a workspace's root package: its members below are packages too
  Fallback,  // a workspace's root: its members below are the packages, and the root is one only
             // when none of them is
};

// A directory the scaffolding search examines.
struct SearchedDir {
  const fs::path& root;
  const fs::path& dir;
  const fs::path& relative;  // the directory as the configuration names it ("" for the root)
};

// A package that one of an adapter's manifests marks for scaffolding.
struct ScaffoldedPackage {
  std::string name;
  std::string manifest;  // the manifest's file name
  // What the scaffolded configuration says of it: kinds, runtime, its adapter, its phase runners.
  // Its manifest path is scaffolding's to fill.
  korvex_core::config::PackageConfig config;
  Below below = Below::Nothing;
};

// Finds the package of a directory by the adapter's own manifests; none when the directory holds
// none that marks one. An unreadable manifest, or one that marks a package but does not name it,
// is an error that ends the search.
using PackageFinder = Result<std::optional<ScaffoldedPackage>> (*)(const Builtin& self, const SearchedDir& at);

// How a build tool names the package of a directory holding one of its manifests, given the
// directory and the manifest's text.
using PackageNamer = Result<std::string> (*)(const fs::path& dir, const std::string& manifest);

// One built-in adapter, described once: everything that lists, serves, scaffolds or runs the
// built-in adapters by name reads this record.
struct Builtin {
  // Exact and case-sensitive.
  std::string_view name;
  // The toolchain's function, given the request after the common start of `run`.
  Result<AdapterResponse> (*run)(AdapterRequest request);
  // The manifest file names its `discover` looks for, in this order in each directory.
  std::vector<std::string> manifest_names;
  Response response = Response::Tidied;
  // Whether it builds in a directory kept between runs (build_dir), which a run must hold alone.
  bool keeps_build_dir = false;
  // How scaffolding finds its packages (null: it finds none by this adapter; Playwright's are
  // Vitest's packages), and when it asks, among the adapters that find packages: lower first, and
  // the first that finds a package in a directory decides.
  PackageFinder find_package = nullptr;
  int scaffold_rank = 0;
  // For a build tool found by `build_tool_package`: how it names the package.
  PackageNamer package_name = nullptr;
  // Cargo's test runner: it takes the command line's extra test arguments and, in the integration
  // phase, one `--skip` per test the preflight left out; it boots the scopes its tests' attributes
  // name, and scaffolding gives its packages the integration kind when their tests carry them;
  // its coverage needs cargo-llvm-cov.
  bool runs_cargo_tests = false;
  // The phases it serves by default, for a package of that runtime (any, when none) whose
  // configuration names no adapter for the phase.
  std::vector<std::string_view> default_phases = {};
  std::optional<korvex_core::config::PackageRuntime> default_runtime = std::nullopt;
};

// The seven built-in adapters, in the order they are listed.
const std::vector<Builtin>& table();
// The built-in adapter of that exact name, or null.
const Builtin* find(std::string_view name);
bool is_builtin(std::string_view name);
// The built-in adapter that serves the phase by default for a package of that runtime, or null.
const Builtin* default_for(std::string_view phase, korvex_core::config::PackageRuntime runtime);
// The adapters whose manifests mark packages for scaffolding, in the order it asks them.
std::vector<const Builtin*> package_finders();

// The package of a build tool's manifest (`find_package` of Maven, Gradle and CMake): the first
// of its manifests in the directory (a Kotlin script before a Groovy one, so that a directory
// holding both is known by the newer form), named by its `package_name`, with the unit kind and
// the adapter's name as the package's adapter.
Result<std::optional<ScaffoldedPackage>> build_tool_package(const Builtin& self, const SearchedDir& at);

// Runs the named adapter on a copy of the request: creates the output directory, adds
// KORVEX_PHASE and KORVEX_ADAPTER_OUTPUT to its env, then calls the adapter's function. Unless the
// response stays as written, repeated names are numbered and empty coverage files left out.
Result<AdapterResponse> run(std::string_view name, const AdapterRequest& request);

// Maps a path a toolchain reported back to a host path: "/workspace/..." below the mount root,
// a relative path below the request's cwd.
fs::path source_path(const AdapterRequest& request, std::string_view text);

// Gives the second and later results of one name the first free suffix of " (2)", " (3)", ...,
// free meaning no other test of the response bears that name, so that a toolchain that reports
// one name twice does not make the response invalid. `run` applies it to every built-in adapter
// but `command`, whose response is returned as the program wrote it.
void number_repeated_names(std::vector<TestResult>& tests);

// Whether any of the tests failed: a toolchain that failed without one has to say why itself.
bool any_failed(const std::vector<TestResult>& tests);

// The name of a Cargo manifest's package, read as lines: the first `name = value` line of any
// table, with the double quotes around the value removed (an empty value is passed over). Sections
// are not considered, and a name in single quotes keeps its quotes: scaffolding names packages by
// it, and initialisation compares the configured package names with it.
std::optional<std::string> cargo_package_name(std::string_view manifest);

// The cmake adapter's `-ignore-filename-regex` for the LCOV export: fetched dependencies (`_deps`)
// below the project or its build directory, the project's own `test` and `tests`, and system headers, each
// anchored at the start of a path, so that a project below a folder named `tests` or `usr` keeps
// its sources.
std::string native_ignored_sources(const AdapterRequest& request, const fs::path& build);

}  // namespace korvex::adapters::builtins
