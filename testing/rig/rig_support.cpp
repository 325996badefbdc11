#include "testing/rig/rig_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <gmock/gmock.h>

namespace nimbrel::rig {

bool InRig() {
  const char* flag = std::getenv("NIMBREL_RIG");
  if (!flag || std::strcmp(flag, "1") != 0) return false;
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/usr/sbin/sysctl", ec);
  return !ec && target.filename() == "simmac";
}

std::string DeviceNetns() {
  const char* ns = std::getenv("NIMBREL_RIG_DEVICE_NETNS");
  return ns ? ns : "";
}

std::string SimmacBinary() { return SIMMAC_BIN; }

int RunTestsInRig(int argc, char** argv, Options options) {
  if (!InRig() && ::geteuid() == 0 && !std::getenv("NIMBREL_RIG")) {
    std::error_code ec;
    std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      std::vector<std::string> args = {"bash", NIMBREL_RIG_SCRIPT};
      if (options.net) args.push_back("--net");
      args.insert(args.end(), {"--simmac", SIMMAC_BIN, "--", self});
      for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
      std::vector<char*> cargs;
      for (auto& a : args) cargs.push_back(a.data());
      cargs.push_back(nullptr);
      ::execv("/bin/bash", cargs.data());
      std::perror("rig: exec bash");  // fall through: the tests skip
    }
  }
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace nimbrel::rig
