#include "internal/mihomo/core/prepared.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "internal/base/files.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"
#include "testing/fsjournal/fs_journal.h"

namespace nimbrel::mihomo {
namespace {

using namespace std::chrono_literals;

// A pretend process table and core: what the prepared-core life cycle sees through its operations.
struct FakeWorld {
  runtime::BootSession boot{"boot-a", base::kZeroTime};
  std::map<int64_t, std::string> processes;  // pid -> fingerprint of the live process
  int64_t next_pid = 100;
  int starts = 0, stops = 0, validations = 0;
  bool version_ok = true;
  bool dns_ok = true;
  bool start_dies = false;
  bool child_stop_fails = false;
  bool controller_owned = true;  // the core itself listens on its controller address
  int child_stops = 0, versions = 0;
  std::vector<std::string> started_configs;

  preparedDeps Deps() {
    preparedDeps d;
    d.boot = [this]() -> base::Result<runtime::BootSession> { return boot; };
    d.fingerprint = [this](int64_t pid) -> base::Result<std::string> {
      auto it = processes.find(pid);
      return it == processes.end() ? std::string() : it->second;
    };
    d.matches = [this](int64_t pid, const std::string& fp) -> base::Result<bool> {
      auto it = processes.find(pid);
      if (fp.empty()) return it != processes.end();  // as the system's check: alive
      return it != processes.end() && it->second == fp;
    };
    d.start = [this](const std::string&, const std::string&, const std::string&,
                     const std::string& path) -> base::Result<int> {
      ++starts;
      started_configs.push_back(base::ReadFile(path).value_or(""));
      int64_t pid = next_pid++;
      if (!start_dies) processes[pid] = "fp-" + std::to_string(pid);
      return static_cast<int>(pid);
    };
    // As the real stop: the process under the id is signalled only while it has that fingerprint.
    d.stop = [this](int64_t pid, const std::string& fp, base::Clock::duration) -> base::Status {
      ++stops;
      auto it = processes.find(pid);
      if (it == processes.end() || it->second != fp) return {};
      processes.erase(it);
      return {};
    };
    d.stopChild = [this](int64_t pid, base::Clock::duration) -> base::Status {
      ++child_stops;
      if (child_stop_fails) return base::New("operation not permitted");
      processes.erase(pid);
      return {};
    };
    d.controllerOwned = [this](const base::Context&, const PreparedState& s) -> base::Status {
      if (controller_owned) return {};
      return base::Errorf("process does not own the listener {}", s.APIAddr);
    };
    d.validate = [this](const std::string&, const std::string&, const std::string&) -> base::Status {
      ++validations;
      return {};
    };
    d.version = [this](const base::Context&, const config::Config&) -> base::Result<Version> {
      ++versions;
      if (!version_ok) return base::New("connection refused");
      return Version{"v1.19.0", true};
    };
    d.reserveDNS = reservePreparedDNS;
    d.dnsReady = [this](const base::Context&, const PreparedState&) -> base::Status {
      return dns_ok ? base::Status() : base::Status(base::New("udp DNS probe: i/o timeout"));
    };
    d.readyTimeout = 300ms;
    return d;
  }
};

class PreparedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/nimbrel-prepared-XXXXXX";
    dir_ = mkdtemp(tmpl);
    cfg_ = config::Default();
    cfg_.Runtime.Dir = dir_ + "/run";
    cfg_.Mihomo.Config = dir_ + "/run/mihomo/config.yaml";
    cfg_.Mihomo.Binary = "/bin/true";  // resolved as configured; never run (start is faked)
    ASSERT_TRUE(base::MkdirAll(cfg_.Runtime.Dir, 0755));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string dir_;
  config::Config cfg_;
  FakeWorld world_;
};

constexpr char kRendered[] =
    "mode: rule\nmixed-port: 7890\nallow-lan: true\nproxies:\n  - name: a\n    type: direct\nrules:\n  - MATCH,a\n"
    "dns:\n  enable: true\n  listen: 0.0.0.0:1053\n";

TEST_F(PreparedTest, StartsReusesAndRestartsOnChange) {
  auto first = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(world_.starts, 1);
  EXPECT_GT(first->PID, 0);
  EXPECT_EQ(first->BootSessionID, "boot-a");
  EXPECT_TRUE(first->DNSAddr.empty()) << "no self DNS, no private DNS";
  const std::string prepared = world_.started_configs.back();
  EXPECT_EQ(prepared.find("mixed-port: 7890"), std::string::npos);
  EXPECT_NE(prepared.find("external-controller: " + first->APIAddr), std::string::npos) << prepared;

  auto again = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_TRUE(again);
  EXPECT_EQ(world_.starts, 1) << "an unchanged configuration reuses the running core";
  EXPECT_EQ(again->APIAddr, first->APIAddr);
  EXPECT_EQ(again->Secret, first->Secret);

  world_.version_ok = false;
  auto silent = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "prepared engine controller unavailable: connection refused");
  EXPECT_EQ(world_.stops, 0) << "a silent controller is neither stopped nor restarted";
  world_.version_ok = true;

