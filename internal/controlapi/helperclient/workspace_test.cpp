/*
 * Exercises the policy workspace helpers from request checks through composing, committing,
 * starting, running and previewing. The fixture gives each test its own gateway folder, and a
 * snapshot built there carries the configuration's revision and expected gateway state, which the
 * code under test compares with what is on disk before it acts. Candidates are built from that
 * snapshot and committed beside a base record that lets the earlier settings return. Core and
 * privileged operations are replaced by fakes, so results depend on files, locks and timing within
 * the test process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/config/file.h"
#include "internal/config/load.h"
#include "internal/config/sample_test_util.h"
#include "internal/controlapi/helperclient/control_config.h"
#include "internal/controlapi/helperclient/custom_dns_preview.h"
#include "internal/controlapi/helperclient/workspace_candidate.h"
#include "internal/controlapi/helperclient/workspace_run.h"
#include "internal/mihomo/compose/custom_dns.h"
#include "internal/mihomo/compose/profile_overlay.h"
#include "internal/runtime/lock.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

// The fixture writes this text to disk and tests also pass it as the caller's source. Both must
// stay byte for byte equal, because a SHA-256 digest decides whether they are the same profile.
const std::string kProfile =
    "proxies:\n  - {name: A, type: direct}\n  - {name: B, type: direct}\nproxy-groups:\n"
    "  - {name: G, type: select, proxies: [A, B]}\nrules:\n  - MATCH,G\n";
// The prepended rule doubles as a marker: finding its text in a composed file shows that the
// overlay was really applied.
const std::string kOverlay = "schema-version: 1\nenabled: true\nrules: {prepend: [\"DOMAIN,x.example,DIRECT\"]}\n";

// The defaults suit results where no delay or address matters, such as a failed measurement.
mihomo::ProxyDelayResult Delay(std::string name, std::string status, int64_t ms = 0, std::string url = "") {
  mihomo::ProxyDelayResult r;
  r.Name = std::move(name);
  r.Status = std::move(status);
  r.DelayMS = ms;
  r.TestURL = std::move(url);
  return r;
}
mihomo::ProxyHealth Node(std::string name, std::string type, bool probeable) {
  mihomo::ProxyHealth h;
  h.Name = std::move(name);
  h.Type = std::move(type);
  h.Probeable = probeable;
  return h;
}

// A gateway configuration in a folder of its own (the sample configuration, paths moved there).
class WorkspaceTest : public config::testing::SampleGatewayFolderTest {
 protected:
  // The profile is written but not yet named by the configuration; a test that wants it in use
  // calls Imported first.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SampleGatewayFolderTest::SetUp());
    fs::create_directories(dir_ + "/data");
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/data/profile.yaml", kProfile, 0640));
  }

  // A load failure is recorded and a default configuration returned, because a function that
  // returns a value cannot use the aborting ASSERT macros.
  config::Config Load() const {
    auto c = config::LoadRuntime(config_);
    EXPECT_TRUE(c) << c.error().Message();
    return c.value_or(config::Config{});
  }
  // Rewrites the configuration on disk through a load, change and render cycle. Take a Snapshot
  // after this call, not before, since the snapshot records the revision of the file as it then
  // stands.
  void Edit(const std::function<void(config::Config&)>& change) {
    config::Config c = Load();
    change(c);
    ASSERT_TRUE(base::WriteFileAtomic(config_, config::Render(c).value(), 0640));
  }
  // An empty digest stands for a profile whose source was never recorded, in which case the digest
  // of the profile file itself is what a caller's source must match.
  void Imported(const std::string& sourceDigest = "") {
    Edit([&](config::Config& c) {
      c.Mihomo.ProfileMode = "imported";
      c.Mihomo.Profile = dir_ + "/data/profile.yaml";
      c.Mihomo.ProfileSourceDigest = sourceDigest;
    });
  }
  // Reads the revision when called, so the result is current until the next write to the
  // configuration. The expected state is "stopped" because the fresh folder has no runtime state
  // file.
  PolicyWorkspaceInput Snapshot(std::string overlay = "", std::string source = "") const {
    PolicyWorkspaceInput in;
    in.Request.Action = "read";
    in.Revision = configRevision(config_);
    in.ExpectedGatewayState = "stopped";
    in.Overlay = std::move(overlay);
    in.Source = std::move(source);
    return in;
  }
};

TEST(WorkspaceRules, RequestAndSnapshotState) {
  auto req = [](std::string action, std::vector<std::string> names = {}, std::string group = "",
                std::string policy = "") {
    return PolicyWorkspaceRequest{std::move(action), std::move(group), std::move(policy), std::move(names)};
  };
  // One name repeated 129 times and 128 times puts the two lists on either side of the limit; if
  // repeats were dropped before counting, both would pass as a single node.
  std::vector<std::string> many(129, "A");
  std::vector<std::string> most(128, "A");
  struct Case {
    PolicyWorkspaceRequest r;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {req("read"), ""},
           {req("test", {" A ", "A"}), ""},
           {req("test", most), ""},
           {req("test", many), "choose between 1 and 128 nodes"},  // repeats still count as sent
           {req("test", {" ", ""}), "choose between 1 and 128 nodes"},
           {req("select", {}, "G", "A"), ""},
           {req("select", {}, "G", ""), "choose an available user policy group and member"},
           {req("select", {}, "nimbrel/mac-global", "A"), "choose an available user policy group and member"},
           {req("select", {}, "G", "nimbrel/mac-direct"), "choose an available user policy group and member"},
           {req("delete"), "unsupported policy workspace action"},
       }) {
    Status st = validatePolicyWorkspaceRequest(c.r);
    EXPECT_EQ(st ? "" : st.error().Message(), c.err) << c.r.Action << " " << c.r.Names.size();
  }

  // The same snapshot is checked against both answers to whether the gateway runs: an empty state
  // is refused outright, and a recorded one must agree with the actual one.
  PolicyWorkspaceInput in;
  in.ExpectedGatewayState = "";
  EXPECT_EQ(requirePolicyWorkspaceSnapshotState(in, false).error().Message(),
            "policy workspace snapshot has no valid gateway state; refresh policies");
  in.ExpectedGatewayState = "stopped";
  EXPECT_TRUE(requirePolicyWorkspaceSnapshotState(in, false));
  EXPECT_EQ(requirePolicyWorkspaceSnapshotState(in, true).error().Message(),
            "gateway state changed after the policy snapshot; refresh policies and retry");
  in.ExpectedGatewayState = "running";
  EXPECT_TRUE(requirePolicyWorkspaceSnapshotState(in, true));
}

TEST(WorkspaceMeasure, AtMostSixWorkersResultsInNameOrderEachReportedOnce) {
  // The names run from n100 to n119. Equal digit counts make text order the same as numeric order,
  // which the sorted comparison at the end relies on.
  std::vector<std::string> names;
  for (int i = 0; i < 20; ++i) names.push_back("n" + std::to_string(100 + i));
  std::atomic<int> running{0}, peak{0};
  std::mutex mu;
  std::vector<std::string> reported;
  // The callback can be entered by several workers at once, so the list it fills needs the lock.
  Context ctx = withPolicyWorkspaceResults(base::Background(), [&](const mihomo::ProxyDelayResult& r) {
    std::lock_guard lock(mu);
    reported.push_back(r.Name);
  });
  // With the sleep formula below, n100 waits 2 * (120 - 100) = 40 ms and n119 waits 2 ms.
  auto results = measurePolicyWorkspaceNodes(ctx, names, [&](const Context&, const std::string& name) {
    int now = ++running;
    int seen = peak.load();
    // Raises the peak without a lock. A failed exchange reloads the current peak into seen, so the
    // loop ends once this worker's count is stored or another worker has stored one at least as
    // high.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    // Later names finish first, so completion order differs from name order.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * (120 - std::stoi(name.substr(1)))));
    --running;
    return Delay(name, "reachable", 1);
  });
  EXPECT_LE(peak.load(), 6);
  // The lower bound shows that work really overlapped; a serial loop would satisfy the upper bound
  // as well.
  EXPECT_GE(peak.load(), 2);
  ASSERT_EQ(results.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(results[i].Name, names[i]);
  // Equality after sorting rules out a missing or repeated report, while the last check shows that
  // reports arrived in completion order and not in the order of the returned list.
  std::vector<std::string> sorted = reported;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, names);
  EXPECT_NE(reported, names);
}

TEST(WorkspaceMeasure, AnEndedContextLeavesTheRestUnmeasuredButKeepsFinishedResults) {
  // Thirty nodes at 60 ms each on six workers need five rounds, or about 300 ms. The 150 ms limit
  // allows roughly two rounds, about twelve nodes, and interrupts the third.
  std::vector<std::string> names;
  for (int i = 0; i < 30; ++i) names.push_back("n" + std::to_string(i));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 150ms);
  auto results = measurePolicyWorkspaceNodes(ctx, names, [](const Context& c, const std::string& name) {
    // Sleep yields true when the context ends first, so a measurement cut short returns "error".
    // The checks below then prove that such an answer was discarded.
    if (c.Sleep(60ms)) return Delay(name, "error");
    return Delay(name, "reachable", 60);
  });
  cancel();
  size_t measured = 0;
  for (const auto& r : results) {
    // A node that was not measured keeps its place in the list as an entry with an empty name.
    if (r.Name.empty()) continue;
    ++measured;
    EXPECT_EQ(r.Status, "reachable");  // a cut-short measurement is not passed off as a result
  }
  // The bounds are loose on purpose: the first round of six must finish even on a slow machine,
  // and the whole list must not.
  EXPECT_GE(measured, 6u);
  EXPECT_LT(measured, names.size());
}

TEST_F(WorkspaceTest, AnImportedProfileWithoutCompositionIsTheConfigurationAsItIs) {
  const std::string digest = base::Sha256Hex(kProfile);
  // The recorded digest matches the source given next, so the candidate can keep the existing
  // profile path and needs no base record.
  Imported(digest);
  auto built = workspaceCandidateFor(config_, Load(), Snapshot("", kProfile));
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_FALSE(built->base);
  EXPECT_EQ(built->candidate.Mihomo.Profile, dir_ + "/data/profile.yaml");

  // Other source bytes give another digest, and the mismatch is refused even though no overlay is
  // asked for.
  auto changed = workspaceCandidateFor(config_, Load(), Snapshot("", "proxies: []\n"));
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "selected profile changed");
}

TEST_F(WorkspaceTest, AManagedConfigurationWithTheOverlayComposesAndLaterReturnsToManaged) {
  // The upstream proxy is set so that the test can follow it: switched off in the candidate, kept
  // in the base record and restored at the end.
  Edit([](config::Config& c) {
    c.UpstreamProxy.Enabled = true;
    c.UpstreamProxy.Port = 8080;
    c.UpstreamProxy.Password = "s3cret";
  });
  const config::Config managed = Load();
  auto built = workspaceCandidateFor(config_, managed, Snapshot(kOverlay));
  ASSERT_TRUE(built) << built.error().Message();
  ASSERT_TRUE(built->base);
  const auto& m = built->candidate.Mihomo;
  EXPECT_EQ(m.ProfileMode, "imported");
  EXPECT_THAT(m.Profile, ::testing::StartsWith(dir_ + "/data/workspace-profile-"));
  EXPECT_EQ(m.ProfileOverlayDigest, mihomo::ProfileOverlayDigest(kOverlay));
  // The candidate and its base must name the same source, otherwise a later composition could not
  // tell which text it started from.
  EXPECT_EQ(m.ProfileSourceDigest, built->base->SourceDigest);
  // The composed candidate runs without the managed upstream proxy; its full settings, password
  // included, live on in the base record.
  EXPECT_FALSE(built->candidate.UpstreamProxy.Enabled);
  EXPECT_EQ(built->base->ProfileMode, "managed");
  EXPECT_EQ(built->base->UpstreamProxy, managed.UpstreamProxy);
  EXPECT_THAT(base::ReadFile(m.Profile).value(), HasSubstr("DOMAIN,x.example,DIRECT"));
  struct stat st {};
  ASSERT_EQ(::stat(m.Profile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // The same composition again names the same file and leaves it alone.
  auto again = workspaceCandidateFor(config_, managed, Snapshot(kOverlay));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->candidate.Mihomo.Profile, m.Profile);
  struct stat st2 {};
  ASSERT_EQ(::stat(m.Profile.c_str(), &st2), 0);
  // An unchanged inode rules out replacement by a renamed file, and an unchanged modification time
  // rules out a rewrite in place.
  EXPECT_EQ(st2.st_ino, st.st_ino);
  EXPECT_EQ(st2.st_mtim.tv_nsec, st.st_mtim.tv_nsec);

  // Committed, the configuration points at the workspace profile; the base record says where from.
  ASSERT_TRUE(persistPolicyWorkspaceCandidate(base::Background(), config_, managed, built->candidate, built->base));
  // The base record holds the saved upstream proxy with its password, hence owner-only 0600 where
  // the composed profile has 0640.
  ASSERT_EQ(::stat(policyWorkspaceBasePath(managed).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reloading from disk, not reusing the candidate, makes the way back start from what was really
  // committed.
  const config::Config committed = Load();
  EXPECT_EQ(committed.Mihomo.Profile, m.Profile);

  // Both documents off: managed mode, the earlier profile path and the saved upstream proxy return.
  auto back = workspaceCandidateFor(config_, committed, Snapshot());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_FALSE(back->base);
  EXPECT_EQ(back->candidate.Mihomo.ProfileMode, "managed");
  // The managed configuration had no profile path, so returning to it must clear the path and all
  // three digests, not leave the workspace file named.
  EXPECT_EQ(back->candidate.Mihomo.Profile, "");
  EXPECT_EQ(back->candidate.Mihomo.ProfileSourceDigest, "");
  EXPECT_EQ(back->candidate.Mihomo.ProfileOverlayDigest, "");
  EXPECT_EQ(back->candidate.Mihomo.ProfileCustomDNSDigest, "");
  EXPECT_EQ(back->candidate.UpstreamProxy, managed.UpstreamProxy);
}

// The caller's source is composed only when it is the profile the configuration already names; in
// managed mode it plays no part at all.
TEST_F(WorkspaceTest, ACallersSourceIsTakenOnlyWhenItIsTheConfiguredProfile) {
  // A valid profile with a recognisable node name, so a refusal can come from its digest alone and
  // any leak into a composed file is easy to find.
  const std::string foreign = "proxies:\n  - {name: Evil, type: direct}\nrules:\n  - MATCH,Evil\n";
  Imported();  // no recorded source digest: the profile file's own digest decides
  auto refused = workspaceCandidateFor(config_, Load(), Snapshot(kOverlay, foreign));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "selected profile changed");
  auto accepted = workspaceCandidateFor(config_, Load(), Snapshot(kOverlay, kProfile));
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->base->SourceDigest, base::Sha256Hex(kProfile));

  Edit([](config::Config& c) {
    c.Mihomo.ProfileMode = "managed";
    c.Mihomo.Profile = "";
  });
  // The source that was refused above is no obstacle here, and the missing name in the composed
  // file shows it was ignored, not merged.
  auto managed = workspaceCandidateFor(config_, Load(), Snapshot(kOverlay, foreign));
  ASSERT_TRUE(managed) << managed.error().Message();
  EXPECT_THAT(base::ReadFile(managed->candidate.Mihomo.Profile).value(), ::testing::Not(HasSubstr("Evil")));
}

TEST_F(WorkspaceTest, AProfileComposedElsewhereWithoutItsRawSource) {
  // An overlay digest with no source digest describes a profile that is already composed and whose
  // original text is unknown.
  Edit([&](config::Config& c) {
    c.Mihomo.ProfileMode = "imported";
    c.Mihomo.Profile = dir_ + "/data/profile.yaml";
    c.Mihomo.ProfileOverlayDigest = mihomo::ProfileOverlayDigest(kOverlay);
  });
  // The requested overlay has the digest already recorded, so nothing has to be composed and the
  // existing file stays in use.
  auto same = workspaceCandidateFor(config_, Load(), Snapshot(kOverlay));
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_FALSE(same->base);
  EXPECT_EQ(same->candidate.Mihomo.Profile, dir_ + "/data/profile.yaml");
  // Removing the overlay would need the text from before it was applied. That text cannot be
  // recovered from the composed profile, so the change is refused.
  auto other = workspaceCandidateFor(config_, Load(), Snapshot());
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "raw source is unavailable; import or select the source before changing its extension");
}

TEST_F(WorkspaceTest, TheStartChecksTheSnapshotBeforeAnythingIsComposed) {
  std::vector<std::string> calls;
  policyWorkspaceStartDeps deps;
  deps.geteuid = [] { return 0; };
  // Stands in for the real start and runs the commit callback itself, which is the point where the
  // configuration gets written. An empty call list therefore means that neither step was reached.
  deps.startLocked = [&](const Context&, const std::function<Status()>& commit, const config::Config&) {
    calls.push_back("start");
    return commit();
  };
  PolicyWorkspaceInput stale = Snapshot(kOverlay);
  stale.Revision = std::string(64, '0');
  EXPECT_EQ(startPolicyWorkspace(base::Background(), config_, stale, deps).error().Message(),
            "config revision conflict; retry gateway start");
  // Refusal must leave no trace: no start, no workspace folder and, in the loop below, no composed
  // profile.
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(dir_ + "/runtime/policy-workspace"));
  for (const auto& e : fs::directory_iterator(dir_ + "/data"))
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(::testing::StartsWith("workspace-profile-")));

  // Any effective user other than 0 is refused, even though this snapshot is current.
  deps.geteuid = [] { return 501; };
  EXPECT_EQ(startPolicyWorkspace(base::Background(), config_, Snapshot(kOverlay), deps).error().Message(),
            "privileged helper is required");

  // A runtime that appeared since the snapshot.
  deps.geteuid = [] { return 0; };
  // The presence of this file is enough to contradict the "stopped" state in the snapshot. It is
  // removed again so that the final start sees the state it expects.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/runtime/state.json", "{}\n", 0640));
  EXPECT_EQ(startPolicyWorkspace(base::Background(), config_, Snapshot(kOverlay), deps).error().Message(),
            "gateway state changed after the policy snapshot; refresh policies and retry");
  fs::remove(dir_ + "/runtime/state.json");

  // A good one commits at the start's own step.
  const std::string before = base::ReadFile(config_).value();
  ASSERT_TRUE(startPolicyWorkspace(base::Background(), config_, Snapshot(kOverlay), deps));
  EXPECT_EQ(calls, std::vector<std::string>{"start"});
  // The changed configuration and the base record are checked together because a composed profile
  // needs both to find its way back.
  EXPECT_NE(base::ReadFile(config_).value(), before);
  EXPECT_TRUE(fs::exists(dir_ + "/runtime/policy-workspace/base.json"));
}

TEST_F(WorkspaceTest, ACommitThatRendersTheSameTextLeavesTheFileAlone) {
  const config::Config cfg = Load();
  struct stat before {};
  ASSERT_EQ(::stat(config_.c_str(), &before), 0);
  // The same configuration serves as old and new and there is no base record, so the commit has
  // nothing to write.
  ASSERT_TRUE(persistPolicyWorkspaceCandidate(base::Background(), config_, cfg, cfg, std::nullopt));
  struct stat after {};
  ASSERT_EQ(::stat(config_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_FALSE(fs::exists(policyWorkspaceBasePath(cfg)));

  // A commit whose context ended after the base record was written takes the record back.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the outcome does not depend on timing.
  cancel();
  policyWorkspaceBase record;
  record.ProfileMode = "managed";
  EXPECT_FALSE(persistPolicyWorkspaceCandidate(ctx, config_, cfg, cfg, record));
  EXPECT_FALSE(fs::exists(policyWorkspaceBasePath(cfg)));
}

// Proxy core operations that answer from a fixed list and record what they were asked.
struct FakeCore {
  // Tests fill the lists before a run and may change them between runs; the fakes read the members
  // when called, not when deps() is built.
  std::vector<mihomo::ProxyGroup> groups;
  std::vector<mihomo::ProxyHealth> proxies;
  std::vector<std::string> calls;
  // Guards calls, because measurements are recorded from several workers at once.
  std::mutex mu;
  // How long each measurement takes. Zero answers at once; a larger value lets a context end in
  // the middle of one.
  std::chrono::milliseconds delay{0};

  // The returned functions capture this object by pointer, so it must outlive any run that uses
  // them.
  policyWorkspaceRunDeps deps() {
    policyWorkspaceRunDeps d;
    d.boot = [] { return runtime::BootSession{}; };
    d.prepareDevicePolicy = [](config::Config&) { return Status(); };
    d.render = [](const config::Config&) -> Result<std::string> { return std::string("rendered"); };
    d.prepareLocked = [this](const Context&, const config::Config&, const std::string&) -> Result<mihomo::PreparedState> {
      record("prepare");
      mihomo::PreparedState st;
      st.APIAddr = "127.0.0.1:1";
      return st;
    };
    d.fetchGroups = [this](const Context&, const config::Config&) -> Result<std::vector<mihomo::ProxyGroup>> {
      return groups;
    };
    d.fetchHealth = [this](const Context&, const config::Config&) -> Result<mihomo::ProxyHealthSnapshot> {
      // The address given here comes back in the results, which lets a test check that unmeasured
      // nodes also carry it.
      return mihomo::ProxyHealthSnapshot{"http://t.example/", proxies};
    };
    d.select = [this](const Context&, const config::Config&, const std::string& g, const std::string& m) {
      record("select " + g + " " + m);
      return Status();
    };
    d.measure = [this](const Context& ctx, const config::Config&, const std::string& name, const std::string& url,
                       std::chrono::milliseconds) {
      // Recorded before the wait, so a measurement that is later cut short still appears in calls.
      record("measure " + name);
      if (ctx.Sleep(delay)) return Delay(name, "error", 0, url);
      return Delay(name, "reachable", 3, url);
    };
    return d;
  }
  void record(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
};

TEST_F(WorkspaceTest, RunsRefuseUnavailableSelectionsAndNodesBeforeTouchingTheCore) {
  FakeCore core;
  core.groups = {{"G", "Selector", "A", {"A", "B"}}, {"nimbrel/mac-global", "Selector", "A", {"A"}}};
  // R exists but is not probeable, which separates "cannot be tested" from the missing node Z.
  core.proxies = {Node("A", "Direct", true), Node("R", "Reject", false)};
  PolicyWorkspaceInput in = Snapshot();
  struct Case {
    PolicyWorkspaceRequest req;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"select", "G", "C", {}}, "group or member is unavailable"},
           {{"select", "nimbrel/mac-global", "A", {}}, "choose an available user policy group and member"},
           {{"select", "H", "A", {}}, "group or member is unavailable"},
           {{"test", "", "", {"A", "R"}}, "node is unavailable or cannot be tested"},
           {{"test", "", "", {"Z"}}, "node is unavailable or cannot be tested"},
       }) {
    // Each case covers one reason: a member not in the group, a reserved group, an unknown group,
    // a mixed list where one bad node refuses the whole request, and an unknown node.
    in.Request = c.req;
    auto r = runPolicyWorkspace(base::Background(), config_, in, core.deps());
    ASSERT_FALSE(r) << c.req.Action;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  // "prepare" entries are allowed, since groups and nodes have to be fetched from a prepared core
  // before a choice can be judged.
  for (const auto& call : core.calls) EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("select")));
  for (const auto& call : core.calls) EXPECT_THAT(call, ::testing::Not(::testing::StartsWith("measure")));

  // Nothing reported: lists, never null; the prepared core answered.
  core.groups.clear();
  core.proxies.clear();
  in.Request = {"read", "", "", {}};
  auto read = runPolicyWorkspace(base::Background(), config_, in, core.deps());
  ASSERT_TRUE(read) << read.error().Message();
  base::Json j = ToJson(*read);
  EXPECT_EQ(j["mode"], "prepared");
  // Comparing with an empty array catches a null, which a client looping over the list would have
  // to treat separately.
  EXPECT_EQ(j["groups"], base::Json::array());
  EXPECT_EQ(j["health"]["proxies"], base::Json::array());
  EXPECT_EQ(j["revision"], configRevision(config_));

  // Stale revision, a state that moved, another lifecycle holder.
  in.Revision = std::string(64, '1');
  EXPECT_EQ(runPolicyWorkspace(base::Background(), config_, in, core.deps()).error().Message(),
            "config revision conflict; refresh policies");
  in = Snapshot();
  in.ExpectedGatewayState = "running";
  EXPECT_EQ(runPolicyWorkspace(base::Background(), config_, in, core.deps()).error().Message(),
            "gateway state changed after the policy snapshot; refresh policies and retry");
  in = Snapshot();
  Status inner;
  // The outer call holds the lifecycle lock while the run tries to take it, so the run has to fail
  // at once; waiting would hang the test. Its error is carried out through inner because the
  // callback's own result must be success.
  ASSERT_TRUE(runtime::WithLifecycleLock(Load(), [&]() -> Status {
    inner = Status(runPolicyWorkspace(base::Background(), config_, in, core.deps()).error());
    return {};
  }));
  EXPECT_EQ(inner.error().Message(), "another gateway lifecycle operation is already running");
}

// More nodes than the run's time allows: the measured ones keep their results, the rest answer as
// time-outs, and the run still answers.
TEST_F(WorkspaceTest, ARunWhoseBudgetEndsAnswersWithWhatWasMeasured) {
  FakeCore core;
  // At six workers and 400 ms a node, forty nodes need seven rounds, about 2.8 s. One second
  // leaves room for two full rounds, roughly twelve nodes.
  core.delay = 400ms;
  PolicyWorkspaceInput in = Snapshot();
  in.Request.Action = "test";
  for (int i = 0; i < 40; ++i) {
    std::string name = "n" + std::to_string(10 + i);
    core.proxies.push_back(Node(name, "Shadowsocks", true));
    in.Request.Names.push_back(name);
  }
  // The reserve leaves about a second for the tests.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kPolicyWorkspaceAnswerReserve + 1s);
  auto r = runPolicyWorkspace(ctx, config_, in, core.deps());
  cancel();
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->Results.size(), 40u);
  size_t reachable = 0, budget = 0;
  for (const auto& res : r->Results) {
    if (res.Status == "reachable") ++reachable;
    if (res.Error == kNodeBudgetExhausted) {
      ++budget;
      EXPECT_EQ(res.Status, "timeout");
      EXPECT_EQ(res.TestURL, "http://t.example/");
    }
  }
  EXPECT_GE(reachable, 6u);
  EXPECT_GT(budget, 0u);
  // The fake answers "error" when interrupted, so this sum also proves that no such answer reached
  // the caller: a node is either measured or out of time.
  EXPECT_EQ(reachable + budget, 40u);

  // A caller that cancels gets its cancellation, not a partial answer.
  auto [gone, goneCancel] = base::WithCancel(base::Background());
  // Cancels at 300 ms, before the first 400 ms measurement can finish. The thread owns a copy of
  // the cancel function because it runs detached.
  std::thread([c = goneCancel] {
    std::this_thread::sleep_for(300ms);
    c();
  }).detach();
  auto cancelled = runPolicyWorkspace(gone, config_, in, core.deps());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled()));
}

TEST_F(WorkspaceTest, ThePreviewReportsBlockersAndLeavesNothingBehind) {
  Imported();
  PolicyWorkspaceInput draft = Snapshot();
  draft.CustomDNS = mihomo::CustomDNSDocument{1, true, "hosts: {router.example: 10.0.0.1}\ndns: {}\n"};
  // Called after each stage, it returns what remains in the runtime folder, so a stage that
  // forgets its temporary files fails where it happened.
  auto leftovers = [&] {
    std::vector<std::string> names;
    // The lock file stays by design; it is the lifecycle lock's, not the preview's.
    for (const auto& e : fs::directory_iterator(dir_ + "/runtime"))
      if (e.path().filename() != ".gateway-lifecycle.lock") names.push_back(e.path().filename().string());
    return names;
  };

  // A candidate that cannot be built is one blocker and nothing else.
  draft.Overlay = "schema-version: 2\nenabled: true\n";
  auto blocked = previewCustomDNS(base::Background(), config_, draft);
  ASSERT_TRUE(blocked) << blocked.error().Message();
  ASSERT_EQ(blocked->Blockers.size(), 1u);
  EXPECT_EQ(blocked->FinalYAML, "");
  // The draft text is returned even when blocked, while the final text stays empty because there
  // was nothing to render.
  EXPECT_EQ(blocked->CustomYAML, draft.CustomDNS->YAML);
  EXPECT_TRUE(leftovers().empty());

  draft.Overlay = "";
  auto ok = previewCustomDNS(base::Background(), config_, draft);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_THAT(ok->FinalYAML, HasSubstr("router.example"));
  EXPECT_FALSE(ok->Changes.empty());
  EXPECT_THAT(ok->Warnings, ::testing::Contains(
                                "configuration preview only; actual Mac TUN and downstream DNS queries have not been tested"));
  EXPECT_TRUE(leftovers().empty());

  // With the document switched off the preview still succeeds, but the warning about untested DNS
  // queries no longer applies.
  draft.CustomDNS->Enabled = false;
  auto off = previewCustomDNS(base::Background(), config_, draft);
  ASSERT_TRUE(off) << off.error().Message();
  for (const auto& w : off->Warnings) EXPECT_THAT(w, ::testing::Not(HasSubstr("preview only")));

  PolicyWorkspaceInput select = draft;
  // A preview accepts the "read" action; a selection would change the core, so it is refused even
  // with a current revision.
  select.Request = {"select", "G", "A", {}};
  EXPECT_EQ(previewCustomDNS(base::Background(), config_, select).error().Message(),
            "custom DNS preview requires a read-only draft snapshot");
  PolicyWorkspaceInput stale = draft;
  stale.Revision = "";
  EXPECT_EQ(previewCustomDNS(base::Background(), config_, stale).error().Message(),
            "config revision conflict; refresh custom DNS preview");
  EXPECT_TRUE(leftovers().empty());
}

}  // namespace
}  // namespace nimbrel::controlapi
