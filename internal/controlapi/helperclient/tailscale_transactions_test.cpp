/*
 * Exercises the Tailscale settings update from raw fields to files on disk: normalizing a request,
 * decoding and encoding its JSON, applying it as a transaction, and removing the saved identity.
 * The first three tests call the normalizer and the codec directly, with no files. The fixture
 * tests run the transaction on real files in a private folder, while callbacks stand in for the
 * user id, validation, gateway state, reload, start and status. A test steers those callbacks by
 * setting fixture fields before it saves, and reads the recorded call list afterwards. A save
 * needs the digest of the configuration as it stands on disk, so the revision is taken anew after
 * a write.
 */
#include "internal/controlapi/helperclient/tailscale_transactions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/config/load.h"
#include "internal/config/sample_test_util.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::controlapi {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// Uses lstat, so a symlink reports its own mode and not that of its target. A failed lookup gives
// 0, which differs from the modes expected below, so a missing file fails the check.
mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(TailscaleNormalize, FieldsAreTrimmedDefaultedAndDeduplicated) {
  TailscaleUpdateRequest r;
  r.Settings.DisplayName = "  ";
  r.Settings.Hostname = " Office-MAC ";
  // Both trailing slashes must go, along with the outer spaces.
  r.Settings.ControlURL = " https://hs.example.com// ";
  r.AuthKey = "  tskey-abc\n";
  // The leading "*." and "." are stripped and letters lowered, so the first three entries collapse
  // into one "corp.example". The blank entry is dropped without an error.
  r.Settings.MagicDNSSuffixes = {"*.Corp.Example", ".corp.example", "corp.example", " ", "lab.example"};
  r.Settings.PeerCIDRs = {"10.1.2.3", " 10.1.2.3/32 ", "10.1.2.3/8", "fe80::1%en0", "fd7a::5/64"};
  r.Settings.SubnetRoutes = {"192.168.7.9/24"};
  // Set to false on purpose: the subnet route above must switch it on during normalization.
  r.Settings.AcceptRoutes = false;
  r.Settings.AllowedDevices = {" tv ", "tv", "", "phone"};
  r.Settings.ExitNode = "  ";
  // The exit node is blank once trimmed, so this flag has nothing to apply to and must be cleared.
  r.Settings.ExitNodeAllowLANAccess = true;
  ASSERT_TRUE(normalizeTailscaleUpdate(r));
  const auto& s = r.Settings;
  EXPECT_EQ(s.DisplayName, "Tailnet");
  EXPECT_EQ(s.Hostname, "office-mac");
  EXPECT_EQ(s.ControlURL, "https://hs.example.com");
  EXPECT_EQ(r.AuthKey, "tskey-abc");
  EXPECT_EQ(s.MagicDNSSuffixes, (std::vector<std::string>{"corp.example", "lab.example"}));
  EXPECT_EQ(s.PeerCIDRs, (std::vector<std::string>{"10.1.2.3/32", "10.0.0.0/8", "fe80::1/128", "fd7a::/64"}));
  EXPECT_EQ(s.SubnetRoutes, (std::vector<std::string>{"192.168.7.0/24"}));
  EXPECT_TRUE(s.AcceptRoutes) << "subnet routes need accepted routes";
  EXPECT_EQ(s.AllowedDevices, (std::vector<std::string>{"tv", "phone"}));
  EXPECT_EQ(s.ExitNode, "");
  EXPECT_FALSE(s.ExitNodeAllowLANAccess) << "LAN access belongs to an exit node";

  // A second request covers what the first cannot: allowing all devices empties the explicit list,
  // and a hostname and control URL that were never set receive their defaults.
  TailscaleUpdateRequest d;
  d.Settings.AllowAllDevices = true;
  d.Settings.AllowedDevices = {"tv"};
  ASSERT_TRUE(normalizeTailscaleUpdate(d));
  EXPECT_TRUE(d.Settings.AllowedDevices.empty());
  EXPECT_EQ(d.Settings.Hostname, "nimbrel-mac");
  EXPECT_EQ(d.Settings.ControlURL, config::kDefaultControlURL);
}

