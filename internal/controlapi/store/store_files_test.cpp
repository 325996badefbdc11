// The store's other files: recovery record and card, sources, profile overlay, Tailscale cache.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "internal/base/files.h"
#include "internal/controlapi/store/store.h"
#include "internal/controlapi/store/store_test_util.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::Put;
using testutil::Slurp;
using testutil::TempDir;

// The golden card is found through the environment so that the test binary can run from another
// folder. Without the variable, paths resolve against the current directory, which must then be
// the source root.
std::string SourceDir() {
  const char* d = std::getenv("NIMBREL_SOURCE_DIR");
  return d ? d : ".";
}

// Builds equal content on each call, because the discard test compares a stored snapshot with a
// second call of this function. Two DNS entries make the handling of the list visible.
macosnetwork::Snapshot WiFi() {
  macosnetwork::Snapshot s;
  s.NetworkService = "Wi-Fi";
  s.Interface = "en0";
  s.IPv4 = "192.168.1.20";
  s.SubnetMask = "255.255.255.0";
  s.Router = "192.168.1.1";
  s.DNS = {"192.168.1.1", "1.1.1.1"};
  return s;
}

RecoveryState Prepared() {
  RecoveryState s;
  s.SchemaVersion = 1;
  s.Stage = "prepared";
  s.Topology = "same_wifi_dhcp";
  s.NetworkService = "Wi-Fi";
  s.OriginalIPv4 = "10.9.9.9";  // the card must not take these
  s.OriginalRouter = "10.9.9.1";
  s.NetworkSnapshot = WiFi();
  s.Required = true;
  return s;
}

// Absence is not an error here: Recovery() makes up an idle record with schema version 1. The
// record is compared as a whole, so a stray value in another field shows as well.
TEST(StoreRecovery, MissingRecordReadsAsIdle) {
  TempDir tmp;
  Store store(tmp.path);
  auto state = store.Recovery();
  ASSERT_TRUE(state);
  RecoveryState idle;
  idle.SchemaVersion = 1;
  idle.Stage = "idle";
  EXPECT_EQ(*state, idle);

  // A record that exists but does not decode must fail instead of falling back to idle, which
  // would hide a prepared recovery. Only "required" is wrong here, a string where a bool belongs.
  Put(tmp / "recovery.json", R"({"stage": "prepared", "required": "yes"})");
  auto bad = store.Recovery();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal string into Go struct field RecoveryState.required of type bool");
}

