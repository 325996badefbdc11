/*
 * Checks how the runtime paths are built from a configuration and how the folders are made from
 * them. The first test compares pure string results and touches no disk. The other two run
 * NewPaths and then Ensure on a scratch root named after the process id, and they look for folders
 * that come late in Ensure's order to see where it stopped.
 */
#include "internal/runtime/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace nimbrel::runtime {
namespace {

TEST(Paths, DefaultsKeepDirAndMihomoConfigAsConfigured) {
  Paths p = NewPaths(config::Default());
  EXPECT_EQ(p.Dir, "./runtime");
  // Joining cleans the path, so "./runtime" and "logs" give "runtime/logs", while Dir and
  // MihomoConfig are copied without joining and keep their "./".
  EXPECT_EQ(p.LogDir, "runtime/logs");
  EXPECT_EQ(p.StateFile, "runtime/state.json");
  EXPECT_EQ(p.SystemDNSBackupFile, "runtime/system-dns-backups.json");
  EXPECT_EQ(p.DNSMasqConf, "runtime/dnsmasq.conf");
  EXPECT_EQ(p.DNSMasqPIDFile, "runtime/dnsmasq.pid");
  EXPECT_EQ(p.DNSMasqLog, "runtime/logs/dnsmasq.log");
  EXPECT_EQ(p.MihomoConfig, "./runtime/mihomo.yaml");
  EXPECT_EQ(p.MihomoLog, "runtime/logs/mihomo.log");
  EXPECT_EQ(p.PFAnchor, "runtime/pf.anchor");
  EXPECT_EQ(p.LeaseFile, "runtime/dnsmasq.leases");
  EXPECT_EQ(p.DevicePolicyApplied, "runtime/device-policy.applied.json");
  EXPECT_EQ(p.IPv6PacketSocket, "runtime/ipv6-packet.sock");
  EXPECT_EQ(p.IPv6PacketReady, "runtime/ipv6-packet.ready");
  EXPECT_EQ(p.IPv6PacketLog, "runtime/logs/ipv6-packet.log");
}

TEST(Paths, EnsureCreatesFoldersAndStopsAtFirstFailure) {
  std::string root = testing::TempDir() + "paths_ensure_" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  config::Config cfg = config::Default();
  // The doubled trailing slash must not end up in the joined paths: the logs folder is still found
  // at root + "/rt/logs".
  cfg.Runtime.Dir = root + "/rt//";
  cfg.Mihomo.Config = root + "/core/sub/mihomo.yaml";
  ASSERT_TRUE(Ensure(NewPaths(cfg)).ok());
  EXPECT_TRUE(std::filesystem::is_directory(root + "/rt/logs"));
  EXPECT_TRUE(std::filesystem::is_directory(root + "/core/sub"));
  ASSERT_TRUE(Ensure(NewPaths(cfg)).ok());  // existing folders are fine

  // A file where the runtime folder should be: nothing else is tried.
  std::string blocked = root + "/blocked";
  std::FILE* f = std::fopen(blocked.c_str(), "w");
  std::fclose(f);
  cfg.Runtime.Dir = blocked;
  // The folder of MihomoConfig is made last, so its absence below shows that Ensure returned at
  // the blocked runtime folder.
  cfg.Mihomo.Config = root + "/never/mihomo.yaml";
  EXPECT_FALSE(Ensure(NewPaths(cfg)).ok());
  EXPECT_FALSE(std::filesystem::exists(root + "/never"));
  std::filesystem::remove_all(root);
}

// A "logs" link planted in the runtime folder would send root's log writes wherever it points.
TEST(Paths, EnsureRefusesAPlantedLogsLink) {
  std::string root = testing::TempDir() + "paths_planted_" + std::to_string(::getpid());
  std::filesystem::remove_all(root);
  // The runtime folder is a real one, which lets Ensure's first step succeed and puts the failure
  // on the logs step.
  std::filesystem::create_directories(root + "/rt");
  std::filesystem::create_directories(root + "/elsewhere");
  std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/rt/logs");
  config::Config cfg = config::Default();
  cfg.Runtime.Dir = root + "/rt";
  cfg.Mihomo.Config = root + "/core/mihomo.yaml";
  base::Status s = Ensure(NewPaths(cfg));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "open " + root + "/rt/logs: too many levels of symbolic links");
  EXPECT_FALSE(std::filesystem::exists(root + "/core"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nimbrel::runtime