TEST(TailscaleNormalize, BadEntriesFailTheWholeSave) {
  struct Case {
    std::string name;
    std::function<void(TailscaleUpdateRequest&)> edit;
    std::string want;
  };
  // The messages quote the entry after trimming, so "nas\n" is reported as "nas" and " " as "". A
  // blank peer is an error, unlike a blank device or DNS suffix, which is dropped.
  std::vector<Case> cases = {
      {"key with inner space", [](auto& r) { r.AuthKey = "tskey abc"; }, "tailscale auth key must not contain whitespace"},
      {"key with inner tab", [](auto& r) { r.AuthKey = "tskey\tabc"; }, "tailscale auth key must not contain whitespace"},
      {"empty peer", [](auto& r) { r.Settings.PeerCIDRs = {"10.0.0.1", " "}; },
       "tailscale peer targets: \"\" is not an IP address or CIDR"},
      {"name as peer", [](auto& r) { r.Settings.PeerCIDRs = {"nas\n"}; },
       "tailscale peer targets: \"nas\" is not an IP address or CIDR"},
      {"bad route", [](auto& r) { r.Settings.SubnetRoutes = {"10.0.0.0/33"}; },
       "tailscale subnet routes: \"10.0.0.0/33\" is not an IP address or CIDR"},
  };
  for (const auto& c : cases) {
    TailscaleUpdateRequest r;
    c.edit(r);
    EXPECT_EQ(normalizeTailscaleUpdate(r).error().Message(), c.want) << c.name;
  }
}

TEST(TailscaleRecord, DecodesStrictlyAndWritesTheCanonicalPayload) {
  TailscaleUpdateRequest r;
  // The null for exit_node checks that a field may be present without a value and still decode.
  auto doc = base::DecodeStrict(R"({"enabled":true,"peer_cidrs":["10.0.0.1"],"auth_key":"k","exit_node":null})");
  ASSERT_TRUE(DecodeRecord(*doc, r));
  EXPECT_TRUE(r.Settings.Enabled);
  EXPECT_EQ(r.AuthKey, "k");
  base::Json out = ToJson(r);
  // This holds only while the JSON type keeps insertion order: sorted by name, "allowed_devices"
  // would come before "enabled".
  EXPECT_EQ(out.begin().key(), "enabled");
  EXPECT_EQ(out.back(), "k") << "auth_key comes last";
  r.AuthKey.clear();
  // An empty key leaves the field out altogether, whereas an empty device list is still written as
  // an array and not as null.
  EXPECT_FALSE(ToJson(r).contains("auth_key"));
  EXPECT_TRUE(ToJson(r)["allowed_devices"].is_array());

  TailscaleUpdateRequest bad;
  EXPECT_EQ(DecodeRecord(*base::DecodeStrict(R"({"tailnet":1})"), bad).error().Message(), "json: unknown field \"tailnet\"");
  EXPECT_EQ(DecodeRecord(*base::DecodeStrict(R"({"enabled":"yes"})"), bad).error().Message(),
            "json: cannot unmarshal string into Go struct field TailscaleUpdateRequest.enabled of type bool");
  EXPECT_EQ(DecodeRecord(*base::DecodeStrict(R"({"peer_cidrs":[1]})"), bad).error().Message(),
            "json: cannot unmarshal number into Go struct field TailscaleUpdateRequest.peer_cidrs of type string");
}

// A gateway configuration in a folder of its own, gateway operations that record what they are asked.
class TailscaleTransactionTest : public config::testing::SampleGatewayFolderTest {
 protected:
  // A fatal failure in the base SetUp returns from that function only, so the macro is needed to
  // stop here too. Loading the sample first shows that later failures come from the transaction
  // and not from a broken starting file.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SampleGatewayFolderTest::SetUp());
    ASSERT_TRUE(config::Load(config_));
    key_ = dir_ + "/data/tailscale-auth-key";
    state_ = dir_ + "/data/tailscale";

