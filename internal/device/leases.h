// The DHCP lease reader: dnsmasq's lease file as a list of Client records. It only reads. Bad lines
// never stop the reading: the caller gets every good lease together with one error naming each bad
// line, so it can decide whether a partial list is usable.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/device/policy.h"

namespace nimbrel::device {

struct Client {
  std::string IP;              // field 3 as written
  std::string MAC;             // field 2 as written, not normalized
  std::string Hostname;        // empty when the client sent none ("*")
  std::string RegisteredName;  // never set by the reader
  base::Time ExpiresAt{};
  bool Online = false;
  friend bool operator==(const Client&, const Client&) = default;
};

struct Leases {
  List<Client> clients;  // absent when the file does not exist
  base::Error error;     // every bad line (and a read failure), joined; nil when nothing failed
};

// A file that does not exist gives no leases and no error; another open failure is returned as the
// error with no leases.
Leases LoadLeases(const std::string& path);

// One trimmed line. An expiry of 0 is a lease without end: dnsmasq writes 0 for an infinite lease
// time, and such a lease is online with the zero time as its expiry (see NeverExpires).
base::Result<Client> parseLeaseLine(std::string_view line, base::Time now);

// A lease without end: online although it has no expiry time.
inline bool NeverExpires(const Client& c) { return c.Online && base::IsZeroTime(c.ExpiresAt); }

// "expires_at" as RFC 3339 in the local time zone with its offset and no fraction of a second; the
// zero time (no expiry) as everywhere else, "0001-01-01T00:00:00Z".
std::string FormatLocalRFC3339(base::Time t);
base::Json ToJson(const Client& c);

}  // namespace nimbrel::device
