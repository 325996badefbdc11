// nimbrel-network: the network helper program. Ends its context on an interrupt or termination
// signal, so a running broker stops cleanly and exits 0.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "cmd/nimbrel-network/run.h"

int main(int argc, char** argv) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only the waiter below ever takes these signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto [ctx, cancel] = nimbrel::base::WithCancel(nimbrel::base::Background());
  std::thread([stop_signals, cancel = cancel] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    cancel();
  }).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  int code = nimbrel::networkcmd::runContext(ctx, args, std::cout, std::cerr);
  std::cout.flush();
  std::cerr.flush();
  return code;
}
