// Node unit tests found by reading a package's test files as text: the titles of its `it(` and
// `test(` calls, each becoming a test named `{project}_project_unit_suite_{slug}_test` (korvex_core::naming).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/discover.hpp"
#include "korvex_common/error.hpp"

namespace korvex::node_discover {

// The tests of one Node package (the directory of its manifest under the root; none when that is
// no directory), files in listing order, calls in text order. Each has scope "none", suite "unit",
// the project given, and the line where its call begins. An unreadable or non-UTF-8 test file, or
// a listing that fails, is the error (the system's message alone).
korvex_common::error::Result<std::vector<discover::DiscoveredTest>> discover_package_node_tests(
    const std::filesystem::path& root, const discover::WorkspaceMember& member, const std::string& project);

// Every regular file below the directory named `*.test.ts`, `*.spec.ts`, `*.test.tsx`,
// `*.spec.tsx`, `*.test.vue` or `*.spec.vue` (case as written), in listing order, depth first;
// `node_modules` directories are not entered, hidden ones are, links are followed and each
// directory is entered once. Not a directory: empty.
korvex_common::error::Result<std::vector<std::filesystem::path>> walk_test_files(const std::filesystem::path& dir);

}  // namespace korvex::node_discover
