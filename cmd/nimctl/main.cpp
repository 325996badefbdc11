// nimctl: binds the real operations and runs one command. No signal handling of its own: an
// interrupt ends the process by the system's default.
#include <iostream>

#include "cmd/nimctl/nimctl.h"

int main(int argc, char** argv) {
  nimbrel::nimctl::bindOperations();
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = nimbrel::nimctl::run(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
