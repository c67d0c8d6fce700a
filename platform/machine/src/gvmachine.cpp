// gvmachine: the machine's kernel process and its set-up commands.
#include <iostream>

#include "machine/Command.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return GvMachineMain(args, std::cout, std::cerr);
}
