/*
 * Checks lease reading on files written to a temporary directory, and line parsing and JSON output
 * by direct calls. The file tests pin which lines become clients and the exact text and line
 * numbers of the joined error. Expiries are built from the current time where the online state
 * matters. The JSON test changes the time zone of the whole process and unsets it at its end, so
 * tests running beside it in the same process would see the change.
 */
#include "internal/device/leases.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/device/test_util.h"

namespace nimbrel::device {
namespace {

using testutil::TempDir;

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
}

// A missing file must be told apart from an empty list: the clients are absent, and no error is
// set.
TEST(Leases, MissingFileIsEmpty) {
  TempDir dir;
  Leases got = LoadLeases(dir.path + "/dnsmasq.leases");
  EXPECT_TRUE(got.clients.IsNull());
  EXPECT_FALSE(got.error);
}

TEST(Leases, GoodAndBadLines) {
  TempDir dir;
  std::string path = dir.path + "/dnsmasq.leases";
  // An hour ahead, so these leases are still online when the file is read.
  int64_t later = NowSeconds() + 3600;
  std::string text = "duid 00:01:00:01:2c:aa\n"
                     "\n" +
                     std::to_string(later) + " aa:bb:cc:dd:ee:01 192.168.50.10 tv 01:aa:bb:cc:dd:ee:01\r\n" +
                     std::to_string(later) + "\tAA-BB-CC-DD-EE-02   192.168.50.11 * *\n"
                     "1700000000 aa:bb:cc:dd:ee:03 192.168.50.12\n"
                     "abc aa:bb:cc:dd:ee:04 192.168.50.13 x\n"
                     "duid aa:bb:cc:dd:ee:05 192.168.50.14 host\n"
                     "0 aa:bb:cc:dd:ee:06 192.168.50.15 forever";
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0640));
  Leases got = LoadLeases(path);
  ASSERT_EQ(got.clients.size(), 3u);
  EXPECT_EQ(got.clients[0].IP, "192.168.50.10");
  EXPECT_EQ(got.clients[0].MAC, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(got.clients[0].Hostname, "tv");
  EXPECT_TRUE(got.clients[0].Online);
  EXPECT_EQ(got.clients[1].MAC, "AA-BB-CC-DD-EE-02") << "kept as written";
  EXPECT_EQ(got.clients[1].Hostname, "") << "\"*\" means no host name";
  EXPECT_EQ(got.clients[2].Hostname, "forever");
  EXPECT_TRUE(got.clients[2].Online) << "expiry 0 is dnsmasq's infinite lease";
  EXPECT_TRUE(base::IsZeroTime(got.clients[2].ExpiresAt)) << "no expiry time, not 1970";
  EXPECT_TRUE(NeverExpires(got.clients[2]));
  EXPECT_FALSE(NeverExpires(got.clients[0]));
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error.Message(), path + ":5: expected dnsmasq lease fields\n" + path + ":6: invalid expiry timestamp\n" +
                                     path + ":7: invalid expiry timestamp");
  EXPECT_EQ(got.error.Causes().size(), 3u) << "each bad line stays inspectable";
}

// dnsmasq's file with DHCPv6 leases: after its duid line each lease has an IAID where an IPv4 lease
// has the MAC ("T" in front for a temporary address) and an IPv6 address.
TEST(Leases, IPv6LeasesAreNoMACLeases) {
  TempDir dir;
  std::string path = dir.path + "/dnsmasq.leases";
  int64_t later = NowSeconds() + 3600;
  std::string text = std::to_string(later) + " aa:bb:cc:dd:ee:01 192.168.50.10 tv 01:aa:bb:cc:dd:ee:01\n" +
                     "duid 00:01:00:01:2c:aa:bb:cc:dd:ee:ff:00\n" + std::to_string(later) +
                     " 305419896 fdfe:dcba:9878::10 tv 00:04:12:34\n" + std::to_string(later) +
                     " T17 fdfe:dcba:9878::11 * 00:04:12:35\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0640));
  Leases got = LoadLeases(path);
  EXPECT_FALSE(got.error) << got.error.Message();
  ASSERT_EQ(got.clients.size(), 1u);
  EXPECT_EQ(got.clients[0].MAC, "aa:bb:cc:dd:ee:01");
  for (const Client& c : got.clients) EXPECT_NE(c.MAC, "305419896");

  // A broken DHCPv6 line is a bad line like any other: reported with its number, never passed over.
  ASSERT_TRUE(base::WriteFileAtomic(path, text + "soon 305419897 fdfe:dcba:9878::12 tv 00:04:12:36\n", 0640));
  got = LoadLeases(path);
  EXPECT_EQ(got.clients.size(), 1u);
  EXPECT_EQ(got.error.Message(), path + ":5: invalid expiry timestamp");
}

