// The seven built-in adapters, served by the program's own `adapter` subcommand. Each is one entry
// of `table()`; its toolchain lives in a file of its own (builtins_cargo.cpp, builtins_node.cpp,
// builtins_command.cpp, builtins_jvm.cpp, native.cpp).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvex_common/adapter.hpp"
#include "korvex_common/error.hpp"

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

// One built-in adapter, described once: everything that lists or serves the built-in adapters
// reads this record.
struct Builtin {
  // Exact and case-sensitive.
  std::string_view name;
  // The toolchain's function, given the adapter's name and the request after the common start of `run`.
  Result<AdapterResponse> (*run)(std::string_view name, AdapterRequest request);
  // The manifest file names its `discover` looks for, in this order in each directory.
  std::vector<std::string> manifest_names;
  Response response = Response::Tidied;
  // Whether it builds in a directory kept between runs (build_dir), which a run must hold alone.
  bool keeps_build_dir = false;
};

// The seven built-in adapters, in the order they are listed.
const std::vector<Builtin>& table();
// The built-in adapter of that exact name, or null.
const Builtin* find(std::string_view name);
bool is_builtin(std::string_view name);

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
Result<AdapterResponse> node(std::string_view name, AdapterRequest request);  // vitest, playwright
Result<AdapterResponse> command(AdapterRequest request);
Result<AdapterResponse> jvm(std::string_view name, AdapterRequest request);  // gradle, maven
Result<AdapterResponse> native(AdapterRequest request);                      // cmake

// The cmake adapter's `-ignore-filename-regex` for the LCOV export: fetched dependencies (`_deps`)
// below the project or its build directory, the project's own `test` and `tests`, and system headers, each
// anchored at the start of a path, so that a project below a folder named `tests` or `usr` keeps
// its sources.
std::string native_ignored_sources(const AdapterRequest& request, const fs::path& build);

}  // namespace korvex::adapters::builtins
