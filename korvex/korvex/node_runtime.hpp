// The Node side of the program: the runner arguments of the Vitest and Playwright adapters.
#pragma once

#include <string>
#include <vector>

namespace korvex::node_runtime {

// The request's arguments as the Vitest runner should get them: a leading `vitest` (or
// `exec vitest` followed by at least one more argument) is dropped, since the adapter names the
// runner's script itself. Everything else is kept as given.
std::vector<std::string> vitest_run_args(const std::vector<std::string>& args);

// The same for Playwright, with `playwright` in place of `vitest`.
std::vector<std::string> playwright_run_args(const std::vector<std::string>& args);

}  // namespace korvex::node_runtime