TEST(StoreRecovery, SaveStampsNowAndSchemaVersion) {
  TempDir tmp;
  Store store(tmp.path);
  RecoveryState state = Prepared();
  // Version 9 and a time in 2001 are values the caller has no say in: the save must replace them
  // with version 1 and the current time.
  state.SchemaVersion = 9;
  state.UpdatedAt = base::Time(std::chrono::seconds(1'000'000'000));
  base::Time before = base::Now();
  ASSERT_TRUE(store.SaveRecovery(state));
  base::Time after = base::Now();
  EXPECT_EQ(ModeOf(tmp / "recovery.json"), 0600);
  auto back = store.Recovery();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->SchemaVersion, 1);
  // The stamp has to lie between the two clock readings. That also checks the precision kept in
  // the file, since a stamp cut to whole seconds would usually fall below `before`.
  EXPECT_GE(back->UpdatedAt, before);
  EXPECT_LE(back->UpdatedAt, after);
  // Once the two stamped fields are aligned, the comparison covers the rest of the record as it
  // went through the file.
  state.SchemaVersion = 1;
  state.UpdatedAt = back->UpdatedAt;
  EXPECT_EQ(*back, state);
  EXPECT_EQ(Slurp(tmp / "recovery.json").back(), '\n');
}

// Replaces the text between the creation-time label and the end of its line with a fixed word, so
// that a card can be compared with a stored file. Offsets and label.size() are both in bytes, so
// the multi-byte label is skipped whole. A card without the label is returned unchanged.
std::string CardWithoutTime(std::string card) {
  const std::string label = "创建时间：";
  auto at = card.find(label);
  if (at == std::string::npos) return card;
  auto end = card.find('\n', at);
  // If no newline follows the label, `end` is npos and the count becomes huge; replace() then
  // stops at the end of the string.
  return card.replace(at + label.size(), end - at - label.size(), "CREATED");
}

TEST(StoreRecovery, CardIsWrittenFromTheSnapshot) {
  TempDir tmp;
  Store store(tmp.path);
  base::Time before = base::Now();
  // No record was saved before this call: the card is made from the state passed in, not from
  // recovery.json.
  ASSERT_TRUE(store.SaveRecoveryCard(Prepared()));
  auto card = store.RecoveryCard();
  ASSERT_TRUE(card);
  EXPECT_EQ(CardWithoutTime(*card), Slurp(SourceDir() + "/internal/controlapi/store/testdata/recovery-card.txt"));
  EXPECT_EQ(ModeOf(store.RecoveryCardPath()), 0600);

  // The creation time: UTC, to the second.
  auto at = card->find("创建时间：") + std::string("创建时间：").size();
  auto stamp = base::ParseRFC3339(card->substr(at, card->find('\n', at) - at));
  ASSERT_TRUE(stamp) << *card;
  // "YYYY-MM-DDTHH:MM:SS" takes 19 characters, so a Z at offset 19 means UTC and no fraction of a
  // second.
  EXPECT_EQ(card->substr(at + 19, 1), "Z");
  // The card holds whole seconds, so the lower bound is floored too. With `before` at 10.7 s and a
  // card stamped 10 s, the plain comparison would fail.
  EXPECT_GE(*stamp, std::chrono::floor<std::chrono::seconds>(before));
}

TEST(StoreRecovery, CardEdgeValues) {
  TempDir tmp;
  Store store(tmp.path);
  RecoveryState state = Prepared();
  // With no DNS servers the label line stays blank, but the restore command needs the word Empty,
  // which is how networksetup is told to clear the list.
  state.NetworkSnapshot->DNS.clear();
  state.NetworkSnapshot->NetworkService = "Office \"LAN\"\t2";
  ASSERT_TRUE(store.SaveRecoveryCard(state));
  std::string card = store.RecoveryCard().value();
  EXPECT_NE(card.find("\n原始 DNS：\n"), std::string::npos);
  // The descriptive line shows the service name raw, while the commands carry it quoted: each
  // inner quote becomes \" and the tab becomes \t. Without the escaping, the name would end at its
  // first inner quote when the command is pasted into a shell.
  EXPECT_NE(card.find("\n网络服务：Office \"LAN\"\t2\n"), std::string::npos);
  EXPECT_NE(card.find("\n   networksetup -setdhcp \"Office \\\"LAN\\\"\\t2\"\n"), std::string::npos) << card;
  EXPECT_NE(card.find("\n   networksetup -setdnsservers \"Office \\\"LAN\\\"\\t2\" Empty\n"), std::string::npos);

  // A second, untouched folder is needed because the first already holds a card, and the refused
  // save is checked by the folder staying empty.
  TempDir none;
  Store empty(none.path);
  state.NetworkSnapshot.reset();
  auto st = empty.SaveRecoveryCard(state);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "recovery card requires a network snapshot");
  EXPECT_TRUE(testutil::Names(none.path).empty());
  // Reading an absent card is a not-exist error, unlike an absent record, which reads as idle.
  auto missing = empty.RecoveryCard();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
}