    // Pretends to be root so that the transaction passes its privilege check under an ordinary
    // user.
    deps_.geteuid = [] { return 0; };
    deps_.validate = [this](const config::Config& c) -> Status {
      calls_.push_back("validate");
      validated_ = c;
      keyAtValidation_ = base::ReadFile(key_).value_or("<none>");
      return validateErr_;
    };
    // The flag is read at call time, so a test can set running_ after SetUp has installed the
    // callback.
    deps_.stateExists = [this](const config::Config&) -> Result<bool> { return running_; };
    deps_.reload = [this](const Context&, const config::Config&) -> Status {
      calls_.push_back("reload");
      return reloadErr_;
    };
    deps_.start = [this](const Context&, const config::Config&) -> Status {
      calls_.push_back("start");
      return {};
    };
    // A healthy gateway without TUN: reloadGatewayState maps these values to "running".
    deps_.status = [](const Context&, const config::Config&) -> Result<gateway::Status> {
      gateway::Status s;
      s.Gateway = "running";
      s.RuntimeState = "active";
      s.TUN = "disabled";
      s.IPv4Takeover = "ready";
      return s;
    };
  }

  std::string Revision() const { return base::Sha256FileHex(config_).value(); }
  std::string ConfigBytes() const { return base::ReadFile(config_).value(); }
  // "-" stands for the digest of the current file. An empty string could not play that part,
  // because it is itself a case to test: a missing revision.
  Outcome<ProfileApplyResult> Save(const base::Json& body, std::string revision = "-") {
    if (revision == "-") revision = Revision();
    return applyTailscale(base::Background(), config_, revision, base::Marshal(body), deps_);
  }
  void PlantKey(const std::string& key, mode_t mode) {
    fs::create_directories(dir_ + "/data");
    ASSERT_TRUE(base::WriteFileAtomic(key_, key, mode));
  }

  std::string key_, state_;
  profileApplyDeps deps_;
  std::vector<std::string> calls_;
  config::Config validated_;
  std::string keyAtValidation_;
  // A default Error means success, so both callbacks succeed until a test assigns a failure.
  Error validateErr_, reloadErr_;
  bool running_ = false;
};

TEST_F(TailscaleTransactionTest, RefusedSavesChangeNothing) {
  const std::string before = ConfigBytes();
  const std::string rev = Revision();
  struct Case {
    std::string name, payload, revision, want;
  };
  // The oversized payload is 2 + 262143 = 262145 bytes, one more than 256 KiB. The stale revision
  // has the length and alphabet of a real digest, so it is refused for not matching and not for
  // its form.
  std::vector<Case> cases = {
      {"empty payload", "", rev, "tailscale payload must be between 1 byte and 256 KiB"},
      {"payload over 256 KiB", "{}" + std::string(262143, ' '), rev,
       "tailscale payload must be between 1 byte and 256 KiB"},
      {"stale revision", "{}", std::string(64, 'b'), "config revision conflict"},
      {"missing revision", "{}", "", "config revision conflict"},
      {"two documents", "{} {}", rev, "expected one JSON document"},
      {"unknown field", R"({"tailnet":"x"})", rev, "json: unknown field \"tailnet\""},
      {"first connection without a key", R"({"enabled":true})", rev,
       "an auth key is required before the first Tailscale connection"},
      {"bad peer", R"({"peer_cidrs":["nas"]})", rev, "tailscale peer targets: \"nas\" is not an IP address or CIDR"},
  };
  for (const auto& c : cases) {
    auto r = applyTailscale(base::Background(), config_, c.revision, c.payload, deps_);
    EXPECT_EQ(r.err.Message(), c.want) << c.name;
    // A refusal must return a wholly default result: no revision, no reload flag and no rollback.
    EXPECT_EQ(r.value, ProfileApplyResult{}) << c.name;
  }
  // Checked once after the loop, since a change made by one case would still show here. The empty
  // call list proves that these refusals come before validation.
  EXPECT_EQ(ConfigBytes(), before);
  EXPECT_FALSE(fs::exists(key_));
  EXPECT_TRUE(calls_.empty());

  // The largest payload passes the size check.
  std::string largest = "{}" + std::string(262142, ' ');
  // 2 + 262142 = 262144 bytes, exactly 256 KiB, so the limit is inclusive. The revision taken at
  // the start is still valid because the refused saves left the file alone.
  ASSERT_EQ(largest.size(), 262144u);
  EXPECT_TRUE(applyTailscale(base::Background(), config_, rev, largest, deps_).ok());

  // Save takes a fresh revision, so the accepted save just above cannot cause a conflict here and
  // the user id is the sole reason for refusal.
  deps_.geteuid = [] { return 501; };
  EXPECT_EQ(Save(base::Json::object()).err.Message(), "privileged helper is required");
}

