/*
 * Relays IPv6 packets between one Ethernet interface and a core process reached over Unix datagram
 * sockets. RunBroker opens the packet device, binds its own socket, waits until the core's socket
 * takes a hello, writes the ready file and starts two threads. The inbound thread filters frames,
 * learns which MAC address uses each source address and sends the packets to the core; the
 * outbound thread takes packets from the core, looks up the learned MAC address and writes frames,
 * so an address is reachable once it has sent something. Both share socket, device, neighbour
 * table and counters. Closing socket and device wakes waiting loops, and both threads are joined
 * before these objects go away.
 */
#include "internal/ipv6packet/broker.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/platform.h"
#include "internal/base/text.h"
#include "internal/ipv6packet/broker_internal.h"
#include "internal/ipv6packet/log.h"
#include "internal/ipv6packet/socket_batch.h"
#include "internal/ipv6packet/syscall_error.h"

namespace nimbrel::ipv6packet {

using base::Error;
using base::Errorf;
using base::Result;
using base::Status;

// Called at the end of RunBroker, after both threads are joined, so the counters no longer change.
// May be left empty.
std::function<void(const brokerCounters&)> onBrokerFinished;

// --- addresses and frames ---

size_t IPv6AddressHash::operator()(const IPv6Address& a) const noexcept {
  // Both halves go into the hash. The multiplication comes before the exclusive or: without it,
  // every address with two equal halves would hash the same value, 0. memcpy reads the halves
  // without asking for 8-byte alignment.
  uint64_t hi, lo;
  std::memcpy(&hi, a.data(), 8);
  std::memcpy(&lo, a.data() + 8, 8);
  return std::hash<uint64_t>{}(hi * 0x9E3779B97F4A7C15ull ^ lo);
}

// Spans of other lengths compare unequal, even two empty ones, so a missing address matches
// nothing.
bool equalMAC(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == 6 && b.size() == 6 && std::equal(a.begin(), a.end(), b.begin());
}

std::optional<IPv6Address> ipv6Destination(std::span<const uint8_t> packet) {
  // An IPv6 header is 40 bytes with the version in the top four bits of its first byte and the
  // destination in bytes 24 to 39. The length is tested first, so the reads below stay inside the
  // packet.
  if (packet.size() < 40 || (packet[0] >> 4) != 6) return std::nullopt;
  IPv6Address dst;
  std::copy(packet.begin() + 24, packet.begin() + 40, dst.begin());
  return dst;
}

// Compares just the bytes of the prefix; what follows them in the address is free.
bool inDownstreamPrefix(const IPv6Address& a) {
  return std::equal(downstreamIPv6Prefix.begin(), downstreamIPv6Prefix.end(), a.begin());
}

bool isGlobalUnicast(const IPv6Address& a) {
  base::IP ip{a};
  if (auto v4 = ip.To4()) {
    const auto& b = *v4;
    if (b == std::array<uint8_t, 4>{255, 255, 255, 255}) return false;
    if ((b[0] & 0xf0) == 0xe0) return false;  // multicast
  } else if (a[0] == 0xff) {
    return false;  // multicast
  }
  // Wider than the name suggests: a private address such as fd00::1 passes too, since it is
  // neither unspecified, loopback nor link-local.
  return !ip.IsUnspecified() && !ip.IsLoopback() && !ip.IsLinkLocalUnicast();
}

std::string formatMAC(std::span<const uint8_t> mac) {
  std::string out;
  for (size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    out += fmt::format("{:02x}", mac[i]);
  }
  return out;
}

std::string formatIPv6(const IPv6Address& a) { return base::IP{a}.String(); }

namespace {
// Reads 16 bytes without a check of its own; the caller must have made sure that the frame reaches
// at + 16. The highest offset used here is 38, which needs 54 bytes.
IPv6Address addressAt(std::span<const uint8_t> frame, size_t at) {
  IPv6Address a;
  std::copy(frame.begin() + static_cast<std::ptrdiff_t>(at), frame.begin() + static_cast<std::ptrdiff_t>(at + 16),
            a.begin());
  return a;
}
// Needs at least 14 bytes. A frame with a VLAN tag has another type in this place and does not
// match.
bool isIPv6EtherType(std::span<const uint8_t> frame) { return frame[12] == 0x86 && frame[13] == 0xDD; }
// 14 bytes of Ethernet header and 40 of IPv6 header: 54 bytes, enough for each fixed offset the
// parsers read.
constexpr size_t minimumFrame = ethernetHeaderSize + 40;
}  // namespace

// Decides whether a frame may go to the core. The packet in the result is a view into the frame,
// so it must be used before the frame's memory is filled again.
std::optional<inboundFrame> parseInboundFrame(std::span<const uint8_t> frame, const MAC& gateway, int64_t mtu) {
  // With an MTU of 1500, frames of 54 to 1514 bytes pass. This comes first because the later
  // checks index into the frame.
  if (frame.size() < minimumFrame || static_cast<int64_t>(frame.size()) > mtu + int64_t{ethernetHeaderSize}) {
    return std::nullopt;
  }
  if (!isIPv6EtherType(frame)) return std::nullopt;
  auto dst_mac = frame.subspan(0, 6);
  auto src_mac = frame.subspan(6, 6);
  // Accepts frames addressed to the gateway itself; broadcast, multicast and traffic between other
  // machines stop here.
  if (!equalMAC(gateway, dst_mac)) return std::nullopt;
  // A capture can also show frames that the broker wrote itself; without this they could be
  // relayed back to the core.
  if (equalMAC(gateway, src_mac)) return std::nullopt;
  if ((frame[14] >> 4) != 6) return std::nullopt;
  // The source starts 8 bytes into the IPv6 header, 14 + 8 = 22 in the frame, and the destination
  // 24 bytes in, at 38.
  IPv6Address src = addressAt(frame, 22);
  if (!inDownstreamPrefix(src)) return std::nullopt;
  IPv6Address dst = addressAt(frame, 38);
  // A destination inside the downstream prefix belongs to the LAN itself and is not the core's to
  // forward.
  if (!isGlobalUnicast(dst) || inDownstreamPrefix(dst)) return std::nullopt;
  inboundFrame out;
  out.packet = frame.subspan(ethernetHeaderSize);
  out.source = src;
  std::copy(src_mac.begin(), src_mac.end(), out.sourceMAC.begin());
  return out;
}

// Looser than parseInboundFrame: destination MAC address, MTU and source prefix are not checked. A
// frame can thus be a candidate and still be refused, and the log line then shows which condition
// it missed.
std::optional<inboundCandidate> diagnoseInboundCandidate(std::span<const uint8_t> frame, const MAC& gateway) {
  if (frame.size() < minimumFrame || !isIPv6EtherType(frame)) return std::nullopt;
  if (equalMAC(gateway, frame.subspan(6, 6))) return std::nullopt;
  if ((frame[14] >> 4) != 6) return std::nullopt;
  inboundCandidate c{addressAt(frame, 22), addressAt(frame, 38)};
  if (!isGlobalUnicast(c.source) || !isGlobalUnicast(c.destination) || inDownstreamPrefix(c.destination)) {
    return std::nullopt;
  }
  return c;
}

// --- neighbour table ---

bool neighborTable::Observe(const IPv6Address& addr, const MAC& mac) {
  // Nearly every frame comes from a pair already known: that answer needs no exclusive lock, which
  // would make the inbound relay and the outbound one's lookups take turns on every packet.
  {
    std::shared_lock lock(mu_);
    auto it = byIPv6_.find(addr);
    if (it != byIPv6_.end() && it->second == mac) return true;
  }
  // The shared lock was released before this one was taken, so another thread may have added the
  // address meanwhile; the lookup has to be done again.
  std::unique_lock lock(mu_);
  auto it = byIPv6_.find(addr);
  if (it == byIPv6_.end()) {
    // A full table refuses just new addresses; pairs it already holds were answered above. The
    // message is logged for the first refusal alone, while the counter goes on.
    if (byIPv6_.size() >= limit_) {
      if (overflow_.fetch_add(1) == 0) {
        logf("Nimbrel IPv6 neighbor table full entries={}; new addresses are refused", byIPv6_.size());
      }
      return false;
    }
    byIPv6_.emplace(addr, mac);
    return true;
  }
  if (it->second == mac) return true;
  // The first MAC address seen for an IPv6 address keeps it. Another one is counted and refused
  // and the entry stays as it was, so a second machine cannot draw the first one's packets to
  // itself.
  conflict_.fetch_add(1);
  return false;
}

// Returns a copy, so the result stays valid after the lock is released.
std::optional<MAC> neighborTable::Lookup(const IPv6Address& addr) const {
  std::shared_lock lock(mu_);
  auto it = byIPv6_.find(addr);
  if (it == byIPv6_.end()) return std::nullopt;
  return it->second;
}

size_t neighborTable::Size() const {
  std::shared_lock lock(mu_);
  return byIPv6_.size();
}

std::unique_ptr<neighborTable> newNeighborTable() { return std::make_unique<neighborTable>(); }

// --- interface lookup ---

namespace {
// Tells an unknown interface, which is an error, from a known one without a hardware address,
// which gives an empty vector. RunBroker then rejects the empty one as not Ethernet.
Result<std::vector<uint8_t>> lookupHardwareAddressReal(const std::string& iface) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return syscallError("getifaddrs", errno);
  bool found = false;
  std::vector<uint8_t> mac;
  // The list has one entry per address, so the same name can come up several times, and just the
  // link-layer entry yields a MAC address. Hence the search does not stop at the first match.
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_name || iface != it->ifa_name) continue;
    found = true;
    if (!it->ifa_addr) continue;
    if (auto link = base::LinkLayerAddress(it->ifa_addr)) mac = std::move(*link);
  }
  ::freeifaddrs(list);
  if (!found) return base::New("no such network interface");
  // An all-zero address (the loopback interface's) is no hardware address.
  if (std::all_of(mac.begin(), mac.end(), [](uint8_t b) { return b == 0; })) mac.clear();
  return mac;
}
}  // namespace

