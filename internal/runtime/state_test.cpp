/*
 * Exercises the state record and the DNS backups against real files in a scratch folder. Most
 * tests save through the public functions, then look at the raw text, the file mode or the loaded
 * value, so both the format on disk and the round trip are pinned. Others write files by hand to
 * reach the decoding errors. The failure tests also check that no temporary is left and that the
 * earlier record can still be loaded. One test records the file calls themselves, because their
 * order cannot be seen in the result.
 */
#include "internal/runtime/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/base/files.h"
#include "testing/fsjournal/fs_journal.h"

namespace nimbrel::runtime {
namespace {

namespace fs = std::filesystem;

// Gives each test an empty folder of its own, named after the process id and the test, so that
// parallel runs do not meet. Path builds names inside it, and Temporaries lists what a save left
// behind.
class StateFiles : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TempDir() + "state_test_" + std::to_string(::getpid()) + "_" +
           testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // Write permission is put back first, since remove_all cannot delete entries from a folder
    // that lacks it and one test takes it away.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      // The prefix is the one SaveJSON gives its temporary files; change both together, or the
      // checks for leftovers would pass without looking at anything.
      if (n.starts_with(".state-")) out.push_back(n);
    }
    return out;
  }
  std::string dir_;
};

TEST_F(StateFiles, EmptyRecordWritesOnlyTheAlwaysKeys) {
  ASSERT_TRUE(SaveState(Path("state.json"), State{}).ok());
  // The exact text pins the key order, the two-space indent, the final newline and the set of
  // fields written at zero. A new field without OmitEmpty changes this text.
  EXPECT_EQ(*base::ReadFile(Path("state.json")),
            "{\n"
            "  \"pf_enabled_before\": false,\n"
            "  \"pf_anchor_loaded\": false,\n"
            "  \"mac_tun_ipv6\": false,\n"
            "  \"dns_ipv6\": false,\n"
            "  \"ipv6_packet_effective\": false,\n"
            "  \"native_ipv6_available\": false,\n"
            "  \"ipv6_gateway_alias_owned\": false,\n"
            "  \"ipv6_ra_effective\": false,\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\"\n"
            "}\n");
  auto loaded = LoadState(Path("state.json"));
  ASSERT_TRUE(loaded.ok());
  // The loaded state equals a default one, so found is what shows that a file was read.
  EXPECT_TRUE(loaded->found);
  EXPECT_EQ(loaded->state, State{});
}

TEST_F(StateFiles, FullRecordRoundTrips) {
  State s;
  s.PIDDNSMasq = 11;
  s.DNSMasqProcessFingerprint = "fp-d";
  s.PIDMihomo = 12;
  s.MihomoProcessFingerprint = "fp-m";
  s.PIDIPv6Packet = 13;
  s.IPv6PacketFingerprint = "fp-6";
  s.BootSessionID = "AB-CD";
  s.IPForwardingBefore = "0";
  s.PFEnabledBefore = true;
  s.PFAnchorLoaded = true;
  s.DevicePolicyDigest = "d1";
  s.ProfileDigest = "d2";
  s.LocalSystemProxy = SystemProxySnapshot{
      .NetworkService = "Wi-Fi",
      .Interface = "en0",
      .HTTP = {.Enabled = true, .Server = "10.0.0.1", .Port = 3128, .Authenticated = true},
      .HTTPS = {},
      .AutoConfigEnabled = true,
      .AutoDiscoveryEnabled = false,
  };
  s.LocalSystemDNS = SystemDNSSnapshot{.NetworkService = "Wi-Fi",
                                       .ServiceID = "ABC",
                                       .Interface = "en0",
                                       .Servers = {},
                                       .Resolvers = {"1.1.1.1"},
                                       .Domains = {"lan"},
                                       .Owned = true,
                                       .VerifiedAt = *base::ParseRFC3339("2026-01-02T03:04:05.5Z")};
  s.MacTUNIPv6 = true;
  s.TUNIPv6Requested = "auto";
  s.IPv6Reason = "no native IPv6";
  // The time has an offset and nanoseconds on purpose. It is written in UTC, so 03:04:05 at +02:00
  // must appear as 01:04:05 with the fraction intact, and the loaded value must still compare
  // equal.
  s.StartedAt = *base::ParseRFC3339("2026-01-02T03:04:05.123456789+02:00");
  ASSERT_TRUE(SaveState(Path("state.json"), s).ok());
  auto loaded = LoadState(Path("state.json"));
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  EXPECT_EQ(loaded->state, s);
  std::string text = *base::ReadFile(Path("state.json"));
  EXPECT_NE(text.find("\"started_at\": \"2026-01-02T01:04:05.123456789Z\""), std::string::npos) << text;
  // An empty server list keeps its key, and the default HTTPS setting below shrinks to "enabled"
  // alone.
  EXPECT_NE(text.find("\"servers\": []"), std::string::npos) << text;
  EXPECT_NE(text.find("\"https\": {\n      \"enabled\": false\n    }"), std::string::npos) << text;
}

TEST_F(StateFiles, LoadCases) {
  auto missing = LoadState(Path("none.json"));
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->found);

  std::ofstream(Path("empty.json")) << "{}";
  auto empty = LoadState(Path("empty.json"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->found);
  EXPECT_EQ(empty->state, State{});

  std::ofstream(Path("bad.json")) << "not json";
  EXPECT_FALSE(LoadState(Path("bad.json")).ok());

  // A number in quotes is not converted. The message names the JSON key and the type "int" given
  // in the field table, not the C++ type int64_t.
  std::ofstream(Path("kind.json")) << R"({"pid_mihomo": "12"})";
  EXPECT_EQ(LoadState(Path("kind.json")).error().Message(),
            "json: cannot unmarshal string into Go struct field State.pid_mihomo of type int");

  // One file covers three cases: an unknown key is skipped, a known key after it is still read,
  // and null leaves the optional unset.
  std::ofstream(Path("extra.json")) << R"({"future_key": [1], "pid_mihomo": 9, "local_system_dns": null})";
  auto extra = LoadState(Path("extra.json"));
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->state.PIDMihomo, 9);
  EXPECT_FALSE(extra->state.LocalSystemDNS.has_value());

  // Reading a folder fails for a reason other than a missing file, so it must be an error and not
  // found = false.
  fs::create_directory(Path("dir.json"));
  EXPECT_FALSE(LoadState(Path("dir.json")).ok());
}

