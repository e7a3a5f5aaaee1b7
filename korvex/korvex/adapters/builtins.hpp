// The seven built-in adapters, served by the program's own `adapter` subcommand. `run` dispatches
// by name; each toolchain lives in a file of its own (builtins_cargo.cpp, builtins_node.cpp,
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

// The seven names, exact and case-sensitive.
const std::vector<std::string>& names();
bool is_builtin(std::string_view name);

// Runs the named adapter on a copy of the request: creates the output directory, adds
// KORVEX_PHASE and KORVEX_ADAPTER_OUTPUT to its env, then dispatches.
Result<AdapterResponse> run(std::string_view name, const AdapterRequest& request);

// Maps a path a toolchain reported back to a host path: "/workspace/..." below the mount root,
// a relative path below the request's cwd.
fs::path source_path(const AdapterRequest& request, std::string_view text);

// Gives the second and later results of one name the first free suffix of " (2)", " (3)", ...,
// free meaning no other test of the response bears that name, so that a toolchain that reports
// one name twice does not make the response invalid. `run` applies it to every built-in adapter
// but `command`, whose response is returned as the program wrote it.
void number_repeated_names(std::vector<TestResult>& tests);

// One function per toolchain. Each receives the request after the common start of `run`.
Result<AdapterResponse> cargo(AdapterRequest request);
Result<AdapterResponse> node(std::string_view name, AdapterRequest request);  // vitest, playwright
Result<AdapterResponse> command(AdapterRequest request);
Result<AdapterResponse> jvm(std::string_view name, AdapterRequest request);  // gradle, maven
Result<AdapterResponse> native(AdapterRequest request);                      // cmake

}  // namespace korvex::adapters::builtins
