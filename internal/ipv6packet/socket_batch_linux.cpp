// The Linux side of socket_batch.h: sendmmsg/recvmmsg move up to 32 datagrams per system call, and a
// receive waits inside recvmmsg itself (a shutdown of the socket ends the wait).
#if defined(__linux__)

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/ipv6packet/socket_batch.h"

namespace nimbrel::ipv6packet {

namespace {
constexpr size_t kBatch = 32;
}  // namespace

int sendDatagrams(int fd, const sockaddr_un* to, socklen_t len, std::span<const std::span<const uint8_t>> datagrams) {
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
  const size_t count = std::min(datagrams.size(), kBatch);
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr_un*>(to);
    msgs[i].msg_hdr.msg_namelen = to ? len : 0;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
  if (n == 0) {
    errno = EIO;
    return -1;
  }
  return n;
}

int receiveDatagrams(int fd, std::span<const std::span<uint8_t>> buffers, std::span<datagramSocket::received> out) {
  std::array<iovec, kBatch> iov;
  std::array<mmsghdr, kBatch> msgs;
  const size_t count = std::min(buffers.size(), kBatch);
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {buffers[i].data(), buffers[i].size()};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &out[i].from;
    msgs[i].msg_hdr.msg_namelen = sizeof out[i].from;
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // Blocks until the first datagram (or a shutdown of the socket, which Close does); the rest are taken
  // only if already queued.
  int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
  if (n == 0) {
    errno = EAGAIN;
    return -1;
  }
  for (int i = 0; i < n; ++i) {
    out[i].length = msgs[i].msg_len;
    out[i].fromLength = msgs[i].msg_hdr.msg_namelen;
  }
  return n;
}

bool raiseRelayPriority() {
  // The lowest real-time priority: ahead of every ordinary thread, behind the system's own real-time
  // work. A relay thread blocks whenever nothing is waiting, so it takes the processor only for packets.
  // It has a price on an idle machine: a real-time thread is woken on the processor it last ran on,
  // not beside the thread that woke it, so each hand-off is a wake-up across processors. In the
  // broker bench (a virtual machine) that about doubles the relay's processor time per round trip,
  // while on a busy gateway it more than doubles the rate; the busy gateway is where it counts.
  sched_param fifo{};
  fifo.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0) return true;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -10) == 0;
}

}  // namespace nimbrel::ipv6packet

#endif  // __linux__