// Kept in a variable that RunBroker calls through, so the lookup can be exchanged without a real
// interface.
lookupHardwareAddressFunc lookupHardwareAddress = lookupHardwareAddressReal;

// --- sockets ---

Status removeOwnedSocket(const std::string& path) {
  // lstat looks at the path itself: a link is refused as no socket, even when it points at one. A
  // path that does not exist counts as already removed.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("lstat", path, errno);
  }
  if (!S_ISSOCK(st.st_mode)) return Errorf("refusing to replace non-socket path {}", path);
  if (::unlink(path.c_str()) != 0) return base::PathError("remove", path, errno);
  return {};
}

namespace {
// The path must leave room for its closing zero: where sun_path holds 108 bytes, 107 is the
// longest that passes. The length handed to the kernel counts that zero as well, hence the + 1.
bool fillAddress(const std::string& path, sockaddr_un& addr, socklen_t& len) {
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

void setCloexec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }
}  // namespace

// The caller becomes the owner of the socket, while the file at the path is left to the caller to
// remove: Close ends the descriptors and does not unlink.
Result<std::unique_ptr<datagramSocket>> datagramSocket::Bind(const std::string& path) {
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!fillAddress(path, addr, len)) return syscallError("bind", EINVAL);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return syscallError("socket", errno);
  setCloexec(fd);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    // Saved before close, which may set errno itself. The path is not unlinked here, because after
    // a failed bind it may belong to someone else.
    int e = errno;
    ::close(fd);
    return syscallError("bind", e);
  }
  // A send to a full receiver waits this long at most, then the datagram is dropped.
  timeval limit{0, 250000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    // From here the socket file is this call's own, so giving up has to remove it together with
    // the descriptor.
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return syscallError("pipe", e);
  }
  setCloexec(pipefd[0]);
  setCloexec(pipefd[1]);
  ::fcntl(pipefd[1], F_SETFL, O_NONBLOCK);
  return std::unique_ptr<datagramSocket>(new datagramSocket(fd, pipefd[0], pipefd[1]));
}

