/*
 * Pins the JSON form of the stored records: the exact keys, their order, which empty fields are
 * left out, and the wording of decode errors. Each record test builds a value in memory, compares
 * its marshalled text with a literal, then decodes it again and compares the whole record, so no
 * store folder or file is touched. Since existing files and clients depend on these texts, a
 * changed literal here means a changed format, not just a changed test.
 */
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/controlapi/store/operation.h"
#include "internal/controlapi/store/recovery.h"
#include "internal/controlapi/store/source.h"
#include "internal/controlapi/store/tailscale_discovery.h"

namespace nimbrel::controlapi {
namespace {

using base::Json;

// Unix seconds plus nanoseconds, in UTC: 1'767'225'600 is 2026-01-01T00:00:00Z, the base of the
// times used below.
base::Time At(int64_t seconds, int64_t nanos = 0) {
  return base::Time(std::chrono::seconds(seconds)) + std::chrono::nanoseconds(nanos);
}

TEST(Operation, ValidIDs) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The length limit is tested on both sides, 128 characters passing and 129 failing. The last row
  // gives its length of 3 explicitly, because a plain literal would stop at the NUL and test the
  // valid id "a" instead.
  const Case cases[] = {
      {"a", true},          {std::string(128, '9'), true}, {"AZaz09-_", true},   {"", false},
      {std::string(129, 'a'), false}, {"a.b", false},      {"a/b", false},        {"a b", false},
      {"caf\xc3\xa9", false}, {"..", false},               {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validOperationID(c.id), c.valid) << c.id;
}

TEST(Operation, NewOperationIsRunningAndWaitingForTheHelper) {
  // Read before the call, so that CreatedAt can be checked against a lower bound without a fake
  // clock; an equal value passes too, as both may fall in the same tick.
  base::Time before = base::Now();
  Operation op = newOperation("abc", "reload");
  EXPECT_EQ(op.SchemaVersion, 1);
  EXPECT_EQ(op.ID, "abc");
  EXPECT_EQ(op.Kind, "reload");
  EXPECT_EQ(op.State, "running");
  EXPECT_EQ(op.Phase, "waiting_helper");
  EXPECT_GE(op.CreatedAt, before);
  // Exact equality requires the three times to hold one value; separate clock readings could
  // differ by nanoseconds and make this fail now and then.
  EXPECT_EQ(op.UpdatedAt, op.CreatedAt);
  EXPECT_EQ(op.PhaseStartedAt, op.CreatedAt);
  EXPECT_TRUE(op.Error.empty());
  EXPECT_TRUE(op.Notices.empty());
}

TEST(Operation, JsonKeysInOrderWithEmptyOnesLeftOut) {
  Operation op;
  op.SchemaVersion = 1;
  op.ID = "id1";
  op.Kind = "start";
  op.State = "running";
  // Half a second prints as ".5", with trailing zeros dropped, a whole second prints no fraction,
  // and 123 ns prints as ".000000123" with its leading zeros kept.
  op.PhaseStartedAt = At(1'767'225'600, 500'000'000);
  op.CreatedAt = At(1'767'225'600);
  op.UpdatedAt = At(1'767'225'601, 123);
  // Error, Phase and Notices are still empty here, so their keys are missing altogether rather
  // than written as "" or [].
  EXPECT_EQ(base::Marshal(ToJson(op)),
            R"({"schema_version":1,"id":"id1","kind":"start","state":"running",)"
            R"("phase_started_at":"2026-01-01T00:00:00.5Z","created_at":"2026-01-01T00:00:00Z",)"
            R"("updated_at":"2026-01-01T00:00:01.000000123Z"})");
  op.State = "failed";
  op.Error = "helper <down>";
  op.Phase = "starting_mihomo";
  op.Notices = {"n1", "n2"};
  EXPECT_EQ(base::Marshal(ToJson(op)),
            R"({"schema_version":1,"id":"id1","kind":"start","state":"failed","error":"helper \u003cdown\u003e",)"
            R"("phase":"starting_mihomo","phase_started_at":"2026-01-01T00:00:00.5Z","notices":["n1","n2"],)"
            R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:01.000000123Z"})");
  Operation back;
  ASSERT_TRUE(FromJson(ToJson(op), back));
  // The defaulted comparison covers every member, and every member differs from its default by
  // now, so a field forgotten in the JSON field list would fail here. A new member needs a value
  // above to be covered as well.
  EXPECT_EQ(back, op);
}

TEST(Operation, DecodingStoredRecords) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: decodes
  };
  // Rows that decode must carry the id "x", which the loop checks; in the second row this proves
  // that "ID" reached the field "id". The time errors give the text that failed but not the field,
  // unlike the error for a wrong kind.
  const Case cases[] = {
      {"unknown keys and null ignored", R"({"id":"x","extra":1,"error":null})", nullptr},
      {"keys match without letter case", R"({"ID":"x"})", nullptr},
      {"wrong kind names the field", R"({"id":"x","state":5})",
       "json: cannot unmarshal number into Go struct field Operation.state of type string"},
      {"bad time", R"({"id":"x","updated_at":"yesterday"})",
       "parsing time \"yesterday\": cannot parse as RFC 3339"},
      {"time outside the clock's range", R"({"id":"x","updated_at":"0200-01-01T00:00:00Z"})",
       "parsing time \"0200-01-01T00:00:00Z\": year out of range"},
      {"not an object", R"([1])", "json: cannot unmarshal array into Go value of type controlapi.Operation"},
  };
  for (const Case& c : cases) {
    // A fresh record for each row, since decoding writes over what is there and an id left from
    // the row before would hide a failure.
    Operation op;
    auto st = FromJson(Json::parse(c.json), op);
    if (!c.error) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
      EXPECT_EQ(op.ID, "x") << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.error) << c.name;
  }
  // Go's zero time round-trips.
  Operation zero;
  // Year 1 lies even further back than the refused year 200, yet it decodes, because it stands for
  // "no time set" and is kept as a special value.
  ASSERT_TRUE(FromJson(Json::parse(R"({"created_at":"0001-01-01T00:00:00Z"})"), zero));
  EXPECT_TRUE(base::IsZeroTime(zero.CreatedAt));
  EXPECT_EQ(ToJson(zero)["created_at"], "0001-01-01T00:00:00Z");
}

TEST(RecoveryState, JsonKeysInOrderWithEmptyOnesLeftOut) {
  RecoveryState s;
  s.SchemaVersion = 1;
  s.Stage = "idle";
  s.UpdatedAt = At(1'767'225'600);
  // "required" is written even when false, while "client_validation_skipped" is left out until it
  // is true.
  EXPECT_EQ(base::Marshal(ToJson(s)),
            R"({"schema_version":1,"stage":"idle","required":false,"updated_at":"2026-01-01T00:00:00Z"})");
  s.Stage = "client_validation_skipped";
  s.Topology = "same_wifi_dhcp";
  s.NetworkService = "Wi-Fi";
  s.OriginalIPv4 = "192.168.1.20";
  s.OriginalRouter = "192.168.1.1";
  s.RecoveryNotes = "a; b";
  // Only part of the snapshot is filled, which shows that its own JSON form decides what is left
  // out: the unset addresses vanish, but "ipv6_default" stays as false.
  macosnetwork::Snapshot snap;
  snap.NetworkService = "Wi-Fi";
  snap.Interface = "en0";
  snap.DNS = {"1.1.1.1"};
  s.NetworkSnapshot = snap;
  s.ClientValidationSkipped = true;
  s.Required = true;
  EXPECT_EQ(base::Marshal(ToJson(s)),
            R"({"schema_version":1,"stage":"client_validation_skipped","topology":"same_wifi_dhcp",)"
            R"("network_service":"Wi-Fi","original_ipv4":"192.168.1.20","original_router":"192.168.1.1",)"
            R"("recovery_notes":"a; b","network_snapshot":{"network_service":"Wi-Fi","interface":"en0",)"
            R"("dns":["1.1.1.1"],"ipv6_default":false},"client_validation_skipped":true,"required":true,)"
            R"("updated_at":"2026-01-01T00:00:00Z"})");
  RecoveryState back;
  ASSERT_TRUE(FromJson(ToJson(s), back));
  EXPECT_EQ(back, s);

  RecoveryState partial;
  auto st = FromJson(Json::parse(R"({"stage":"prepared","network_snapshot":"x"})"), partial);
  EXPECT_FALSE(st);
  // A failed decode does not roll back: the stage that could be read stays in the record beside
  // the error.
  EXPECT_EQ(partial.Stage, "prepared");
}

TEST(Source, JsonKeysInOrderWithEmptyOnesLeftOutAndListsAsArrays) {
  Source s;
  s.SchemaVersion = 1;
  s.ID = "0123456789abcdef";
  s.Name = "n";
  s.Kind = "rule_provider";
  s.Origin = "file:rules.yaml";
  s.Digest = "d";
  s.Size = 4;
  s.ImportedAt = At(1'767'225'600);
  // What an empty inventory looks like. It is expected three times: for the source, for its
  // effective inventory and, further down, for a version.
  const char* inventory =
      R"({"proxies":[],"proxy_providers":[],"proxy_groups":[],"rule_providers":[],"rule_count":0,)"
      R"("terminal_match":false,"warnings":[]})";
  // "previous_digest" is missing because it is empty; the lists stay as [].
  const char* diff =
      R"({"proxies_added":[],"proxies_removed":[],"groups_added":[],"groups_removed":[],)"
      R"("proxy_providers_added":[],"proxy_providers_removed":[],"rule_providers_added":[],)"
      R"("rule_providers_removed":[],"rule_count_delta":0})";
  // Sixteen keys appear here; the six left out are the optional texts that are filled in next.
  EXPECT_EQ(base::Marshal(ToJson(s)),
            std::string(R"({"schema_version":1,"id":"0123456789abcdef","name":"n","kind":"rule_provider",)"
                        R"("origin":"file:rules.yaml","digest":"d","size":4,"valid":false,"inventory":)") +
                inventory + R"(,"imported_at":"2026-01-01T00:00:00Z","desired":false,"applied":false,)" +
                R"("versions":[],"diff":)" + diff + R"(,"effective_inventory":)" + inventory +
                R"(,"overlay_compatible":false})");

  s.FetchURL = "https://u:p@example.test/x?token=1";
  s.SnapshotPath = "/s/a.yaml";
  s.SnapshotDisplayPath = "~/s/a.yaml";
  s.Validation = "ok";
  s.EffectiveDigest = "e";
  s.OverlayValidation = "fine";
  s.Diff.PreviousDigest = "p";
  SourceVersion v;
  v.Digest = "p";
  v.Validation = "old";
  v.SnapshotPath = "/s/p.yaml";
  s.Versions = {v};
  Json j = ToJson(s);
  std::vector<std::string> keys;
  // Walking the object gives keys in insertion order, so this compares the order of all 22 keys
  // without repeating the nested values.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "id", "name", "kind", "origin", "fetch_url",
                                            "snapshot_path", "snapshot_display_path", "digest", "size", "valid",
                                            "validation", "inventory", "imported_at", "desired", "applied",
                                            "versions", "diff", "effective_digest", "effective_inventory",
                                            "overlay_compatible", "overlay_validation"}));
  // A version's unset import time is written as year 1, not left out, and its "snapshot_path"
  // comes last, unlike in the source itself.
  EXPECT_EQ(base::Marshal(j["versions"][0]),
            std::string(R"({"digest":"p","size":0,"valid":false,"validation":"old","inventory":)") + inventory +
                R"(,"imported_at":"0001-01-01T00:00:00Z","desired":false,"applied":false,"snapshot_path":"/s/p.yaml"})");
  EXPECT_EQ(j["diff"].begin().key(), "previous_digest");
  Source back;
  ASSERT_TRUE(FromJson(j, back));
  EXPECT_EQ(back, s);