// A discard is accepted for the stage "prepared" alone. It then leaves an idle record with the
// topology passed in and no card, and a card that was already missing does not matter. The refused
// rows must leave both files as they were.
TEST(StoreRecovery, DiscardPreparedRecovery) {
  struct Case {
    const char* name;
    const char* stage;  // nullptr: no record
    bool card;
    const char* error;   // nullptr: succeeds; "not-exist" for the not-exist error
  };
  const Case cases[] = {
      {"no record", nullptr, true, "not-exist"},
      {"stage other than prepared", "mac_static", true, "only prepared recovery data can be discarded"},
      {"idle", "idle", false, "only prepared recovery data can be discarded"},
      {"prepared with card", "prepared", true, nullptr},
      {"prepared without card", "prepared", false, nullptr},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Store store(tmp.path);
    RecoveryState state = Prepared();
    // With no stage the record is not saved at all. Recovery() would answer idle for that folder,
    // yet the discard must report not-exist and not the refusal given for a stored idle record.
    if (c.stage) {
      state.Stage = c.stage;
      ASSERT_TRUE(store.SaveRecovery(state));
    }
    if (c.card) {
      ASSERT_TRUE(store.SaveRecoveryCard(state));
    }
    std::string recordBefore = Slurp(tmp / "recovery.json");

    auto st = store.DiscardPreparedRecovery("static_gateway");
    if (c.error) {
      ASSERT_FALSE(st) << c.name;
      if (std::string(c.error) == "not-exist") {
        EXPECT_TRUE(base::IsNotExist(st.error())) << c.name << ": " << st.error().Message();
      } else {
        EXPECT_EQ(st.error().Message(), c.error) << c.name;
      }
      // Comparing raw bytes also catches a record that was rewritten with the same content and a
      // fresh UpdatedAt.
      EXPECT_EQ(Slurp(tmp / "recovery.json"), recordBefore) << c.name;
      EXPECT_EQ(fs::exists(store.RecoveryCardPath()), c.card) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    RecoveryState after = store.Recovery().value();
    EXPECT_EQ(after.Stage, "idle");
    // The topology comes from the argument; the discarded record held "same_wifi_dhcp".
    EXPECT_EQ(after.Topology, "static_gateway");
    EXPECT_EQ(after.SchemaVersion, 1);
    // Nothing of the prepared network state may stay behind, or the idle record would still
    // describe a recovery.
    EXPECT_FALSE(after.NetworkSnapshot);
    EXPECT_FALSE(after.Required);
    EXPECT_TRUE(after.NetworkService.empty());
    EXPECT_FALSE(base::IsZeroTime(after.UpdatedAt));
    EXPECT_FALSE(fs::exists(store.RecoveryCardPath())) << c.name;
  }
}

// The card has to be gone before the record turns idle. In the other order, a failed removal would
// leave a card beside an idle record, and a second discard would be refused because the stage is
// no longer "prepared".
TEST(StoreRecovery, DiscardKeepsThePreparedRecordWhenTheCardCannotBeRemoved) {
  TempDir tmp;
  Store store(tmp.path);
  ASSERT_TRUE(store.SaveRecovery(Prepared()));
  // A folder in the card's place cannot be unlinked.
  Put(store.RecoveryCardPath() + "/x", "x");
  auto st = store.DiscardPreparedRecovery("static_gateway");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("remove " + store.RecoveryCardPath()), std::string::npos)
      << st.error().Message();
  RecoveryState back = store.Recovery().value();
  EXPECT_EQ(back.Stage, "prepared");
  EXPECT_EQ(back.NetworkSnapshot, WiFi());
}

