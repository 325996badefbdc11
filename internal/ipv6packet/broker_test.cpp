// The broker against a fake frame device and a fake proxy core listener on real Unix sockets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"
#include "internal/ipv6packet/broker.h"
#include "internal/ipv6packet/broker_internal.h"
#include "testing/fsjournal/fs_journal.h"

namespace nimbrel::ipv6packet {
namespace {

using namespace std::chrono_literals;

// The first byte 0x02 marks a locally administered unicast address. kGateway is the address that
// the fake lookup gives for the broker's own interface; the other two belong to hosts on the LAN.
const MAC kGateway{0x02, 0, 0, 0, 0, 0x01};
const MAC kDevice{0x02, 0, 0, 0, 0, 0x10};
const MAC kIntruder{0x02, 0, 0, 0, 0, 0x66};

// The parse result is used unchecked, so the text must be a valid address.
IPv6Address addr(const char* text) { return base::ParseIP(text)->bytes; }

// Builds a 40-byte IPv6 header and a payload. Byte 0 holds version 6, byte 5 the low half of the
// payload length, byte 6 the next header (58, ICMPv6) and byte 7 the hop limit; the source starts
// at 8 and the destination at 24. The high length byte stays zero, so the payload must be under
// 256 bytes. It is filled with its own offsets and is no real ICMPv6 message.
std::vector<uint8_t> packetBetween(const char* from, const char* to, size_t payload = 8) {
  std::vector<uint8_t> p(40 + payload, 0);
  p[0] = 0x60;
  p[5] = static_cast<uint8_t>(payload);
  p[6] = 58;
  p[7] = 64;
  auto s = addr(from), d = addr(to);
  std::copy(s.begin(), s.end(), p.begin() + 8);
  std::copy(d.begin(), d.end(), p.begin() + 24);
  for (size_t i = 40; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i);
  return p;
}

// Puts the 14-byte Ethernet header in front of a packet: destination, source, then the type 0x86DD
// for IPv6. The tests use it for the frames they push and for the frames they expect back.
std::vector<uint8_t> frameOf(const MAC& dst, const MAC& src, const std::vector<uint8_t>& packet) {
  std::vector<uint8_t> f(dst.begin(), dst.end());
  f.insert(f.end(), src.begin(), src.end());
  f.push_back(0x86);
  f.push_back(0xDD);
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

// The destination address of an Ethernet frame carrying IPv6.
IPv6Address addressAtFrame(const std::vector<uint8_t>& frame) {
  IPv6Address a{};
  // The 14 bytes of Ethernet header and the offset 24 in the IPv6 header give 38, and 16 address
  // bytes end at 54. The frame must be at least that long.
  std::copy(frame.begin() + 38, frame.begin() + 54, a.begin());
  return a;
}

// An in-memory frame device: tests push frames to read and collect the frames written.
class FakeDevice : public frameDevice {
 public:
  // Wakes a reader blocked in ReadFrame, which then returns the closed error even if frames are
  // still queued.
  base::Status Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    ++closes_;
    cv_.notify_all();
    return {};
  }
  base::Result<std::span<const uint8_t>> ReadFrame() override {
    std::unique_lock lock(mu_);
    // Blocks until there is a frame, an error or a close. The checks below set the order: closed
    // comes first, then the read error, then queued frames.
    cv_.wait(lock, [&] { return closed_ || !incoming_.empty() || read_error_; });
    if (closed_) return errClosed();
    if (read_error_) return *read_error_;
    // The returned span points into current_, so a frame stays valid until the next ReadFrame
    // replaces it.
    current_ = std::move(incoming_.front());
    incoming_.pop_front();
    return std::span<const uint8_t>(current_);
  }
  base::Status WriteFrame(std::span<const uint8_t> frame) override {
    std::lock_guard lock(mu_);
    if (closed_) return errClosed();
    if (write_error_) return *write_error_;
    // The bytes are copied because the caller's buffer is only borrowed for the call.
    written_.emplace_back(frame.begin(), frame.end());
    cv_.notify_all();
    return {};
  }

  void Push(std::vector<uint8_t> frame) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(frame));
    cv_.notify_all();
  }
  // The error is not cleared, so this read and later ones fail, even with frames in the queue.
  void FailReads(base::Error err) {
    std::lock_guard lock(mu_);
    read_error_ = err;
    cv_.notify_all();
  }
  // No wake-up is needed, since nobody waits for a write error; the next WriteFrame sees it.
  void FailWrites(base::Error err) {
    std::lock_guard lock(mu_);
    write_error_ = err;
  }
  // Waits until `n` frames were written; returns them.
  std::vector<std::vector<uint8_t>> WaitWritten(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    // When the limit runs out the frames written so far are returned, perhaps fewer than n, so
    // callers check the size.
    cv_.wait_for(lock, limit, [&] { return written_.size() >= n; });
    return written_;
  }
  // Waits until every pushed frame was taken by the reader.
  void WaitDrained() {
    // Gives up silently after about 1 s. An empty queue means that the last frame was taken, not
    // that the broker has finished with it.
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (incoming_.empty()) return;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  int closes() {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  // Guards the fields below, which the test thread and the broker's threads share.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> incoming_;
  std::vector<uint8_t> current_;
  std::vector<std::vector<uint8_t>> written_;
  std::optional<base::Error> read_error_;
  std::optional<base::Error> write_error_;
  bool closed_ = false;
  int closes_ = 0;
};

// Runs RunBroker on a thread of its own with a fake device and a fake hardware address lookup,
// while the sockets and files are real ones in a temporary folder. The test plays the proxy core
// by binding cfg_.Socket. It plays the LAN by pushing frames into device_ and reading back what
// was written there.
class BrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Unix socket path has room for only 108 bytes on Linux, so the folder name must stay short
    // enough for "/ipv6-packet.sock.broker" to follow it.
    char tmpl[] = "/tmp/nbk-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.Interface = "lan0";
    cfg_.Socket = dir_ + "/ipv6-packet.sock";
    cfg_.ReadyFile = dir_ + "/ipv6-packet.ready";
    cfg_.MTU = 1500;
    // Both hooks are variables outside the fixture, so their values are kept here and put back in
    // TearDown. Otherwise a later test would call a function that refers to a destroyed fixture.
    saved_lookup_ = lookupHardwareAddress;
    saved_open_ = openPacketDevice;
    lookupHardwareAddress = [](const std::string& name) -> base::Result<std::vector<uint8_t>> {
      if (name != "lan0") return base::New("no such network interface");
      return std::vector<uint8_t>(kGateway.begin(), kGateway.end());
    };
    device_ = std::make_shared<FakeDevice>();
    // device_ is read when the broker opens its device, so a test may replace it before a start. A
    // value of opened_mtu_ other than 0 shows that the open was reached.
    openPacketDevice = [this](const std::string&, int mtu) -> base::Result<std::unique_ptr<frameDevice>> {
      opened_mtu_ = mtu;
      return std::unique_ptr<frameDevice>(new SharedDevice(device_));
    };
  }
  void TearDown() override {
    lookupHardwareAddress = saved_lookup_;
    openPacketDevice = saved_open_;
    // The hooks that tests install refer to their local variables, so they must not outlive the
    // test.
    onBrokerFinished = nullptr;
    std::filesystem::remove_all(dir_);
  }

