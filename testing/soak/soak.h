// Soak equipment: how much a server process holds, and a bounded storm of connections against it.
//
// A long-running server must give back what a connection took once the connection ends. A soak test
// reads the server's figures (ProcessFigures), runs a storm (RunStorm) that opens many connections,
// keeps some of them open and idle while others make one quick request each, closes everything,
// then waits for the figures to settle (AwaitSettled) and compares them with the start.
//
//   auto before = soak::ReadProcessFigures(pid);
//   soak::StormPlan plan{.endpoint = soak::Endpoint::Unix(path), .connections = soak::Scaled(2000, 20000),
//                        .idleHeld = 200, .quickEvery = 2, .quick = [](int fd) { ... }};
//   auto report = soak::RunStorm(plan);
//   auto after = soak::AwaitSettled(pid, *before, soak::Margin{}, std::chrono::seconds(10));
//
// Every loop here is bounded by a count and a time budget; TCP goes to 127.0.0.1 only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/result.h"

namespace nimbrel::soak {

// What a process holds: memory mappings (/proc/PID/maps lines), threads and resident size.
struct ProcessFigures {
  int64_t maps = 0;
  int64_t threads = 0;
  int64_t rssBytes = 0;
};

// Figures of `pid` (0: this process).
base::Result<ProcessFigures> ReadProcessFigures(pid_t pid = 0);

// How far figures may stay above a baseline and still count as "back".
struct Margin {
  int64_t maps = 16;
  int64_t threads = 2;
  int64_t rssBytes = 8 << 20;
};
bool Within(const ProcessFigures& now, const ProcessFigures& baseline, const Margin& margin);

// Polls `pid` until its figures are within the margin of the baseline or `budget` passes; the last
// figures read (the caller asserts on them, so a failure shows how far off they were).
base::Result<ProcessFigures> AwaitSettled(pid_t pid, const ProcessFigures& baseline, const Margin& margin,
                                          std::chrono::milliseconds budget);

// Where the storm connects: a Unix stream socket path, or a TCP port on 127.0.0.1.
struct Endpoint {
  std::string unixPath;
  uint16_t tcpPort = 0;
  static Endpoint Unix(std::string path) { return Endpoint{std::move(path), 0}; }
  static Endpoint Loopback(uint16_t port) { return Endpoint{{}, port}; }
};

// A connected, blocking stream descriptor (close-on-exec), or -1 with errno set.
int Connect(const Endpoint& endpoint);

struct StormPlan {
  Endpoint endpoint;
  // Connections opened over the whole storm.
  int connections = 1000;
  // Idle connections kept open at once; when more are due the oldest is closed first.
  int idleHeld = 100;
  // Every quickEvery-th connection makes a quick request, the others are held idle (0: all idle).
  int quickEvery = 2;
  // One request and its reply on a fresh connection; true when the reply was right. Must bound its
  // own waiting (SO_RCVTIMEO is set to `ioTimeout` on the descriptor before it is called).
  std::function<bool(int fd)> quick;
  std::chrono::milliseconds ioTimeout{5000};
  // The storm stops opening connections when this passes.
  std::chrono::milliseconds budget{60000};
};

struct StormReport {
  int opened = 0;
  int connectFailed = 0;
  int quickOk = 0;
  int quickFailed = 0;
  int idlePeak = 0;
  bool budgetExhausted = false;
};

// Runs the storm on the calling thread and closes every connection it opened before returning.
StormReport RunStorm(const StormPlan& plan);

// `shortValue` normally; `longValue` when NIMBREL_SOAK_LONG is set to a non-empty value other than
// "0" (a manual long run).
int Scaled(int shortValue, int longValue);
bool LongRun();

}  // namespace nimbrel::soak
