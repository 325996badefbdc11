/*
 * Follows a policy bundle through its life: a policy is loaded or decoded, compiled for a LAN or
 * by the IP-only flag alone, resolved against the available targets, then written as a snapshot
 * and read back. The Bundle tests pin what may and may not change the digest. The Snapshot tests
 * work on real files below a TempDir and mostly compare whole error messages, so a reworded
 * message or a changed order of checks in the decoder fails here. Several of them count on
 * worked_example.json holding one device, "tv", inside the LAN that LAN() returns.
 */
#include "internal/device/bundle.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/device/test_util.h"
#include "testing/fsjournal/fs_journal.h"

namespace nimbrel::device {
namespace {

using base::Json;
using testutil::TempDir;

// The two empty policies have different identities: one has null for each of its four lists, the
// other has []. The canonical JSON keeps them apart, so a change that folds null into [] changes
// one of these digests.
constexpr char kNullDigest[] = "7682e3472342c98e23b0f3189dccf234e68808c0408f8b5567f678c19c49c727";
constexpr char kEmptyDigest[] = "8d3f922298b1d7c0d4e15b4548f3607e2050eff298526009f64809aa12360a99";

// Without NIMBREL_SOURCE_DIR the path starts at the working directory, so the tests must then run
// from the source root.
std::string Testdata(const std::string& name) {
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  return std::string(src ? src : ".") + "/internal/device/testdata/" + name;
}

lan::Scope LAN() { return *lan::NewScope("192.168.50.1", 24); }

// A blank path stands for no policy at all and yields null lists, an active IP-only flag and no
// LAN. A file from CreateEmptyPolicyFile has lists that are present but empty, and its bundle
// takes the LAN and the flag from the caller.
TEST(Bundle, EmptyPoliciesAndTheirDigests) {
  auto blank = LoadPolicyBundle(" ");
  ASSERT_TRUE(blank) << blank.error().Message();
  EXPECT_EQ(blank->SchemaVersion, 1);
  EXPECT_EQ(blank->CanonicalJSON, R"({"devices":null,"profiles":null,"rule_sets":null,"templates":null})");
  EXPECT_EQ(blank->Digest, kNullDigest);
  EXPECT_TRUE(blank->IPOnlyDevicesActive);
  EXPECT_EQ(blank->ActiveLAN, "");

  TempDir dir;
  std::string path = dir.path + "/device-policy.json";
  ASSERT_TRUE(CreateEmptyPolicyFile(path));
  auto empty = LoadPolicyBundleForLAN(path, LAN(), false);
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->CanonicalJSON, R"({"devices":[],"profiles":[],"rule_sets":[],"templates":[]})");
  EXPECT_EQ(empty->Digest, kEmptyDigest);
  EXPECT_EQ(empty->ActiveLAN, "192.168.50.0/24");
  EXPECT_FALSE(empty->IPOnlyDevicesActive);
}

TEST(Bundle, DigestIgnoresKeyOrderSpacingAndKeyCase) {
  std::string a = R"({"devices":[{"id":"tv","mac":"aa:bb:cc:dd:ee:01","ipv4":"192.168.50.10","profile":"p"}],
    "profiles":[{"id":"p","default_policies":["A"]}],"rule_sets":[],"templates":null})";
  // Holds the same policy as the text above, but with "Profiles", "ID" and "MAC" in another case,
  // the keys in another order and extra spacing.
  std::string b = R"({ "Profiles" : [ { "default_policies" : [ "A" ], "ID" : "p" } ],
    "TEMPLATES": null, "rule_sets": [],
    "devices": [ { "Profile": "p", "ipv4": "192.168.50.10", "MAC": "aa:bb:cc:dd:ee:01", "id": "tv" } ] }
  )";
  auto sa = DecodePolicySet(a);
  auto sb = DecodePolicySet(b);
  ASSERT_TRUE(sa && sb);
  // The two are compiled with different flags, and only one for a LAN, so equal digests also show
  // that these inputs stay out of the identity.
  auto ba = CompilePolicyBundleForIPOnlyMode(*sa, true);
  auto bb = CompilePolicyBundleForLAN(*sb, LAN(), false);
  ASSERT_TRUE(ba && bb);
  EXPECT_EQ(ba->CanonicalJSON, bb->CanonicalJSON);
  EXPECT_EQ(ba->Digest, bb->Digest) << "neither the LAN nor the flag changes the digest";
  EXPECT_EQ(ba->Digest, base::Sha256Hex(ba->CanonicalJSON));
}

