/*
 * Opens a Linux packet socket for one Ethernet interface and wraps it in a frame device that moves
 * one frame per system call. ReadFrame first tries a receive without blocking and polls only when
 * nothing is queued, watching both the socket and an eventfd. Close sets the flag, signals the
 * eventfd to end such a poll, then takes both mutexes before closing the descriptors. Reads and
 * writes lock separately, so one of each can run at once.
 */
#include "internal/ipv6packet/packet_socket_device.h"

#if defined(__linux__)

#include <arpa/inet.h>
#include <linux/filter.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "internal/ipv6packet/syscall_error.h"

namespace nimbrel::ipv6packet {
namespace {

static_assert(sizeof(sock_filter) == sizeof(bpfInstruction));

class packetSocketDevice final : public frameDevice {
 public:
  packetSocketDevice(int fd, int wake) : fd_(fd), wake_(wake), buffer_(65536) {}
  ~packetSocketDevice() override { (void)Close(); }

  base::Status Close() override {
    // Later calls return at once, so an explicit Close followed by the destructor closes the
    // descriptors once.
    if (closed_.exchange(true)) return {};
    // An eventfd takes an 8-byte count. Nothing reads it back, so the descriptor stays readable
    // and a poll that starts after the signal also returns at once.
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Wait for a read or write in progress to leave before the descriptors go away.
    std::scoped_lock lock(read_mu_, write_mu_);
    base::Error err;
    if (::close(fd_) != 0) err = syscallError("close", errno);
    ::close(wake_);
    return err;
  }

  // The span points into the shared buffer_, which the next ReadFrame overwrites; a caller that
  // needs the bytes longer must copy them.
  base::Result<std::span<const uint8_t>> ReadFrame() override {
    std::lock_guard lock(read_mu_);
    while (true) {
      if (closed_.load(std::memory_order_relaxed)) return errClosed();
      // MSG_TRUNC reports a frame's full length even if it did not fit; the filter caps captures at
      // 65535 bytes, so with this buffer nothing is cut.
      ssize_t n = ::recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n >= 0) {
        size_t len = std::min(static_cast<size_t>(n), buffer_.size());
        return std::span<const uint8_t>(buffer_.data(), len);
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return syscallError("recvfrom", errno);
      // Which descriptor woke the poll does not matter: the loop checks the flag again and then
      // retries the receive. An interrupted poll takes the same path.
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return syscallError("poll", errno);
    }
  }

  base::Status WriteFrame(std::span<const uint8_t> frame) override {
    std::lock_guard lock(write_mu_);
    // One check is enough, as Close cannot close the socket while write_mu_ is held.
    if (closed_.load(std::memory_order_relaxed)) return errClosed();
    while (true) {
      ssize_t n = ::send(fd_, frame.data(), frame.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return syscallError("sendto", errno);
      if (static_cast<size_t>(n) < frame.size()) return base::New("short write");
      return {};
    }
  }

 private:
  int fd_;
  int wake_;
  std::atomic<bool> closed_{false};
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

base::Result<std::unique_ptr<frameDevice>> openLinuxPacketDevice(const std::string& iface, int mtu) {
  // Protocol 0 receives nothing until the bind below, so no frame slips in before the filter.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Wrap(syscallError("socket", errno), "open packet socket");
  auto fail = [fd](base::Error err) -> base::Result<std::unique_ptr<frameDevice>> {
    ::close(fd);
    return err;
  };

  ifreq ifr{};
  // A name of IFNAMSIZ bytes or more would leave no room for the terminator; shorter ones end in a
  // zero of the cleared struct.
  if (iface.empty() || iface.size() >= IFNAMSIZ) {
    return fail(base::Errorf("attach packet socket to {}: {}", iface, errnoError(ENODEV)));
  }
  std::memcpy(ifr.ifr_name, iface.data(), iface.size());
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
    return fail(base::Wrap(errnoError(errno), fmt::format("attach packet socket to {}", iface)));
  }
  // Saved now because ifreq keeps its results in a union, and the next ioctl overwrites the index
  // with the hardware address.
  int ifindex = ifr.ifr_ifindex;
  if (::ioctl(fd, SIOCGIFHWADDR, &ifr) != 0) {
    return fail(base::Wrap(errnoError(errno), "read packet socket link type"));
  }
  if (ifr.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
    return fail(base::Errorf("interface {} link type is {}, expected Ethernet", iface, ifr.ifr_hwaddr.sa_family));
  }
  int one = 1;
  if (::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0) {
    return fail(base::Wrap(errnoError(errno), "restrict packet capture to incoming frames"));
  }
  // Room for many frames, as the BPF device's buffer; the kernel's default may already be larger.
  int want = (mtu + 37) * 64;
  int have = 0;
  socklen_t have_len = sizeof have;
  // The buffer is only raised: an MTU of 1500 wants 1537 * 64 = 98368 bytes, so a socket that
  // already has 212992 keeps it.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &have_len) == 0 && have < want) {
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want) != 0) {
      return fail(base::Wrap(errnoError(errno), "set packet socket buffer size"));
    }
  }
  sock_filter code[ipv6FilterProgram.size()];
  for (size_t i = 0; i < ipv6FilterProgram.size(); ++i) {
    const auto& in = ipv6FilterProgram[i];
    code[i] = sock_filter{in.code, in.jt, in.jf, in.k};
  }
  sock_fprog prog{static_cast<unsigned short>(ipv6FilterProgram.size()), code};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog) != 0) {
    return fail(base::Wrap(errnoError(errno), "install IPv6 packet filter"));
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_IPV6);
  sll.sll_ifindex = ifindex;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
    return fail(base::Wrap(errnoError(errno), fmt::format("attach packet socket to {}", iface)));
  }
  // Created last, so fail has only the socket to close; the device then owns both descriptors.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(base::Wrap(errnoError(errno), "create packet socket wake-up"));
  return std::unique_ptr<frameDevice>(new packetSocketDevice(fd, wake));
}

}  // namespace nimbrel::ipv6packet

#endif  // __linux__