TEST(Leases, OnlineIsExpiryAfterNow) {
  base::Time now = base::Now();
  // The same now is handed to the parser, so the result does not depend on how fast the test runs.
  // One second either side of the whole second stays clear of the cut-off fraction.
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  auto past = parseLeaseLine(std::to_string(secs - 1) + " m 1.2.3.4 h", now);
  auto ahead = parseLeaseLine(std::to_string(secs + 1) + " m 1.2.3.4 h", now);
  ASSERT_TRUE(past && ahead);
  EXPECT_FALSE(past->Online);
  EXPECT_TRUE(ahead->Online);
  // A leading plus sign is accepted in the expiry.
  EXPECT_EQ(parseLeaseLine("+5 m 1.2.3.4 h", now)->ExpiresAt, base::Time(std::chrono::seconds(5)));
  EXPECT_FALSE(parseLeaseLine("1.5 m 1.2.3.4 h", now));
  EXPECT_FALSE(parseLeaseLine("99999999999999999999 m 1.2.3.4 h", now)) << "outside 64 bits";
  // The largest 64-bit number parses, is clamped to 9000000000 seconds and still lies ahead of
  // now.
  EXPECT_TRUE(parseLeaseLine("9223372036854775807 m 1.2.3.4 h", now)->Online);
}

TEST(Leases, OverlongLineStopsReading) {
  TempDir dir;
  std::string path = dir.path + "/dnsmasq.leases";
  // 70000 bytes exceed the 65536 limit. The last line is a good lease, so a count of one shows
  // that reading stopped instead of skipping ahead.
  std::string text = "0 m 1.2.3.4 h\n" + std::string(70000, 'x') + "\n0 m 1.2.3.5 h\n";
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0640));
  Leases got = LoadLeases(path);
  EXPECT_EQ(got.clients.size(), 1u);
  ASSERT_TRUE(got.error);
  // rfind from position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(got.error.Message().rfind("read " + path + ": ", 0), 0u) << got.error.Message();
}

TEST(Leases, JsonInLocalTime) {
  ::setenv("TZ", "XST-8", 1);
  ::tzset();
  // POSIX zone strings count westward, so "XST-8" lies eight hours east of UTC and must print as
  // +08:00.
  Client c;
  c.IP = "192.168.50.10";
  c.MAC = "aa:bb:cc:dd:ee:01";
  c.ExpiresAt = base::Time(std::chrono::seconds(1797390358));
  c.Online = true;
  EXPECT_EQ(base::Marshal(ToJson(c)),
            R"({"ip":"192.168.50.10","mac":"aa:bb:cc:dd:ee:01","expires_at":"2026-12-16T11:05:58+08:00","online":true})");
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(FormatLocalRFC3339(c.ExpiresAt), "2026-12-16T03:05:58Z");
  // A lease without end carries the zero time as every unset time is written, in any zone.
  ::setenv("TZ", "XST-8", 1);
  ::tzset();
  // Converting the zero time to local time would shift it by eight hours here; it has to stay as
  // written for UTC.
  auto forever = parseLeaseLine("0 aa:bb:cc:dd:ee:01 192.168.50.10 tv", base::Now());
  ASSERT_TRUE(forever);
  EXPECT_EQ(ToJson(*forever)["expires_at"], "0001-01-01T00:00:00Z");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace nimbrel::device
