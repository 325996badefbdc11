// Device selections from every source, with the stand-in core up, down, slow, and holding its cache.
#include "internal/mihomo/compose/selections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/base/files.h"
#include "internal/device/bundle.h"
#include "internal/mihomo/api/cache_db.h"
#include "internal/mihomo/api/prepared_state.h"
#include "internal/mihomo/api/rest_client.h"
#include "internal/mihomo/api/stubcore_fixture_test.h"
#include "internal/runtime/paths.h"
#include "internal/runtime/state.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so tests do not collide. A select group starts on its
// first member, so device/tv/media reports HK until a test chooses JP. The group Other lacks the
// "device/" prefix and serves to show that such groups are left out.
constexpr const char* kCore = R"(external-controller: 127.0.0.1:0
secret: s3cret
profile: {store-selected: true}
proxies:
  - {name: Proxy-A, type: ss}
  - {name: Proxy-B, type: ss}
  - {name: HK, type: ss}
  - {name: JP, type: ss}
proxy-groups:
  - {name: device/tv/default, type: select, proxies: [Proxy-A, Proxy-B]}
  - {name: device/tv/media, type: select, proxies: [HK, JP]}
  - {name: Other, type: select, proxies: [Proxy-A, Proxy-B]}
rules:
  - MATCH,Other
)";

// Runs each test against its own configuration cfg_, with helpers that put one source of
// selections in place each: the applied snapshot, the gateway state or a cache file. A test
// combines them to see which source wins.
class SelectionsTest : public StubcoreTest {
 protected:
  void SetUp() override {
    StubcoreTest::SetUp();
    // The runtime directory must exist before the helpers store a snapshot or a state in it. The
    // fixture cache has a name other than cache.db, the file of the core itself, so a test can
    // tell which of the two was read.
    cfg_.Runtime.Dir = Path("run");
    ASSERT_TRUE(base::MkdirAll(cfg_.Runtime.Dir, 0755).ok());
    fixture_cache_ = Path("fixture-cache.db");
  }

  // The worked example is looked up below the source directory from the environment, or below the
  // current directory when that is not set. A failed load is recorded with EXPECT, since ASSERT
  // cannot be used in a function that returns a value, and an empty bundle is returned.
  device::PolicyBundle Bundle() {
    const char* src = std::getenv("NIMBREL_SOURCE_DIR");
    std::string file = std::string(src ? src : ".") + "/internal/device/testdata/worked_example.json";
    auto b = device::LoadPolicyBundle(file);
    EXPECT_TRUE(b.ok()) << b.error().Message();
    return b.ok() ? *b : device::PolicyBundle{};
  }

  // The applied snapshot, carrying selections of its own.
  void Snapshot(Selections selections) {
    device::PolicyBundle b = Bundle();
    b.Resolution = device::PolicyResolution{};
    b.Resolution->Selections = std::move(selections);
    ASSERT_TRUE(device::WritePolicyBundleSnapshot(runtime::NewPaths(cfg_).DevicePolicyApplied, b).ok());
  }

  // A stored state is all that devicePolicySelections looks for to treat the gateway as running;
  // whether the core then answers is up to the test.
  void GatewayRunning() {
    runtime::State st;
    st.BootSessionID = "boot";
    ASSERT_TRUE(runtime::SaveState(runtime::NewPaths(cfg_).StateFile, st).ok());
  }

  // Replaces the whole file by one that has a single bucket named "selected".
  void FixtureCache(std::vector<CacheEntry> entries) {
    ASSERT_TRUE(WriteCacheFile(fixture_cache_, BuildCacheImage({{"selected", std::move(entries)}})).ok());
  }

  std::string fixture_cache_;
};

TEST_F(SelectionsTest, CacheFileEntries) {
  EXPECT_TRUE(readDevicePolicySelections("")->empty());
  EXPECT_TRUE(readDevicePolicySelections(Path("absent.db"))->empty());
  // A valid database without the "selected" bucket gives an empty result and no error.
  ASSERT_TRUE(WriteCacheFile(fixture_cache_, BuildCacheImage({{"fakeip", {{"k", "v", false}}}})).ok());
  EXPECT_TRUE(readDevicePolicySelections(fixture_cache_)->empty());
  // Of four entries two remain: Proxy lacks the prefix and device/nested is a bucket, marked by
  // the true. The empty member of device/tv/media is kept as it is.
  FixtureCache({{"device/tv/default", "Proxy-B", false}, {"Proxy", "X", false}, {"device/nested", "", true},
                {"device/tv/media", "", false}});
  EXPECT_EQ(*readDevicePolicySelections(fixture_cache_),
            (Selections{{"device/tv/default", "Proxy-B"}, {"device/tv/media", ""}}));
  // A file that exists but is no database is an error, unlike the absent one above, and this is
  // the difference that sets the unavailable flag.
  ASSERT_TRUE(base::WriteFileAtomic(fixture_cache_, std::string(8192, 'x'), 0600).ok());
  EXPECT_THAT(readDevicePolicySelections(fixture_cache_).error().Message(), HasSubstr("invalid database"));
}

