// Whether the Cargo llvm-cov extension can be used on this machine.
#pragma once

namespace korvex::coverage {

// Runs `cargo llvm-cov --version` (output captured and discarded, standard input from /dev/null):
// true when it started and exited with status 0.
bool llvm_cov_available();

}  // namespace korvex::coverage
