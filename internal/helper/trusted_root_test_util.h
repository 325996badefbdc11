// A trusted allowed root for the helper's tests: a fresh root-owned folder below /run (whose
// ancestors are root-owned and not writable by others, as the checks demand) holding the sample
// configuration with every path made absolute inside it, stand-in binaries, the runtime and data
// folders. Needs root; tests skip without it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::helper::testing {

#define NIMBREL_REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root"

class TrustedRoot {
 public:
  TrustedRoot() {
    if (::geteuid() != 0) return;
    char tmpl[] = "/run/nimbrel-helper-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::chmod(dir.c_str(), 0755);
    const char* src = std::getenv("NIMBREL_SOURCE_DIR");
    std::string source = src ? src : ".";
    std::string cfg = base::ReadFile(source + "/examples/config.example.yaml").value_or("");
    auto set = [&](const std::string& key, const std::string& value) {
      cfg = textmatch::Replace(cfg, "(\\n  " + key + ": )\"[^\"]*\"", "$1\"" + value + "\"");
    };
    set("binary", dir + "/bin/dnsmasq");  // the first "binary:" is dhcp's
    cfg = textmatch::Replace(cfg, "(mihomo:\\n  binary: )\"[^\"]*\"", "$1\"" + dir + "/bin/mihomo\"");
    set("config", dir + "/runtime/mihomo.yaml");
    set("file", dir + "/device-policy.json");
    set("dir", dir + "/runtime");
    config = cfg;
    Write("config.yaml", cfg, 0644);
    Write("device-policy.json", base::ReadFile(source + "/examples/device-policy.example.json").value_or(""), 0644);
    Mkdir("bin");
    Mkdir("runtime");
    Mkdir("data");
    Write("bin/mihomo", "#!/bin/sh\n", 0755);
    Write("bin/dnsmasq", "#!/bin/sh\n", 0755);
  }
  ~TrustedRoot() {
    if (dir.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string Path(const std::string& rel) const { return dir + "/" + rel; }
  void Write(const std::string& rel, const std::string& data, mode_t mode) const {
    ASSERT_TRUE(base::WriteFileAtomic(Path(rel), data, mode).ok());
    ::chmod(Path(rel).c_str(), mode);
  }
  void Mkdir(const std::string& rel, mode_t mode = 0755) const {
    ::mkdir(Path(rel).c_str(), mode);
    ::chmod(Path(rel).c_str(), mode);
  }

  std::string dir;
  std::string config;
};

}  // namespace nimbrel::helper::testing