TEST_F(SelectionsTest, WithoutACoreTheCacheFileAddsToTheSnapshot) {
  Snapshot({{"device/tv/default", "Proxy-A"}, {"device/tv/media", "HK"}});
  cfg_.DevicePolicy.SelectionCachePath = fixture_cache_;
  FixtureCache({{"device/tv/media", "JP", false}});
  // No gateway state and no prepared record exist, so no core is asked. The cache replaces HK by
  // JP for the media group, and the default group, which the cache does not mention, keeps its
  // value from the snapshot.
  SelectionsRead r = devicePolicySelections(cfg_);
  EXPECT_FALSE(r.unavailable);
  EXPECT_EQ(r.selections, (Selections{{"device/tv/default", "Proxy-A"}, {"device/tv/media", "JP"}}));
}

TEST_F(SelectionsTest, ARunningCoreWinsOverItsCacheFile) {
  ASSERT_TRUE(Start(kCore));
  ASSERT_TRUE(SelectProxyGroup(base::Background(), cfg_, "device/tv/default", "Proxy-B").ok());
  ASSERT_TRUE(SelectProxyGroup(base::Background(), cfg_, "Other", "Proxy-B").ok());
  GatewayRunning();
  Snapshot({{"device/tv/other", "Proxy-A"}});
  cfg_.DevicePolicy.SelectionCachePath = fixture_cache_;
  // The cache names Proxy-A for the group in which the core has Proxy-B, so reading the file after
  // the core has answered would show up in the result.
  FixtureCache({{"device/tv/default", "Proxy-A", false}});
  SelectionsRead r = devicePolicySelections(cfg_);
  EXPECT_FALSE(r.unavailable);
  // Each entry has its own origin: Proxy-B was chosen in the core, HK is the first member of a
  // group nobody touched, and device/tv/other is known only to the snapshot. The choice made in
  // Other is absent because of its name.
  EXPECT_EQ(r.selections, (Selections{{"device/tv/default", "Proxy-B"}, {"device/tv/media", "HK"},
                                      {"device/tv/other", "Proxy-A"}}));
}

TEST_F(SelectionsTest, ACoreThatIsDownLeavesItsCacheFileBehind) {
  ASSERT_TRUE(Start(kCore));
  ASSERT_TRUE(SelectProxyGroup(base::Background(), cfg_, "device/tv/media", "JP").ok());
  core_->Stop();
  // The state still says that a gateway runs, so the core is asked first and the file is read only
  // after that query fails.
  GatewayRunning();
  cfg_.DevicePolicy.SelectionCachePath = Path("cache.db");  // the core's own file, now unlocked
  SelectionsRead r = devicePolicySelections(cfg_);
  EXPECT_FALSE(r.unavailable);
  // The file holds only choices that were made, so the default group, which the core would have
  // reported with its first member, does not appear.
  EXPECT_EQ(r.selections, (Selections{{"device/tv/media", "JP"}}));
}

TEST_F(SelectionsTest, ASlowCoreHoldingItsCacheMakesSelectionsUnavailable) {
  ASSERT_TRUE(Start(kCore));
  ASSERT_TRUE(SelectProxyGroup(base::Background(), cfg_, "device/tv/media", "JP").ok());
  GatewayRunning();
  Snapshot({{"device/tv/default", "Proxy-A"}});
  cfg_.DevicePolicy.SelectionCachePath = Path("cache.db");
  // The answer takes 5 s while the query gives up after 500 ms, and the core still holds the lock
  // on its cache, so the second source fails as well.
  Control({{"api_delay", "5s"}});
  auto start = std::chrono::steady_clock::now();
  SelectionsRead r = devicePolicySelections(cfg_);
  // The two waits add up to about 550 ms; the bound of 3 s leaves room for a busy machine and is
  // still below the delay of the core.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // gave up on the core instead of waiting 5 s
  EXPECT_TRUE(r.unavailable);
  // The choice of JP is known only to the core and its locked file, so just the snapshot entry is
  // left, together with the flag.
  EXPECT_EQ(r.selections, (Selections{{"device/tv/default", "Proxy-A"}}));
}

