// The entry point shared by both programs: parses the command line and dispatches the run.
#pragma once

#include <string>
#include <vector>

#include "korvex_common/error.hpp"

namespace korvex::lib {

// `args` includes the program name. `as_cargo_subcommand` drops a first argument equal to
// "korvex", the word Cargo passes when it runs the program as its subcommand.
int main_entry(std::vector<std::string> args, bool as_cargo_subcommand);

// The text printed for an error that ends the process: "Error: " with the outermost message, then
// "Caused by:" and the causes (indented alone, numbered when several), ending with a newline.
std::string error_report(const korvex_common::error::Error& error);

}  // namespace korvex::lib
