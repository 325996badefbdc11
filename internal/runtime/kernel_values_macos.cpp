// The macOS side of SystemKernelValues (boot.h): the sysctls themselves.
#if defined(__APPLE__)

#include <sys/sysctl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/runtime/boot.h"

namespace nimbrel::runtime {
namespace {

using base::Result;

class DarwinKernelValues final : public KernelValues {
 public:
  Result<std::string> String(std::string_view name) const override {
    std::string raw = NIMBREL_TRY(Raw(name));
    // A sysctl string comes with its terminating NUL counted in the size, so the text is cut at
    // the first one.
    if (size_t nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
    return raw;
  }
  Result<std::string> Raw(std::string_view name) const override {
    std::string n(name);
    size_t size = 0;
    // With a null buffer the call only reports the size needed. The name was copied into n because
    // a string_view need not end in NUL.
    if (::sysctlbyname(n.c_str(), nullptr, &size, nullptr, 0) != 0) {
      return base::Errorf("sysctl {}: {}", n, std::strerror(errno));
    }
    std::string out(size, '\0');
    if (::sysctlbyname(n.c_str(), out.data(), &size, nullptr, 0) != 0) {
      return base::Errorf("sysctl {}: {}", n, std::strerror(errno));
    }
    // The second call sets size to the bytes actually written, which may be fewer than first
    // announced.
    out.resize(size);
    return out;
  }
};

}  // namespace

const KernelValues& SystemKernelValues() {
  static const DarwinKernelValues values;
  return values;
}

}  // namespace nimbrel::runtime

#endif  // __APPLE__