TEST(Bundle, LANBundleKeepsOutOfLANDevicesInPolicyOnly) {
  auto set = DecodePolicySet(*base::ReadFile(Testdata("worked_example.json")));
  ASSERT_TRUE(set);
  // The copy gets its own ID, MAC and address, so that it differs from "tv" in more than its place
  // outside the LAN.
  ManagedDevice far = set->Devices[0];
  far.ID = "far";
  far.MAC = "aa:bb:cc:dd:ee:09";
  far.IPv4 = "10.0.0.9";
  set->Devices.push_back(far);
  auto b = CompilePolicyBundleForLAN(*set, LAN(), false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Policy.Devices.size(), 2u);
  ASSERT_EQ(b->Compiled.Devices.size(), 1u);
  EXPECT_EQ(b->Compiled.Devices[0].ID, "tv");
  // This way of compiling applies no LAN limit, and "far" has a MAC, so it is compiled even with
  // the IP-only flag off: two devices against one above, under the same digest.
  auto all = CompilePolicyBundleForIPOnlyMode(*set, false);
  EXPECT_EQ(all->Digest, b->Digest);
  EXPECT_EQ(all->Compiled.Devices.size(), 2u);
}

TEST(Bundle, ResolveSortsTargetsAndKeepsTheDigest) {
  auto b = LoadPolicyBundleForLAN(Testdata("worked_example.json"), LAN(), false);
  ASSERT_TRUE(b) << b.error().Message();
  PolicyResolution r;
  // Out of order and with JP twice: the five entries must become four sorted ones in the bundle,
  // which makes equal sets of targets compare equal.
  r.AvailableTargets = List<std::string>({"JP", "HK", "JP", "Proxy-B", "Proxy-A"});
  auto resolved = ResolvePolicyBundle(*b, r);
  ASSERT_TRUE(resolved) << resolved.error().Message();
  EXPECT_EQ(resolved->Resolution->AvailableTargets, (List<std::string>{"HK", "JP", "Proxy-A", "Proxy-B"}));
  EXPECT_EQ(r.AvailableTargets.size(), 5u) << "the caller's resolution is not changed";
  EXPECT_EQ(resolved->Digest, b->Digest);
  EXPECT_EQ(resolved->CanonicalJSON, b->CanonicalJSON);
  EXPECT_EQ(resolved->Compiled, b->Compiled) << "every target is available";

  r.AvailableTargets = List<std::string>({"JP"});
  auto narrowed = ResolvePolicyBundle(*b, r);
  ASSERT_TRUE(narrowed);
  EXPECT_EQ(narrowed->Compiled.SelectorGroups.size(), 0u) << "HK is selected and missing; Proxy-A too";

  // Resolving compiles again and so needs the stored LAN; text that does not parse must end in an
  // error, not in a compilation without the LAN limit.
  PolicyBundle broken = *b;
  broken.ActiveLAN = "nonsense";
  EXPECT_EQ(ResolvePolicyBundle(broken, r).error().Message(), "invalid CIDR address: nonsense");
}

// The run directory does not exist in a new TempDir, so a successful write also shows that the
// writer creates it.
std::string SnapshotPath(const TempDir& dir) { return dir.path + "/run/device-policy.applied.json"; }

