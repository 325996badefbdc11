/*
 * Removes leases from dnsmasq's lease file that contradict the reservations. ReconcilePolicyLeases
 * reads the file and builds a map from MAC to reserved address, reconcileLeaseText filters the
 * lines against it, and writeLeaseFileAtomically replaces the file only if a line was dropped.
 * canonicalMAC brings the hardware address of each lease into the lower-case colon form that the
 * map keys must have for a match.
 */
#include "internal/dhcp/leases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrel::dhcp {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ValidLength(size_t bytes) { return bytes == 6 || bytes == 8 || bytes == 20; }

// "" when `group` is not exactly `digits` hexadecimal digits.
bool AppendHex(std::string_view group, size_t digits, std::vector<int>& out) {
  // The length check keeps group[i + 1] in range for the group sizes 2 and 4 in use. On false, out
  // may already hold earlier pairs; canonicalMAC then returns "" and discards them.
  if (group.size() != digits) return false;
  for (size_t i = 0; i < digits; i += 2) {
    int hi = HexValue(group[i]), lo = HexValue(group[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(hi * 16 + lo);
  }
  return true;
}

}  // namespace

std::string canonicalMAC(std::string_view text) {
  // The shortest accepted form is six bytes in dot notation, "aabb.ccdd.eeff", at 14 characters.
  // The check also makes reading text[2] and text[4] valid.
  if (text.size() < 14) return "";
  std::vector<int> bytes;
  char sep = text[2];
  size_t group = 2;
  if (sep != ':' && sep != '-') {
    if (text[4] != '.') return "";
    sep = '.';
    group = 4;
  }
  size_t start = 0;
  while (true) {
    size_t end = text.find(sep, start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Mixed or trailing separators fail here: in "aa:bb-cc:dd:ee:ff" the second part is "bb-cc",
    // five characters instead of two, and a trailing colon leaves an empty part.
    if (!AppendHex(part, group, bytes)) return "";
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!ValidLength(bytes.size())) return "";
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char buf[4];
    std::snprintf(buf, sizeof buf, i ? ":%02x" : "%02x", bytes[i]);
    out += buf;
  }
  return out;
}

base::Status writeLeaseFileAtomically(const std::string& path, std::string_view bytes) {
  std::string dir = base::DirName(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto hex = base::RandomHex(8);
    if (!hex.ok()) return hex.error();
    // The temporary file sits in the target's folder because rename cannot cross file systems.
    // Fifteen hex digits are at most 60 bits, so stoull cannot overflow.
    tmp = base::JoinPath({dir, ".dnsmasq.leases-" + std::to_string(std::stoull(hex->substr(0, 15), nullptr, 16)) + ".tmp"});
    // O_EXCL refuses any existing name, a symbolic link included; only that collision is retried,
    // with a new random name.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return base::PathError("open", tmp, errno);
  }
  if (fd < 0) return base::PathError("open", tmp, EEXIST);
  // Callers build the error before the call, so errno is read before close and unlink can change
  // it.
  auto fail = [&](base::Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::PathError("write", tmp, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The mode goes on the open descriptor, never by path after the close; and the bytes reach the
  // disk before the rename makes them the lease file, so a power loss cannot leave it empty.
  if (::fchmod(fd, 0640) != 0) {
    return fail(base::Wrap(base::PathError("chmod", tmp, errno), "chmod lease file"));
  }
  if (::fsync(fd) != 0) return fail(base::PathError("sync", tmp, errno));
  int rc = ::close(fd);
  // Cleared before the result is checked, so that fail does not close the descriptor a second
  // time.
  fd = -1;
  if (rc != 0) return fail(base::PathError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return fail(base::New(fmt::format("rename {} {}: {}", tmp, path,
                                      base::PathError("", "", errno).Message().substr(3))));
  }
  return {};
}

base::Status ReconcilePolicyLeases(const std::string& path, const std::vector<device::Reservation>& reservations) {
  if (reservations.empty()) return {};
  auto text = base::ReadFile(path);
  if (!text.ok()) {
    // No lease file yet means there is nothing to contradict a reservation.
    if (base::IsNotExist(text.error())) return {};
    return text.error();
  }
  std::map<std::string, std::string> reserved;
  for (const auto& r : reservations) {
    std::string mac = r.MAC;
    for (char& c : mac) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reserved[mac] = r.IPv4;
  }
  auto rewritten = reconcileLeaseText(*text, reserved);
  if (!rewritten) return {};
  return writeLeaseFileAtomically(path, *rewritten);
}

std::optional<std::string> reconcileLeaseText(std::string_view text,
                                              const std::map<std::string, std::string>& reserved) {
  std::string_view body = text;
  // Without this the final newline would yield an extra empty line; it is put back when the kept
  // lines are joined.
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = body.find('\n', start);
    lines.push_back(body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // dnsmasq gives no device an address that a lease in this file holds for another one: it logs
  // "not using configured address" and hands the reserved device a pool address instead. So a
  // lease of anyone but the owner on a reserved address goes too, whatever names its holder.
  std::multimap<std::string_view, std::string_view> owners;  // reserved IPv4 -> canonical MAC
  // Two devices may share one reserved address, and then a lease of either counts as the owner's.
  // The views point into reserved, which outlives this map.
  for (const auto& [mac, ip] : reserved) owners.emplace(ip, mac);
  auto held_by_other = [&](std::string_view ip, std::string_view mac) {
    auto [first, last] = owners.equal_range(ip);
    if (first == last) return false;
    for (auto it = first; it != last; ++it) {
      if (it->second == mac) return false;
    }
    return true;
  };
  std::vector<std::string_view> kept;
  bool dropped = false;
  for (std::string_view line : lines) {
    auto f = base::Fields(line);
    // Field 1 is the hardware address and field 2 the IPv4 address. Shorter lines, such as
    // dnsmasq's two-field duid line, are kept.
    if (f.size() >= 3) {
      std::string mac = canonicalMAC(f[1]);
      auto it = mac.empty() ? reserved.end() : reserved.find(mac);
      bool stale = it != reserved.end() && it->second != f[2];
      if (stale || held_by_other(f[2], mac)) {
        dropped = true;
        continue;
      }
    }
    kept.push_back(line);
  }
  // Tells the caller to leave the file untouched, as distinct from an empty string, which means
  // that every line was dropped.
  if (!dropped) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '\n';
    out += kept[i];
  }
  if (!out.empty()) out += '\n';
  return out;
}

}  // namespace nimbrel::dhcp
