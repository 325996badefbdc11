/*
 * Opens a BPF device, configures it for one Ethernet interface and wraps the descriptor in a frame
 * device. One kernel read can return several frames, so they are split into a queue that ReadFrame
 * empties one at a time before it reads again. Reads and writes hold separate mutexes and may
 * overlap, while Close raises a flag first and then takes both. The setup order matters: buffer
 * size before attaching, filter last.
 */
#include "internal/ipv6packet/packet_device_macos.h"

#if defined(__APPLE__)

#include <fcntl.h>
#include <net/bpf.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "internal/ipv6packet/log.h"
#include "internal/ipv6packet/syscall_error.h"

namespace nimbrel::ipv6packet {
namespace {

static_assert(sizeof(struct bpf_insn) == sizeof(bpfInstruction));

class bpfPacketDevice final : public frameDevice {
 public:
  bpfPacketDevice(int fd, size_t buffer_size) : fd_(fd), buffer_(buffer_size) {}
  ~bpfPacketDevice() override { (void)Close(); }

  base::Status Close() override {
    // Raising the flag first makes a reader leave its loop, and the exchange lets just one caller,
    // the destructor included, close the descriptor.
    if (closed_.exchange(true)) return {};
    // A blocked read returns within the read time-out; wait for it before the descriptor goes away.
    std::scoped_lock lock(read_mu_, write_mu_);
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return syscallError("close", errno);
    return {};
  }

  // The span points into the front of the queue and holds until the next ReadFrame, which pops
  // that frame. Frames already queued are still handed out after Close, because the flag is
  // checked only when the queue is empty.
  base::Result<std::span<const uint8_t>> ReadFrame() override {
    std::lock_guard lock(read_mu_);
    if (!pending_.empty()) pending_.pop_front();  // the frame handed out last time
    while (pending_.empty()) {
      if (closed_.load()) return errClosed();
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return syscallError("read", errno);
      }
      if (n == 0) continue;  // the time-out passed without traffic
      std::span<const uint8_t> got(buffer_.data(), static_cast<size_t>(n));
      if (!diagnosed_ && got.size() >= bpfRecordHeader) {
        diagnosed_ = true;
        const auto* h = reinterpret_cast<const struct bpf_hdr*>(buffer_.data());
        logf("Nimbrel IPv6 BPF read bytes={} header={} captured={} packet={} struct={}", n, h->bh_hdrlen,
             h->bh_caplen, h->bh_datalen, bpfRecordHeader);
      }
      for (auto& f : parseBPFFrames(got)) pending_.push_back(std::move(f));
    }
    return std::span<const uint8_t>(pending_.front());
  }

  base::Status WriteFrame(std::span<const uint8_t> frame) override {
    std::lock_guard lock(write_mu_);
    if (closed_.load()) return errClosed();
    ssize_t n = ::write(fd_, frame.data(), frame.size());
    if (n < 0) return syscallError("write", errno);
    if (static_cast<size_t>(n) < frame.size()) return base::New("short write");
    return {};
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  std::mutex read_mu_;
  std::mutex write_mu_;
  std::vector<uint8_t> buffer_;
  std::deque<std::vector<uint8_t>> pending_;
  bool diagnosed_ = false;
};

base::Error ioctlError(int errnum) { return errnoError(errnum); }

}  // namespace

base::Result<int> openAvailableBPF() {
  return openFirstBPF([](const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CLOEXEC); });
}

base::Status setBPFSeeSent(int fd, bool enable) {
  u_int v = enable ? 1 : 0;
  if (::ioctl(fd, BIOCSSEESENT, &v) != 0) return ioctlError(errno);
  return {};
}

base::Result<std::unique_ptr<frameDevice>> openBPFPacketDevice(const std::string& iface, int mtu) {
  int fd = NIMBREL_TRY(openAvailableBPF());
  // Each failure below closes the descriptor here. The error, with its errno, is built before this
  // runs, so close cannot overwrite it.
  auto fail = [fd](base::Error err) -> base::Result<std::unique_ptr<frameDevice>> {
    ::close(fd);
    return err;
  };
  struct bpf_version version{};
  if (::ioctl(fd, BIOCVERSION, &version) != 0) return fail(base::Wrap(ioctlError(errno), "check BPF version"));
  // Exactly the version whose header layout parseBPFFrames reads: 1.1.
  if (version.bv_major != 1 || version.bv_minor != 1) {
    return fail(base::Wrap(base::Errorf("kernel BPF version {}.{}", version.bv_major, version.bv_minor),
                           "check BPF version"));
  }
  // Must precede BIOCSETIF, as the size is fixed once an interface is attached. An MTU of 1500
  // asks for 1537 * 64 = 98368 bytes; the kernel may adjust this and writes back the size it
  // chose, which the read buffer must match exactly.
  u_int size = static_cast<u_int>((mtu + 37) * 64);
  if (::ioctl(fd, BIOCSBLEN, &size) != 0) return fail(base::Wrap(ioctlError(errno), "set BPF buffer size"));
  struct ifreq ifr{};
  std::strncpy(ifr.ifr_name, iface.c_str(), sizeof ifr.ifr_name - 1);
  if (::ioctl(fd, BIOCSETIF, &ifr) != 0) {
    return fail(base::Wrap(ioctlError(errno), fmt::format("attach BPF to {}", iface)));
  }
  u_int dlt = 0;
  if (::ioctl(fd, BIOCGDLT, &dlt) != 0) return fail(base::Wrap(ioctlError(errno), "read BPF datalink"));
  if (dlt != DLT_EN10MB) return fail(base::Errorf("interface {} BPF datalink is {}, expected Ethernet", iface, dlt));
  // Without immediate mode a read would wait until the buffer fills or the time-out passes.
  u_int on = 1;
  if (::ioctl(fd, BIOCIMMEDIATE, &on) != 0) {
    return fail(base::Wrap(ioctlError(errno), "enable immediate BPF delivery"));
  }
  // Keeps the source MAC the caller wrote, instead of the kernel filling in the interface's own
  // address.
  if (::ioctl(fd, BIOCSHDRCMPLT, &on) != 0) {
    return fail(base::Wrap(ioctlError(errno), "enable complete BPF Ethernet headers"));
  }
  if (base::Status st = setBPFSeeSent(fd, false); !st) {
    return fail(base::Wrap(st.error(), "restrict BPF capture to incoming frames"));
  }
  // Bounds how long a quiet read holds read_mu_, and so how long Close can wait for it.
  struct timeval timeout{0, 250000};
  if (::ioctl(fd, BIOCSRTIMEOUT, &timeout) != 0) {
    return fail(base::Wrap(ioctlError(errno), "set BPF read timeout"));
  }
  struct bpf_insn code[ipv6FilterProgram.size()];
  for (size_t i = 0; i < ipv6FilterProgram.size(); ++i) {
    const auto& in = ipv6FilterProgram[i];
    code[i] = bpf_insn{in.code, in.jt, in.jf, in.k};
  }
  struct bpf_program prog{static_cast<u_int>(ipv6FilterProgram.size()), code};
  // Setting the filter also flushes the buffer, so frames captured unfiltered since BIOCSETIF are
  // discarded.
  if (::ioctl(fd, BIOCSETF, &prog) != 0) return fail(base::Wrap(ioctlError(errno), "install IPv6 BPF filter"));
  return std::unique_ptr<frameDevice>(new bpfPacketDevice(fd, size));
}

}  // namespace nimbrel::ipv6packet

#endif  // __APPLE__
