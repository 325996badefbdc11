// Frame checks, the neighbour table, the BPF read-buffer parser and the kernel filter program.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "internal/ipv6packet/syscall_error.h"

#include "internal/base/netaddr.h"
#include "internal/ipv6packet/broker_internal.h"
#include "internal/ipv6packet/frame_device.h"

namespace nimbrel::ipv6packet {
namespace {

const MAC kGateway{0x02, 0, 0, 0, 0, 0x01};
const MAC kDevice{0x02, 0, 0, 0, 0, 0x10};

IPv6Address addr(const char* text) {
  auto ip = base::ParseIP(text);
  EXPECT_TRUE(ip.has_value()) << text;
  return ip ? ip->bytes : IPv6Address{};
}

std::vector<uint8_t> makeFrame(const MAC& dst, const MAC& src, const char* from, const char* to,
                               size_t payload = 0) {
  std::vector<uint8_t> f(ethernetHeaderSize + 40 + payload, 0);
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  f[12] = 0x86;
  f[13] = 0xDD;
  f[14] = 0x60;
  f[18] = static_cast<uint8_t>(payload >> 8);
  f[19] = static_cast<uint8_t>(payload);
  f[20] = 58;
  f[21] = 64;
  auto s = addr(from), d = addr(to);
  std::copy(s.begin(), s.end(), f.begin() + 22);
  std::copy(d.begin(), d.end(), f.begin() + 38);
  return f;
}

TEST(ParseInboundFrameTest, AcceptsOnlyLanTrafficToGlobalDestinations) {
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool accepted;
  };
  auto base_frame = makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "2001:db8::1");
  auto shortened = base_frame;
  shortened.resize(53);
  auto not_ipv6 = base_frame;
  not_ipv6[13] = 0x00;
  auto version4 = base_frame;
  version4[14] = 0x45;
  Case cases[] = {
      {"global destination", base_frame, true},
      {"unique-local destination outside the prefix", makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "fd00::1"),
       true},
      {"53 bytes", shortened, false},
      {"other EtherType", not_ipv6, false},
      {"IP version 4 in an IPv6 frame", version4, false},
      {"to another MAC", makeFrame(kDevice, kDevice, "fdfe:dcba:9878::10", "2001:db8::1"), false},
      {"from the gateway's own MAC", makeFrame(kGateway, kGateway, "fdfe:dcba:9878::10", "2001:db8::1"), false},
      {"destination inside the prefix", makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "fdfe:dcba:9878::20"),
       false},
      {"link-local destination", makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "fe80::1"), false},
      {"multicast destination", makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "ff02::1"), false},
      {"loopback destination", makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "::1"), false},
      {"unspecified destination", makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "::"), false},
      {"IPv4-mapped loopback destination", makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "::ffff:127.0.0.1"),
       false},
      {"IPv4-mapped global destination", makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "::ffff:8.8.8.8"), true},
      {"source outside the prefix", makeFrame(kGateway, kDevice, "fd00::10", "2001:db8::1"), false},
      {"source in the next /64", makeFrame(kGateway, kDevice, "fdfe:dcba:9878:1::10", "2001:db8::1"), false},
  };
  for (const auto& c : cases) {
    auto got = parseInboundFrame(c.frame, kGateway, 1500);
    EXPECT_EQ(got.has_value(), c.accepted) << c.name;
    if (got) {
      EXPECT_EQ(got->sourceMAC, kDevice) << c.name;
      EXPECT_EQ(got->source, addr("fdfe:dcba:9878::10")) << c.name;
      EXPECT_EQ(got->packet.size(), c.frame.size() - ethernetHeaderSize) << c.name;
      EXPECT_EQ(got->packet.data(), c.frame.data() + ethernetHeaderSize) << c.name;
    }
  }
}

TEST(ParseInboundFrameTest, LengthBoundIsMtuPlusHeader) {
  auto at_limit = makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "2001:db8::1", 1500 - 40);
  ASSERT_EQ(at_limit.size(), 1514u);
  EXPECT_TRUE(parseInboundFrame(at_limit, kGateway, 1500).has_value());
  auto over = makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "2001:db8::1", 1500 - 40 + 1);
  EXPECT_FALSE(parseInboundFrame(over, kGateway, 1500).has_value());
  EXPECT_TRUE(parseInboundFrame(over, kGateway, 1501).has_value());
}

