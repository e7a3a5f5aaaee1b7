/*
 * Passes every argument, program name included, to the library as a direct invocation.
 */
#include <string>
#include <vector>

#include "korvex/lib.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return korvex::lib::main_entry(std::move(args), korvex::lib::Invocation::Direct);
}