TEST(StoreSources, RoundTripAndMissingFile) {
  TempDir tmp;
  Store store(tmp.path);
  // A missing list is a normal empty one, so a new store needs no file to start from.
  auto none = store.Sources();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Source s;
  s.SchemaVersion = 1;
  s.ID = "0123456789abcdef";
  s.Name = "Home";
  s.Kind = "mihomo_profile";
  s.Origin = "https://example.test/profile";
  // This file is never created: saving and reading the list does not depend on the snapshots it
  // names.
  s.SnapshotPath = tmp / "sources/0123456789abcdef/aa.yaml";
  s.Digest = "aa";
  s.Size = 12;
  s.Valid = true;
  s.Inventory.Proxies = {"p1", "p2"};
  s.Inventory.RuleCount = 3;
  s.ImportedAt = base::Time(std::chrono::seconds(1'767'225'600));
  SourceVersion old;
  old.Digest = "bb";
  old.Size = 10;
  old.ImportedAt = base::Time(std::chrono::seconds(1'767'000'000));
  // One older version and a diff with a negative delta take the nested lists and the signed number
  // through the file as well.
  s.Versions = {old};
  s.Diff.PreviousDigest = "bb";
  s.Diff.ProxiesAdded = {"p2"};
  s.Diff.RuleCountDelta = -1;
  // The second record differs in id, kind and its empty version list, so the comparison by index
  // shows that order is kept and that an empty list comes back equal.
  Source rules = s;
  rules.ID = "fedcba9876543210";
  rules.Kind = "rule_provider";
  rules.Versions.clear();

  ASSERT_TRUE(store.SaveSources({s, rules}));
  EXPECT_EQ(ModeOf(tmp / "sources.json"), 0600);
  auto back = store.Sources();
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0], s);
  EXPECT_EQ((*back)[1], rules);

  // Sources() only reports a list of the wrong shape, with its path in the message. Setting the
  // file aside is the work of RecoverSources().
  Put(tmp / "sources.json", "{}");
  auto bad = store.Sources();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "read source list " + base::JoinPath({store.Dir(), "sources.json"}) +
                                       ": json: cannot unmarshal object into Go value of type []controlapi.Source");
}

// A damaged list must not keep the service from starting, nor lose a record that still reads.
TEST(StoreSources, AnUnreadableListIsSetAsideAndWhatStillReadsIsKept) {
  const std::string good = R"({"schema_version":1,"id":"0123456789abcdef","name":"Kept","kind":"mihomo_profile"})";
  // `kept` is the number of records that must survive. Single records are rescued when the file
  // still parses as an array: the last row keeps its first element and drops 7 and the numeric id.
  // The truncated row also starts with a whole record but keeps 0.
  const struct {
    const char* name;
    std::string bytes;
    size_t kept;
  } cases[] = {
      {"truncated", "[" + good + ",{\"id\":\"fedcba98", 0},
      {"garbage", "\x01\x02 not json", 0},
      {"empty", "", 0},
      {"numbers", "[1,2,3]", 0},
      {"one bad record among good ones", "[" + good + ",7,{\"id\":5}]", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    Store store(tmp.path);
    Put(tmp / "sources.json", c.bytes);
    // The result is a notice for the user: it names the list when something was set aside and is
    // empty when nothing had to be done.
    auto notice = store.RecoverSources();
    ASSERT_TRUE(notice) << notice.error().Message();
    EXPECT_NE(notice->find(tmp / "sources.json"), std::string::npos) << *notice;
    // The part of the name after the prefix is not fixed, so the copy is searched for by prefix,
    // and there must be exactly one.
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(tmp.path)) {
      if (e.path().filename().string().starts_with("sources.json.unreadable-")) aside.push_back(e.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(Slurp(aside[0]), c.bytes) << "the damaged file is kept byte for byte";
    EXPECT_EQ(ModeOf(aside[0]), 0600);
    auto list = store.Sources();
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->size(), c.kept);
    if (c.kept) {
      EXPECT_EQ((*list)[0].Name, "Kept");
    }
    auto again = store.RecoverSources();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "") << "a list that reads is left alone";
  }
  TempDir none;
  // A missing list is not damage: there is no notice, and no empty file is created in its place.
  EXPECT_EQ(*Store(none.path).RecoverSources(), "");
  EXPECT_FALSE(fs::exists(none / "sources.json"));
}

// A snapshot stays if a record names it as current or as an older version, or if it is the
// selected path passed in. The inspection file beside a listed snapshot stays with it.
TEST(StoreSources, WhatNoRecordNamesIsCollected) {
  TempDir tmp;
  Store store(tmp.path);
  ASSERT_TRUE(store.Ensure());
  // Only `id` gets a record. `gone` and `chosen` are both unlisted, and `chosen` is spared solely
  // because its file is passed as the argument.
  const std::string id = "0123456789abcdef", gone = "fedcba9876543210", chosen = "00112233445566ff";
  Source s;
  s.SchemaVersion = 1;
  s.ID = id;
  s.SnapshotPath = tmp / ("sources/" + id + "/" + std::string(64, 'a') + ".yaml");
  SourceVersion old;
  old.SnapshotPath = tmp / ("sources/" + id + "/" + std::string(64, 'b') + ".yaml");
  s.Versions = {old};
  ASSERT_TRUE(store.SaveSources({s}));
  for (const std::string& file : {s.SnapshotPath, old.SnapshotPath,
                                  tmp / ("sources/" + id + "/" + std::string(64, 'a') + ".inspection.json"),
                                  tmp / ("sources/" + id + "/" + std::string(64, 'c') + ".yaml"),
                                  tmp / ("sources/" + id + "/.nimbrel-0011.tmp"), tmp / ("sources/" + gone + "/x.yaml"),
                                  tmp / ("sources/" + chosen + "/selected.yaml")}) {
    Put(file, "x");
  }
  // The link inside the store leads to a folder with a file of its own, which a recursive delete
  // that followed links would empty.
  TempDir outside;
  Put(outside / "victim", "keep");
  fs::create_symlink(outside.path, tmp / "sources/link");

  auto removed = store.CollectUnlistedSnapshots(tmp / ("sources/" + chosen + "/selected.yaml"));
  ASSERT_TRUE(removed) << removed.error().Message();
  // The four are the unlisted "c" snapshot, the leftover temporary, the entry for `gone` and the
  // link.
  EXPECT_EQ(*removed, 4u);
  EXPECT_TRUE(fs::exists(s.SnapshotPath));
  EXPECT_TRUE(fs::exists(old.SnapshotPath));
  EXPECT_TRUE(fs::exists(tmp / ("sources/" + id + "/" + std::string(64, 'a') + ".inspection.json")));
  EXPECT_FALSE(fs::exists(tmp / ("sources/" + id + "/" + std::string(64, 'c') + ".yaml")));
  EXPECT_FALSE(fs::exists(tmp / ("sources/" + id + "/.nimbrel-0011.tmp")));
  EXPECT_FALSE(fs::exists(tmp / ("sources/" + gone)));
  EXPECT_TRUE(fs::exists(tmp / ("sources/" + chosen + "/selected.yaml"))) << "the selected profile stays";
  // symlink_status() looks at the link itself, whereas exists() would follow it and answer for the
  // outside folder.
  EXPECT_FALSE(fs::symlink_status(tmp / "sources/link").type() == fs::file_type::symlink);
  EXPECT_EQ(Slurp(outside / "victim"), "keep") << "a link is removed, never followed";

  // An unreadable list taken as an empty one would make every snapshot look unlisted, so the call
  // must fail before it deletes anything.
  Put(tmp / "sources.json", "[1]");
  EXPECT_FALSE(store.CollectUnlistedSnapshots("")) << "nothing is collected against a list that does not read";
  EXPECT_TRUE(fs::exists(s.SnapshotPath));
}

// The overlay is stored as raw text. The YAML comment in it would be lost if the store parsed the
// document and wrote it out again.
TEST(StoreOverlay, BytesAreKeptAsSaved) {
  TempDir tmp;
  Store store(tmp.path);
  auto missing = store.ProfileOverlay();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));
  const std::string overlay = "schema-version: 1\nenabled: false\n# kept\n";
  ASSERT_TRUE(store.SaveProfileOverlay(overlay));
  EXPECT_EQ(store.ProfileOverlay().value(), overlay);
  EXPECT_EQ(ModeOf(tmp / "global-profile-overlay.yaml"), 0600);
}