  // Hands the broker a device that the test keeps a handle on.
  struct SharedDevice : frameDevice {
    // The broker owns and destroys this wrapper, while the shared pointer keeps the FakeDevice
    // alive for checks after the run. Only the single-frame calls are forwarded; the batch calls
    // are those that frameDevice itself provides.
    explicit SharedDevice(std::shared_ptr<FakeDevice> d) : d(std::move(d)) {}
    base::Status Close() override { return d->Close(); }
    base::Result<std::span<const uint8_t>> ReadFrame() override { return d->ReadFrame(); }
    base::Status WriteFrame(std::span<const uint8_t> f) override { return d->WriteFrame(f); }
    std::shared_ptr<FakeDevice> d;
  };

  // The broker binds this path. cfg_.Socket without the suffix is the core's end.
  std::string brokerPath() const { return cfg_.Socket + ".broker"; }

  // The context and settings are copied into the task. The destructor of a future from std::async
  // waits for its task, so a test must cancel the context, or let the broker fail, before the
  // future goes out of scope.
  std::future<base::Status> start(const base::Context& ctx) {
    return std::async(std::launch::async, [ctx, cfg = cfg_] { return RunBroker(ctx, cfg); });
  }

  static bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (cond()) return true;
      std::this_thread::sleep_for(5ms);
    }
    // One last look counts a condition that came true during the final sleep.
    return cond();
  }

  // Receives one datagram on `sock` within a limit.
  static std::optional<std::pair<Message, std::string>> receive(datagramSocket& sock,
                                                                std::chrono::milliseconds limit = 5s) {
    // RecvFrom has no time limit of its own, so it runs on another thread and the limit applies to
    // the future. The result is also empty when the receive fails or the datagram does not decode.
    auto got = std::async(std::launch::async, [&sock] {
      std::vector<uint8_t> buf(70000);
      std::string from;
      auto n = sock.RecvFrom(buf, &from);
      std::optional<std::pair<Message, std::string>> out;
      if (!n) return out;
      auto m = DecodeMessage(std::span<const uint8_t>(buf.data(), *n));
      if (m) out.emplace(std::move(*m), from);
      return out;
    });
    // On a timeout the socket has to be closed before returning, because the destructor of the
    // future waits for the receive. The caller cannot use the socket after that.
    if (got.wait_for(limit) != std::future_status::ready) {
      (void)sock.Close();  // unblocks the receive
      return std::nullopt;
    }
    return got.get();
  }

  std::string dir_;
  BrokerConfig cfg_;
  std::shared_ptr<FakeDevice> device_;
  int opened_mtu_ = 0;
  lookupHardwareAddressFunc saved_lookup_;
  openPacketDeviceFunc saved_open_;
};