TEST(DiagnoseInboundCandidateTest, CandidatesNeedGlobalAddressesAndAForeignSourceMac) {
  auto global = makeFrame(kDevice, kDevice, "fdfe:dcba:9878::10", "2001:db8::1");
  auto c = diagnoseInboundCandidate(global, kGateway);
  ASSERT_TRUE(c.has_value()) << "a frame to another MAC is still a candidate";
  EXPECT_EQ(c->source, addr("fdfe:dcba:9878::10"));
  EXPECT_EQ(c->destination, addr("2001:db8::1"));
  EXPECT_FALSE(diagnoseInboundCandidate(makeFrame(kGateway, kGateway, "fdfe:dcba:9878::10", "2001:db8::1"), kGateway));
  EXPECT_FALSE(diagnoseInboundCandidate(makeFrame(kGateway, kDevice, "fe80::10", "2001:db8::1"), kGateway));
  EXPECT_FALSE(diagnoseInboundCandidate(makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "ff02::1"), kGateway));
  EXPECT_FALSE(
      diagnoseInboundCandidate(makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "fdfe:dcba:9878::2"), kGateway));
  // Any global source is a candidate, even outside the prefix (that is what the log is for).
  EXPECT_TRUE(diagnoseInboundCandidate(makeFrame(kGateway, kDevice, "2001:db8:5::1", "2001:db8::1"), kGateway));
}

TEST(NeighborTableTest, FirstMacKeepsTheAddress) {
  neighborTable t;
  const MAC other{0x02, 0, 0, 0, 0, 0x99};
  auto a = addr("fdfe:dcba:9878::10");
  EXPECT_FALSE(t.Lookup(a).has_value());
  EXPECT_TRUE(t.Observe(a, kDevice));
  EXPECT_TRUE(t.Observe(a, kDevice));
  EXPECT_FALSE(t.Observe(a, other));
  EXPECT_FALSE(t.Observe(a, other));
  EXPECT_TRUE(t.Observe(a, kDevice));
  EXPECT_EQ(t.Conflicts(), 2u);
  EXPECT_EQ(t.Lookup(a), kDevice);
  // One MAC may own several addresses.
  EXPECT_TRUE(t.Observe(addr("fdfe:dcba:9878::11"), kDevice));
}

TEST(NeighborTableTest, BoundedAgainstForgedSources) {
  neighborTable t(3);
  auto a1 = addr("fdfe:dcba:9878::1"), a2 = addr("fdfe:dcba:9878::2"), a3 = addr("fdfe:dcba:9878::3"),
       a4 = addr("fdfe:dcba:9878::4");
  EXPECT_TRUE(t.Observe(a1, kDevice));
  EXPECT_TRUE(t.Observe(a2, kDevice));
  EXPECT_TRUE(t.Observe(a3, kDevice));
  EXPECT_FALSE(t.Observe(a4, kDevice));
  EXPECT_EQ(t.Size(), 3u);
  EXPECT_EQ(t.Overflows(), 1u);
  EXPECT_FALSE(t.Lookup(a4).has_value());
  // Known addresses keep passing when the table is full.
  EXPECT_TRUE(t.Observe(a2, kDevice));
  EXPECT_EQ(neighborTableLimit, 4096u);
}

TEST(AddressTest, GlobalUnicastAndFormats) {
  EXPECT_TRUE(isGlobalUnicast(addr("2001:db8::1")));
  EXPECT_TRUE(isGlobalUnicast(addr("fd00::1")));
  EXPECT_FALSE(isGlobalUnicast(addr("::ffff:255.255.255.255")));
  EXPECT_FALSE(isGlobalUnicast(addr("::ffff:224.0.0.1")));
  EXPECT_FALSE(isGlobalUnicast(addr("::ffff:169.254.1.1")));
  EXPECT_EQ(formatMAC(kDevice), "02:00:00:00:00:10");
  EXPECT_EQ(formatIPv6(addr("fdfe:dcba:9878::10")), "fdfe:dcba:9878::10");
  std::vector<uint8_t> packet(40, 0);
  packet[0] = 0x60;
  packet[24] = 0x20;
  EXPECT_EQ(ipv6Destination(packet)->at(0), 0x20);
  packet[0] = 0x40;
  EXPECT_FALSE(ipv6Destination(packet).has_value());
  EXPECT_FALSE(ipv6Destination(std::span<const uint8_t>(packet).first(39)).has_value());
}

// --- BPF read buffers ---

