// nimbrel-helper: the root helper program. Parses its three options, ends its context on an
// interrupt or termination signal and serves the helper socket until then.
#include <pthread.h>
#include <signal.h>

#include <iostream>
#include <thread>

#include "internal/base/flags.h"
#include "internal/helper/server.h"

int main(int argc, char** argv) {
  using namespace nimbrel;
  base::FlagSet flags("nimbrel-helper");
  std::string socketPath, allowedRoot, socketGroup;
  flags.String("socket", &socketPath, std::string(controlapi::kDefaultHelperSocketPath), "Unix socket path");
  flags.String("allowed-config-root", &allowedRoot, std::string(helper::kDefaultAllowedConfigRoot),
               "only configs below this directory are accepted");
  flags.String("socket-group", &socketGroup, std::string(helper::kDefaultSocketGroup),
               "local group allowed to connect to the fixed-function helper");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = flags.ParseForMain(args, std::cerr)) return *code;

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked before any thread starts, so only the waiter below ever takes these signals.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread([stop_signals, cancel = cancel] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    cancel();
  }).detach();

  if (auto st = helper::ServeHelper(ctx, socketPath, allowedRoot, socketGroup); !st) {
    std::cerr << st.error().Message() << "\n";
    return 1;
  }
  return 0;
}