datagramSocket::~datagramSocket() { (void)Close(); }

// The first call does the work; later ones return success at once, so the destructor may follow an
// explicit Close.
Status datagramSocket::Close() {
  if (closed_.exchange(true)) return {};
  // Ends a receive waiting inside the system call; the pipe ends one waiting in poll.
  ::shutdown(fd_, SHUT_RDWR);
  char b = 1;
  (void)!::write(wake_write_, &b, 1);
  // A receiver keeps its lock while it waits, so it has to be woken before this line or the wait
  // here would not end. Holding both locks means no call is still using the descriptors, whose
  // numbers the system may hand out again once closed.
  std::scoped_lock lock(recv_mu_, send_mu_);
  Error err;
  if (::close(fd_) != 0) err = syscallError("close", errno);
  ::close(wake_read_);
  ::close(wake_write_);
  return err;
}

Status datagramSocket::SendTo(const std::string& path, std::span<const uint8_t> datagram) {
  std::lock_guard lock(send_mu_);
  // Read under the lock. Close sets the flag before it asks for the lock, so a send that still
  // sees false finishes before the descriptor is closed.
  if (closed_.load(std::memory_order_relaxed)) return errClosed();
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!fillAddress(path, addr, len)) return syscallError("sendto", EINVAL);
  while (true) {
    ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr), len);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    // A send that ran into the time limit set in Bind ends here as well; it is reported, not tried
    // again.
    return syscallError("sendto", errno);
  }
}