void appendRecord(std::vector<uint8_t>& buf, uint16_t header, std::vector<uint8_t> captured,
                  std::optional<uint32_t> claimed = std::nullopt) {
  size_t start = buf.size();
  buf.resize(start + header, 0);
  uint32_t caplen = claimed.value_or(static_cast<uint32_t>(captured.size()));
  uint32_t datalen = static_cast<uint32_t>(captured.size());
  std::memcpy(buf.data() + start + 8, &caplen, 4);
  std::memcpy(buf.data() + start + 12, &datalen, 4);
  std::memcpy(buf.data() + start + 16, &header, 2);
  buf.insert(buf.end(), captured.begin(), captured.end());
  buf.resize(start + bpfWordAlign(header + captured.size()), 0);
}

TEST(ParseBPFFramesTest, SplitsRecordsInOrder) {
  std::vector<uint8_t> buf;
  appendRecord(buf, 18, {1, 2, 3, 4, 5});  // padded to a 4-byte boundary
  appendRecord(buf, 20, {6, 7});
  appendRecord(buf, 18, {});
  appendRecord(buf, 18, std::vector<uint8_t>(30, 9));
  auto frames = parseBPFFrames(buf);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0], (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(frames[1], (std::vector<uint8_t>{6, 7}));
  EXPECT_TRUE(frames[2].empty());
  EXPECT_EQ(frames[3], std::vector<uint8_t>(30, 9));
}

TEST(ParseBPFFramesTest, StopsAtBrokenRecords) {
  {
    std::vector<uint8_t> buf;
    appendRecord(buf, 18, {1, 2, 3});
    appendRecord(buf, 18, std::vector<uint8_t>(10, 7));
    buf.resize(buf.size() - 4);  // the second record's bytes are cut off
    auto frames = parseBPFFrames(buf);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (std::vector<uint8_t>{1, 2, 3}));
  }
  {
    std::vector<uint8_t> buf;
    appendRecord(buf, 18, {1, 2, 3});
    appendRecord(buf, 16, std::vector<uint8_t>(10, 7));  // header length below the minimum
    appendRecord(buf, 18, {4});
    EXPECT_EQ(parseBPFFrames(buf).size(), 1u);
  }
  {
    std::vector<uint8_t> buf;
    appendRecord(buf, 18, {1, 2, 3}, 0xfffffff0u);  // a captured length past the buffer
    EXPECT_TRUE(parseBPFFrames(buf).empty());
  }
  {
    std::vector<uint8_t> buf;
    appendRecord(buf, 0xffff, {});
    buf.resize(24);  // a header length past the buffer
    EXPECT_TRUE(parseBPFFrames(buf).empty());
  }
  EXPECT_TRUE(parseBPFFrames(std::vector<uint8_t>(19, 0)).empty());
}

TEST(OpenFirstBPFTest, SkipsBusyDevicesAndStopsAtMissingOnes) {
  auto opener = [](std::map<std::string, int> outcome) {
    return [outcome](const std::string& path) {
      auto it = outcome.find(path);
      if (it == outcome.end()) {
        errno = ENOENT;
        return -1;
      }
      if (it->second < 0) {
        errno = -it->second;
        return -1;
      }
      return it->second;
    };
  };
  auto fd = openFirstBPF(opener({{"/dev/bpf0", -EBUSY}, {"/dev/bpf1", -EBUSY}, {"/dev/bpf2", 7}}));
  ASSERT_TRUE(fd.ok());
  EXPECT_EQ(*fd, 7);

  auto busy = openFirstBPF(opener({{"/dev/bpf0", -EBUSY}, {"/dev/bpf2", 7}}));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Message(),
            "open an available /dev/bpf device: open /dev/bpf0: " + errnoError(EBUSY).Message());

  auto none = openFirstBPF(opener({}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "open an available /dev/bpf device: file does not exist");
}

TEST(FilterProgramTest, AcceptsIPv6FramesOnly) {
  auto ipv6 = makeFrame(kGateway, kDevice, "fdfe:dcba:9878::10", "2001:db8::1");
  EXPECT_EQ(runFilterProgram(ipv6FilterProgram, ipv6), 65535u);
  auto ipv4 = ipv6;
  ipv4[12] = 0x08;
  ipv4[13] = 0x00;
  EXPECT_EQ(runFilterProgram(ipv6FilterProgram, ipv4), 0u);
  EXPECT_EQ(runFilterProgram(ipv6FilterProgram, std::vector<uint8_t>(13, 0)), 0u);
}

}  // namespace
}  // namespace nimbrel::ipv6packet
