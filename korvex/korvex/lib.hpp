// The entry point shared by both programs, and the run driver: the subcommands, and the default
// run over every configuration root with its reports and exit status.
#pragma once

#include <string>
#include <vector>

#include "korvex/cli.hpp"
#include "korvex_common/error.hpp"

namespace korvex {

// Dispatches the `adapter` and `update` subcommands; otherwise runs every configuration root in
// turn (scaffolding, initialisation, the runner, coverage totals, the reports, `latest`). Returns
// the exit status: 1 when a root failed, else 0. An error ends the run at once, whatever
// `--keep-going` says.
korvex_common::error::Result<int> run(cli::Cli cli);

}  // namespace korvex

namespace korvex::lib {

// How the program was started: as `korvex`, or as `cargo-korvex`, which Cargo runs as its
// subcommand with the word "korvex" as the first argument.
enum class Invocation { Direct, CargoSubcommand };

// `args` includes the program name. As a Cargo subcommand, a first argument equal to "korvex" is
// dropped. Installs the log subscriber (KORVEX_LOG) and the interrupt handler before anything else.
int main_entry(std::vector<std::string> args, Invocation invocation);

// The text printed for an error that ends the process: "Error: " with the outermost message, then
// "Caused by:" and the causes (indented alone, numbered when several), ending with a newline.
// Control characters other than tab and line breaks are replaced (`text::without_controls`).
std::string error_report(const korvex_common::error::Error& error);

}  // namespace korvex::lib
