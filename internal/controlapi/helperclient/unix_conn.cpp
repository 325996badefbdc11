/*
 * Gives a Unix stream socket dial, read and write calls that block up to a deadline, on top of a
 * descriptor kept non-blocking. Both transfer directions go through wait, which polls in short
 * slices so that a close or a changed deadline from another thread takes effect while they block.
 * Close only shuts the socket down; the descriptor itself is closed in the destructor, so its
 * number cannot be reused while another owner of the connection is still polling it.
 */
#include "internal/controlapi/helperclient/unix_conn.h"
#include "internal/base/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace nimbrel::controlapi {

namespace {
using base::Clock;
using base::Error;

std::string SysText(int err) { return std::strerror(err); }
}  // namespace

// The errors returned by wait wrap this one, so IsTimeout recognises them without comparing text.
const Error& ErrIOTimeout() {
  static const Error e = base::New("i/o timeout");
  return e;
}

const Error& ErrNetClosing() {
  static const Error e = base::New("use of closed network connection");
  return e;
}

bool UnixConn::IsTimeout(const Error& err) { return base::Is(err, ErrIOTimeout()); }
bool UnixConn::IsClosed(const Error& err) { return base::Is(err, ErrNetClosing()); }

base::Result<std::shared_ptr<UnixConn>> UnixConn::Dial(const base::Context& ctx, const std::string& path,
                                                       Clock::duration timeout) {
  auto fail = [&](const std::string& why) { return base::Errorf("dial unix {}: {}", path, why); };
  if (auto err = ctx.Err()) return base::Wrap(err, "dial unix " + path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The zeroed addr supplies the terminating NUL, so the path must be at least one byte shorter
  // than sun_path: 107 bytes where the array has 108.
  if (path.size() >= sizeof(addr.sun_path)) return fail("invalid argument");
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = base::OpenSocket(AF_UNIX, SOCK_STREAM, 0, /*nonblocking=*/true);
  if (fd < 0) return fail("socket: " + SysText(errno));
  // From here the connection owns fd, and every error return below closes it through the
  // destructor.
  auto conn = std::make_shared<UnixConn>(fd, path);
  auto deadline = Clock::now() + timeout;
  // The earlier of the caller's timeout and the context's deadline wins.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return conn;
    int e = errno;
    if (e == EINTR) continue;
    // A connect begun in an earlier round has completed in the meantime.
    if (e == EISCONN) return conn;
    // A full backlog answers EAGAIN on a non-blocking Unix socket: try again until the limit.
    if (e != EAGAIN && e != EINPROGRESS) return fail("connect: " + SysText(e));
    if (auto err = ctx.Err()) return base::Wrap(err, "dial unix " + path);
    if (Clock::now() >= deadline) return fail("connect: " + ErrIOTimeout().Message());
    if (e == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 20);
      // Writable alone is not success, since a failed connect also ends the poll; SO_ERROR tells
      // the two apart. With neither result the loop tries again.
      int so = 0;
      socklen_t len = sizeof(so);
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) == 0 && so == 0 && (p.revents & POLLOUT)) return conn;
      if (so != 0) return fail("connect: " + SysText(so));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Takes ownership of fd. Non-blocking mode is forced because a readiness report can be stale, and
// a blocking recv or send would then ignore the deadline.
UnixConn::UnixConn(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

UnixConn::~UnixConn() {
  if (fd_ >= 0) ::close(fd_);
}

void UnixConn::SetDeadline(std::optional<TimePoint> t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
  write_deadline_ = t;
}
void UnixConn::SetReadDeadline(std::optional<TimePoint> t) {
  std::lock_guard lock(mu_);
  read_deadline_ = t;
}
void UnixConn::SetWriteDeadline(std::optional<TimePoint> t) {
  std::lock_guard lock(mu_);
  write_deadline_ = t;
}

// Success means only that poll reported something, possibly a hang-up or an error, which the
// following recv or send then brings out. Without a deadline it waits until that happens or the
// connection is closed.
base::Status UnixConn::wait(short events, bool reading) {
  const char* op = reading ? "read" : "write";
  for (;;) {
    if (closed_.load()) return base::WrapWithMessage(ErrNetClosing(), fmt::format("{} unix {}: {}", op, peer_, ErrNetClosing().Message()));
    std::optional<TimePoint> deadline;
    {
      std::lock_guard lock(mu_);
      deadline = reading ? read_deadline_ : write_deadline_;
    }
    // Wake now and then, so a deadline moved by another thread is honoured.
    int slice = 200;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0)
        return base::WrapWithMessage(ErrIOTimeout(), fmt::format("{} unix {}: {}", op, peer_, ErrIOTimeout().Message()));
      // The cast drops fractions, so 49.7 ms left becomes 49 and is polled as 50; otherwise poll
      // could wake just before the deadline.
      if (left < slice) slice = int(left) + 1;
    }
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, slice);
    if (n < 0 && errno != EINTR) return base::Errorf("{} unix {}: poll: {}", op, peer_, SysText(errno));
    if (n > 0) return {};
  }
}

// The deadline is a point in time, so it covers the whole buffer and not each send. After an
// error, part of the data may already have gone out.
base::Status UnixConn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    if (auto st = wait(POLLOUT, false); !st) return st;
    ssize_t n = ::send(fd_, data.data(), data.size(), base::kSendNoSignal);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      if (closed_.load()) return base::WrapWithMessage(ErrNetClosing(), fmt::format("write unix {}: {}", peer_, ErrNetClosing().Message()));
      return base::Errorf("write unix {}: {}", peer_, SysText(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// May return fewer than n bytes; zero for a non-empty buffer means that the peer ended the stream.
base::Result<size_t> UnixConn::Read(char* buf, size_t n) {
  for (;;) {
    if (auto st = wait(POLLIN, true); !st) return st.error();
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return base::Errorf("read unix {}: {}", peer_, SysText(errno));
    }
    // A shutdown by our own Close reads as end of stream; tell it apart as Go does.
    if (got == 0 && closed_.load())
      return base::WrapWithMessage(ErrNetClosing(), fmt::format("read unix {}: {}", peer_, ErrNetClosing().Message()));
    return size_t(got);
  }
}

base::Status UnixConn::Close() {
  // The flag is set before the shutdown, so a reader woken by it already sees the connection as
  // closed. Later calls do nothing and succeed.
  if (closed_.exchange(true)) return {};
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN)
    return base::Errorf("close unix {}: {}", peer_, SysText(errno));
  return {};
}

}  // namespace nimbrel::controlapi