// Waits without a time limit until a datagram arrives or Close is called. The sender may be null
// when the caller does not need it; an unnamed sender gives an empty string.
Result<size_t> datagramSocket::RecvFrom(std::span<uint8_t> buffer, std::string* sender) {
  std::lock_guard lock(recv_mu_);
  while (true) {
    if (closed_.load(std::memory_order_relaxed)) return errClosed();
    sockaddr_un from{};
    socklen_t from_len = sizeof from;
    // Does not block by itself, so that all waiting happens in poll, where the wake pipe is
    // watched too.
    ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                           &from_len);
    // The shutdown in Close can make the call return 0, which would otherwise pass for an empty
    // datagram.
    if (closed_.load(std::memory_order_relaxed)) return errClosed();
    if (n >= 0) {
      if (sender) {
        size_t path_len = 0;
        if (from_len > offsetof(sockaddr_un, sun_path)) {
          // Limited to the array, since the reported length can count more bytes than were stored.
          path_len = std::min<size_t>(from_len - offsetof(sockaddr_un, sun_path), sizeof from.sun_path);
        }
        std::string s(from.sun_path, path_len);
        while (!s.empty() && s.back() == '\0') s.pop_back();
        *sender = std::move(s);
      }
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return syscallError("recvfrom", errno);
    // Which descriptor became ready is not examined: the loop goes round, tests the closed flag
    // and tries to receive again. An interrupted poll takes the same way.
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return syscallError("poll", errno);
  }
}

// The view points into this object, so it is valid until the entry is filled by the next receive.
std::string_view datagramSocket::received::sender() const {
  size_t len = 0;
  if (fromLength > offsetof(sockaddr_un, sun_path)) {
    len = std::min<size_t>(fromLength - offsetof(sockaddr_un, sun_path), sizeof from.sun_path);
  }
  std::string_view s(from.sun_path, len);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

Status datagramSocket::Connect(const std::string& path) {
  std::lock_guard lock(send_mu_);
  if (closed_.load(std::memory_order_relaxed)) return errClosed();
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!fillAddress(path, addr, len)) return syscallError("connect", EINVAL);
  // Stored before the attempt, so that after a failed connect SendBatch still knows the peer and
  // can connect later.
  peer_ = path;
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  if (!connected_) return syscallError("connect", errno);
  return {};
}

namespace {
// Send errors that say the connected peer's socket is gone, not that this datagram failed.
bool peerGone(int err) { return err == ECONNREFUSED || err == ECONNRESET || err == ENOTCONN || err == EDESTADDRREQ; }
}  // namespace

// Returns how many datagrams were dropped and the last error. A failure costs one datagram, not
// the batch, except that a closed socket or an unusable path drops them all.
std::pair<size_t, Error> datagramSocket::SendBatch(const std::string& path,
                                                   std::span<const std::span<const uint8_t>> datagrams) {
  std::lock_guard lock(send_mu_);
  if (closed_.load(std::memory_order_relaxed)) return {datagrams.size(), errClosed()};
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!fillAddress(path, addr, len)) return {datagrams.size(), syscallError("sendto", EINVAL)};
  auto reconnect = [&] {
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0;
    return connected_;
  };
  // The connection serves just the path given to Connect; batches for any other path carry the
  // address with each send.
  const bool to_peer = !peer_.empty() && path == peer_;
  // A connection lost earlier is tried again once per batch: the peer may be back.
  bool connected = to_peer && (connected_ || reconnect());
  size_t dropped = 0;
  Error last;
  size_t done = 0;
  bool again = false;  // whether the datagram at `done` already went again after a lost connection
  // For example, of five datagrams the first call sends two, so done is 2. The third fails and is
  // dropped, done is 3, and the next call sends the last two. The result is one dropped and that
  // datagram's error.
  while (done < datagrams.size()) {
    int n = sendDatagrams(fd_, connected ? nullptr : &addr, len, datagrams.subspan(done));
    if (n > 0) {
      done += static_cast<size_t>(n);
      again = false;
      continue;
    }
    if (errno == EINTR) continue;
    // One repeat per datagram: without the flag, a peer that vanishes again after each new
    // connection would keep this loop going. If reconnecting fails, the repeat goes by path.
    if (connected && peerGone(errno) && !again) {
      // The same datagram goes again, over a new connection or by path.
      connected = reconnect();
      again = true;
      continue;
    }
    // The first datagram of the rest could not be sent: it is dropped, the others still go.
    last = syscallError("sendto", errno);
    ++dropped;
    ++done;
  }
  return {dropped, last};
}

