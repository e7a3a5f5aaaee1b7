#include "korvex/lib.hpp"

#include <cstdio>

namespace korvex::lib {

int main_entry(std::vector<std::string> args, bool as_cargo_subcommand) {
  if (as_cargo_subcommand && args.size() > 1 && args[1] == "korvex") args.erase(args.begin() + 1);
  // The command line and the run arrive with their own modules.
  std::printf("korvex 0.1.0\n");
  return 0;
}

}  // namespace korvex::lib