// Saving stores the answer as if it were fresh: fields that tell about caching, an earlier error
// or route conflicts are reset, and the schema version is set to 1. The time of the save is kept
// beside the answer, not inside it.
TEST(StoreTailscale, CacheStoresTheLiveAnswerOnly) {
  TempDir tmp;
  Store store(tmp.path);
  auto missing = store.TailscaleDiscovery();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::IsNotExist(missing.error()));

  TailscaleDiscoveryResponse d;
  d.SchemaVersion = 3;
  d.Available = true;
  d.Cached = true;
  d.CachedAt = base::Time(std::chrono::seconds(5));
  d.BackendState = "Running";
  d.TailnetName = "example.ts.net";
  d.MagicDNS = true;
  TailscaleDiscoveredNode self;
  self.ID = "n1";
  self.Name = "mac";
  self.TailscaleIPs = {"100.64.0.1"};
  self.Online = true;
  d.Self = self;
  TailscaleDiscoveredNode peer = self;
  peer.ID = "n2";
  peer.SubnetRoutes = {"10.0.0.0/24"};
  d.Peers = {peer};
  d.SubnetRouteConflicts = {{"10.0.0.0/24", "utun4", "n2", "peer"}};
  d.Error = "old failure";

  // The 42 nanoseconds check that the stamp keeps its full precision; in the file they appear as
  // ".000000042Z".
  base::Time savedAt = base::Time(std::chrono::seconds(1'767'225'600)) + std::chrono::nanoseconds(42);
  ASSERT_TRUE(store.SaveTailscaleDiscovery(savedAt, d));
  EXPECT_EQ(ModeOf(tmp / "tailscale-discovery.json"), 0600);
  auto cache = store.TailscaleDiscovery();
  ASSERT_TRUE(cache) << cache.error().Message();
  EXPECT_EQ(cache->SavedAt, savedAt);
  TailscaleDiscoveryResponse want = d;
  want.SchemaVersion = 1;
  want.Cached = false;
  want.CachedAt.reset();
  want.Error.clear();
  want.SubnetRouteConflicts.clear();
  EXPECT_EQ(cache->Discovery, want);
  std::string file = Slurp(tmp / "tailscale-discovery.json");
  // rfind() with position 0 can only match at the start, so this is a prefix test. It fixes the
  // order of the two keys and the indentation.
  EXPECT_EQ(file.rfind("{\n  \"saved_at\": \"2026-01-01T00:00:00.000000042Z\",\n  \"discovery\": {\n", 0), 0u) << file;
  // The cleared list must be written as an empty array, not as null or as a missing key.
  EXPECT_NE(file.find("\"subnet_route_conflicts\": []"), std::string::npos);

  Put(tmp / "tailscale-discovery.json", "[]");
  EXPECT_FALSE(store.TailscaleDiscovery());
}

// WithLock passes the body's own result back, here that of writeAtomic, so a failure under the
// lock reaches the caller.
TEST(StoreLock, WithLockRunsTheBodyAndReturnsItsValue) {
  TempDir tmp;
  Store store(tmp.path);
  auto st = store.WithLock([&] { return writeAtomic(tmp / "custom-dns.json", "{}\n", 0600); });
  EXPECT_TRUE(st);
  EXPECT_EQ(Slurp(tmp / "custom-dns.json"), "{}\n");
}

}  // namespace
}  // namespace nimbrel::controlapi