// The gateway is not running in this test, so a successful save validates and stops there, without
// a reload.
TEST_F(TailscaleTransactionTest, FirstSaveWritesTheKeyRootOnlyAndTheManagedPaths) {
  auto r = Save({{"enabled", true}, {"hostname", "Gate"}, {"auth_key", " tskey-first "}, {"peer_cidrs", {"10.9.0.0/16"}}});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_EQ(r.value.Revision, Revision());
  EXPECT_FALSE(r.value.Reloaded);
  EXPECT_FALSE(r.value.Rollback);
  EXPECT_EQ(calls_, std::vector<std::string>{"validate"});
  // The key is stored trimmed and with one newline at its end.
  EXPECT_EQ(keyAtValidation_, "tskey-first\n") << "the candidate is checked with its key in place";
  EXPECT_EQ(base::ReadFile(key_).value(), "tskey-first\n");
  EXPECT_EQ(modeOf(key_), 0600u);
  EXPECT_EQ(modeOf(config_), 0640u);

  auto cfg = config::Load(config_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->Tailscale.Enabled);
  EXPECT_EQ(cfg->Tailscale.Hostname, "gate");
  // The configuration holds only the path of the key file. The search for "tskey" further down
  // confirms that the secret itself does not end up in the configuration text.
  EXPECT_EQ(cfg->Tailscale.AuthKeyFile, key_);
  EXPECT_EQ(cfg->Tailscale.StateDir, state_);
  EXPECT_EQ(cfg->Tailscale.PeerCIDRs.items(), std::vector<std::string>{"10.9.0.0/16"});
  EXPECT_THAT(ConfigBytes(), ::testing::Not(HasSubstr("tskey")));

  // A later save without a key keeps the saved one, bytes and mode.
  ASSERT_TRUE(Save({{"enabled", true}, {"display_name", "Office"}}).ok());
  EXPECT_EQ(base::ReadFile(key_).value(), "tskey-first\n");
  EXPECT_EQ(modeOf(key_), 0600u);
}

// Enabling needs either a key or an existing identity. The folder alone does not count; the
// tailscaled.state file inside it does, and no key file is created then.
TEST_F(TailscaleTransactionTest, ASavedIdentityStandsInForTheKey) {
  fs::create_directories(state_);
  EXPECT_FALSE(Save({{"enabled", true}}).ok()) << "an empty state folder is no identity";
  ASSERT_TRUE(base::WriteFileAtomic(state_ + "/tailscaled.state", "{}", 0600));
  auto r = Save({{"enabled", true}});
  EXPECT_TRUE(r.ok()) << r.err.Message();
  EXPECT_FALSE(fs::exists(key_));
}

