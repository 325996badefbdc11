/*
 * Runs the configuration transactions against a real sample gateway folder on disk, while the
 * gateway itself is played by callbacks that return whatever error a test has planted. A test
 * usually sets those errors and running_, applies a profile through the fixture, and compares the
 * outcome with the bytes, modes and files left in the folder. The revision sent along is the
 * SHA-256 of the configuration as it stands, so an apply after a successful one needs a fresh
 * value. The status wording, snapshot, recovery, device policy and lock functions are called
 * directly.
 */
#include "internal/controlapi/helperclient/transactions.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstdlib>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/config/sample_test_util.h"
#include "internal/device/bundle.h"
#include "internal/runtime/lock.h"

namespace nimbrel::controlapi {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Meets the import checks: it has the top-level rules section they insist on, and its names stay
// clear of the reserved ones that the refusal cases use.
const std::string kProfile = "proxies:\n  - {name: A, type: direct}\nproxy-groups:\n  - {name: G, type: select, proxies: [A]}\nrules:\n  - MATCH,G\n";
// Only the form matters, 64 lowercase hex digits. It is not the hash of kProfile; the transaction
// stores it in the configuration as given.
const std::string kDigest(64, 'a');

// A gateway configuration of its own folder, loadable with the full loader, and gateway operations
// that record what the transaction asked of them.
class TransactionTest : public config::testing::SampleGatewayFolderTest {
 protected:
  // The base fixture must run first, because config_ is loaded straight after it. The callbacks
  // read the members when they are called, so a test can plant an error after SetUp without
  // installing them again. writeFile and checkpoint stay empty, which means real writes and no
  // stops.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SampleGatewayFolderTest::SetUp());
    auto loaded = config::Load(config_);
    ASSERT_TRUE(loaded) << loaded.error().Message();

    // Pretends to be root, so the transactions can be tested from an ordinary account.
    deps_.geteuid = [] { return 0; };
    deps_.validate = [this](const config::Config& c) -> Status {
      calls_.push_back("validate");
      validated_ = c;
      return validateErr_;
    };
    deps_.stateExists = [this](const config::Config&) -> Result<bool> { return running_; };
    deps_.reload = [this](const Context&, const config::Config&) -> Status {
      calls_.push_back("reload");
      return reloadErr_;
    };
    // Sets running_ even when startErr_ is planted, so a start that fails still leaves a runtime
    // record behind.
    deps_.start = [this](const Context&, const config::Config&) -> Status {
      calls_.push_back("start");
      running_ = true;
      return startErr_;
    };
    deps_.status = [this](const Context&, const config::Config&) -> Result<gateway::Status> {
      if (statusErr_) return statusErr_;
      return status_;
    };
    // A status that reloadGatewayState words as "running"; a disabled TUN counts as healthy just
    // as a ready one does.
    status_.Gateway = "running";
    status_.RuntimeState = "active";
    status_.TUN = "disabled";
    status_.IPv4Takeover = "ready";
  }

  // Hashes the file anew on each call, so the value follows every rewrite of the configuration.
  std::string Revision() const { return base::Sha256FileHex(config_).value(); }
  std::string ConfigBytes() const { return base::ReadFile(config_).value(); }
  // The name is derived from the payload: equal payloads share one file, and a changed payload
  // gets another beside it.
  std::string ProfilePath(const std::string& p = kProfile) const { return importedProfilePath(config_, p); }
  // The "-" default stands for the revision on disk at the time of the call. An empty string could
  // not serve for this, because it is a revision the transaction has to refuse.
  Outcome<ProfileApplyResult> Apply(const std::string& payload = kProfile, std::string revision = "-") {
    if (revision == "-") revision = Revision();
    return applyProfile(base::Background(), config_, revision, payload, kDigest, "", deps_);
  }

  profileApplyDeps deps_;
  std::vector<std::string> calls_;
  config::Config validated_;
  // A default-constructed Error counts as success, so every callback succeeds until a test plants
  // something here.
  Error validateErr_, reloadErr_, startErr_, statusErr_;
  // What stateExists answers. The start callback and some replaced reload callbacks change it, so
  // tests with several cases set it again for each.
  bool running_ = false;
  gateway::Status status_;
};

