#include "korvex/node_runtime.hpp"

#include <string_view>

namespace korvex::node_runtime {
namespace {

std::vector<std::string> without_runner_word(const std::vector<std::string>& args, std::string_view runner) {
  if (args.size() >= 3 && args[0] == "exec" && args[1] == runner) return {args.begin() + 2, args.end()};
  if (!args.empty() && args[0] == runner) return {args.begin() + 1, args.end()};
  return args;
}

}  // namespace

std::vector<std::string> vitest_run_args(const std::vector<std::string>& args) {
  return without_runner_word(args, "vitest");
}

std::vector<std::string> playwright_run_args(const std::vector<std::string>& args) {
  return without_runner_word(args, "playwright");
}

}  // namespace korvex::node_runtime
