/*
 * Checks whether `cargo llvm-cov` can be run, by asking it for its version.
 */
#include "korvex/coverage_probe.hpp"

#include "korvex_common/process.hpp"

namespace korvex::coverage {

bool llvm_cov_available() {
  korvex_common::process::Command command;
  command.argv = {"cargo", "llvm-cov", "--version"};
  auto output = korvex_common::process::output(command);
  // False both when the command could not run and when it exited with a non-zero status.
  return output && output->exit.success();
}

}  // namespace korvex::coverage
