#include "korvex_core/workspace.hpp"

#include <fcntl.h>

#include "korvex_common/process.hpp"

namespace korvex_core::workspace {

namespace process = korvex_common::process;

namespace {
constexpr std::uint64_t DOCKER_INFO_LIMIT_SECS = 30;
}

bool docker_available() {
  process::Command command;
  command.argv = {"docker", "info"};
  command.new_process_group = true;
  auto devnull = process::create_output_file("/dev/null");
  if (!devnull) return false;
  auto child = process::spawn(command, devnull->get(), devnull->get());
  if (!child) return false;
  auto exit = process::wait_with_limit(*child, DOCKER_INFO_LIMIT_SECS);
  if (exit && *exit) return (*exit)->success();
  (void)process::kill_group(child->id());
  (void)child->wait();
  return false;
}

}  // namespace korvex_core::workspace
