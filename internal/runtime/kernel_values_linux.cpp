// The Linux side of SystemKernelValues (boot.h): the two boot values the sysctls give on macOS,
// read from /proc in the same forms.
#if defined(__linux__)

#include <cstdint>
#include <string>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/runtime/boot.h"

namespace nimbrel::runtime {
namespace {

using base::Result;

class LinuxKernelValues final : public KernelValues {
 public:
  Result<std::string> String(std::string_view name) const override {
    if (name == "kern.bootsessionuuid") return base::ReadFile("/proc/sys/kernel/random/boot_id", 4096);
    return base::Errorf("kernel value {} is not available", name);
  }
  Result<std::string> Raw(std::string_view name) const override {
    if (name != "kern.boottime") return base::Errorf("kernel value {} is not available", name);
    std::string stat = NIMBREL_TRY(base::ReadFile("/proc/stat", 1 << 20));
    for (const std::string& line : base::SplitLines(stat)) {
      if (!line.starts_with("btime ")) continue;
      int64_t sec = NIMBREL_TRY(base::ParseInt(base::TrimSpace(std::string_view(line).substr(6)), "ParseInt"));
      // The same layout as the sysctl: seconds then microseconds, little-endian 64-bit each.
      std::string raw(16, '\0');
      for (int i = 0; i < 8; ++i) raw[i] = static_cast<char>((static_cast<uint64_t>(sec) >> (8 * i)) & 0xFF);
      return raw;
    }
    return base::New("btime not found in /proc/stat");
  }
};

}  // namespace

const KernelValues& SystemKernelValues() {
  static const LinuxKernelValues values;
  return values;
}

}  // namespace nimbrel::runtime

#endif  // __linux__
