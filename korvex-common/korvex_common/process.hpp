// Child processes started from an argument vector (never through a shell), with every descriptor
// of ours closed in the child. A program that cannot be started is an error; an exit status that
// is not zero is a result.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvex_common/error.hpp"

namespace korvex_common::process {

struct Command {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::optional<std::filesystem::path> cwd;
  // Laid over the inherited environment: a value sets, nullopt removes.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  bool clear_env = false;  // start from an empty environment instead of the inherited one
  std::optional<std::string> stdin_data;  // fed through a pipe; otherwise /dev/null
};

struct Exit {
  int code = -1;    // exit code, or -1 when a signal ended the child
  int signal = 0;   // the signal that ended the child, or 0
  bool success() const { return code == 0; }
  // 128 + signal for a signalled child, like a shell's `$?`.
  int shell_status() const { return code >= 0 ? code : 128 + signal; }
};

struct Output {
  Exit exit;
  std::string out;
  std::string err;
};

// Runs to completion with standard output and error captured.
// Start failure: "could not start `{program}`" over the system error.
error::Result<Output> output(const Command& command);
// Runs to completion with the standard streams inherited (standard input from /dev/null unless
// `stdin_data` is set).
error::Result<Exit> status(const Command& command);

// The exit of a waitpid status word.
Exit exit_from_wait_status(int wait_status);

}  // namespace korvex_common::process
