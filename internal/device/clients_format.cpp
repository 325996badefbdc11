/*
 * Prints leases as a table with padded columns; FormatClients reads the clock once and hands it
 * on, so all rows are measured against the same instant and a test can supply its own.
 */
#include "internal/device/clients_format.h"

#include <fmt/format.h>

#include <chrono>

namespace nimbrel::device {

std::string FormatClients(const std::vector<Client>& clients) { return formatClientsAt(clients, base::Now()); }

std::string formatClientsAt(const std::vector<Client>& clients, base::Time now) {
  if (clients.empty()) return "No DHCP leases found.\n";
  // The widths are minimums that fit a dotted IPv4 address and a MAC; longer text is not cut but
  // pushes the rest of its row to the right.
  std::string out = fmt::format("{:<15} {:<17} {:<14} {}\n", "IP", "MAC", "HOSTNAME", "EXPIRES");
  for (const auto& c : clients) {
    // Every field was written by dnsmasq from what a LAN device sent.
    out += fmt::format("{:<15} {:<17} {:<14} {}\n", base::QuoteUnprintable(c.IP), base::QuoteUnprintable(c.MAC),
                       c.Hostname.empty() ? "*" : base::QuoteUnprintable(c.Hostname),
                       NeverExpires(c) ? "infinite" : formatRemaining(c.ExpiresAt, now));
  }
  return out;
}

std::string formatRemaining(base::Time expiry, base::Time now) {
  using namespace std::chrono;
  // The zero time lies before any clock reading; subtracting it would overflow.
  if (base::IsZeroTime(expiry) || expiry <= now) return "expired";
  auto remaining = duration_cast<nanoseconds>(expiry - now);
  const nanoseconds minute = minutes(1);
  int64_t whole = remaining.count() / minute.count();
  // Half a minute rounds up. Hours are split off afterwards, so 59 min 40 s becomes 60 minutes and
  // prints as 1h00m.
  if ((remaining.count() % minute.count()) * 2 >= minute.count()) ++whole;
  int64_t hours = whole / 60;
  int64_t mins = whole % 60;
  if (hours == 0) return fmt::format("{}m", mins);
  return fmt::format("{}h{:02}m", hours, mins);
}

}  // namespace nimbrel::device