TEST_F(SelectionsTest, APreparedCoreIsAskedWhenNoGatewayRuns) {
  ASSERT_TRUE(Start(kCore));
  ASSERT_TRUE(SelectProxyGroup(base::Background(), cfg_, "device/tv/media", "JP").ok());
  // No gateway state is stored in this test, which is what makes devicePolicySelections turn to
  // the prepared record.
  PreparedState prepared;
  prepared.BootSessionID = "boot";
  prepared.APIAddr = cfg_.Mihomo.APIAddr;
  prepared.Secret = cfg_.Mihomo.Secret;
  prepared.DevicePolicyResolution = device::PolicyResolution{};
  // The two entries test both neighbours of the record: HK must lose to the live core, and Proxy-A
  // for device/pc/default must win over the snapshot.
  prepared.DevicePolicyResolution->Selections = {{"device/tv/media", "HK"}, {"device/pc/default", "Proxy-A"}};
  ASSERT_TRUE(base::MkdirAll(cfg_.Runtime.Dir + "/prepared-mihomo", 0700).ok());
  ASSERT_TRUE(base::WriteFileAtomic(preparedStatePath(cfg_), base::EncodeFile(ToJson(prepared)), 0600).ok());
  Snapshot({{"device/pc/default", "Proxy-B"}, {"device/tv/default", "Proxy-B"}});
  // Only the record holds the address and secret that reach the core, so a live answer proves that
  // they were taken from there.
  config::Config asking = cfg_;
  asking.Mihomo.APIAddr = "127.0.0.1:1";  // the gateway's own address: nobody there
  asking.Mihomo.Secret = "";
  SelectionsRead r = devicePolicySelections(asking);
  EXPECT_FALSE(r.unavailable);
  // The record beats the snapshot for device/pc/default, where the core has no such group. For
  // device/tv/default the core reports its first member, Proxy-A, over Proxy-B from the snapshot,
  // and for the media group JP over HK from the record.
  EXPECT_EQ(r.selections, (Selections{{"device/pc/default", "Proxy-A"}, {"device/tv/default", "Proxy-A"},
                                      {"device/tv/media", "JP"}}));
}

TEST_F(SelectionsTest, ResolvingAgainstTheAvailableTargets) {
  config::Config cfg = cfg_;
  cfg.Tailscale.Enabled = true;
  cfg.Tailscale.ExitNode = "exit";
  // Unsorted and with a duplicate on purpose: the result must be sorted and distinct, also after
  // the two Tailscale names are added.
  std::vector<std::string> imported = {"Proxy-B", "Proxy-A", "Proxy-B"};
  EXPECT_EQ(availableDeviceTargets(cfg, &imported),
            (std::vector<std::string>{"Proxy-A", "Proxy-B", "nimbrel/tailscale", "nimbrel/tailscale-exit"}));
  cfg.Tailscale.Enabled = false;
  cfg.UpstreamProxy.Enabled = true;
  cfg.UpstreamProxy.Name = "corp";
  EXPECT_EQ(availableDeviceTargets(cfg, nullptr), (std::vector<std::string>{"corp", "nimbrel-egress"}));

  // Every target offered: nothing is read, the earlier selections and flag are kept.
  device::PolicyBundle b = Bundle();
  b.Resolution = device::PolicyResolution{};
  b.Resolution->Selections = {{"device/tv/default", "Proxy-B"}};
  b.Resolution->SelectionsUnavailable = true;
  cfg_.DevicePolicy.Bundle = std::make_shared<const device::PolicyBundle>(b);
  cfg_.DevicePolicy.SelectionCachePath = fixture_cache_;
  // The cache disagrees with the carried selection, so an unneeded read would change Proxy-B to
  // Proxy-A below.
  FixtureCache({{"device/tv/default", "Proxy-A", false}});
  std::vector<std::string> all = {"HK", "JP", "Proxy-A", "Proxy-B"};
  // The earlier resolution has no available targets, so the lists differ and the bundle is
  // resolved anew, though without reading any selections.
  ASSERT_TRUE(resolveDevicePolicyTargets(cfg_, &all).ok());
  auto resolved = cfg_.DevicePolicy.Bundle;
  ASSERT_TRUE(resolved->Resolution);
  EXPECT_EQ(resolved->Resolution->Selections, (Selections{{"device/tv/default", "Proxy-B"}}));
  EXPECT_TRUE(resolved->Resolution->SelectionsUnavailable);
  // The same targets again: the bundle is current and stays the same object.
  ASSERT_TRUE(resolveDevicePolicyTargets(cfg_, &all).ok());
  // This compares the pointers, not the contents, and so shows that no new bundle was built.
  EXPECT_EQ(cfg_.DevicePolicy.Bundle, resolved);

  // A missing target: the selections are read (here from the cache file) and replace carried ones.
  std::vector<std::string> fewer = {"HK", "Proxy-A"};
  ASSERT_TRUE(resolveDevicePolicyTargets(cfg_, &fewer).ok());
  ASSERT_TRUE(cfg_.DevicePolicy.Bundle->Resolution);
  EXPECT_EQ(cfg_.DevicePolicy.Bundle->Resolution->Selections, (Selections{{"device/tv/default", "Proxy-A"}}));
  // The flag that was carried along as true is replaced by the result of this read, which
  // succeeded.
  EXPECT_FALSE(cfg_.DevicePolicy.Bundle->Resolution->SelectionsUnavailable);
  EXPECT_EQ(std::vector<std::string>(cfg_.DevicePolicy.Bundle->Resolution->AvailableTargets), fewer);
}

