// The test-name grammar {project}_project_{suite}_suite_{test}_test shared by every subsystem.
#pragma once

#include <string>
#include <string_view>

#include "korvex_common/error.hpp"

namespace korvex_core::naming {

// A parsed test name; all four parts are non-empty.
struct TestId {
  std::string project;
  std::string suite;
  std::string test;
  std::string full_name;  // the name as given, not rebuilt from the parts
  bool operator==(const TestId&) const = default;
};

// Byte-wise and case-sensitive: the project ends at the first "_project_", the suite at the last
// "_suite_", and the name must end with "_test".
korvex_common::error::Result<TestId> parse_test_name(std::string_view name);

// The full name of a test: "{project}_project_{suite}_suite_{test}_test".
std::string test_name(std::string_view project, std::string_view suite, std::string_view test);

// A test title as the test part of a name: ASCII letters lower-cased, ASCII digits kept, every
// run of other bytes (spaces, punctuation, any non-ASCII character) one "_", no "_" at either
// end; "unnamed" when nothing is left.
std::string slug(std::string_view title);

}  // namespace korvex_core::naming
