// A Unix stream connection with Go-style deadlines, shared by the helper client and the helper.
//
// Reads and writes block until done, until the deadline that applies to them passes ("i/o timeout"),
// or until Close is called from any thread ("use of closed network connection"). Close shuts the
// socket down at once, which also wakes a thread blocked in Read or Write; the descriptor itself is
// released with the object, so a descriptor number is never reused while another thread may still
// poll it. Deadlines may be changed from any thread and apply to the next wait.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::controlapi {

class UnixConn {
 public:
  using TimePoint = base::Clock::time_point;

  // Connects within `timeout`, honouring the context; Go's "dial unix <path>: connect: <reason>".
  static base::Result<std::shared_ptr<UnixConn>> Dial(const base::Context& ctx, const std::string& path,
                                                      base::Clock::duration timeout);
  // Takes ownership of a connected descriptor.
  UnixConn(int fd, std::string peer);
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  void SetDeadline(std::optional<TimePoint> t);
  void SetReadDeadline(std::optional<TimePoint> t);
  void SetWriteDeadline(std::optional<TimePoint> t);

  base::Status WriteAll(std::string_view data);
  // Bytes read (at least one), or 0 at end of stream.
  base::Result<size_t> Read(char* buf, size_t n);

  // Shuts the connection down; the first call's result, later calls give nothing.
  base::Status Close();
  bool Closed() const { return closed_.load(); }

  int fd() const { return fd_; }

  static bool IsTimeout(const base::Error& err);
  static bool IsClosed(const base::Error& err);

 private:
  // Waits until `events` is ready or the deadline passes; the error tells which.
  base::Status wait(short events, bool reading);

  int fd_;
  std::string peer_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::optional<TimePoint> read_deadline_;
  std::optional<TimePoint> write_deadline_;
};

// Sentinels of the two conditions above, for Is().
const base::Error& ErrIOTimeout();
const base::Error& ErrNetClosing();

}  // namespace nimbrel::controlapi
