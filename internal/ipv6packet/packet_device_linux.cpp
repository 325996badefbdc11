#include "internal/ipv6packet/packet_device_linux.h"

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
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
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
  // Batch slots hold one byte more than the largest frame the broker keeps, so a longer frame is
  // seen as longer (and dropped by the broker) without a 64 KiB buffer per slot.
  packetSocketDevice(int fd, int wake, int mtu)
      : fd_(fd), wake_(wake), buffer_(65536), slot_(static_cast<size_t>(mtu) + 14 + 1), slots_(kBatch * slot_) {
    for (size_t i = 0; i < kBatch; ++i) {
      readIov_[i] = {slots_.data() + i * slot_, slot_};
      readMsgs_[i] = {};
      readMsgs_[i].msg_hdr.msg_iov = &readIov_[i];
      readMsgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~packetSocketDevice() override { (void)Close(); }

  base::Status Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    // Wait for a read or write in progress to leave before the descriptors go away.
    std::scoped_lock lock(read_mu_, write_mu_);
    base::Error err;
    if (::close(fd_) != 0) err = syscallError("close", errno);
    ::close(wake_);
    return err;
  }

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
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return syscallError("poll", errno);
    }
  }

  base::Result<size_t> ReadFrames(std::span<std::span<const uint8_t>> frames) override {
    std::lock_guard lock(read_mu_);
    const unsigned want = static_cast<unsigned>(std::min(frames.size(), kBatch));
    if (want == 0) return size_t{0};
    while (true) {
      if (closed_.load(std::memory_order_relaxed)) return errClosed();
      // After a batch that took everything queued, the queue is most likely empty: wait first rather
      // than spend a receive that finds nothing on every wake-up.
      if (drained_) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return syscallError("poll", errno);
        drained_ = false;
        continue;
      }
      int n = ::recvmmsg(fd_, readMsgs_.data(), want, MSG_DONTWAIT | MSG_TRUNC, nullptr);
      if (n > 0) {
        for (int i = 0; i < n; ++i) {
          size_t len = std::min<size_t>(readMsgs_[i].msg_len, slot_);
          frames[i] = std::span<const uint8_t>(slots_.data() + static_cast<size_t>(i) * slot_, len);
        }
        drained_ = static_cast<unsigned>(n) < want;
        return static_cast<size_t>(n);
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return syscallError("recvfrom", errno);
      drained_ = true;
    }
  }

  base::Status WriteFrames(std::span<const std::span<const uint8_t>> frames) override {
    std::lock_guard lock(write_mu_);
    if (closed_.load(std::memory_order_relaxed)) return errClosed();
    size_t done = 0;
    while (done < frames.size()) {
      const size_t count = std::min(frames.size() - done, kBatch);
      for (size_t i = 0; i < count; ++i) {
        std::span<const uint8_t> f = frames[done + i];
        writeIov_[i] = {const_cast<uint8_t*>(f.data()), f.size()};
        writeMsgs_[i] = {};
        writeMsgs_[i].msg_hdr.msg_iov = &writeIov_[i];
        writeMsgs_[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::sendmmsg(fd_, writeMsgs_.data(), static_cast<unsigned>(count), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return syscallError("sendto", errno);
      for (int i = 0; i < n; ++i) {
        if (writeMsgs_[i].msg_len < frames[done + i].size()) return base::New("short write");
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  base::Status WriteFrame(std::span<const uint8_t> frame) override {
    std::lock_guard lock(write_mu_);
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
  bool drained_ = true;  // whether the last batch read emptied the queue (under read_mu_)
  std::vector<uint8_t> buffer_;
  // Batches of up to kBatch frames: one system call moves what is waiting instead of one per frame.
  static constexpr size_t kBatch = 32;
  size_t slot_;
  std::vector<uint8_t> slots_;
  std::array<iovec, kBatch> readIov_{};
  std::array<mmsghdr, kBatch> readMsgs_{};
  std::array<iovec, kBatch> writeIov_{};
  std::array<mmsghdr, kBatch> writeMsgs_{};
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
  if (iface.empty() || iface.size() >= IFNAMSIZ) {
    return fail(base::Errorf("attach packet socket to {}: {}", iface, errnoError(ENODEV)));
  }
  std::memcpy(ifr.ifr_name, iface.data(), iface.size());
  if (::ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
    return fail(base::Wrap(errnoError(errno), fmt::format("attach packet socket to {}", iface)));
  }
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
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(base::Wrap(errnoError(errno), "create packet socket wake-up"));
  return std::unique_ptr<frameDevice>(new packetSocketDevice(fd, wake, mtu));
}

}  // namespace nimbrel::ipv6packet

#endif  // __linux__
