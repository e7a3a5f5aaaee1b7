// The seven built-in adapters, served by the program's own `adapter` subcommand. Each is one entry
// of `table()`, which says everything the rest of the program asks of an adapter by name; its
// toolchain lives in a file of its own (builtins_cargo.cpp, builtins_node.cpp, builtins_command.cpp,
// builtins_jvm.cpp, native.cpp). Adding an adapter is its row and its file.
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

// How scaffolding names the package of a directory holding one of an adapter's manifests, given
// the directory and the manifest's text.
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
  // For a build tool whose manifest alone marks a package for scaffolding: how it names the
  // package, and its rank among the build tools when one directory holds the manifests of several
  // (lower first). Null for the adapters whose packages scaffolding finds by rules of its own.
  PackageNamer package_name = nullptr;
  int manifest_rank = 0;
  // Cargo's test runner: it takes the command line's extra test arguments and, in the integration
  // phase, one `--skip` per test the preflight left out; it boots the scopes its tests' attributes
  // name; its coverage needs cargo-llvm-cov.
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
// The build tools whose manifests mark packages for scaffolding, by rank.
std::vector<const Builtin*> build_tools();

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

// One function per toolchain. Each receives the request after the common start of `run`.
Result<AdapterResponse> cargo(AdapterRequest request);
enum class NodeTool { Vitest, Playwright };
Result<AdapterResponse> node(NodeTool tool, AdapterRequest request);
Result<AdapterResponse> command(AdapterRequest request);
enum class JvmTool { Gradle, Maven };
Result<AdapterResponse> jvm(JvmTool tool, AdapterRequest request);
Result<AdapterResponse> native(AdapterRequest request);  // cmake

// How each build tool names a package (see `PackageNamer`): Maven by the POM's artifactId, Gradle
// by `rootProject.name` in its settings file beside the build file (else the directory's name),
// CMake by its first `project(...)` call.
Result<std::string> maven_package_name(const fs::path& dir, const std::string& manifest);
Result<std::string> gradle_package_name(const fs::path& dir, const std::string& manifest);
Result<std::string> cmake_package_name(const fs::path& dir, const std::string& manifest);

// The name a Cargo manifest gives its own package (`[package] name`); none when it gives none or
// is not TOML (nested too deep included).
std::optional<std::string> cargo_package_name(std::string_view manifest);
// The name scaffolding gives the package of a Cargo manifest, read as lines: the first
// `name = value` line of any table, with the double quotes around the value removed (an empty
// value is passed over). Cheaper and looser than `cargo_package_name`, and what scaffolding has
// always named packages by: a name in single quotes keeps its quotes.
std::optional<std::string> cargo_name_line(std::string_view manifest);

// The cmake adapter's `-ignore-filename-regex` for the LCOV export: fetched dependencies (`_deps`)
// below the project or its build directory, the project's own `test` and `tests`, and system headers, each
// anchored at the start of a path, so that a project below a folder named `tests` or `usr` keeps
// its sources.
std::string native_ignored_sources(const AdapterRequest& request, const fs::path& build);

}  // namespace korvex::adapters::builtins