// Writing or restoring through the link would overwrite a file outside the managed paths. The
// transaction must therefore stop before it touches the key, the link's target or the
// configuration.
TEST_F(TailscaleTransactionTest, AKeyPathThatIsALinkIsRefusedAndItsTargetUntouched) {
  fs::create_directories(dir_ + "/data");
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/victim", "precious\n", 0644));
  fs::create_symlink(dir_ + "/victim", key_);
  const std::string before = ConfigBytes();
  auto r = Save({{"enabled", true}, {"auth_key", "tskey-new"}});
  EXPECT_THAT(r.err.Message(), HasSubstr("must be a regular file"));
  EXPECT_EQ(base::ReadFile(dir_ + "/victim").value(), "precious\n");
  EXPECT_TRUE(fs::is_symlink(key_));
  EXPECT_EQ(ConfigBytes(), before);
}

TEST_F(TailscaleTransactionTest, AFailedCheckPutsTheKeyBack) {
  // The error arrives after the key has been written, so the transaction has to undo that write on
  // its way out, and the message must come through unchanged.
  validateErr_ = base::New("mihomo config validation failed: exit status 1: bad proxy");
  auto first = Save({{"enabled", true}, {"auth_key", "tskey-new"}});
  EXPECT_EQ(first.err.Message(), "mihomo config validation failed: exit status 1: bad proxy");
  EXPECT_FALSE(fs::exists(key_)) << "a key that did not exist before is removed again";

  // Same failure with an earlier key in place: undoing now means writing the old bytes back, not
  // deleting the file.
  PlantKey("tskey-old\n", 0600);
  const std::string before = ConfigBytes();
  EXPECT_FALSE(Save({{"enabled", true}, {"auth_key", "tskey-new"}}).ok());
  EXPECT_EQ(base::ReadFile(key_).value(), "tskey-old\n");
  EXPECT_EQ(ConfigBytes(), before);

  validateErr_ = Error();
  // Validation passes again, but writes through the injected writer fail as on a full disk. This
  // covers the later failure point, after the check, and the old key must survive it too.
  deps_.writeFile = [](const std::string& path, std::string_view, mode_t) -> Status {
    return base::PathError("open", path, ENOSPC);
  };
  EXPECT_FALSE(Save({{"enabled", true}, {"auth_key", "tskey-new"}}).ok());
  EXPECT_EQ(base::ReadFile(key_).value(), "tskey-old\n");
}

// The reload depends on the gateway running and not on Tailscale being enabled: this save turns it
// off and still reloads.
TEST_F(TailscaleTransactionTest, ARunningGatewayIsReloaded) {
  running_ = true;
  auto r = Save({{"enabled", false}, {"display_name", "Home"}});
  ASSERT_TRUE(r.ok()) << r.err.Message();
  EXPECT_TRUE(r.value.Reloaded);
  EXPECT_EQ(calls_, (std::vector<std::string>{"validate", "reload"}));
}

TEST_F(TailscaleTransactionTest, AFailedReloadRestoresConfigAndKeyNeverWorldReadable) {
  // A key left readable by others from an older install: the rollback puts it back root-only.
  PlantKey("tskey-old\n", 0644);
  const std::string before = ConfigBytes();
  running_ = true;
  reloadErr_ = base::New("reload start failed after gateway stop: mihomo exited");
  std::vector<std::string> phases;
  // Progress travels in the context, so this test calls applyTailscale itself; Save passes a plain
  // background context.
  auto ctx = gateway::WithProgress(base::Background(), [&](const gateway::Progress& p) { phases.push_back(p.Phase); });
  auto r = applyTailscale(ctx, config_, Revision(),
                          base::Marshal(base::Json{{"enabled", true}, {"auth_key", "tskey-new"}}), deps_);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.err.Message(), HasSubstr("apply Tailscale reload failed: reload start failed"));
  EXPECT_THAT(r.err.Message(), HasSubstr("previous config and auth key restored"));
  EXPECT_THAT(r.err.Message(), ::testing::Not(HasSubstr("tskey")));
  ASSERT_TRUE(r.value.Rollback);
  EXPECT_TRUE(r.value.Rollback->ConfigRestored);
  // The revision stays empty because the new configuration did not remain on disk.
  EXPECT_EQ(r.value.Revision, "");
  EXPECT_EQ(ConfigBytes(), before);
  EXPECT_EQ(base::ReadFile(key_).value(), "tskey-old\n");
  // The key was planted as 0644, so this proves that the old mode is not copied back along with
  // the old bytes.
  EXPECT_EQ(modeOf(key_), 0600u);
  // The restoring phase follows the three phases of an ordinary save. The reload has no phase of
  // its own in this list.
  EXPECT_EQ(phases, (std::vector<std::string>{"preparing_config", "validating_config", "saving_config",
                                               "restoring_config"}));
}

