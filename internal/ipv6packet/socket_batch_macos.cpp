// The macOS side of socket_batch.h: one datagram per system call, and the thread's quality of service
// class for its priority.
#if defined(__APPLE__)

#include <pthread.h>
#include <pthread/qos.h>

#include <cerrno>

#include "internal/ipv6packet/socket_batch.h"

namespace nimbrel::ipv6packet {

int sendDatagrams(int fd, const sockaddr_un* to, socklen_t len, std::span<const std::span<const uint8_t>> datagrams) {
  if (datagrams.empty()) return 0;
  ssize_t n = ::sendto(fd, datagrams[0].data(), datagrams[0].size(), 0, reinterpret_cast<const sockaddr*>(to),
                       to ? len : 0);
  return n < 0 ? -1 : 1;
}

int receiveDatagrams(int fd, std::span<const std::span<uint8_t>> buffers, std::span<datagramSocket::received> out) {
  if (buffers.empty()) return 0;
  out[0].fromLength = sizeof out[0].from;
  ssize_t n = ::recvfrom(fd, buffers[0].data(), buffers[0].size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&out[0].from), &out[0].fromLength);
  if (n < 0) return -1;
  out[0].length = static_cast<size_t>(n);
  return 1;
}

bool raiseRelayPriority() { return pthread_set_qos_class_self_np(QOS_CLASS_USER_INTERACTIVE, 0) == 0; }

}  // namespace nimbrel::ipv6packet

#endif  // __APPLE__