// Fills out[i] for the datagram in buffers[i] and returns how many arrived, at least one unless
// there was no room to begin with. It does not wait for the batch to fill.
Result<size_t> datagramSocket::RecvBatch(std::span<const std::span<uint8_t>> buffers, std::span<received> out) {
  std::lock_guard lock(recv_mu_);
  const size_t want = std::min(buffers.size(), out.size());
  if (want == 0) return size_t{0};
  while (true) {
    if (closed_.load(std::memory_order_relaxed)) return errClosed();
    int n = receiveDatagrams(fd_, buffers.first(want), out.first(want));
    // A shutdown by Close ends the wait with empty datagrams.
    if (closed_.load(std::memory_order_relaxed)) return errClosed();
    if (n > 0) return static_cast<size_t>(n);
    // Where the system reports a vanished connected peer on the receiving side, that is no failure of
    // this socket: its sends connect again.
    if (errno == EINTR || errno == ECONNRESET || errno == ECONNREFUSED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return syscallError("recvfrom", errno);
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return syscallError("poll", errno);
  }
}

// Two steps: equal paths settle it without a system call, which matters because this runs for each
// datagram. Otherwise both paths are looked up, and the same device and inode mean one socket
// under two names, for example a relative and an absolute path.
bool senderIsCore(std::string_view sender, const std::string& core) {
  // An unnamed sender, or a name starting with a zero byte, which is no file path, cannot be
  // compared with the core's socket file.
  if (sender.empty() || sender[0] == '\0') return false;
  if (sender == core) return true;
  struct stat a{}, b{};
  if (::stat(std::string(sender).c_str(), &a) != 0 || ::stat(core.c_str(), &b) != 0) return false;
  return S_ISSOCK(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Any send error is taken to mean that the core is not listening yet, so just success or the end
// of the context leaves the loop.
Status waitForListener(const base::Context& ctx, datagramSocket& sock, const std::string& core) {
  auto hello = EncodeMessage(MessageHello, {}, {});
  if (!hello) return hello.error();
  auto next = base::Clock::now();
  while (true) {
    if (sock.SendTo(core, *hello)) return {};
    // Attempts are 100 ms apart by the clock, not 100 ms after the last one ended. If a send took
    // 250 ms, next would be in the past; it is moved up to now, so one attempt follows at once and
    // not a burst of missed ones.
    next += std::chrono::milliseconds(100);
    auto now = base::Clock::now();
    if (next < now) next = now;
    if (Error err = ctx.Sleep(next - now)) return err;
  }
}

// --- the two relay loops ---

namespace {
// Frames or datagrams moved per system call when that many are waiting. Every buffer is made once,
// before the loops start; nothing is allocated per packet.
constexpr size_t relayBatch = 32;
}  // namespace

// Returns an error when the device cannot be read. A failed send to the core is just counted, so
// the loop outlives a restart of the core.
Status readInbound(const base::Context& ctx, datagramSocket& sock, const std::string& core, frameDevice& device,
                   const MAC& gateway, neighborTable& neighbors, int64_t mtu, brokerCounters& counters) {
  // This thread alone writes these totals, so plain stores are enough to publish them to readers.
  uint64_t seen = 0, accepted = 0, candidates = 0;
  std::array<std::span<const uint8_t>, relayBatch> frames;
  std::vector<std::vector<uint8_t>> datagrams(relayBatch);
  // Room for the protocol header and the largest packet the parser lets through, so the buffers
  // can be reused for each batch without growing.
  for (auto& d : datagrams) d.reserve(headerSize + static_cast<size_t>(mtu) + ethernetHeaderSize);
  std::array<std::span<const uint8_t>, relayBatch> outgoing;
  while (true) {
    auto read = device.ReadFrames(frames);
    if (!read) return base::Wrap(read.error(), "read downstream IPv6 frame");
    size_t ready = 0;
    for (size_t i = 0; i < *read; ++i) {
      std::span<const uint8_t> frame = frames[i];
      ++seen;
      counters.framesSeen.store(seen, std::memory_order_relaxed);
      // This runs before any length check, so the log line needs its own before it takes the two
      // MAC addresses.
      if (seen == 1 && frame.size() >= ethernetHeaderSize) {
        logf("Nimbrel IPv6 BPF frame source-mac={} destination-mac={} bytes={}", formatMAC(frame.subspan(6, 6)),
             formatMAC(frame.subspan(0, 6)), frame.size());
      }
      auto parsed = parseInboundFrame(frame, gateway, mtu);
      // Logs the first five candidates, accepted or not, so a wrong setup can be recognised
      // without a line for each frame later on.
      if (candidates < 5) {
        if (auto c = diagnoseInboundCandidate(frame, gateway)) {
          ++candidates;
          logf("Nimbrel IPv6 BPF ingress candidate={} source={} destination={} source-mac={} destination-mac={} "
               "gateway-mac-match={} accepted={} bytes={}",
               candidates, formatIPv6(c->source), formatIPv6(c->destination), formatMAC(frame.subspan(6, 6)),
               formatMAC(frame.subspan(0, 6)), equalMAC(gateway, frame.subspan(0, 6)), parsed.has_value(),
               frame.size());
        }
      }
      // Observe runs after parsing succeeded, so a refused frame cannot teach the table an
      // address. A full table or a conflicting MAC address drops the frame here too.
      if (!parsed || !neighbors.Observe(parsed->source, parsed->sourceMAC)) {
        counters.framesDropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      ++accepted;
      counters.packetsAccepted.store(accepted, std::memory_order_relaxed);
      // Logs the first packet and then each hundredth: 1, 100, 200 and so on.
      if (accepted == 1 || accepted % 100 == 0) {
        IPv6Address dst = addressAt(frame, 38);
        logf("Nimbrel IPv6 packet ingress accepted={} source={} mac={} destination={} bytes={}", accepted,
             formatIPv6(parsed->source), formatMAC(parsed->sourceMAC), formatIPv6(dst), parsed->packet.size());
      }
      // Filled by ready, not by i, so the batch has no gaps: if frames 0 and 2 pass and 1 is
      // refused, they take slots 0 and 1. A failed encoding leaves its slot for the next frame.
      if (!EncodeMessageInto(datagrams[ready], MessageInbound, parsed->sourceMAC, parsed->packet)) {
        counters.framesDropped.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Taken after encoding, since a view made earlier would not have the new length.
      outgoing[ready] = datagrams[ready];
      ++ready;
    }
    if (ready == 0) continue;
    auto [dropped, err] = sock.SendBatch(core, std::span(outgoing.data(), ready));
    if (dropped > 0) {
      // When the broker is stopping, the socket is closed on purpose, and what could not be sent
      // is not counted as a loss.
      if (ctx.Done()) return {};
      counters.framesDropped.fetch_add(dropped, std::memory_order_relaxed);
    }
  }
}

Status readOutbound(const base::Context& ctx, datagramSocket& sock, const std::string& core, frameDevice& device,
                    const MAC& gateway, neighborTable& neighbors, int64_t mtu, brokerCounters& counters) {
  // The 256 bytes beyond the MTU leave space for the protocol header. With an MTU of 1500 a slot
  // has 1756 bytes, and 32 of them make one buffer of 56192 bytes.
  const size_t room = static_cast<size_t>(mtu) + 256;
  std::vector<uint8_t> buffer(relayBatch * room);
  std::array<std::span<uint8_t>, relayBatch> buffers;
  for (size_t i = 0; i < relayBatch; ++i) buffers[i] = std::span(buffer.data() + i * room, room);
  std::array<datagramSocket::received, relayBatch> got;
  std::vector<std::vector<uint8_t>> frames(relayBatch);
  for (auto& f : frames) f.reserve(room + ethernetHeaderSize);
  std::array<std::span<const uint8_t>, relayBatch> outgoing;
  // What the log lines need about each frame, kept until the write has succeeded.
  struct sent {
    IPv6Address destination;
    MAC mac;
    size_t bytes;
  };
  std::array<sent, relayBatch> about;
  uint64_t written = 0;
  while (true) {
    auto n = sock.RecvBatch(buffers, got);
    // Also the normal way out: Close makes the receive report a closed socket, which RunBroker
    // turns back into success.
    if (!n) return n.error();
    size_t ready = 0;
    for (size_t i = 0; i < *n; ++i) {
      counters.datagramsReceived.fetch_add(1, std::memory_order_relaxed);
      auto drop = [&] { counters.datagramsDropped.fetch_add(1, std::memory_order_relaxed); };
      std::span<const uint8_t> datagram(buffers[i].data(), got[i].length);
      // Only the core may hand the broker packets for the LAN.
      if (!senderIsCore(got[i].sender(), core)) {
        drop();
        continue;
      }
      // The header is checked in place rather than decoded into a copy: the packet is copied once,
      // into the frame.
      if (datagram.size() < headerSize || !std::equal(protocolMagic.begin(), protocolMagic.end(), datagram.begin()) ||
          datagram[4] != protocolVersion || datagram[5] != MessageOutbound) {
        drop();
        continue;
      }
      std::span<const uint8_t> packet = datagram.subspan(headerSize);
      auto dst = ipv6Destination(packet);
      if (!dst) {
        drop();
        continue;
      }
      // Addresses are learned from inbound frames alone and are not asked for on the LAN, so a
      // packet to a machine that has not sent anything yet is dropped.
      auto mac = neighbors.Lookup(*dst);
      if (!mac) {
        drop();
        continue;
      }
      std::vector<uint8_t>& frame = frames[ready];
      // The packet is smaller than a receive slot, so this stays within the memory reserved above
      // and the view stored below remains valid while the batch is filled.
      frame.resize(ethernetHeaderSize + packet.size());
      // Ethernet order: destination in bytes 0 to 5, the gateway as source in 6 to 11, the IPv6
      // type in 12 and 13, then the packet.
      std::copy(mac->begin(), mac->end(), frame.begin());
      std::copy(gateway.begin(), gateway.end(), frame.begin() + 6);
      frame[12] = 0x86;
      frame[13] = 0xDD;
      std::copy(packet.begin(), packet.end(), frame.begin() + ethernetHeaderSize);
      outgoing[ready] = frame;
      about[ready] = {*dst, *mac, packet.size()};
      ++ready;
    }
    if (ready == 0) continue;
    // Unlike a failed send to the core, a failed write ends the loop and with it the broker,
    // unless the device was closed because the broker is stopping.
    if (Status st = device.WriteFrames(std::span(outgoing.data(), ready)); !st) {
      if (ctx.Done()) return {};
      return base::Wrap(st.error(), "write downstream IPv6 frame");
    }
    // Counted after the whole batch was written; a failed batch adds nothing.
    for (size_t i = 0; i < ready; ++i) {
      ++written;
      counters.framesWritten.store(written, std::memory_order_relaxed);
      if (written == 1 || written % 100 == 0) {
        logf("Nimbrel IPv6 packet egress written={} destination={} mac={} bytes={}", written,
             formatIPv6(about[i].destination), formatMAC(about[i].mac), about[i].bytes);
      }
    }
  }
}

// --- the broker ---


Status EnsureSocketParent(const std::string& socket_path) {
  // RunBroker does not create this folder itself, so a caller that cannot rely on its existence
  // has to come here first.
  return base::MkdirAll(base::DirName(socket_path), 0755);
}

namespace {
// Runs `fn` on every way out of a scope.
template <class F>
struct deferred {
  F fn;
  ~deferred() { fn(); }
};
template <class F>
deferred(F) -> deferred<F>;

// The loops' results, in arrival order; the caller waits for the first or for its context to end.
struct resultQueue {
  // Guards both the results and the flag. Each writer changes them under it, so the waiter cannot
  // miss a change between testing its condition and going to sleep.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Status> results;
  bool ctx_done = false;
};
}  // namespace

// Blocks until the context ends or a loop stops. A stop by context or by a closed socket counts as
// success; otherwise the first loop's error is returned. Setup steps that fail undo what was
// opened before them through the deferred blocks, in reverse order.
Status RunBroker(const base::Context& ctx, const BrokerConfig& cfg) {
  if (cfg.Interface.empty() || cfg.Socket.empty() || cfg.ReadyFile.empty()) {
    return base::New("interface, socket, and ready-file are required");
  }
  // Both limits are allowed values; 1280 is the smallest MTU that IPv6 permits on a link.
  if (cfg.MTU < 1280 || cfg.MTU > 9000) return base::New("mtu must be between 1280 and 9000");
  auto hw = lookupHardwareAddress(cfg.Interface);
  if (!hw) return base::Wrap(hw.error(), fmt::format("resolve downstream interface {}", cfg.Interface));
  if (hw->size() != 6) return Errorf("downstream interface {} is not Ethernet", cfg.Interface);
  MAC gateway;
  std::copy(hw->begin(), hw->end(), gateway.begin());

  auto opened = openPacketDevice(cfg.Interface, static_cast<int>(cfg.MTU));
  if (!opened) return opened.error();
  std::unique_ptr<frameDevice> device = std::move(*opened);
  deferred close_device{[&] { (void)device->Close(); }};

  // The broker listens on a path of its own beside the core's: a core at core.sock gives
  // core.sock.broker.
  const std::string broker_path = cfg.Socket + ".broker";
  // A socket file left by an earlier run would make the bind fail, as bind does not replace an
  // existing path.
  NIMBREL_TRY(removeOwnedSocket(broker_path));
  // The socket is created 0600 by the umask in force at bind time. A chmod by path afterwards would
  // leave a moment with the wider mode and would follow a link put in the socket's place meanwhile.
  // The umask is the process's: for this moment other threads' new files get at most 0600 as well.
  mode_t saved_umask = ::umask(0177);
  auto bound = datagramSocket::Bind(broker_path);
  ::umask(saved_umask);
  // Looked at after the umask is back, so that a failed bind restores it too.
  if (!bound) return base::Wrap(bound.error(), "listen on IPv6 packet broker socket");
  std::unique_ptr<datagramSocket> sock = std::move(*bound);
  // Removes the ready file too, so that on return, even after a failed start, nobody takes the
  // broker for running.
  deferred clean_socket{[&] {
    (void)sock->Close();
    ::unlink(broker_path.c_str());
    ::unlink(cfg.ReadyFile.c_str());
  }};
  NIMBREL_TRY(waitForListener(ctx, *sock, cfg.Socket));
  // The core's socket is the broker's one peer. A failure here (the core just went away) is not the
  // end: every send to the core tries the connection again.
  (void)sock->Connect(cfg.Socket);
  // Written once the core has taken the hello and the socket is bound. Datagrams that arrive
  // before the threads run wait in the socket's queue.
  NIMBREL_TRY_WRAP(base::WriteFileAtomic(cfg.ReadyFile, "ready\n", 0600), "write IPv6 packet broker readiness");

  // A context of its own lets the broker stop both loops after one failed without ending the
  // caller's.
  auto [relay_ctx, cancel] = base::WithCancel(ctx);
  auto neighbors = newNeighborTable();
  brokerCounters counters;
  // Shared ownership: the threads and the context's callback each hold the queue through their own
  // copy, independent of this function's variables.
  auto queue = std::make_shared<resultQueue>();
  auto deliver = [queue](Status st) {
    std::lock_guard lock(queue->mu);
    queue->results.push_back(std::move(st));
    queue->cv.notify_all();
  };
  uint64_t watch = ctx.OnDone([queue] {
    std::lock_guard lock(queue->mu);
    queue->ctx_done = true;
    queue->cv.notify_all();
  });
  // A packet on its way through the broker waits for a relay thread to be scheduled, where the kernel's
  // own forwarding would not wait at all; on a busy machine that wait, not the relaying, decides the
  // rate. So the relay threads run ahead of ordinary work when the system allows it.
  auto relay_priority = [] {
    if (!raiseRelayPriority()) logf("Nimbrel IPv6 relay thread priority unchanged");
  };
  // Nearly everything is captured by reference, which holds because both threads are joined before
  // this function's objects are destroyed.
  std::thread outbound([&, deliver, relay_priority] {
    relay_priority();
    deliver(readOutbound(relay_ctx, *sock, cfg.Socket, *device, gateway, *neighbors, cfg.MTU, counters));
  });
  std::thread inbound([&, deliver, relay_priority] {
    relay_priority();
    deliver(readInbound(relay_ctx, *sock, cfg.Socket, *device, gateway, *neighbors, cfg.MTU, counters));
  });

  Status result;
  {
    std::unique_lock lock(queue->mu);
    queue->cv.wait(lock, [&] { return queue->ctx_done || !queue->results.empty(); });
    // A loop only ends by itself on a failure; the caller's context ending is a normal stop.
    if (!queue->results.empty()) result = queue->results.front();
  }
  ctx.RemoveCallback(watch);
  // Cancelled before the closing: a loop whose send or write fails because of it asks the context
  // first and then returns success. The two closes end the waits, and the joins come after them,
  // since a waiting loop would not return otherwise.
  cancel();
  (void)sock->Close();
  (void)device->Close();
  outbound.join();
  inbound.join();
  // A loop can notice the closed socket as an error although nothing failed; that one kind is
  // taken as a normal end.
  if (!result.ok() && isClosedError(result.error())) result = {};

  logf("Nimbrel IPv6 packet broker stopped frames={} accepted={} dropped-frames={} datagrams={} "
       "dropped-datagrams={} written={} neighbors={} neighbor-conflicts={} neighbor-overflows={}",
       counters.framesSeen.load(), counters.packetsAccepted.load(), counters.framesDropped.load(),
       counters.datagramsReceived.load(), counters.datagramsDropped.load(), counters.framesWritten.load(),
       neighbors->Size(), neighbors->Conflicts(), neighbors->Overflows());
  if (onBrokerFinished) onBrokerFinished(counters);
  return result;
}

}  // namespace nimbrel::ipv6packet