// Each case spoils one setting of a valid configuration. Besides the error text, opened_mtu_ must
// still be 0, which shows that the device was not opened.
TEST_F(BrokerTest, SettingsAreCheckedBeforeAnythingOpens) {
  struct Case {
    const char* name;
    std::function<void(BrokerConfig&)> change;
    std::string want;
  } cases[] = {
      {"no interface", [](BrokerConfig& c) { c.Interface = ""; }, "interface, socket, and ready-file are required"},
      {"no socket", [](BrokerConfig& c) { c.Socket = ""; }, "interface, socket, and ready-file are required"},
      {"no ready file", [](BrokerConfig& c) { c.ReadyFile = ""; }, "interface, socket, and ready-file are required"},
      {"mtu 1279", [](BrokerConfig& c) { c.MTU = 1279; }, "mtu must be between 1280 and 9000"},
      {"mtu 9001", [](BrokerConfig& c) { c.MTU = 9001; }, "mtu must be between 1280 and 9000"},
      {"unknown interface", [](BrokerConfig& c) { c.Interface = "en9"; },
       "resolve downstream interface en9: no such network interface"},
  };
  for (const auto& c : cases) {
    BrokerConfig cfg = cfg_;
    c.change(cfg);
    opened_mtu_ = 0;
    base::Status st = RunBroker(base::Background(), cfg);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    EXPECT_EQ(opened_mtu_, 0) << c.name;
  }

  // The lookup may succeed and still give no address, as for an interface without a hardware
  // address. That has its own error, apart from the unknown name above.
  lookupHardwareAddress = [](const std::string&) -> base::Result<std::vector<uint8_t>> {
    return std::vector<uint8_t>{};
  };
  base::Status st = RunBroker(base::Background(), cfg_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "downstream interface lan0 is not Ethernet");
}

// 1280 is the smallest MTU that IPv6 allows on a link. The device error can only appear once the
// MTU check has passed, so seeing it at 1280 and at 9000 proves that both ends are allowed. It
// also arrives without any added prefix.
TEST_F(BrokerTest, MtuBoundsAreInclusiveAndDeviceErrorsPassThrough) {
  openPacketDevice = [this](const std::string&, int mtu) -> base::Result<std::unique_ptr<frameDevice>> {
    opened_mtu_ = mtu;
    return base::New("attach BPF to lan0: device not configured");
  };
  for (int64_t mtu : {1280, 9000}) {
    cfg_.MTU = mtu;
    base::Status st = RunBroker(base::Background(), cfg_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Message(), "attach BPF to lan0: device not configured");
    EXPECT_EQ(opened_mtu_, mtu);
  }
}

TEST_F(BrokerTest, RealInterfaceLookupReportsUnknownNames) {
  // Puts the real lookup back for this test. Its text for an unknown name must equal the one that
  // the fake lookup uses.
  lookupHardwareAddress = saved_lookup_;
  cfg_.Interface = "nimbrel-none0";
  base::Status st = RunBroker(base::Background(), cfg_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "resolve downstream interface nimbrel-none0: no such network interface");
}

