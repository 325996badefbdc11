/*
 * Checks the forms of the generated identities, the hold on the DNS port and the error marker,
 * using real loopback sockets.
 */
#include "internal/mihomo/core/prepared_identity.h"
#include "testing/textmatch/text_match.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


namespace nimbrel::mihomo {
namespace {

int PortOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// SO_REUSEADDR is left unset, so a bind to a port the reservation still holds fails; the trial
// socket is closed either way, so one check does not disturb the next.
bool CanBind(int type, int port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

TEST(PreparedIdentity, ControllerAndProbeForms) {
  auto id = newPreparedControllerIdentity();
  ASSERT_TRUE(id);
  EXPECT_TRUE(textmatch::Matches(id->addr, R"(127\.0\.0\.1:\d+)"));
  EXPECT_TRUE(textmatch::Matches(id->secret, "[0-9a-f]{64}"));
  auto name = newDNSProbeName();
  ASSERT_TRUE(name);
  EXPECT_TRUE(textmatch::Matches(*name, "nimbrel-ready-[0-9a-f]{32}\\.invalid"));
}

TEST(PreparedIdentity, ReservationHoldsBothProtocolsUntilReleased) {
  auto r = reservePreparedDNS();
  ASSERT_TRUE(r);
  int port = PortOf(r->Addr());
  // Both protocols are tried because TCP and UDP ports are separate: holding one would leave the
  // other free.
  EXPECT_FALSE(CanBind(SOCK_STREAM, port));
  EXPECT_FALSE(CanBind(SOCK_DGRAM, port));
  r->Release();
  r->Release();  // a second release is a no-op
  EXPECT_TRUE(CanBind(SOCK_DGRAM, port));
}

TEST(PreparedIdentity, DNSErrorMarksAndUnwraps) {
  base::Error cause = base::New("udp DNS probe: i/o timeout");
  // The extra wrap sits outside the marker, so both lookups have to search the chain and not just
  // the outermost error.
  base::Error e = base::Wrap(NewPreparedDNSError(cause), "attempt 2");
  EXPECT_TRUE(IsPreparedDNSError(e));
  EXPECT_TRUE(base::Is(e, cause));
  EXPECT_EQ(NewPreparedDNSError(cause).Message(), "prepared DNS not ready: udp DNS probe: i/o timeout");
  EXPECT_FALSE(IsPreparedDNSError(cause));
}

}  // namespace
}  // namespace nimbrel::mihomo