  std::string changed = std::string(kRendered) + "log-level: debug\n";
  auto next = prepareLocked(base::Background(), cfg_, changed, world_.Deps());
  ASSERT_TRUE(next);
  EXPECT_EQ(world_.stops, 1);
  EXPECT_EQ(world_.starts, 2);
  EXPECT_NE(next->Secret, first->Secret);
  EXPECT_FALSE(world_.processes.count(first->PID));
}

TEST_F(PreparedTest, GatewayRuntimeOwnsTheEngine) {
  runtime::State state;
  state.BootSessionID = "another-boot";
  ASSERT_TRUE(runtime::SaveState(runtime::NewPaths(cfg_).StateFile, state));
  auto r = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrGatewayOwnsEngine()));
  EXPECT_EQ(world_.starts, 0);
}

TEST_F(PreparedTest, EarlierBootRecordIsDroppedWithoutSignals) {
  ASSERT_TRUE(prepareLocked(base::Background(), cfg_, kRendered, world_.Deps()));
  // After a reboot the recorded pid belongs to some other program.
  world_.boot = {"boot-b", base::kZeroTime};
  ASSERT_TRUE(stopPreparedLocked(cfg_, world_.Deps()));
  EXPECT_EQ(world_.stops, 0);
  EXPECT_FALSE(LoadPrepared(cfg_)->found);
}

TEST_F(PreparedTest, UnfinishedRecordIsDroppedWithoutSignals) {
  // An attempt that died after saving its pid-0 record must not block later starts and stops.
  PreparedState s;
  s.BootSessionID = "boot-a";
  s.StartedAt = base::Now();
  ASSERT_TRUE(base::MkdirAll(dir_ + "/run/prepared-mihomo", 0700));
  auto write = [&] { ASSERT_TRUE(base::WriteFileAtomic(preparedStatePath(cfg_), base::EncodeFile(ToJson(s)), 0600)); };
  write();
  EXPECT_TRUE(stopPreparedLocked(cfg_, world_.Deps()));
  EXPECT_EQ(world_.stops, 0);
  EXPECT_FALSE(LoadPrepared(cfg_)->found);

  write();
  auto r = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(world_.stops, 0);
  EXPECT_EQ(world_.starts, 1);
}

TEST_F(PreparedTest, CoreThatDiesAtStartLeavesNothing) {
  world_.start_dies = true;
  auto r = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "record prepared engine identity: empty process fingerprint");
  EXPECT_FALSE(LoadPrepared(cfg_)->found);
}

// The recorded identity goes with the stop, which compares it on the process it pins: a stranger
// that takes the id after an earlier look is not stopped.
TEST_F(PreparedTest, StopHandsTheRecordedIdentityToTheSignal) {
  auto first = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_TRUE(first) << first.error().Message();
  preparedDeps d = world_.Deps();
  std::vector<std::string> handed;
  d.stop = [&, inner = d.stop](int64_t pid, const std::string& fp, base::Clock::duration grace) {
    handed.push_back(fp);
    // The core exited and a stranger got its id since anything looked at it.
    world_.processes[pid] = "fp-stranger";
    return inner(pid, fp, grace);
  };
  ASSERT_TRUE(stopPreparedLocked(cfg_, d));
  EXPECT_EQ(handed, std::vector<std::string>{first->ProcessFingerprint});
  EXPECT_EQ(world_.processes[first->PID], "fp-stranger") << "the stranger was stopped";
  EXPECT_FALSE(LoadPrepared(cfg_)->found);
}