// Each case spoils one argument and keeps the others valid, so the message shows which check
// refused it. All of these refusals must come before validation and before the first write.
TEST_F(TransactionTest, RefusedRequestsChangeNothing) {
  const std::string before = ConfigBytes();
  struct Case {
    std::string name, payload, revision, source, overlay, want;
  };
  const std::string rev = Revision();
  // The size limit is 10 << 20 = 10485760 bytes, and the second case is one byte longer. The
  // digest cases separate the two format rules: 64 times 'A' has the right length but the wrong
  // case, while "abc" has valid digits but too few.
  std::vector<Case> cases = {
      {"empty payload", "", rev, kDigest, "", "profile payload must be between 1 byte and 10 MiB"},
      {"payload over 10 MiB", std::string((10 << 20) + 1, '#'), rev, kDigest, "",
       "profile payload must be between 1 byte and 10 MiB"},
      {"empty revision", kProfile, "", kDigest, "", "config revision conflict"},
      {"stale revision", kProfile, std::string(64, 'b'), kDigest, "", "config revision conflict"},
      {"upper-case source digest", kProfile, rev, std::string(64, 'A'), "",
       "source digest must be a lowercase SHA-256 digest"},
      {"short overlay digest", kProfile, rev, kDigest, "abc", "overlay digest must be a lowercase SHA-256 digest"},
      {"not a profile", "proxies: []\n", rev, kDigest, "",
       "parse mihomo profile: imported mihomo profile must contain a top-level rules section"},
      {"proxy in the device namespace", "proxies:\n  - {name: device/tv, type: direct}\nrules:\n  - MATCH,DIRECT\n", rev,
       kDigest, "", "imported source uses reserved Nimbrel name \"device/tv\""},
      {"rule provider in the rule-set namespace",
       "rule-providers:\n  nimbrel-ruleset-ads: {type: file, behavior: domain, path: ./ads.yaml}\nrules:\n  - MATCH,DIRECT\n",
       rev, kDigest, "", "imported source uses reserved Nimbrel name \"nimbrel-ruleset-ads\""},
  };
  for (const auto& c : cases) {
    auto r = applyProfile(base::Background(), config_, c.revision, c.payload, c.source, c.overlay, deps_);
    EXPECT_EQ(r.err.Message(), c.want) << c.name;
    EXPECT_EQ(r.value, ProfileApplyResult{}) << c.name;
  }
  EXPECT_EQ(ConfigBytes(), before);
  // The folder for imported profiles must not even be created for a refused request.
  EXPECT_FALSE(fs::exists(dir_ + "/data"));
  EXPECT_TRUE(calls_.empty());

  // The request is otherwise valid, so this refusal comes from the user check alone.
  deps_.geteuid = [] { return 501; };
  EXPECT_EQ(Apply().err.Message(), "privileged helper is required");
}

