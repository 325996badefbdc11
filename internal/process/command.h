// Short outside commands with a time limit.
//
// Every program the gateway library runs goes through here: the program is found on PATH when its
// name holds no slash, runs without a shell with empty standard input and the caller's environment,
// and is killed when its limit (or the caller's context) ends. Failures read as Go's os/exec prints
// them ("exit status 1", `exec: "x": executable file not found in $PATH`), carrying an ExitStatus
// payload with the exit code and captured standard error. All functions are safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::process {

using base::Clock;
using base::Context;
using base::Error;
using base::Result;
using base::Status;

inline constexpr Clock::duration kDefaultLimit = std::chrono::seconds(5);

// Payload of a command that ran and failed: its exit code (-1 when a signal ended it), the signal,
// and what it wrote to standard error when that was captured.
struct ExitStatus {
  int code = -1;
  int signal = 0;
  std::string stderr_text;
};

// The program name, then one blank and the arguments joined by single blanks, without quoting.
std::string CommandLine(std::string_view name, const std::vector<std::string>& args);

// exec.LookPath: a name with a slash is used as is when it is an executable file; otherwise the
// first executable regular file of that name in a PATH folder.
Result<std::string> LookPath(std::string_view name);

// (standard output, error) under `limit`; on timeout "<command line> timed out after 5s".
Result<std::string> Output(std::string_view name, const std::vector<std::string>& args);
Result<std::string> OutputTimeout(Clock::duration limit, std::string_view name,
                                  const std::vector<std::string>& args);

// Success or failure under `limit`; a failing command's trimmed standard error is appended to its
// failure ("exit status 1: no such anchor").
Status Run(std::string_view name, const std::vector<std::string>& args);
Status RunTimeout(Clock::duration limit, std::string_view name, const std::vector<std::string>& args);

// Standard output and standard error both appended to `buffer`. Ends when the parent context ends
// ("<command line>: context canceled") or the limit passes.
Status RunBufferedContext(const Context& parent, Clock::duration limit, std::string* buffer,
                          std::string_view name, const std::vector<std::string>& args);

// The general form the functions above are built on, for callers that need both streams.
struct Exec {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> extra_env;  // "KEY=value", replacing the caller's value of KEY
  std::string* stdout_buffer = nullptr;  // nullptr: discarded
  std::string* stderr_buffer = nullptr;  // may equal stdout_buffer to interleave both
  // Above this many bytes of standard output (0: no limit) the program is killed, the buffer keeps
  // the first limit + 1 bytes and RunExec fails with ErrOutputLimit once the program is reaped.
  size_t stdout_limit = 0;
};
// "output limit exceeded", compared by identity.
const Error& ErrOutputLimit();
// Runs the command until it exits or `ctx` ends (then it is killed). Returns the start failure,
// the exit failure (with an ExitStatus payload, stderr_text filled when stderr was captured) or
// no error.
Status RunExec(const Context& ctx, const Exec& exec);

}  // namespace nimbrel::process