  // Records written by older services carry null lists.
  Source old;
  // Null is accepted both inside a nested record and for a list of records, and leaves each list
  // empty.
  ASSERT_TRUE(FromJson(Json::parse(R"({"id":"a","inventory":{"proxies":null},"versions":null})"), old));
  EXPECT_TRUE(old.Inventory.Proxies.empty());

  Source wrong;
  // An object in place of a list is an error, unlike null. The message names the field and its
  // full list type, and the id read from the same record survives.
  auto st = FromJson(Json::parse(R"({"id":"a","versions":{}})"), wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "json: cannot unmarshal object into Go struct field Source.versions of type []controlapi.SourceVersion");
  EXPECT_EQ(wrong.ID, "a");
}

TEST(TailscaleDiscovery, JsonKeysInOrderWithEmptyOnesLeftOut) {
  TailscaleDiscoveryResponse d;
  d.SchemaVersion = 1;
  // Both lists are written as [] even with nothing discovered, while "cached" is left out when
  // false.
  EXPECT_EQ(base::Marshal(ToJson(d)),
            R"({"schema_version":1,"available":false,"magic_dns":false,"peers":[],"subnet_route_conflicts":[]})");
  d.Available = true;
  d.Cached = true;
  d.CachedAt = At(1'767'225'600);
  d.BackendState = "Unavailable";
  d.TailnetName = "t";
  d.MagicDNS = true;
  d.MagicDNSSuffix = "t.ts.net";
  TailscaleDiscoveredNode node;
  node.ID = "n";
  node.Name = "mac";
  // The node is copied here and then changed for use as a peer. The order matters: the expected
  // text has no "dns_name" and only false flags under "self", which would no longer hold if this
  // assignment moved below the changes.
  d.Self = node;
  node.DNSName = "peer.t.ts.net";
  node.TailscaleIPs = {"100.64.0.2"};
  node.Online = node.ExitNode = node.ExitNodeOption = true;
  node.SubnetRoutes = {"10.0.0.0/24"};
  d.Peers = {node};
  // Each row lists route, interface, peer id and peer name. The first has no known peer, so both
  // peer keys are left out of its object.
  d.SubnetRouteConflicts = {{"10.0.0.0/24", "utun3", "", ""}, {"10.1.0.0/16", "utun4", "n", "peer"}};
  d.Error = "e";
  EXPECT_EQ(base::Marshal(ToJson(d)),
            R"({"schema_version":1,"available":true,"cached":true,"cached_at":"2026-01-01T00:00:00Z",)"
            R"("backend_state":"Unavailable","tailnet_name":"t","magic_dns":true,"magic_dns_suffix":"t.ts.net",)"
            R"("self":{"id":"n","name":"mac","tailscale_ips":[],"online":false,"exit_node":false,)"
            R"("exit_node_option":false,"subnet_routes":[]},"peers":[{"id":"n","name":"mac",)"
            R"("dns_name":"peer.t.ts.net","tailscale_ips":["100.64.0.2"],"online":true,"exit_node":true,)"
            R"("exit_node_option":true,"subnet_routes":["10.0.0.0/24"]}],"subnet_route_conflicts":[)"
            R"({"route":"10.0.0.0/24","interface":"utun3"},)"
            R"({"route":"10.1.0.0/16","interface":"utun4","peer_id":"n","peer_name":"peer"}],"error":"e"})");
  TailscaleDiscoveryResponse back;
  ASSERT_TRUE(FromJson(ToJson(d), back));
  EXPECT_EQ(back, d);
}

}  // namespace
}  // namespace nimbrel::controlapi
