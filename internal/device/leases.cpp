/*
 * Assembles a dnsmasq lease file's lines from fixed-size blocks, turns each lease line into a
 * Client and writes a Client as JSON. LoadLeases passes every finished line to one handler, which
 * counts it, skips what is no lease and calls parseLeaseLine; failures gather in a list that is
 * joined at the end, so good leases survive bad lines. The clock is read once before the loop, so
 * all leases of one load are judged against the same moment.
 */
#include "internal/base/text.h"
#include "internal/device/leases.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/netaddr.h"

namespace nimbrel::device {
namespace {

constexpr size_t kMaxLeaseLine = 64 * 1024;

// An address that has a colon but does not parse is not called IPv6, so its lease stays in the
// list.
bool isIPv6Lease(std::string_view address) {
  if (address.find(':') == std::string_view::npos) return false;
  auto ip = base::ParseIP(address);
  return ip && !ip->IsV4();
}

}  // namespace

// Only the first four fields are used: expiry, MAC, address, host name. MAC and address are copied
// unchecked, so a caller that needs them valid must test them.
base::Result<Client> parseLeaseLine(std::string_view line, base::Time now) {
  std::vector<std::string_view> f = base::Fields(line);
  if (f.size() < 4) return base::New("expected dnsmasq lease fields");
  auto expiry = base::ParseInt(f[0], "ParseInt");
  if (!expiry) return base::New("invalid expiry timestamp");
  Client c;
  c.IP = std::string(f[2]);
  c.MAC = std::string(f[1]);
  if (f[3] != "*") c.Hostname = std::string(f[3]);
  // A lease without end has no expiry time: the zero time, as every other unset time, and online.
  if (*expiry == 0) {
    c.ExpiresAt = base::kZeroTime;
    c.Online = true;
    return c;
  }
  // Seconds beyond what the clock type holds are clamped; such a lease is simply far in the past or future.
  constexpr int64_t kLimit = 9'000'000'000;
  int64_t secs = std::clamp<int64_t>(*expiry, -kLimit, kLimit);
  c.ExpiresAt = base::Time(std::chrono::seconds(secs));
  // Strictly later: a lease that ends exactly at now is offline.
  c.Online = c.ExpiresAt > now;
  return c;
}

Leases LoadLeases(const std::string& path) {
  Leases out;
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    // errno is saved first, since later calls may change it.
    int e = errno;
    if (e == ENOENT) return out;
    out.error = base::PathError("open", path, e);
    return out;
  }
  base::Time now = base::Now();
  std::vector<base::Error> errors;
  std::string line;
  int number = 0;
  bool too_long = false;
  bool read_failed = false;
  // The count rises before any skip, so blank and duid lines keep the reported numbers equal to
  // the file's.
  auto handle = [&](std::string_view raw) {
    ++number;
    std::string_view text = trimSpace(raw);
    if (text.empty()) return;
    std::vector<std::string_view> f = base::Fields(text);
    // Two fields exactly: "duid" followed by three more fields goes to the parser and is reported
    // for its expiry.
    if (f.size() == 2 && f[0] == "duid") return;
    auto client = parseLeaseLine(text, now);
    if (!client) {
      errors.push_back(base::Wrap(client.error(), fmt::format("{}:{}", path, number)));
      return;
    }
    // dnsmasq writes its DHCPv6 leases after its duid line; their second field is an IAID, not a
    // hardware address, so a well-formed one has no place in this MAC-keyed list (a malformed one is
    // reported above like any other bad line).
    if (isIPv6Lease(client->IP)) return;
    out.clients.push_back(std::move(*client));
  };
  char buf[8192];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, file);
    for (size_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        std::string_view view(line);
        if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
        handle(view);
        line.clear();
        continue;
      }
      line.push_back(buf[i]);
      // Tested after the append, so 65536 bytes pass and byte 65537 stops the load. The break
      // leaves only the inner loop; the flag ends the outer one.
      if (line.size() > kMaxLeaseLine) {
        too_long = true;
        break;
      }
    }
    if (too_long) break;
    if (n < sizeof buf) {
      if (std::ferror(file)) read_failed = true;
      break;
    }
  }
  int read_errno = errno;
  std::fclose(file);
  if (too_long) {
    errors.push_back(base::Errorf("read {}: line longer than {} bytes", path, kMaxLeaseLine));
  } else if (read_failed) {
    errors.push_back(base::PathError("read", path, read_errno));
  } else if (!line.empty()) {
    // The last line may lack a newline. After an overlong line or a failed read the remainder is
    // dropped instead, as a cut line could parse as a wrong lease.
    std::string_view view(line);
    if (view.back() == '\r') view.remove_suffix(1);
    handle(view);
  }
  out.error = base::Join(errors);
  return out;
}

std::string FormatLocalRFC3339(base::Time t) {
  if (base::IsZeroTime(t)) return base::FormatRFC3339(t);
  // Floor rounds half a second before 1970 to -1, not to 0.
  auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    // An offset of -12600 gives a = 12600, so 3 hours and 210 % 60 = 30 minutes: "-03:30".
    zone = fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec, zone);
}

base::Json ToJson(const Client& c) {
  base::Json out = base::Json::object();
  out["ip"] = c.IP;
  out["mac"] = c.MAC;
  if (!c.Hostname.empty()) out["hostname"] = c.Hostname;
  if (!c.RegisteredName.empty()) out["registered_name"] = c.RegisteredName;
  out["expires_at"] = FormatLocalRFC3339(c.ExpiresAt);
  out["online"] = c.Online;
  return out;
}

}  // namespace nimbrel::device