TEST_F(TailscaleTransactionTest, ForgettingTheIdentity) {
  fs::create_directories(state_);
  ASSERT_TRUE(base::WriteFileAtomic(state_ + "/tailscaled.state", "{}", 0600));
  PlantKey("tskey-old\n", 0600);
  // The forget operation has its own set of callbacks, separate from the fixture's, and its
  // running flag is captured by reference so the test can flip it between calls.
  forgetTailscaleDeps deps;
  deps.geteuid = [] { return 0; };
  bool running = false;
  deps.stateExists = [&](const config::Config&) -> Result<bool> { return running; };
  std::vector<std::string> removed;
  // Records the path and also deletes it, so the test can check both what was asked for and the
  // effect on disk.
  deps.removeAll = [&](const std::string& p) -> Status {
    removed.push_back(p);
    fs::remove_all(p);
    return {};
  };

  // Enabled: refused.
  ASSERT_TRUE(Save({{"enabled", true}}).ok());
  EXPECT_EQ(forgetTailscaleIdentity(config_, Revision(), deps).err.Message(),
            "disable Tailscale before forgetting its local identity");
  ASSERT_TRUE(Save({{"enabled", false}}).ok());
  running = true;
  EXPECT_EQ(forgetTailscaleIdentity(config_, Revision(), deps).err.Message(),
            "gateway must be stopped before forgetting the Tailscale identity");
  running = false;
  EXPECT_EQ(forgetTailscaleIdentity(config_, "stale", deps).err.Message(), "config revision conflict");
  EXPECT_TRUE(removed.empty());

  // A state folder the configuration points elsewhere is not the gateway's to remove.
  std::string cfg = ConfigBytes();
  // The captured prefix is kept and only the quoted value is swapped, leaving the rest of the file
  // byte for byte the same.
  std::string elsewhere = textmatch::Replace(cfg, "(\\n  state_dir: )\"[^\"]*\"", "$1\"" + dir_ + "/other\"");
  // Proves that the pattern matched. If the rendered layout changed, the test would stop here and
  // not at a puzzling later check.
  ASSERT_NE(elsewhere, cfg);
  ASSERT_TRUE(base::WriteFileAtomic(config_, elsewhere, 0640));
  EXPECT_EQ(forgetTailscaleIdentity(config_, Revision(), deps).err.Message(),
            "tailscale.state_dir is not managed by Nimbrel");
  // Puts the managed path back, so that the next call can succeed.
  ASSERT_TRUE(base::WriteFileAtomic(config_, cfg, 0640));

  auto r = forgetTailscaleIdentity(config_, Revision(), deps);
  ASSERT_TRUE(r.ok()) << r.err.Message();
  // Forgetting leaves the configuration alone and returns its current digest.
  EXPECT_EQ(r.value, Revision());
  EXPECT_EQ(removed, std::vector<std::string>{state_});
  EXPECT_FALSE(fs::exists(state_));
  EXPECT_EQ(base::ReadFile(key_).value(), "tskey-old\n") << "the key stays";

  // The identity is already gone at this point, yet the privilege refusal must still be the
  // answer.
  deps.geteuid = [] { return 501; };
  EXPECT_EQ(forgetTailscaleIdentity(config_, Revision(), deps).err.Message(), "privileged helper is required");
}

}  // namespace
}  // namespace nimbrel::controlapi
