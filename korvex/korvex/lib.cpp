#include "korvex/lib.hpp"

#include <cstdio>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "korvex/adapters/cli.hpp"
#include "korvex/cli.hpp"
#include "korvex/update.hpp"
#include "korvex_common/log.hpp"

namespace korvex::lib {

namespace {

void write_all(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// Continues a multi-line cause under its first line.
std::string indent_continuation(const std::string& text, std::string_view indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out += indent;
  }
  return out;
}

}  // namespace

std::string error_report(const korvex_common::error::Error& error) {
  std::string out = fmt::format("Error: {}\n", error.message());
  const auto& chain = error.chain;
  if (chain.size() > 1) {
    out += "\nCaused by:\n";
    if (chain.size() == 2) {
      out += fmt::format("    {}\n", indent_continuation(chain[1], "    "));
    } else {
      for (std::size_t i = 1; i < chain.size(); ++i) {
        out += fmt::format("{:>5}: {}\n", i - 1, indent_continuation(chain[i], "       "));
      }
    }
  }
  return out;
}

int main_entry(std::vector<std::string> args, bool as_cargo_subcommand) {
  korvex_common::log::install_from_env();
  if (as_cargo_subcommand && args.size() > 1 && args[1] == "korvex") args.erase(args.begin() + 1);
  std::vector<std::string> words;
  if (!args.empty()) words.assign(args.begin() + 1, args.end());
  auto parsed = cli::parse(words);
  if (!parsed) {
    write_all(parsed.error().to_stdout() ? stdout : stderr, parsed.error().text);
    return parsed.error().status;
  }
  if (parsed->command) {
    auto status = std::visit(
        [](const auto& command) -> korvex_common::error::Result<int> {
          if constexpr (std::is_same_v<std::decay_t<decltype(command)>, cli::AdapterCli>) {
            return adapters::cli(command);
          } else {
            return update::run_update(command);
          }
        },
        *parsed->command);
    if (!status) {
      write_all(stderr, error_report(status.error()));
      return 1;
    }
    return *status;
  }
  // The test run is still being built. Until it is, it refuses with status 1: a CI job must never
  // read "nothing ran" as "everything passed".
  write_all(stderr, error_report(korvex_common::error::Error("the test run is not available in this build yet")));
  return 1;
}

}  // namespace korvex::lib
