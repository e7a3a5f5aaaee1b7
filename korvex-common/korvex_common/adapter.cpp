#include "korvex_common/adapter.hpp"

namespace korvex_common::adapter {

const char* execution_mode_word(ExecutionMode mode) { return mode == ExecutionMode::Container ? "container" : "local"; }

std::optional<ExecutionMode> parse_execution_mode(std::string_view word) {
  if (word == "local") return ExecutionMode::Local;
  if (word == "container") return ExecutionMode::Container;
  return std::nullopt;
}

}  // namespace korvex_common::adapter
