/*
 * Runs reload and the core restart against a World of pretend processes, with real state, log and
 * configuration files in a temporary folder. A typical test starts the gateway quietly, scripts a
 * failure or changes the record, runs one action and then compares the error, the reported phases,
 * the live processes and the saved state. Failures must be set after that first start, or they
 * would hit it instead of the action under test. The archive tests need no World, as they work on
 * names and files alone.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/gateway/fake_world_test_util.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::gateway {
namespace {

using testing::FakeManager;
using testing::pidCall;
using testing::Recording;
using testing::StartQuietly;
using testing::TempFolder;
using testing::TestConfig;
using testing::V;
using testing::World;

// Looks for leftovers of the candidate check directly under dir. Calling rfind with position 0
// tests for the prefix alone.
bool ReloadFoldersLeft(const std::string& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(".nimbrel-reload-", 0) == 0) return true;
  }
  return false;
}

TEST(ReloadErrorTest, NamesThePhase) {
  Error cause = base::New("boom");
  struct Case {
    std::string_view phase;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{kReloadPhaseValidation, "reload candidate validation failed: boom"},
                                         {kReloadPhaseStop, "reload stop failed: boom"},
                                         {kReloadPhaseStart, "reload start failed after gateway stop: boom"}}) {
    Error e = NewReloadError(c.phase, cause);
    EXPECT_EQ(e.Message(), c.want);
    const ReloadError* re = base::As<ReloadError>(e);
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->Phase, c.phase);
    // The wrapper must keep its cause, so that a caller can still match the original error beneath
    // the phase.
    EXPECT_TRUE(base::Is(e, cause));
  }
}

TEST(ReloadTest, RefusesWithoutARunningGateway) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  EXPECT_EQ(m.reload(Recording(&w)).error().Message(), "gateway is not running; run start instead");
  // The missing record is noticed before anything else is reported, so a single phase appears.
  EXPECT_EQ(w.phases(), V({"checking_runtime"}));
  StartQuietly(w, m);
  // The saved record belongs to boot-1, so changing the World's boot makes it stale without
  // touching any process.
  w.bootID = "boot-2";
  EXPECT_EQ(m.reload(base::Background()).error().Message(),
            "gateway runtime was interrupted by a system reboot; run stop to clean the interrupted runtime, then "
            "start the gateway");
  w.bootID = "boot-1";
  runtime::State st = runtime::LoadState(m.paths.StateFile)->state;
  // Kills dnsmasq alone. The core still runs, but one missing process is enough for the refusal.
  w.kill(static_cast<int>(st.PIDDNSMasq), "");
  EXPECT_EQ(m.reload(base::Background()).error().Message(),
            "gateway is degraded; reload requires both DHCP/DNS and mihomo to be running");
}

TEST(ReloadTest, ARejectedCandidateLeavesTheGatewayUntouched) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  // Processes and state file are copied before the reload, so that any change made by a rejected
  // candidate shows up.
  auto before = w.procs;
  std::string stateBefore = *base::ReadFile(m.paths.StateFile);
  // Fails the last step of the candidate check, so all the earlier ones have run and written their
  // files by then.
  w.fail["mihomo.ValidateWrittenConfig"] = base::New("mihomo config validation failed: exit status 1: bad rule");
  base::Status s = m.reload(Recording(&w));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(),
            "reload candidate validation failed: mihomo config validation failed: exit status 1: bad rule");
  EXPECT_EQ(base::As<ReloadError>(s.error())->Phase, "validation");
  // The list ends with the candidate's last phase: neither the stop nor the start has begun.
  EXPECT_EQ(w.phases(), V({"checking_runtime", "validating_network", "checking_reservations", "preparing_config",
                           "validating_config"}));
  EXPECT_EQ(w.procs, before);
  EXPECT_EQ(*base::ReadFile(m.paths.StateFile), stateBefore);
  // The temporary folder must go on failure too, not just after a reload that succeeds.
  EXPECT_FALSE(ReloadFoldersLeft(tmp.path));
}

TEST(ReloadTest, StopsAndStartsAgain) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  runtime::State old = runtime::LoadState(m.paths.StateFile)->state;
  ::testing::internal::CaptureStdout();
  base::Status s = m.reload(Recording(&w));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  runtime::State now = runtime::LoadState(m.paths.StateFile)->state;
  EXPECT_NE(now.PIDMihomo, old.PIDMihomo);
  EXPECT_FALSE(w.alive(static_cast<int>(old.PIDMihomo)));
  // One dnsmasq and one core: the old pair is gone and no extra process is left.
  EXPECT_EQ(w.procs.size(), 2u);
  auto p = w.phases();
  // The candidate's phases come first, before those of the stop and the start.
  EXPECT_EQ(std::vector<std::string>(p.begin(), p.begin() + 5),
            V({"checking_runtime", "validating_network", "checking_reservations", "preparing_config",
               "validating_config"}));
  EXPECT_EQ(std::count(p.begin(), p.end(), "checking_runtime"), 3);  // the reload's, the stop's, the start's
  EXPECT_EQ(p.back(), "applying_firewall");
  EXPECT_FALSE(ReloadFoldersLeft(tmp.path));
}

TEST(ReloadTest, AFailedNewStartNamesThePhase) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  // The candidate check starts no service, so this failure passes validation and shows up after
  // the old gateway has been stopped.
  w.fail["dhcp.Start"] = base::New("port 53 busy");
  ::testing::internal::CaptureStdout();
  base::Status s = m.reload(base::Background());
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "reload start failed after gateway stop: port 53 busy");
  // The failed start leaves neither a process nor a state file behind, so the next action sees a
  // gateway that is not running.
  EXPECT_TRUE(w.procs.empty());
  EXPECT_FALSE(base::FileExists(m.paths.StateFile));
}

TEST(ArchiveTest, NamesTheArchiveBeforeTheExtension) {
  using namespace std::chrono;
  // All nine digits of the fraction are set, so a stamp with fewer would differ.
  base::Time t = base::Time(sys_days(year(2025) / 1 / 31).time_since_epoch() + hours(23) + minutes(59) + seconds(59) +
                            nanoseconds(123456789));
  EXPECT_EQ(archiveName("/r/logs/mihomo.log", t), "/r/logs/mihomo-before-restart-20250131T235959.123456789Z.log");
  EXPECT_EQ(archiveName("/r/logs/mihomo", t), "/r/logs/mihomo-before-restart-20250131T235959.123456789Z");
  // The dot in the folder /r.d is ignored, and of the two extensions just .gz moves behind the
  // stamp.
  EXPECT_EQ(archiveName("/r.d/logs/core.tar.gz", t), "/r.d/logs/core.tar-before-restart-20250131T235959.123456789Z.gz");
  base::Time whole = base::Time(sys_days(year(2025) / 1 / 31).time_since_epoch());
  // Midnight with no fraction checks that each part is padded with zeros.
  EXPECT_EQ(archiveName("/l/m.log", whole), "/l/m-before-restart-20250131T000000.000000000Z.log");
}

TEST(ArchiveTest, MovesTheLogOrReportsItsAbsence) {
  TempFolder tmp;
  std::string log = tmp.path + "/mihomo.log";
  // A missing log is a success with an empty path, which lets the first restart go on without an
  // archive.
  EXPECT_EQ(*archiveMihomoLog(log, base::Now()), "");
  ASSERT_TRUE(base::WriteFileAtomic(log, "old run\n", 0640).ok());
  std::string archived = *archiveMihomoLog(log, base::Now());
  EXPECT_FALSE(base::FileExists(log));
  EXPECT_EQ(*base::ReadFile(archived), "old run\n");
  EXPECT_NE(archived.find("mihomo-before-restart-"), std::string::npos);
}

// With both system DNS and system proxy on, a restart has to restore and enable DNS while it
// leaves the proxy alone unless it fails.
config::Config DNSConfig(const std::string& dir) {
  config::Config c = TestConfig(dir);
  c.Transparent.Mode = "tun";
  c.Transparent.TUNAutoRoute = true;
  c.LocalSystemDNS.Enabled = true;
  c.LocalSystemProxy.Enabled = true;
  return c;
}

TEST(RestartTest, ReplacesTheCoreAndArchivesItsLog) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, DNSConfig(tmp.path));
  StartQuietly(w, m);
  // Written by hand so that there is something to archive.
  ASSERT_TRUE(base::WriteFileAtomic(m.paths.MihomoLog, "old core\n", 0640).ok());
  runtime::State old = runtime::LoadState(m.paths.StateFile)->state;
  ::testing::internal::CaptureStdout();
  base::Status s = m.restartMihomo(Recording(&w));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // DNS is restored before the old core stops and enabled after the new one starts, so the Mac
  // uses its own DNS while no core runs.
  EXPECT_EQ(w.phases(), V({"checking_runtime", "validating_config", "restoring_system_dns", "stopping_mihomo",
                           "starting_mihomo", "enabling_system_dns"}));
  runtime::State now = runtime::LoadState(m.paths.StateFile)->state;
  EXPECT_NE(now.PIDMihomo, old.PIDMihomo);
  // The same dnsmasq pid shows that the core alone was replaced.
  EXPECT_EQ(now.PIDDNSMasq, old.PIDDNSMasq);
  EXPECT_FALSE(w.alive(static_cast<int>(old.PIDMihomo)));
  // The time was set to zero before the stop, so a value here proves that it was saved again after
  // DNS was enabled.
  EXPECT_FALSE(base::IsZeroTime(now.LocalSystemDNS->VerifiedAt));
  EXPECT_EQ(w.dnsServers, V({"114.114.114.114"}));
  EXPECT_TRUE(w.proxyOn);  // never re-applied, never restored on success
  EXPECT_EQ(w.callsOf({"proxy."}).size(), 0u);
  // The old core stays in the record until it is stopped; the new one is saved as soon as it exists.
  ASSERT_GE(w.saves.size(), 2u);
  EXPECT_EQ(w.saves[0].PIDMihomo, old.PIDMihomo);
  EXPECT_EQ(w.saves[1].PIDMihomo, now.PIDMihomo);
  EXPECT_FALSE(base::FileExists(m.paths.MihomoLog));
  EXPECT_NE(out.find(fmt::format("mihomo restarted with pid {}\n", now.PIDMihomo)), std::string::npos);
  EXPECT_NE(out.find("previous mihomo log archived at " + tmp.path + "/runtime/logs/mihomo-before-restart-"),
            std::string::npos);
}

TEST(RestartTest, Preconditions) {
  TempFolder tmp;
  World w;
  config::Config c = TestConfig(tmp.path);
  Manager m = FakeManager(&w, c);
  EXPECT_EQ(m.restartMihomo(base::Background()).error().Message(), "gateway is not running; run start instead");
  StartQuietly(w, m);
  // The imported profile the record was started with differs from the configured one.
  std::string profile = tmp.path + "/profile.yaml";
  ASSERT_TRUE(base::WriteFileAtomic(profile, "proxies: []\n", 0600).ok());
  // A copy, so that m keeps its own profile settings for the last check. The digest of the copy's
  // profile differs from the recorded one.
  Manager imported = m;
  imported.cfg.Mihomo.ProfileMode = "imported";
  imported.cfg.Mihomo.Profile = profile;
  EXPECT_EQ(imported.restartMihomo(base::Background()).error().Message(),
            "desired imported mihomo profile differs from the applied runtime; run reload instead");
  w.fail["mihomo.ValidateWrittenConfig"] = base::New("bad");
  EXPECT_EQ(m.restartMihomo(base::Background()).error().Message(), "prepared mihomo config validation failed: bad");
  // Holds for all the refusals above: the old core was not asked to stop.
  EXPECT_TRUE(w.callsOf({"mihomo.Stop"}).empty());
}

TEST(RestartTest, AReplacementWithoutIdentityIsStoppedAndTheProxyGivenBack) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, DNSConfig(tmp.path));
  StartQuietly(w, m);
  int calls = 0;
  auto real = m.deps.processFingerprint;
  m.deps.processFingerprint = [&](int pid) -> Result<std::string> {
    // Counting begins after the gateway has started, so the first call is the one for the
    // replacement core. Later calls work again.
    if (++calls == 1) return base::New("ps: no output");
    return real(pid);
  };
  ::testing::internal::CaptureStderr();
  base::Status s = m.restartMihomo(Recording(&w));
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(s.ok());
  // The bare text shows the path for a core that could not be recorded, which adds no prefix.
  EXPECT_EQ(s.error().Message(), "ps: no output");
  // The restart leaves no core behind, so the Mac must not keep sending its traffic to the proxy.
  EXPECT_FALSE(w.proxyOn);
  EXPECT_EQ(w.procs.size(), 1u);  // dnsmasq alone
  // The pid was first saved without a fingerprint and then set back to 0 once the core's service
  // had stopped it.
  EXPECT_EQ(runtime::LoadState(m.paths.StateFile)->state.PIDMihomo, 0);
}

TEST(RestartTest, AnUnownedDNSSnapshotIsDropped) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, DNSConfig(tmp.path));
  StartQuietly(w, m);
  runtime::State st = runtime::LoadState(m.paths.StateFile)->state;
  // Changed in the saved file, as the restart reads its state from there. A snapshot that is not
  // owned is neither restored nor enabled again.
  st.LocalSystemDNS->Owned = false;
  ASSERT_TRUE(runtime::SaveState(m.paths.StateFile, st).ok());
  ::testing::internal::CaptureStdout();
  base::Status s = m.restartMihomo(Recording(&w));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(s.ok());
  auto p = w.phases();
  EXPECT_EQ(std::count(p.begin(), p.end(), "restoring_system_dns"), 0);
  EXPECT_EQ(std::count(p.begin(), p.end(), "enabling_system_dns"), 0);
  EXPECT_FALSE(runtime::LoadState(m.paths.StateFile)->state.LocalSystemDNS.has_value());
}

TEST(RestartTest, AnOldCoreThatWillNotStopIsPutBack) {
  TempFolder tmp;
  World w;
  Manager m = FakeManager(&w, TestConfig(tmp.path));
  StartQuietly(w, m);
  runtime::State st = runtime::LoadState(m.paths.StateFile)->state;
  // The scripted stop fails and leaves the process alive, so the restart must end before a second
  // core is started.
  w.fail["mihomo.Stop"] = base::New("operation not permitted");
  base::Status s = m.restartMihomo(base::Background());
  EXPECT_EQ(s.error().Message(), fmt::format("stop mihomo pid {}: operation not permitted", st.PIDMihomo));
  // The record was saved before the stop with the old core still in it, so a later stop can find
  // that core.
  EXPECT_EQ(runtime::LoadState(m.paths.StateFile)->state.PIDMihomo, st.PIDMihomo);
}

}  // namespace
}  // namespace nimbrel::gateway