TEST_F(StateFiles, ModeIs0640WhateverTheUmask) {
  // This umask strips group and other bits from the mode given to open: 0640 would become 0600.
  // fchmod is not subject to it, so the full 0640 is expected.
  mode_t old = ::umask(0077);
  base::Status st = SaveState(Path("state.json"), State{});
  ::umask(old);
  // The result is checked after the umask is restored, because a failed assertion returns at once
  // and would leave the changed umask to later tests.
  ASSERT_TRUE(st.ok());
  struct stat sb;
  ASSERT_EQ(::stat(Path("state.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  EXPECT_TRUE(Temporaries().empty());
}

// The temporary file's mode is set on its descriptor. A chmod by path after the close would follow a
// link swapped in for the temporary, and the rename would then make that link the record.
TEST_F(StateFiles, ModeIsSetOnTheOpenFileNeverByPath) {
  const std::string victim = Path("victim");
  { std::ofstream(victim) << "x"; }
  // The victim starts at 0600, which differs from the record's 0640, so a chmod that reached it
  // through the link would show in the last check.
  fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write);
  std::vector<std::string> calls;
  {
    fsjournal::FileCallJournal journal(dir_);
    journal.PlantLinkOnChmod(victim);
    ASSERT_TRUE(SaveState(Path("state.json"), State{}).ok());
    calls = journal.Lines();
  }
  // The order matters as much as the count: file data first, then the rename, then the folder that
  // holds the new name.
  ASSERT_EQ(calls.size(), 3u) << testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with("fsync DIR/.state-")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("rename DIR/.state-") && calls[1].ends_with(" DIR/state.json")) << calls[1];
  EXPECT_EQ(calls[2], "fsync DIR");
  struct stat sb;
  // lstat looks at the name itself; stat would follow a link and report the regular file behind
  // it.
  ASSERT_EQ(::lstat(Path("state.json").c_str(), &sb), 0);
  EXPECT_TRUE(S_ISREG(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0640u);
  ASSERT_EQ(::stat(victim.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

TEST_F(StateFiles, FailedWriteLeavesOldFileAndNoTemporary) {
  State old;
  old.PIDMihomo = 1;
  ASSERT_TRUE(SaveState(Path("state.json"), old).ok());
  // A folder where the rename target is: the rename fails after the temporary was written.
  fs::create_directory(Path("target"));
  std::ofstream(Path("target/x")) << "x";
  EXPECT_FALSE(SaveState(Path("target"), State{}).ok());
  EXPECT_TRUE(Temporaries().empty());
  EXPECT_EQ(LoadState(Path("state.json"))->state, old);

  // Root is not held back by permission bits, so this part runs for other users. Without write
  // permission on the folder the temporary cannot be created, and the save fails before it gets
  // near the old record.
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(SaveState(Path("state.json"), State{}).ok());
    fs::permissions(dir_, fs::perms::owner_all);
    EXPECT_EQ(LoadState(Path("state.json"))->state, old);
  }
}

TEST_F(StateFiles, RemoveState) {
  ASSERT_TRUE(SaveState(Path("state.json"), State{}).ok());
  EXPECT_TRUE(RemoveState(Path("state.json")).ok());
  EXPECT_FALSE(fs::exists(Path("state.json")));
  // The file is already gone, and the second removal still succeeds.
  EXPECT_TRUE(RemoveState(Path("state.json")).ok());
}

TEST_F(StateFiles, Backups) {
  std::string path = Path("system-dns-backups.json");
  EXPECT_TRUE(LoadSystemDNSBackups(path)->empty());
  EXPECT_TRUE(SaveSystemDNSBackups(path, {}).ok());  // nothing to delete
  EXPECT_FALSE(fs::exists(path));

  SystemDNSBackups b;
  // "B" is filled in before "A" so that the text check below shows the order of the map's keys,
  // not of insertion.
  b["B"].NetworkService = "Ethernet";
  b["B"].ServiceID = "B";
  b["A"].NetworkService = "Wi-Fi";
  b["A"].ServiceID = "A";
  b["A"].Servers = {"8.8.8.8"};
  ASSERT_TRUE(SaveSystemDNSBackups(path, b).ok());
  std::string text = *base::ReadFile(path);
  EXPECT_LT(text.find("\"A\""), text.find("\"B\""));
  EXPECT_NE(text.find("\"verified_at\": \"0001-01-01T00:00:00Z\""), std::string::npos);
  auto loaded = LoadSystemDNSBackups(path);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, b);

  // Saving an empty map over an existing file must delete it, not write "{}".
  ASSERT_TRUE(SaveSystemDNSBackups(path, {}).ok());
  EXPECT_FALSE(fs::exists(path));

  std::ofstream(path) << "null";
  EXPECT_TRUE(LoadSystemDNSBackups(path)->empty());
  // An array is valid JSON but no map of services; it must be an error, as an empty result would
  // look like having no backups.
  std::ofstream(path) << "[]";
  EXPECT_FALSE(LoadSystemDNSBackups(path).ok());
}

}  // namespace
}  // namespace nimbrel::runtime
