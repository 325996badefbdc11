// nimbrel-install-config: the installer's configuration tool, run as root by the installation
// package.
#include <signal.h>

#include <iostream>

#include "cmd/nimbrel-install-config/run.h"
#include "internal/installconfig/installconfig.h"

namespace {

// An installer that gives up on the tool must not leave a half-written temporary file in the tree:
// take it away, then end by the signal as if nothing had caught it.
void onTerminate(int sig) {
  nimbrel::installconfig::removeTemporaryOnSignal();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

int main(int argc, char** argv) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    struct sigaction sa {};
    sa.sa_handler = onTerminate;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = nimbrel::installcmd::run(args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