TEST_F(TransactionTest, AStoppedGatewayGetsTheNewConfigurationWithoutReload) {
  auto r = Apply();
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // Revision() is read after the apply, so the returned value must be the hash of the rewritten
  // file, ready to be sent with the next request.
  EXPECT_EQ(r.value.Revision, Revision());
  EXPECT_FALSE(r.value.Reloaded);
  EXPECT_FALSE(r.value.Rollback);
  // Neither "reload" nor "start" may appear: applying a profile does not start a gateway that was
  // stopped.
  EXPECT_EQ(calls_, std::vector<std::string>{"validate"});
  EXPECT_EQ(base::ReadFile(ProfilePath()).value(), kProfile);
  EXPECT_THAT(ProfilePath(), ::testing::EndsWith(".yaml"));
  struct stat st{};
  ASSERT_EQ(::stat(ProfilePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  auto cfg = config::LoadRuntime(config_);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Mihomo.ProfileMode, "imported");
  EXPECT_EQ(cfg->Mihomo.Profile, ProfilePath());
  EXPECT_EQ(cfg->Mihomo.ProfileSourceDigest, kDigest);
  // The candidate was checked as it is written.
  EXPECT_EQ(validated_.Mihomo.Profile, ProfilePath());

  // The same profile again rewrites the same file; a failure of that second apply keeps it.
  validateErr_ = base::New("mihomo config validation failed: boom");
  auto again = Apply();
  EXPECT_EQ(again.err.Message(), "mihomo config validation failed: boom");
  // The configuration from the first apply still names this file. Cleaning it up as if the failed
  // apply had created it would leave that configuration without its profile.
  EXPECT_TRUE(fs::exists(ProfilePath()));
}

// Fails the transaction at two points, the check of the candidate and the write of the
// configuration. Both must end with the old bytes in place.
TEST_F(TransactionTest, AFailedCheckOrWriteRemovesOnlyTheNewProfile) {
  const std::string before = ConfigBytes();
  validateErr_ = base::New("mihomo config validation failed: bad group");
  EXPECT_EQ(Apply().err.Message(), "mihomo config validation failed: bad group");
  EXPECT_EQ(ConfigBytes(), before);
  EXPECT_FALSE(fs::exists(ProfilePath()));

  // The configuration write itself fails: the old bytes stay, the new profile goes.
  validateErr_ = Error();
  // Only the configuration write fails. The profile is written before it and for real, so there is
  // a file on disk for the cleanup to remove.
  deps_.writeFile = [](const std::string& path, std::string_view data, mode_t mode) -> Status {
    if (path.ends_with("config.yaml")) return base::New("write config.yaml: no space left on device");
    return base::WriteFileAtomic(path, data, mode);
  };
  EXPECT_EQ(Apply().err.Message(), "write config.yaml: no space left on device");
  EXPECT_EQ(ConfigBytes(), before);
  EXPECT_FALSE(fs::exists(ProfilePath()));
}

// A secret of 40,000 backslashes reads from its line but would take two lines' worth written: the
// transaction refuses to write a configuration no program could load, and keeps the one it has.
TEST_F(TransactionTest, AConfigurationThatWouldNotReadBackIsNotWritten) {
  std::string text = ConfigBytes();
  const std::string empty = "  secret: \"\"\n";
  size_t at = text.find(empty);
  // Guards the replace below, which throws when it is given npos as a position.
  ASSERT_NE(at, std::string::npos);
  // Inside single quotes YAML takes a backslash literally, so this line holds about 40000
  // characters; with each backslash escaped the value alone would need 80000.
  text.replace(at, empty.size(), "  secret: '" + std::string(40000, '\\') + "'\n");
  ASSERT_TRUE(base::WriteFileAtomic(config_, text, 0640));
  ASSERT_TRUE(config::Load(config_)) << "the configuration as it stands loads";

  auto r = Apply();
  EXPECT_THAT(r.err.Message(), ::testing::StartsWith("mihomo.secret is too long to write: "));
  EXPECT_EQ(ConfigBytes(), text);
  EXPECT_FALSE(fs::exists(ProfilePath()));
  EXPECT_TRUE(config::Load(config_));
}

// Covers how far recovery gets after a failed reload: nothing to restart, a restart that works, a
// restart that fails, and a write-back that fails so that no start is tried.
TEST_F(TransactionTest, AFailedReloadRestoresTheConfigurationAndReportsTheGateway) {
  struct Case {
    std::string name;
    std::string phase;
    bool stateAfter;  // a runtime state record remains after the failed reload
    Error startErr;
    bool failWriteBack;
    // In the order of the values: whether the configuration was written back, whether a start was
    // attempted, the state word, and whether the previous gateway is ready again.
    ConfigurationRollback want;
    std::string wantTail;
    // The new profile is removed only when the previous gateway is ready again on the restored
    // configuration. After a failed write-back the configuration still names it, so it has to
    // stay.
    bool profileKept;
  };
  // In the third case the start callback returns "dnsmasq exited" while status_ still describes a
  // healthy gateway. The state word is therefore "running", yet the last flag is false: a failed
  // restart is not reported as ready, whatever the status says.
  std::vector<Case> cases = {
      {"validation phase: old gateway untouched", "validation", true, {}, false, {true, false, "running", true},
       "; previous config restored; previous running gateway preserved or restored", false},
      {"start phase: previous gateway started again", "start", false, {}, false, {true, true, "running", true},
       "; previous config restored; previous running gateway preserved or restored", false},
      {"start phase: restart fails", "start", false, base::New("dnsmasq exited"), false,
       {true, true, "running", false}, "; previous config restored; restart previous gateway failed: dnsmasq exited",
       true},
      {"write-back fails: nothing started", "start", false, {}, true, {false, false, "running", false},
       "; restore previous config failed: disk gone; gateway recovery requires attention: running", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A profile kept by an earlier case would otherwise count as already present, and the
    // transaction does not remove a file it did not create.
    fs::remove_all(dir_ + "/data");
    calls_.clear();
    const std::string before = ConfigBytes();
    running_ = true;
    reloadErr_ = gateway::NewReloadError(c.phase, base::New("core refused"));
    // Unlike the fixture's callback, this one also decides whether a runtime record survives the
    // failed reload, which is what recovery finds when it looks.
    deps_.reload = [&, this](const Context&, const config::Config&) -> Status {
      calls_.push_back("reload");
      running_ = c.stateAfter;
      return reloadErr_;
    };
    startErr_ = c.startErr;
    int configWrites = 0;
    deps_.writeFile = [&](const std::string& path, std::string_view data, mode_t mode) -> Status {
      // The first write to config_ is the candidate and the second is the write-back, so only the
      // second can fail. The counter is local to the loop body and starts at zero for each case.
      if (path == config_ && ++configWrites == 2 && c.failWriteBack) return base::New("disk gone");
      return base::WriteFileAtomic(path, data, mode);
    };
    auto r = Apply();
    ASSERT_FALSE(r.ok());
    ASSERT_TRUE(r.value.Rollback);
    EXPECT_EQ(*r.value.Rollback, c.want);
    EXPECT_EQ(r.value.Revision, "");
    EXPECT_FALSE(r.value.Reloaded);
    std::string reloadText = gateway::NewReloadError(c.phase, base::New("core refused")).Message();
    EXPECT_EQ(r.err.Message(), "apply profile reload failed: " + reloadText + c.wantTail);
    // The phase stays findable for the helper's reply.
    const auto* re = base::As<gateway::ReloadError>(r.err);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Phase, c.phase);
    // After a failed write-back the candidate is still on disk, so there are no old bytes to
    // compare.
    if (!c.failWriteBack) {
      EXPECT_EQ(ConfigBytes(), before);
    }
    EXPECT_EQ(fs::exists(ProfilePath()), c.profileKept);
  }
}

TEST_F(TransactionTest, ARunningGatewayIsReloadedWithTheCandidate) {
  running_ = true;
  auto r = Apply();
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_TRUE(r.value.Reloaded);
  EXPECT_FALSE(r.value.Rollback);
  // Comparing the whole list also fixes the order: the candidate is checked before the running
  // gateway is asked to take it, and no separate start follows.
  EXPECT_EQ(calls_, (std::vector<std::string>{"validate", "reload"}));
}

// The installation hands the configuration to the control service's group; the helper's rewrites,
// a write-back after a failed reload among them, must not take it away again.
TEST_F(TransactionTest, RewritesKeepTheOwnerGroupAndModeOfTheConfiguration) {
  // Asks the real process, not the pretended root in deps_, because the chown below has to
  // succeed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file another group";
  struct Case {
    std::string name;
    bool running;
    Error reloadErr;
  };
  std::vector<Case> cases = {
      {"written for the next start", false, {}},
      {"written back after a failed reload", true, gateway::NewReloadError("validation", base::New("core refused"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(config_.c_str(), 0, 4242), 0);
    // Differs from the 0640 a new file gets, so a rewrite that fell back to that default would
    // show up.
    ASSERT_EQ(::chmod(config_.c_str(), 0644), 0);
    running_ = c.running;
    reloadErr_ = c.reloadErr;
    auto r = Apply();
    EXPECT_EQ(r.ok(), !c.reloadErr);
    struct stat st{};
    ASSERT_EQ(::stat(config_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 4242u);
    // The wider mask takes in the set-user-ID, set-group-ID and sticky bits, which must not appear
    // either.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

// Most cases change one field of a healthy status, so the word can be traced to that field.
// "stopped" needs more than the gateway word: with RuntimeState still "active" the same word gives
// "degraded".
TEST(ReloadGatewayState, OneWordPerStatus) {
  auto healthy = [] {
    gateway::Status s;
    s.Gateway = "running";
    s.RuntimeState = "active";
    s.TUN = "ready";
    s.IPv4Takeover = "ready";
    return s;
  };
  struct Case {
    std::string name;
    std::function<void(gateway::Status&)> edit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"healthy", [](gateway::Status&) {}, "running"},
      {"stopped", [](gateway::Status& s) { s = {}; s.Gateway = "stopped"; s.RuntimeState = "none"; }, "stopped"},
      {"empty", [](gateway::Status& s) { s = {}; }, "unknown"},
      {"core error", [](gateway::Status& s) { s.MihomoError = "api down"; }, "unknown"},
      {"forwarding unknown", [](gateway::Status& s) { s.Forwarding = "unknown"; }, "unknown"},
      {"ipv6 failed", [](gateway::Status& s) { s.IPv6Takeover = "failed"; }, "degraded"},
      {"tun error", [](gateway::Status& s) { s.TUNError = "gone"; }, "degraded"},
      {"stopped with a record", [](gateway::Status& s) { s.Gateway = "stopped"; }, "degraded"},
  };
  for (const auto& c : cases) {
    auto s = healthy();
    c.edit(s);
    EXPECT_EQ(reloadGatewayState(s), c.want) << c.name;
  }
  EXPECT_EQ(reloadGatewayState(Result<gateway::Status>(base::New("x"))), "unknown");
}

// The arguments match a recovery that would otherwise succeed: configuration restored, validation
// phase, record present. The unreadable status alone must keep the gateway from being called
// ready.
TEST_F(TransactionTest, AnUnreadableStatusIsReportedAsUnknown) {
  statusErr_ = base::New("status timed out");
  running_ = true;
  auto r = restorePreviousGateway(base::Background(), config::Config{}, true,
                                  gateway::NewReloadError("validation", base::New("x")), deps_);
  EXPECT_EQ(r.rollback.GatewayState, "unknown");
  EXPECT_FALSE(r.rollback.PreviousGatewayReady);
  EXPECT_THAT(r.err.Message(), HasSubstr("inspect final gateway health: status timed out"));
}

// The helper can be killed at any moment of a transaction. Whatever step it dies at, the configuration
// it leaves loads and names a profile that exists (the old or the new one, never a mix), and the next
// apply, from the revision found on disk, goes through.
TEST_F(TransactionTest, AKilledHelperLeavesAWholeConfigurationAndTheNextApplyGoesThrough) {
  const std::string original = ConfigBytes();
  const std::string originalProfile = config::LoadRuntime(config_)->Mihomo.Profile;
  // The added YAML comment leaves the meaning of the profile alone but changes the payload, and
  // with it the file name.
  const std::string nextProfile = kProfile + "# next\n";
  struct Case {
    std::string step;
    bool reloadFails;
    bool newConfiguration;  // the configuration on disk after the kill is the candidate
  };
  // A checkpoint comes before its step. Dying at "write_config" therefore leaves the old
  // configuration, while dying at "reload" or "restore_config" leaves the candidate, already
  // written and not yet taken back.
  const std::vector<Case> cases = {
      {"write_profile", false, false},
      {"write_config", false, false},
      {"reload", false, true},
      {"restore_config", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(base::WriteFileAtomic(config_, original, 0640));
    fs::remove_all(dir_ + "/data");
    running_ = true;
    reloadErr_ = c.reloadFails ? base::New("core refused the configuration") : Error{};
    // SIGKILL cannot be caught, so no destructor or cleanup code runs, just as when the helper is
    // killed from outside.
    deps_.checkpoint = [step = c.step](std::string_view at) {
      if (at == step) ::raise(SIGKILL);
    };
    // The apply runs in a child process. Its file changes stay for the checks below, but what it
    // did to running_ and calls_ is lost with it.
    EXPECT_EXIT(Apply(), ::testing::KilledBySignal(SIGKILL), "");

    auto left = config::LoadRuntime(config_);
    ASSERT_TRUE(left) << left.error().Message();
    if (c.newConfiguration) {
      EXPECT_EQ(left->Mihomo.Profile, ProfilePath());
    } else {
      EXPECT_EQ(ConfigBytes(), original);
    }
    // The sample's own profile is accepted by name alone; an imported one must exist as a file.
    EXPECT_TRUE(fs::exists(left->Mihomo.Profile) || left->Mihomo.Profile == originalProfile) << left->Mihomo.Profile;

    // The next apply runs in the test process itself, which a checkpoint still in place could
    // kill.
    deps_.checkpoint = nullptr;
    reloadErr_ = {};
    auto next = Apply(nextProfile);
    ASSERT_TRUE(next.ok()) << next.err.Message();
    auto after = config::LoadRuntime(config_);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->Mihomo.Profile, ProfilePath(nextProfile));
    EXPECT_EQ(base::ReadFile(after->Mihomo.Profile).value(), nextProfile);
  }
}

// A snapshot of a missing file is a valid one, and restoring it means deleting whatever has
// appeared at the path since.
TEST_F(TransactionTest, SnapshotsPutFilesBackOrAway) {
  const std::string path = dir_ + "/f";
  auto missing = snapshotFile(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->exists);
  ASSERT_TRUE(base::WriteFileAtomic(path, "x", 0600));
  EXPECT_TRUE(restoreFile(path, *missing));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(restoreFile(path, *missing));  // already gone is fine

  // The mode differs from the 0600 of the overwrite below, so finding 0604 at the end proves that
  // it came from the snapshot.
  ASSERT_TRUE(base::WriteFileAtomic(path, "old", 0604));
  auto old = snapshotFile(path);
  ASSERT_TRUE(old);
  ASSERT_TRUE(base::WriteFileAtomic(path, "new", 0600));
  ASSERT_TRUE(restoreFile(path, *old));
  EXPECT_EQ(base::ReadFile(path).value(), "old");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0604u);
}

// The revision here is the digest of the loaded policy bundle, not the hash of the configuration
// file.
TEST_F(TransactionTest, DevicePolicySaveChecksRevisionAndKeepsTheFileOnFailure) {
  const std::string policyPath = dir_ + "/device-policy.json";
  const std::string before = base::ReadFile(policyPath).value();
  auto bundle = device::LoadPolicyBundle(policyPath);
  ASSERT_TRUE(bundle);

  EXPECT_EQ(applyDevicePolicy(base::Background(), config_, "", before, deps_).err.Message(),
            "device policy revision conflict");
  EXPECT_EQ(applyDevicePolicy(base::Background(), config_, bundle->Digest, "", deps_).err.Message(),
            "device policy payload must be between 1 byte and 10 MiB");
  // The revision is right and the size is allowed, so the refusal must come from the content.
  auto bad = applyDevicePolicy(base::Background(), config_, bundle->Digest, "{\"nope\": 1}", deps_);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(base::ReadFile(policyPath).value(), before);
  // No validation folder stays behind.
  for (const auto& e : fs::directory_iterator(dir_ + "/runtime"))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith(".device-policy-validation-")));
}

// The lock is already taken when the transaction asks for it. The transaction must give up at once
// without running its body, since waiting would hang this test.
TEST_F(TransactionTest, ABusyLifecycleLockIsTheConflictItIsAndChangesNothing) {
  auto cfg = config::LoadRecovery(config_);
  ASSERT_TRUE(cfg);
  auto held = runtime::AcquireLifecycleLock(*cfg);
  ASSERT_TRUE(held) << held.error().Message();
  const std::string before = ConfigBytes();
  bool ran = false;
  auto st = withConfigurationLock(config_, true, [&]() -> Status {
    ran = true;
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_FALSE(ran);
  // The exact text: the API handlers sort it into a conflict, not an internal error.
  EXPECT_EQ(st.error().Message(), "another gateway lifecycle operation is already running");
  // The error must also stay recognisable by identity, for callers that do not compare the text.
  EXPECT_TRUE(base::Is(st.error(), runtime::ErrLifecycleOperationInProgress()));
  EXPECT_EQ(ConfigBytes(), before);
}

}  // namespace
}  // namespace nimbrel::controlapi
