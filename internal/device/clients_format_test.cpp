/*
 * Checks the rounding of the remaining time and the exact layout of the lease table, with a fixed
 * instant handed to the formatter wherever a time is printed.
 */
#include "internal/device/clients_format.h"

#include <gtest/gtest.h>

namespace nimbrel::device {
namespace {

using namespace std::chrono_literals;

TEST(FormatRemaining, RoundsToTheMinute) {
  base::Time now = base::Now();
  struct Case {
    base::Time expiry;
    std::string text;
  };
  // The edges are an expiry equal to now, which already counts as expired, and 20 s against 30 s,
  // where rounding switches from 0m to 1m. The zero time is "expired" here because leases without
  // end are sorted out by the caller.
  const std::vector<Case> cases = {
      {now, "expired"},
      {now - 1s, "expired"},
      {base::kZeroTime, "expired"},
      {now + 20s, "0m"},
      {now + 30s, "1m"},
      {now + 59min + 40s, "1h00m"},
      {now + 90min, "1h30m"},
      {now + 26h + 5min, "26h05m"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatRemaining(c.expiry, now), c.text);
}

TEST(FormatClients, Table) {
  EXPECT_EQ(FormatClients({}), "No DHCP leases found.\n");
  base::Time now = base::Now();
  Client named{"192.168.50.10", "aa:bb:cc:dd:ee:01", "tv", "", now + 2h, true};
  // An empty host name prints as "*", which keeps the column filled.
  Client anonymous{"192.168.50.111", "aa:bb:cc:dd:ee:02", "", "", now - 1min, false};
  EXPECT_EQ(formatClientsAt({named, anonymous}, now),
            "IP              MAC               HOSTNAME       EXPIRES\n"
            "192.168.50.10   aa:bb:cc:dd:ee:01 tv             2h00m\n"
            "192.168.50.111  aa:bb:cc:dd:ee:02 *              expired\n");
}

// What a LAN device sent (its host name) cannot drive the operator's terminal, and a lease without end
// is no expired lease.
TEST(FormatClients, OutsideTextAndInfiniteLeases) {
  base::Time now = base::Now();
  // The quoted name is wider than its 14 columns, so the time in this row moves right.
  Client escape{"192.168.50.12", "aa:bb:cc:dd:ee:03", "\x1b[2J\x1b]0;owned\x07", "", now + 1h, true};
  Client forever{"192.168.50.13", "aa:bb:cc:dd:ee:04", "nas", "", base::kZeroTime, true};
  EXPECT_EQ(formatClientsAt({escape, forever}, now),
            "IP              MAC               HOSTNAME       EXPIRES\n"
            "192.168.50.12   aa:bb:cc:dd:ee:03 \"\\x1b[2J\\x1b]0;owned\\a\" 1h00m\n"
            "192.168.50.13   aa:bb:cc:dd:ee:04 nas            infinite\n");
}

}  // namespace
}  // namespace nimbrel::device
