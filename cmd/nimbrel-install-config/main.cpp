// nimbrel-install-config: the installer's configuration tool, run as root by the installation
// package.
#include <iostream>

#include "cmd/nimbrel-install-config/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = nimbrel::installcmd::run(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
