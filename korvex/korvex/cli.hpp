// The command line of both programs: the default run's options, and the `update` and `adapter`
// subcommands. A small parser of our own, because the rules (subcommands only in the first
// position, run options and subcommands excluding each other) are not the usual ones.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvex::cli {

struct RunCli {
  std::optional<std::string> filter;
  std::optional<std::filesystem::path> root;
  bool init_only = false;
  bool force_init = false;
  bool no_coverage = false;
  std::optional<std::string> execution;  // "local" or "container"
  bool strict = false;
  std::vector<std::string> kinds;  // in the order given; empty means every kind
  bool no_html = false;
  bool no_open = false;
  bool keep_going = false;
  bool quiet = false;
  std::vector<std::string> cargo_test_args;  // everything after `--`
  bool operator==(const RunCli&) const = default;
};

struct UpdateCli {
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  bool quiet = false;
  bool operator==(const UpdateCli&) const = default;
};

// `adapter NAME [OPERATION]`; the operation is checked by the adapter side, not here.
struct AdapterCli {
  std::string name;
  std::string operation = "run";
  bool operator==(const AdapterCli&) const = default;
};

using Command = std::variant<UpdateCli, AdapterCli>;

struct Cli {
  RunCli run;
  std::optional<Command> command;  // absent for the default run
  bool operator==(const Cli&) const = default;
};

// What the parser prints instead of producing a `Cli`: help or version (status 0, standard
// output) or a usage error (status 2, standard error).
struct ParseExit {
  int status = 0;
  std::string text;
  bool to_stdout() const { return status == 0; }
};

inline constexpr const char* version = "0.1.0";

// `words` are the arguments after the program name.
std::expected<Cli, ParseExit> parse(const std::vector<std::string>& words);

}  // namespace korvex::cli