// A core whose identity cannot be read is our own fresh child: it is stopped by pid. When even that
// fails it stays in the record without an identity, so that nothing forgets it: no later stop
// signals it or drops the record while it runs.
TEST_F(PreparedTest, FailedIdentityLookupStopsTheFreshCoreOrKeepsItRecorded) {
  preparedDeps d = world_.Deps();
  d.fingerprint = [](int64_t pid) -> base::Result<std::string> {
    return base::Errorf("inspect pid {} identity: ps timed out", pid);
  };
  auto r = prepareLocked(base::Background(), cfg_, kRendered, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "record prepared engine identity: inspect pid 100 identity: ps timed out");
  EXPECT_EQ(world_.child_stops, 1);
  EXPECT_EQ(world_.stops, 0) << "no fingerprint to stop it by";
  EXPECT_TRUE(world_.processes.empty());
  EXPECT_FALSE(LoadPrepared(cfg_)->found);

  world_.child_stop_fails = true;
  r = prepareLocked(base::Background(), cfg_, kRendered, d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "record prepared engine identity: inspect pid 101 identity: ps timed out\n"
            "stop prepared engine pid 101: operation not permitted");
  EXPECT_TRUE(world_.processes.contains(101));
  auto kept = LoadPrepared(cfg_);
  ASSERT_TRUE(kept->found);
  EXPECT_EQ(kept->state.PID, 101);
  EXPECT_EQ(kept->state.ProcessFingerprint, "");
  base::Status stop = stopPreparedLocked(cfg_, world_.Deps());
  EXPECT_EQ(stop.error().Message(),
            "prepared engine pid 101 has no recorded process fingerprint, so it was not signalled; ownership retained");
  EXPECT_EQ(world_.stops, 0);
  EXPECT_TRUE(LoadPrepared(cfg_)->found);
  // Gone (stopped by hand): the record goes with the next stop.
  world_.processes.erase(101);
  EXPECT_TRUE(stopPreparedLocked(cfg_, world_.Deps()));
  EXPECT_FALSE(LoadPrepared(cfg_)->found);
}

// The controller port is free between its choice and the core's bind: a program that takes it
// first would answer the readiness check and get the secret. The secret goes only to a controller
// the core itself listens on, at start and on reuse.
TEST_F(PreparedTest, TheSecretGoesOnlyToTheCoresOwnListener) {
  world_.controller_owned = false;
  auto r = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("prepared engine API not ready: context deadline exceeded"))
      << r.error().Message();
  EXPECT_NE(r.error().Message().find("process does not own the listener 127.0.0.1:"), std::string::npos);
  EXPECT_EQ(world_.versions, 0);
  EXPECT_TRUE(world_.processes.empty());

  world_.controller_owned = true;
  auto up = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_TRUE(up) << up.error().Message();
  world_.controller_owned = false;
  const int asked = world_.versions;
  auto reused = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_FALSE(reused);
  EXPECT_EQ(reused.error().Message(),
            "prepared engine controller unavailable: process does not own the listener " + up->APIAddr);
  EXPECT_EQ(world_.versions, asked);
}

// A "prepared-mihomo" link planted in the runtime folder gets neither the core's files (with the
// controller secret) nor a chmod of the folder it points to.
TEST_F(PreparedTest, PlantedFolderLinkIsRefused) {
  const std::string elsewhere = dir_ + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (dir_ + "/run/prepared-mihomo").c_str()), 0);
  auto r = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + dir_ + "/run/prepared-mihomo: too many levels of symbolic links");
  EXPECT_EQ(world_.starts, 0);
  struct stat st {};
  ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// Every write of the core's folder is synced, renamed into place, and the rename made durable by a
// sync of the folder: the record is what a later stop goes by.
TEST_F(PreparedTest, RecordRenamesAreSyncedWithTheirFolder) {
  ASSERT_TRUE(base::MkdirAll(dir_ + "/run/prepared-mihomo", 0700));
  std::vector<std::string> calls;
  {
    fsjournal::FileCallJournal journal(dir_ + "/run/prepared-mihomo");
    ASSERT_TRUE(prepareLocked(base::Background(), cfg_, kRendered, world_.Deps()));
    calls = journal.Lines();
  }
  int records = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (!calls[i].starts_with("rename ")) continue;
    EXPECT_TRUE(i > 0 && calls[i - 1].starts_with("fsync DIR/.prepared-")) << ::testing::PrintToString(calls);
    EXPECT_TRUE(i + 1 < calls.size() && calls[i + 1] == "fsync DIR") << ::testing::PrintToString(calls);
    records += calls[i].ends_with(" DIR/state.json");
  }
  EXPECT_EQ(records, 2) << "the record before the start and the one with the process identity";
}

TEST_F(PreparedTest, ApiNeverReadyStopsTheCore) {
  world_.version_ok = false;
  auto r = prepareLocked(base::Background(), cfg_, kRendered, world_.Deps());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("prepared engine API not ready: context deadline exceeded"))
      << r.error().Message();
  EXPECT_EQ(world_.starts, 1) << "only private-DNS trouble is retried";
  EXPECT_TRUE(world_.processes.empty());
  EXPECT_FALSE(LoadPrepared(cfg_)->found);
}

}  // namespace
}  // namespace nimbrel::mihomo