TEST_F(BrokerTest, RefusesARegularFileAtItsSocketPath) {
  ASSERT_TRUE(base::WriteFileAtomic(brokerPath(), "keep me", 0644).ok());
  base::Status st = RunBroker(base::Background(), cfg_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Message(), "refusing to replace non-socket path " + brokerPath());
  EXPECT_EQ(base::ReadFile(brokerPath()).value_or(""), "keep me");
  // The device was already open when the socket path was refused, so this error path has to close
  // it too.
  EXPECT_GE(device_->closes(), 1);
}

// The socket is private from its first moment, and nothing is chmod'ed by path after the bind: a
// link put in the socket's place then would have passed the chmod on to the victim.
TEST_F(BrokerTest, SocketIsBornPrivateWithoutAChmodByPath) {
  const std::string victim = dir_ + "/victim";
  ASSERT_TRUE(base::WriteFileAtomic(victim, "x", 0644).ok());
  fsjournal::FileCallJournal journal(dir_);
  journal.PlantLinkOnChmod(victim);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = start(ctx);
  // Waiting also ends at the first recorded call, so a chmod that replaces the socket does not
  // hold the test up until the limit.
  ASSERT_TRUE(waitFor([&] { return base::FileExists(brokerPath()) || !journal.Calls().empty(); }));
  // Leaves time for a chmod that would follow the bind.
  std::this_thread::sleep_for(100ms);
  struct stat st {};
  // lstat does not follow links, so a link in the socket's place would show up as a link and not
  // as its target.
  ASSERT_EQ(::lstat(brokerPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "the chmod reached the victim";
  for (const auto& c : journal.Calls()) EXPECT_NE(c.op, "chmod") << c.path;
  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
}

TEST_F(BrokerTest, StoppedWhileWaitingForTheCoreCleansUp) {
  {
    // A stale socket from an earlier run is replaced.
    auto stale = datagramSocket::Bind(brokerPath());
    ASSERT_TRUE(stale.ok());
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto run = start(ctx);
  ASSERT_TRUE(waitFor([&] { return base::FileExists(brokerPath()); }));
  // No core listens during this time, so no hello can be delivered and the ready file must not
  // appear.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(base::FileExists(cfg_.ReadyFile)) << "ready before any listener accepted a hello";
  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  base::Status st = run.get();
  ASSERT_FALSE(st.ok());
  // A cancel before the core was reached is returned as an error. Once the broker is ready, a
  // cancel is a normal end and the status is ok, as the relay test checks.
  EXPECT_TRUE(base::Is(st.error(), base::Canceled()));
  EXPECT_FALSE(base::FileExists(brokerPath()));
  EXPECT_FALSE(base::FileExists(cfg_.ReadyFile));
  EXPECT_GE(device_->closes(), 1);
}

TEST_F(BrokerTest, RelaysBothWaysAndDropsWhatItMustNot) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The counters are copied inside the hook. If the hook never ran, the optionals would stay empty
  // and the comparisons at the end would fail.
  std::optional<uint64_t> dropped_datagrams, dropped_frames;
  onBrokerFinished = [&](const brokerCounters& c) {
    dropped_datagrams = c.datagramsDropped.load();
    dropped_frames = c.framesDropped.load();
  };
  auto run = start(ctx);
  // The broker says hello until the core's listener exists.
  ASSERT_TRUE(waitFor([&] { return base::FileExists(brokerPath()); }));
  // The first hellos find no listener and fail. The broker has to keep trying, or the bind below
  // would come too late.
  std::this_thread::sleep_for(250ms);
  auto core = datagramSocket::Bind(cfg_.Socket);
  ASSERT_TRUE(core.ok());
  auto hello = receive(**core);
  ASSERT_TRUE(hello.has_value());
  EXPECT_EQ(hello->first.Type, MessageHello);
  // The hello carries the broker's bound path as its sender, and that is the address the core
  // answers to.
  EXPECT_EQ(hello->second, brokerPath());
  // The ready file follows a delivered hello, so whoever waits for it knows that the core can be
  // reached.
  ASSERT_TRUE(waitFor([&] { return base::FileExists(cfg_.ReadyFile); }));
  EXPECT_EQ(base::ReadFile(cfg_.ReadyFile).value_or(""), "ready\n");
  struct stat st{};
  ASSERT_EQ(::stat(cfg_.ReadyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(brokerPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // Inbound: a LAN packet reaches the core with the device's MAC.
  auto up = packetBetween("fdfe:dcba:9878::10", "2001:db8::1");
  // This frame also teaches the broker that the source address belongs to kDevice. The outbound
  // part below depends on it, because a packet to an unknown address is dropped.
  device_->Push(frameOf(kGateway, kDevice, up));
  auto inbound = receive(**core);
  ASSERT_TRUE(inbound.has_value());
  EXPECT_EQ(inbound->first.Type, MessageInbound);
  EXPECT_EQ(inbound->first.Mac, kDevice);
  EXPECT_EQ(inbound->first.Packet, up);
  EXPECT_EQ(inbound->second, brokerPath());

  // Frames that must not pass: another MAC claiming the learned address, a link-local destination.
  device_->Push(frameOf(kGateway, kIntruder, packetBetween("fdfe:dcba:9878::10", "2001:db8::2")));
  device_->Push(frameOf(kGateway, kDevice, packetBetween("fdfe:dcba:9878::10", "fe80::1")));
  device_->Push(frameOf(kGateway, kDevice, packetBetween("fdfe:dcba:9878::10", "2001:db8::3")));
  // The third frame is a marker. Frames are relayed in order, so if it is the next one to arrive,
  // the two before it were dropped.
  auto next = receive(**core);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->first.Packet, packetBetween("fdfe:dcba:9878::10", "2001:db8::3"));

  // Outbound: datagrams that must be dropped, then one that passes.
  auto down = packetBetween("2001:db8::1", "fdfe:dcba:9878::10");
  // The MAC is left empty for outbound messages; the broker takes the destination MAC from what it
  // has learned. The assertions in this lambda end only the lambda, not the test.
  auto send = [&](datagramSocket& from, uint8_t type, const std::vector<uint8_t>& packet) {
    auto d = EncodeMessage(type, {}, packet);
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(from.SendTo(brokerPath(), *d).ok());
  };
  auto stranger = datagramSocket::Bind(dir_ + "/stranger.sock");
  ASSERT_TRUE(stranger.ok());
  // The broker's socket is connected to the core's, so the system itself refuses anyone else.
  EXPECT_FALSE((*stranger)->SendTo(brokerPath(), *EncodeMessage(MessageOutbound, {}, down)).ok());
  send(**core, MessageOutbound, packetBetween("2001:db8::1", "fdfe:dcba:9878::99"));  // never seen inbound
  send(**core, MessageOutbound, packetBetween("2001:db8::1", "ff02::1"));            // multicast
  send(**core, MessageInbound, down);                                             // wrong type
  send(**core, MessageHello, {});                                                 // wrong type
  // 39 bytes are one short of the fixed IPv6 header of 40, so there is no complete destination
  // address to read.
  send(**core, MessageOutbound, std::vector<uint8_t>(39, 0x60));                  // no IPv6 header
  std::vector<uint8_t> garbage{'N', 'V', '6'};
  ASSERT_TRUE((*core)->SendTo(brokerPath(), garbage).ok());
  send(**core, MessageOutbound, down);
  auto written = device_->WaitWritten(1);
  ASSERT_EQ(written.size(), 1u);
  // The frame goes to the MAC learned from the inbound packet, with the gateway's own MAC as its
  // source.
  EXPECT_EQ(written[0], frameOf(kDevice, kGateway, down));
  std::this_thread::sleep_for(50ms);
  // With a limit of zero this returns what is there now, so a late second frame would be caught.
  EXPECT_EQ(device_->WaitWritten(2, 0ms).size(), 1u);

  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  EXPECT_FALSE(base::FileExists(brokerPath()));
  EXPECT_FALSE(base::FileExists(cfg_.ReadyFile));
  EXPECT_TRUE(base::FileExists(cfg_.Socket)) << "the core's socket is not the broker's to remove";
  // Six datagrams came from the core and were dropped: the unknown address, the multicast one, two
  // wrong types, the short packet and the garbage. The stranger's send was refused by the system
  // and does not count. The two frames are the intruder's and the link-local one.
  EXPECT_EQ(dropped_datagrams, 6u);
  EXPECT_EQ(dropped_frames, 2u);
}

// The broker sends to the core over a connection. A core that goes away and binds its path anew (a
// restart) must get the broker's datagrams again, and its answers must be accepted: the connection to
// the old socket is gone and a new one is made. While no core listens, packets are dropped and the
// broker keeps running.
TEST_F(BrokerTest, ACoreThatRestartsIsReachedAgain) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::optional<uint64_t> dropped_frames, written;
  onBrokerFinished = [&](const brokerCounters& c) {
    dropped_frames = c.framesDropped.load();
    written = c.framesWritten.load();
  };
  // The core listens before the broker starts, so no retry of the hello is needed in this test.
  auto first = datagramSocket::Bind(cfg_.Socket);
  ASSERT_TRUE(first.ok());
  auto run = start(ctx);
  // A failed assertion leaves the test early; the broker must stop before `run` waits for it.
  struct stopper {
    // Locals are destroyed in reverse order, so this object, declared after run, cancels before
    // the future waits. On the normal path cancel is called twice, so a second call must do no
    // harm.
    base::CancelFunc cancel;
    ~stopper() { cancel(); }
  } stop{cancel};
  ASSERT_TRUE(receive(**first).has_value()) << "no hello";
  ASSERT_TRUE(waitFor([&] { return base::FileExists(cfg_.ReadyFile); }));

  const char* source = "fdfe:dcba:9878::10";
  auto up = packetBetween(source, "2001:db8::1");
  auto down = packetBetween("2001:db8::1", source);
  device_->Push(frameOf(kGateway, kDevice, up));
  auto got = receive(**first);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first.Packet, up);

  // The core is gone: its socket closed and its file removed. A frame for it, then one dropped for its
  // link-local destination: once the reader took that one, the first one's send has failed.
  (void)(*first)->Close();
  // Closing the socket leaves its file in place, so the unlink has to succeed. It leaves the path
  // free for the second core.
  ASSERT_EQ(::unlink(cfg_.Socket.c_str()), 0);
  device_->Push(frameOf(kGateway, kDevice, packetBetween(source, "2001:db8::2")));
  device_->Push(frameOf(kGateway, kDevice, packetBetween(source, "fe80::1")));
  // Without this wait the second core could be bound before the frame for ::2 is sent. That frame
  // would then be delivered instead of dropped, and both the next receive and the final count
  // would be wrong.
  device_->WaitDrained();

  auto second = datagramSocket::Bind(cfg_.Socket);
  ASSERT_TRUE(second.ok());
  device_->Push(frameOf(kGateway, kDevice, up));
  got = receive(**second);
  ASSERT_TRUE(got.has_value()) << "the restarted core got nothing";
  EXPECT_EQ(got->first.Packet, up);
  EXPECT_EQ(got->second, brokerPath());
  // The system accepts this send only if the broker's socket is no longer tied to the first core.
  // It shows that the new connection works in the direction back to the broker as well.
  ASSERT_TRUE((*second)->SendTo(brokerPath(), *EncodeMessage(MessageOutbound, {}, down)).ok())
      << "the broker's socket refuses the restarted core";
  auto frames = device_->WaitWritten(1);
  // The address learned before the restart is still good, so the answer goes out with kDevice as
  // its destination.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0], frameOf(kDevice, kGateway, down));

  cancel();
  ASSERT_EQ(run.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(run.get().ok());
  // One frame was lost while no core listened and one had a link-local destination.
  EXPECT_EQ(dropped_frames, 2u);
  EXPECT_EQ(written, 1u);
}

// Once the broker is running, a failing device must end it with an error that names the direction.
// The socket and the ready file are removed as they are after a cancel.
TEST_F(BrokerTest, DeviceFailuresEndTheBroker) {
  struct Case {
    const char* name;
    bool fail_read;
    std::string want;
  } cases[] = {
      {"read", true, "read downstream IPv6 frame: device gone"},
      {"write", false, "write downstream IPv6 frame: device gone"},
  };
  for (const auto& c : cases) {
    // Each round needs a new device, because the old one is closed and keeps its error. The open
    // hook reads device_ at the start, so it picks up the new one.
    device_ = std::make_shared<FakeDevice>();
    auto core = datagramSocket::Bind(cfg_.Socket);
    ASSERT_TRUE(core.ok());
    // This context is never cancelled, so nothing but the device failure can end the run.
    auto run = start(base::Background());
    ASSERT_TRUE(receive(**core).has_value()) << c.name;
    ASSERT_TRUE(waitFor([&] { return base::FileExists(cfg_.ReadyFile); })) << c.name;
    if (c.fail_read) {
      device_->FailReads(base::New("device gone"));
    } else {
      device_->FailWrites(base::New("device gone"));
      // A write happens only for a learned address. So one frame goes in first, and its arrival at
      // the core shows that the broker has handled it before the answer is sent.
      device_->Push(frameOf(kGateway, kDevice, packetBetween("fdfe:dcba:9878::10", "2001:db8::1")));
      ASSERT_TRUE(receive(**core).has_value());
      auto d = EncodeMessage(MessageOutbound, {}, packetBetween("2001:db8::1", "fdfe:dcba:9878::10"));
      ASSERT_TRUE((*core)->SendTo(brokerPath(), *d).ok());
    }
    ASSERT_EQ(run.wait_for(5s), std::future_status::ready) << c.name;
    base::Status st = run.get();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_FALSE(base::FileExists(brokerPath())) << c.name;
    EXPECT_FALSE(base::FileExists(cfg_.ReadyFile)) << c.name;
    (void)(*core)->Close();
    ::unlink(cfg_.Socket.c_str());
  }
}

// A device that hands over every frame it holds in one read and records the batches written, as the
// Linux packet socket does with recvmmsg and sendmmsg.
class BatchDevice : public frameDevice {
 public:
  // There is no lock: the test thread fills and reads both lists, and the relay functions run on
  // that same thread.
  std::vector<std::vector<uint8_t>> pending;
  std::vector<std::vector<std::vector<uint8_t>>> batches;
  base::Status Close() override { return {}; }
  base::Result<std::span<const uint8_t>> ReadFrame() override { return errClosed(); }
  // An error here makes a relay that writes frames singly fail the test instead of passing
  // unnoticed.
  base::Status WriteFrame(std::span<const uint8_t>) override { return base::New("written one by one"); }
  base::Result<size_t> ReadFrames(std::span<std::span<const uint8_t>> frames) override {
    if (pending.empty()) return errClosed();
    // The spans handed out point into held_, which keeps the bytes until the next read that has
    // frames. Frames beyond the room in the caller's list are not offered again, so a test must
    // queue no more than one batch.
    held_ = std::move(pending);
    pending.clear();
    size_t n = std::min(frames.size(), held_.size());
    for (size_t i = 0; i < n; ++i) frames[i] = held_[i];
    return n;
  }
  // Each call becomes one entry in batches, so the tests can count calls as well as frames. The
  // bytes are copied, since the spans are only lent.
  base::Status WriteFrames(std::span<const std::span<const uint8_t>> frames) override {
    auto& batch = batches.emplace_back();
    for (auto f : frames) batch.emplace_back(f.begin(), f.end());
    return {};
  }

 private:
  std::vector<std::vector<uint8_t>> held_;
};

// Frames and datagrams that arrive together are relayed together, in order, each judged on its own.
TEST_F(BrokerTest, BatchesKeepOrderAndDropOnlyWhatTheyMust) {
  // The two relay functions are called directly, without RunBroker, so the test binds both ends
  // itself. They share one neighbour table: what readInbound learns decides what readOutbound may
  // send.
  auto core = datagramSocket::Bind(cfg_.Socket);
  ASSERT_TRUE(core.ok());
  auto broker = datagramSocket::Bind(brokerPath());
  ASSERT_TRUE(broker.ok());
  neighborTable neighbors;
  brokerCounters counters;
  BatchDevice device;
  const char* sources[] = {"fdfe:dcba:9878::10", "fdfe:dcba:9878::11", "fdfe:dcba:9878::12"};
  // The payloads of 8, 16 and 24 bytes make the three good packets 48, 56 and 64 bytes long, so
  // their sizes alone show the order. The bad frames lie between them, to show that a drop does
  // not stop the rest of the batch.
  device.pending = {
      frameOf(kGateway, kDevice, packetBetween(sources[0], "2001:db8::1", 8)),
      frameOf(kGateway, kDevice, packetBetween("2001:db8::99", "2001:db8::1")),  // source outside the LAN prefix
      frameOf(kGateway, kDevice, packetBetween(sources[1], "2001:db8::1", 16)),
      frameOf(kIntruder, kDevice, packetBetween(sources[1], "2001:db8::1")),  // not to the gateway
      frameOf(kGateway, kDevice, packetBetween(sources[2], "2001:db8::1", 24)),
  };
  // The device gives one batch and then the closed error, which ends the loop and is returned.
  base::Status in = readInbound(base::Background(), **broker, cfg_.Socket, device, kGateway, neighbors, 1500, counters);
  EXPECT_TRUE(isClosedError(in.error()));
  EXPECT_EQ(counters.framesSeen.load(), 5u);
  EXPECT_EQ(counters.framesDropped.load(), 2u);
  for (size_t i = 0; i < 3; ++i) {
    auto got = receive(**core);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first.Type, MessageInbound);
    EXPECT_EQ(got->first.Packet.size(), 40 + 8 * (i + 1)) << "datagram " << i << " out of order";
  }

  // The core answers the three learned addresses and two it must not reach, all before the broker reads.
  std::vector<std::vector<uint8_t>> answers;
  auto outbound = [&](const char* to, uint8_t type = MessageOutbound) {
    answers.push_back(*EncodeMessage(type, {}, packetBetween("2001:db8::1", to)));
  };
  outbound(sources[2]);
  outbound("fdfe:dcba:9878::99");  // never seen on the LAN
  outbound(sources[0]);
  outbound(sources[1], MessageInbound);  // the wrong direction
  outbound(sources[1]);
  // All answers are waiting in the socket before readOutbound starts, so it can take them in one
  // go.
  for (const auto& a : answers) ASSERT_TRUE((*core)->SendTo(brokerPath(), a).ok());
  // readOutbound would wait for more datagrams without end, so a second thread closes the socket
  // once all five are counted, or after about 1 s. Closing sooner could lose answers that are
  // still waiting.
  std::thread closer([&] {
    for (int i = 0; i < 500 && counters.datagramsReceived.load() < answers.size(); ++i) std::this_thread::sleep_for(2ms);
    (void)(*broker)->Close();
  });
  base::Status out = readOutbound(base::Background(), **broker, cfg_.Socket, device, kGateway, neighbors, 1500, counters);
  closer.join();
  EXPECT_TRUE(isClosedError(out.error()));
  // The two drops are the address that was never seen and the message with the inbound type.
  EXPECT_EQ(counters.datagramsDropped.load(), 2u);
  ASSERT_EQ(device.batches.size(), 1u) << "datagrams that were waiting together are written in one batch";
  ASSERT_EQ(device.batches[0].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto& frame = device.batches[0][i];
    // The checks below read up to byte 54, the end of the destination address.
    ASSERT_GE(frame.size(), 54u);
    EXPECT_TRUE(std::equal(kDevice.begin(), kDevice.end(), frame.begin()));
    EXPECT_TRUE(std::equal(kGateway.begin(), kGateway.end(), frame.begin() + 6));
  }
  // The order is that of the answers, third source first, and not the order in which the addresses
  // were learned.
  EXPECT_EQ(addressAtFrame(device.batches[0][0]), addr(sources[2]));
  EXPECT_EQ(addressAtFrame(device.batches[0][1]), addr(sources[0]));
  EXPECT_EQ(addressAtFrame(device.batches[0][2]), addr(sources[1]));
}

TEST(SenderIsCoreTest, MatchesTheSameSocketUnderAnotherSpelling) {
  char tmpl[] = "/tmp/nbk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  auto core = datagramSocket::Bind(dir + "/core.sock");
  ASSERT_TRUE(core.ok());
  auto other = datagramSocket::Bind(dir + "/other.sock");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(senderIsCore(dir + "/core.sock", dir + "/core.sock"));
  // The text differs but both spellings lead to the same socket file, so a plain comparison of
  // strings would be too strict.
  EXPECT_TRUE(senderIsCore(dir + "/./core.sock", dir + "/core.sock"));
  EXPECT_FALSE(senderIsCore(dir + "/other.sock", dir + "/core.sock"));
  // An empty name is what a receiver sees for a sender that never bound its socket.
  EXPECT_FALSE(senderIsCore("", dir + "/core.sock"));
  // A name that starts with a NUL byte lies in Linux's abstract namespace and has no file. The
  // length 9 counts that byte and the eight letters, which a plain C string would cut to nothing.
  EXPECT_FALSE(senderIsCore(std::string("\0abstract", 9), dir + "/core.sock"));
  std::filesystem::remove_all(dir);
}

TEST(EnsureSocketParentTest, CreatesMissingFolders) {
  char tmpl[] = "/tmp/nbk-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  // Neither a nor b exists yet. The folders are made and the last part, the socket itself, is not.
  ASSERT_TRUE(EnsureSocketParent(dir + "/a/b/ipv6-packet.sock").ok());
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The umask can only be read by setting it, so the lambda sets 0 and puts the old value straight
  // back. With a umask of 022 the expected mode is 0755, with 077 it is 0700.
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::ipv6packet