TEST_F(SelectionsTest, PreparingAttachesAndResolvesForTheProfileMode) {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  config::Config cfg = config::Default();
  cfg.Runtime.Dir = cfg_.Runtime.Dir;
  cfg.DevicePolicy.File = std::string(src ? src : ".") + "/internal/device/testdata/worked_example.json";
  cfg.DevicePolicy.SelectionCachePath = fixture_cache_;
  FixtureCache({{"device/tv/default", "Proxy-B", false}});
  // Counts the calls of the loader, to show in which profile mode it runs.
  int loads = 0;
  ImportedTargetsLoader loader = [&](const config::Config&) -> base::Result<std::vector<std::string>> {
    ++loads;
    return std::vector<std::string>{"Proxy-B", "Proxy-A", "JP"};
  };

  config::Config managed = cfg;
  ASSERT_TRUE(PrepareDevicePolicy(managed, loader).ok());
  ASSERT_TRUE(managed.DevicePolicy.Bundle && managed.DevicePolicy.Bundle->Resolution);
  // This configuration offers no targets, so the targets that the groups name are missing and the
  // choice is read from the cache file.
  EXPECT_TRUE(managed.DevicePolicy.Bundle->Resolution->AvailableTargets.empty());
  EXPECT_EQ(managed.DevicePolicy.Bundle->Resolution->Selections, (Selections{{"device/tv/default", "Proxy-B"}}));
  EXPECT_EQ(loads, 0);

  config::Config imported = cfg;
  imported.Mihomo.ProfileMode = "imported";
  ASSERT_TRUE(PrepareDevicePolicy(imported, loader).ok());
  EXPECT_EQ(loads, 1);
  // The loader returns its names unsorted; the stored list is sorted.
  EXPECT_EQ(std::vector<std::string>(imported.DevicePolicy.Bundle->Resolution->AvailableTargets),
            (std::vector<std::string>{"JP", "Proxy-A", "Proxy-B"}));

  config::Config broken = cfg;
  broken.Mihomo.ProfileMode = "imported";
  auto failing = [](const config::Config&) -> base::Result<std::vector<std::string>> {
    return base::New("read imported mihomo profile: open x: no such file or directory");
  };
  // The message must come through without a prefix or any other change.
  EXPECT_EQ(PrepareDevicePolicy(broken, failing).error().Message(),
            "read imported mihomo profile: open x: no such file or directory");
  // Attaching happens before the loader is called, so its error leaves a bundle that has no
  // resolution yet.
  ASSERT_TRUE(broken.DevicePolicy.Bundle);  // attached, not resolved
  EXPECT_FALSE(broken.DevicePolicy.Bundle->Resolution);

  // The one-argument form reads the profile named by mihomo.profile itself.
  config::Config from_file = cfg;
  from_file.Mihomo.ProfileMode = "imported";
  from_file.Mihomo.Profile = Path("profile.yaml");
  // The profile file is not written yet, so the first call fails while reading it; the same
  // configuration then succeeds once the file exists.
  auto missing = PrepareDevicePolicy(from_file);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().Message(), HasSubstr("read imported mihomo profile: "));
  ASSERT_TRUE(base::WriteFileAtomic(from_file.Mihomo.Profile,
                                    "proxies:\n  - {name: Proxy-A, type: ss, server: a.example, port: 1, cipher: "
                                    "aes-128-gcm, password: x}\nproxy-groups:\n  - {name: HK, type: select, proxies: "
                                    "[Proxy-A]}\nrules:\n  - MATCH,HK\n",
                                    0600).ok());
  auto loaded = PrepareDevicePolicy(from_file);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // Both kinds of names count as targets: HK is a proxy group and Proxy-A a proxy.
  EXPECT_EQ(std::vector<std::string>(from_file.DevicePolicy.Bundle->Resolution->AvailableTargets),
            (std::vector<std::string>{"HK", "Proxy-A"}));

  // With no policy file there is nothing to attach, and preparing succeeds without a bundle.
  config::Config none = cfg;
  none.DevicePolicy.File = "";
  ASSERT_TRUE(PrepareDevicePolicy(none, loader).ok());
  EXPECT_FALSE(none.DevicePolicy.Bundle);
}

}  // namespace
}  // namespace nimbrel::mihomo