// Pins the file byte for byte: key order, indentation, null lists and the final line feed. The
// bundle has no LAN and no resolution, and neither key appears.
TEST(Snapshot, EmptyPolicyLayout) {
  TempDir dir;
  auto b = LoadPolicyBundle("");
  ASSERT_TRUE(b);
  ASSERT_TRUE(WritePolicyBundleSnapshot(SnapshotPath(dir), *b));
  std::string want = std::string("{\n") +
                     "  \"schema_version\": 1,\n"
                     "  \"digest\": \"" + kNullDigest + "\",\n"
                     "  \"canonical_json\": {\n"
                     "    \"devices\": null,\n"
                     "    \"profiles\": null,\n"
                     "    \"rule_sets\": null,\n"
                     "    \"templates\": null\n"
                     "  },\n"
                     "  \"policy\": {\n"
                     "    \"devices\": null,\n"
                     "    \"profiles\": null,\n"
                     "    \"rule_sets\": null,\n"
                     "    \"templates\": null\n"
                     "  },\n"
                     "  \"compiled\": {\n"
                     "    \"reservations\": null,\n"
                     "    \"selector_groups\": null,\n"
                     "    \"rule_providers\": null,\n"
                     "    \"override_rules\": null,\n"
                     "    \"dedicated_rules\": null,\n"
                     "    \"default_rules\": null,\n"
                     "    \"devices\": null,\n"
                     "    \"selector_targets\": null,\n"
                     "    \"action_targets\": null\n"
                     "  },\n"
                     "  \"ip_only_devices_active\": true\n"
                     "}\n";
  EXPECT_EQ(*base::ReadFile(SnapshotPath(dir)), want);
  struct stat st {};
  ASSERT_EQ(::stat(SnapshotPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The applied snapshot gets its mode on the open temporary: a chmod by path after the close would
// follow a link swapped in for it, and the rename would make that link the snapshot.
TEST(Snapshot, ModeIsSetOnTheOpenFileNeverByPath) {
  TempDir dir;
  std::string run = dir.path + "/run";
  ASSERT_TRUE(base::MkdirAll(run, 0755));
  std::string victim = run + "/victim";
  // Mode 0600 differs from the snapshot's 0644, so a chmod that went through the planted link
  // would show on this file.
  ASSERT_TRUE(base::WriteFileAtomic(victim, "x", 0600));
  auto b = LoadPolicyBundle("");
  ASSERT_TRUE(b);
  std::vector<std::string> calls;
  {
    fsjournal::FileCallJournal journal(run);
    journal.PlantLinkOnChmod(victim);
    ASSERT_TRUE(WritePolicyBundleSnapshot(SnapshotPath(dir), *b));
    // Copied inside the block, before the journal goes out of scope.
    calls = journal.Lines();
  }
  // The order is what makes the replacement durable: the temporary's content is flushed first,
  // then the file takes its final name, then the directory is flushed so that the new name
  // survives a crash. The exact count leaves no room for a chmod by path.
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with("fsync DIR/.device-policy-")) << calls[0];
  EXPECT_TRUE(calls[1].ends_with(" DIR/device-policy.applied.json")) << calls[1];
  EXPECT_EQ(calls[2], "fsync DIR");
  struct stat st {};
  // lstat does not follow links, so a link left in the snapshot's place would fail the regular
  // file check; stat would look through it.
  ASSERT_EQ(::lstat(SnapshotPath(dir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Snapshot, RoundTripAndTampering) {
  TempDir dir;
  std::string path = SnapshotPath(dir);
  auto b = LoadPolicyBundleForLAN(Testdata("worked_example.json"), LAN(), false);
  ASSERT_TRUE(b);
  PolicyResolution r;
  r.AvailableTargets = List<std::string>({"HK", "JP", "Proxy-A"});
  // A selection beside the targets makes the comparison below cover more of the optional
  // resolution.
  r.Selections["device/tv/media"] = "JP";
  auto resolved = ResolvePolicyBundle(*b, r);
  ASSERT_TRUE(resolved);
  ASSERT_TRUE(WritePolicyBundleSnapshot(path, *resolved));
  auto loaded = LoadPolicyBundleSnapshot(path);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  // The equality includes Compiled, which the loader builds anew, so it also shows that the stored
  // policy, LAN, flag and resolution are enough to repeat the compilation.
  EXPECT_EQ(*loaded, *resolved);
  for (const auto& entry : std::filesystem::directory_iterator(dir.path + "/run")) {
    EXPECT_EQ(entry.path().filename(), "device-policy.applied.json") << "no temporary left behind";
  }

  Json doc = Json::parse(*base::ReadFile(path));
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
    std::string want;  // empty: loads
  };
  const std::vector<Case> cases = {
      {"policy edited", [](Json& d) { d["policy"]["devices"][0]["ipv4"] = "192.168.50.12"; },
       "applied device policy bundle canonical JSON mismatch"},
      {"policy and canonical edited",
       [](Json& d) {
         // Both copies get the same address, so they agree with each other and only the digest can
         // reveal the edit.
         d["policy"]["devices"][0]["ipv4"] = "192.168.50.12";
         d["canonical_json"]["devices"][0]["ipv4"] = "192.168.50.12";
       },
       "applied device policy bundle digest mismatch"},
      {"digest edited", [](Json& d) { d["digest"] = std::string(64, '0'); }, "applied device policy bundle digest mismatch"},
      {"canonical missing", [](Json& d) { d.erase("canonical_json"); },
       "compact applied device policy canonical JSON: unexpected end of JSON input"},
      {"invalid policy", [](Json& d) { d["policy"]["devices"][0]["profile"] = "nope"; },
       "validate applied device policy bundle: device \"tv\" references unknown profile \"nope\""},
      {"schema 2", [](Json& d) { d["schema_version"] = 2; }, "unsupported applied device policy bundle schema 2"},
      {"wrong kind", [](Json& d) { d["digest"] = 5; },
       "decode applied device policy bundle: json: cannot unmarshal number 5 into digest of type string"},
      {"host address LAN", [](Json& d) { d["active_lan"] = "192.168.50.1/24"; },
       "invalid applied device policy active LAN \"192.168.50.1/24\""},
      {"LAN /31", [](Json& d) { d["active_lan"] = "192.168.50.0/31"; },
       "invalid applied device policy active LAN \"192.168.50.0/31\""},
      {"LAN /7", [](Json& d) { d["active_lan"] = "192.0.0.0/7"; }, "invalid applied device policy active LAN \"192.0.0.0/7\""},
      {"LAN v6", [](Json& d) { d["active_lan"] = "fd00::/64"; }, "invalid applied device policy active LAN \"fd00::/64\""},
      {"LAN /8", [](Json& d) { d["active_lan"] = "10.0.0.0/8"; }, ""},
      {"extra key", [](Json& d) { d["future"] = {{"x", 1}}; }, ""},
      {"compiled edited", [](Json& d) { d["compiled"]["override_rules"] = Json::array({"MATCH,DIRECT"}); }, ""},
  };
  for (const Case& c : cases) {
    // Every case edits a fresh copy, so one edit cannot hide the effect of the next.
    Json edited = doc;
    c.edit(edited);
    ASSERT_TRUE(base::WriteFileAtomic(path, base::EncodeFile(edited), 0644));
    auto got = LoadPolicyBundleSnapshot(path);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      if (std::string(c.name) == "compiled edited") {
        EXPECT_EQ(got->Compiled, resolved->Compiled) << "the stored compilation is never used";
      }
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.want) << c.name;
    }
  }
  auto lan8 = doc;
  lan8["active_lan"] = "10.0.0.0/8";
  ASSERT_TRUE(base::WriteFileAtomic(path, base::EncodeFile(lan8), 0644));
  auto other_lan = LoadPolicyBundleSnapshot(path);
  ASSERT_TRUE(other_lan);
  EXPECT_TRUE(other_lan->Compiled.Devices.empty()) << "the stored LAN restricts the devices compiled";
  EXPECT_EQ(other_lan->Policy.Devices.size(), 1u);
}

TEST(Snapshot, WriteRefusalsAndRemove) {
  TempDir dir;
  std::string path = SnapshotPath(dir);
  auto b = LoadPolicyBundle("");
  // Version 0 is what a default-constructed bundle carries. It and an empty digest are refused
  // before the run directory is created.
  PolicyBundle zero = *b;
  zero.SchemaVersion = 0;
  EXPECT_EQ(WritePolicyBundleSnapshot(path, zero).error().Message(), "invalid device policy bundle");
  PolicyBundle nodigest = *b;
  nodigest.Digest.clear();
  EXPECT_EQ(WritePolicyBundleSnapshot(path, nodigest).error().Message(), "invalid device policy bundle");
  EXPECT_FALSE(std::filesystem::exists(dir.path + "/run")) << "nothing created";

  EXPECT_TRUE(RemovePolicyBundleSnapshot(path)) << "a missing snapshot is no error";
  ASSERT_TRUE(WritePolicyBundleSnapshot(path, *b));
  EXPECT_TRUE(RemovePolicyBundleSnapshot(path));
  EXPECT_FALSE(std::filesystem::exists(path));

  auto missing = LoadPolicyBundleSnapshot(path);
  ASSERT_FALSE(missing);
  // An absent snapshot keeps its not-exist error, so a caller can tell it from a damaged one.
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  ASSERT_TRUE(base::WriteFileAtomic(path, "{", 0644));
  // Only the start is compared, since the rest of the message is the JSON parser's own wording.
  EXPECT_EQ(LoadPolicyBundleSnapshot(path).error().Message().rfind("decode applied device policy bundle: invalid JSON: ", 0),
            0u);
}

TEST(Snapshot, DeepCanonicalJSONIsRefusedNotRecursedInto) {
  // One stack frame for each of the 200000 levels could exhaust the stack. The text has no policy,
  // so the nested arrays are compared with an empty policy's canonical JSON and fail there, before
  // the wrong digest "x" matters.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  std::string text = R"({"schema_version":1,"digest":"x","canonical_json":)" + deep + "}";
  auto got = DecodePolicyBundleSnapshot(text);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "applied device policy bundle canonical JSON mismatch");
}

// Remains of the first snapshot would spoil either the JSON or the digest, so a clean load with
// the empty policy's digest shows that the file was replaced and not written over.
TEST(Snapshot, ReplacesAnExistingFileWhole) {
  TempDir dir;
  std::string path = SnapshotPath(dir);
  auto first = LoadPolicyBundleForLAN(Testdata("worked_example.json"), LAN(), false);
  ASSERT_TRUE(WritePolicyBundleSnapshot(path, *first));
  auto second = LoadPolicyBundle("");
  ASSERT_TRUE(WritePolicyBundleSnapshot(path, *second));
  auto loaded = LoadPolicyBundleSnapshot(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Digest, kNullDigest);
}

}  // namespace
}  // namespace nimbrel::device
