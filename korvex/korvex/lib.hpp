// The entry point shared by both programs: parses the command line and dispatches the run.
#pragma once

#include <string>
#include <vector>

namespace korvex::lib {

// `args` includes the program name. `as_cargo_subcommand` drops a first argument equal to
// "korvex", the word Cargo passes when it runs the program as its subcommand.
int main_entry(std::vector<std::string> args, bool as_cargo_subcommand);

}  // namespace korvex::lib
