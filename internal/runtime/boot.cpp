/*
 * Works out which boot the machine is in and whether a saved record belongs to it.
 * CurrentBootSession reads an identifier and a start time independently, so one failed read still
 * leaves a usable answer, and it returns an error only when both come out empty. BelongsToBoot
 * compares a State with such an answer, by identifier if both sides have one and by time
 * otherwise.
 */
#include "internal/base/text.h"
#include "internal/runtime/boot.h"

#include <cerrno>
#include <cstring>

#include "internal/base/files.h"
#include "internal/runtime/state.h"


namespace nimbrel::runtime {

using base::Result;

namespace {

constexpr std::string_view kBootSessionUUID = "kern.bootsessionuuid";
constexpr std::string_view kBootTime = "kern.boottime";

base::Time FromSeconds(int64_t sec) { return base::Time(std::chrono::seconds(sec)); }


std::string_view TrimNUL(std::string_view s) {
  while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
  return s;
}

std::string ErrText(const base::Error& e) { return e ? e.Message() : "<nil>"; }

}  // namespace


base::Time parseDarwinBootTime(std::string_view text) {
  size_t at = text.find("sec =");
  if (at == std::string_view::npos) return base::kZeroTime;
  std::string_view rest = base::TrimSpace(text.substr(at + 5));
  // "{ sec = 1700000000, usec = 12 }" is cut at the comma. With no separator cut is npos and the
  // whole rest is tried as a number.
  size_t cut = rest.find_first_of(", }");
  rest = base::TrimSpace(rest.substr(0, cut));
  auto sec = base::ParseInt(rest, "ParseInt");
  if (!sec || *sec <= 0) return base::kZeroTime;
  return FromSeconds(*sec);
}

Result<BootSession> CurrentBootSession() { return CurrentBootSession(SystemKernelValues()); }

Result<BootSession> CurrentBootSession(const KernelValues& kernel) {
  BootSession boot;
  base::Error id_err, time_err;
  if (auto id = kernel.String(kBootSessionUUID); id.ok()) {
    boot.ID = std::string(TrimNUL(base::TrimSpace(*id)));
  } else {
    id_err = id.error();
  }
  if (auto raw = kernel.Raw(kBootTime); raw.ok()) {
    const std::string& v = *raw;
    int64_t sec = 0;
    if (v.size() >= 8) {
      uint64_t u = 0;
      for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(v[i]);
      sec = static_cast<int64_t>(u);
    }
    // Seconds beyond the clock's range are as unusable as none.
    constexpr int64_t kMaxSeconds = INT64_MAX / 1'000'000'000;
    // The text form fails this test too: its first eight bytes "{ sec = " read as an integer give
    // about 2.3e18, far above the limit of 9223372036, so the text parser gets its turn.
    if (sec > 0 && sec <= kMaxSeconds) {
      boot.StartedAt = FromSeconds(sec);
    } else {
      boot.StartedAt = parseDarwinBootTime(v);
    }
  } else {
    time_err = raw.error();
  }
  if (!boot.ID.empty() || !base::IsZeroTime(boot.StartedAt)) return boot;
  return base::Errorf("read macOS boot session: uuid: {}; boot time: {}", ErrText(id_err), ErrText(time_err));
}

bool State::BelongsToBoot(const BootSession& boot) const {
  std::string_view mine = base::TrimSpace(BootSessionID), current = base::TrimSpace(boot.ID);
  if (!mine.empty() && !current.empty()) return base::EqualFoldASCII(mine, current);
  // Equal times count as the same boot: 100 belongs to a boot at 100 but not to one at 101.
  if (!base::IsZeroTime(StartedAt) && !base::IsZeroTime(boot.StartedAt)) return StartedAt >= boot.StartedAt;
  return false;
}

}  // namespace nimbrel::runtime
