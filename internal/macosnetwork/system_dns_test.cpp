/*
 * Tests the scutil and networksetup parsers on literal text, then runs preparing, enabling,
 * verifying and restoring against a FakeMac that answers scripted commands. The helpers build the
 * listing and service records for a shared Wi-Fi setup; a test then adds or replaces single
 * answers to create its own situation. Replacing relies on a later On for the same command taking
 * the place of the earlier one.
 */
#include "internal/macosnetwork/system_dns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/macosnetwork/fake_test_util.h"

namespace nimbrel::macosnetwork {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeMac;

const std::string kNS = "/usr/sbin/networksetup";
// Each identifier has the required 36 characters, and they differ only in the last digit, so a
// mix-up shows in the expectations.
const std::string kID1 = "0A1B2C3D-0000-4000-8000-000000000001";
const std::string kID2 = "0A1B2C3D-0000-4000-8000-000000000002";
const std::string kID3 = "0A1B2C3D-0000-4000-8000-000000000003";

// The leading sub-key repeats kID1. Were it taken for a service, kID1 would be seen twice and
// Prepare would report an ambiguous identity.
std::string Listing(const std::vector<std::string>& ids) {
  std::string out = "subKey [0] = Setup:/Network/Service/" + kID1 + "/IPv4\n";  // a sub-key is no service
  for (size_t i = 0; i < ids.size(); ++i) {
    out += "  subKey [" + std::to_string(i + 1) + "] = Setup:/Network/Service/" + ids[i] + "\n";
  }
  return out;
}

// The second dictionary has a UserDefinedName of its own, so a reader that took the last match
// instead of the first would return "Interface name".
std::string Service(const std::string& name, const std::string& device) {
  return "<dictionary> {\n  UserDefinedName : " + name + "\n}\n<dictionary> {\n  DeviceName : " + device +
         "\n  Hardware : AirPort\n  UserDefinedName : Interface name\n}\n";
}

void ScriptService(FakeMac& mac, const std::string& id, const std::string& name, const std::string& device) {
  // The key must equal the script of readDNSService to the character, including the newline
  // between its two show commands.
  mac.On("scutil<<show Setup:/Network/Service/" + id + "\nshow Setup:/Network/Service/" + id + "/Interface",
         Service(name, device));
}

// Both services are called Wi-Fi and only the device, en0 or en1, tells them apart. The answer to
// -getdnsservers is left out, because each test that gets that far picks its own.
void ScriptWiFi(FakeMac& mac) {
  mac.On(kNS + " -listnetworkserviceorder", "(1) Wi-Fi\n(Hardware Port: Wi-Fi, Device: en0)\n");
  mac.On("scutil<<list Setup:/Network/Service/[^/]*$", Listing({kID1, kID2}));
  ScriptService(mac, kID1, "Wi-Fi", "en0");
  ScriptService(mac, kID2, "Wi-Fi", "en1");
  // The State and Setup records name the same two domains with different case and trailing dots,
  // which exercises normalizing and removing duplicates.
  mac.On("scutil<<show State:/Network/Service/" + kID1 + "/DNS",
         "<dictionary> {\n  DomainName : Home.Lan.\n  ServerAddresses : <array> {\n    0 : 192.168.1.1\n"
         "    1 : fe80::1%en0\n  }\n  SearchDomains : <array> {\n    0 : corp.example\n  }\n}\n");
  mac.On("scutil<<show Setup:/Network/Service/" + kID1 + "/DNS",
         "<dictionary> {\n  SearchDomains : <array> {\n    0 : Corp.Example.\n    1 : home.lan\n  }\n}\n");
}

TEST(SystemDNS, ReadersOfScutilOutput) {
  std::string out = "<dictionary> {\n  ServerAddresses : <array> {\n    0 : 1.1.1.1\n    1 : 8.8.8.8\n  }\n"
                    "  DomainName : a.example\n}\n";
  EXPECT_THAT(scArray(out, "ServerAddresses"), ElementsAre("1.1.1.1", "8.8.8.8"));
  // A missing array reads as empty, not as an error.
  EXPECT_THAT(scArray(out, "SearchDomains"), IsEmpty());
  EXPECT_EQ(scScalar(out, "DomainName"), "a.example");
  // "Domain" is only the start of "DomainName"; keys have to match in full.
  EXPECT_EQ(scScalar(out, "Domain"), "");
  // kID1 ends at a space and kID3 at the end of the text, so both count; kID2 goes on with "/DNS"
  // and does not.
  EXPECT_THAT(serviceIDPattern("Setup:/Network/Service/" + kID1 + " Setup:/Network/Service/" + kID2 + "/DNS\n" +
                               "Setup:/Network/Service/" + kID3),
              ElementsAre(kID1, kID3));
  // A 37th hex digit spoils the match; the first 36 must not be cut out of it.
  EXPECT_THAT(serviceIDPattern("Setup:/Network/Service/" + kID1 + "0"), IsEmpty());
}

TEST(SystemDNS, ParseSystemDNS) {
  EXPECT_THAT(*parseSystemDNS("There aren't any DNS Servers set on Wi-Fi.\n", "Wi-Fi"), IsEmpty());
  EXPECT_THAT(*parseSystemDNS("1.1.1.1\nfe80::1%en0\n", "Wi-Fi"), ElementsAre("1.1.1.1", "fe80::1%en0"));
  // The sentence is about Ethernet while Wi-Fi was asked for, so it must not read as an empty
  // list.
  EXPECT_EQ(parseSystemDNS("There aren't any DNS Servers set on Ethernet.\n", "Wi-Fi").error().Message(),
            "unrecognized DNS settings for Wi-Fi: \"There aren't any DNS Servers set on Ethernet.\"");
  // One line that is no address fails the whole output, although a valid server comes before it.
  EXPECT_EQ(parseSystemDNS("1.1.1.1\n** Error: The parameters were not valid.\n", "Wi-Fi").error().Message(),
            "unrecognized DNS settings for Wi-Fi: \"** Error: The parameters were not valid.\"");
  EXPECT_EQ(parseSystemDNS("", "Wi-Fi").error().Message(), "unrecognized DNS settings for Wi-Fi: \"\"");
}

TEST(SystemDNS, PrepareRecordsServersResolversAndDomains) {
  FakeMac mac;
  ScriptWiFi(mac);
  mac.On(kNS + " -getdnsservers Wi-Fi", "There aren't any DNS Servers set on Wi-Fi.\n");
  auto snap = SystemDNS{}.Prepare(base::Background(), "en0");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(snap->NetworkService, "Wi-Fi");
  EXPECT_EQ(snap->ServiceID, kID1);
  EXPECT_EQ(snap->Interface, "en0");
  EXPECT_THAT(snap->Servers, IsEmpty());
  // Nothing is configured, so the resolvers come from the State record, with the zone kept.
  EXPECT_THAT(snap->Resolvers, ElementsAre("192.168.1.1", "fe80::1%en0"));
  // Setup supplies "Corp.Example." and "home.lan" first; "corp.example" and "Home.Lan." from State
  // normalize to the same two and add nothing.
  EXPECT_THAT(snap->Domains, ElementsAre("corp.example", "home.lan"));
  // A fresh snapshot is not yet owned, so restoring from it would do nothing.
  EXPECT_FALSE(snap->Owned);

  // Scripted in full again, since this fake knows none of the answers given to the first one.
  FakeMac configured;
  ScriptWiFi(configured);
  configured.On(kNS + " -getdnsservers Wi-Fi", "9.9.9.9\n");
  auto c = SystemDNS{}.Prepare(base::Background(), "en0");
  ASSERT_TRUE(c);
  EXPECT_THAT(c->Resolvers, ElementsAre("9.9.9.9")) << "configured servers win over the state record";
}

TEST(SystemDNS, PrepareRefusesUnclearIdentity) {
  {
    FakeMac mac;
    ScriptWiFi(mac);
    mac.On("scutil<<list Setup:/Network/Service/[^/]*$", Listing({kID1, kID3}));
    // kID3 now has the same name and device as kID1, so no single service can be chosen.
    ScriptService(mac, kID3, "Wi-Fi", "en0");
    EXPECT_EQ(SystemDNS{}.Prepare(base::Background(), "en0").error().Message(),
              "ambiguous DNS service identity for Wi-Fi");
  }
  {
    FakeMac mac;
    ScriptWiFi(mac);
    // The only listed service is the Wi-Fi on en1: the name fits but the device does not.
    mac.On("scutil<<list Setup:/Network/Service/[^/]*$", Listing({kID2}));
    EXPECT_EQ(SystemDNS{}.Prepare(base::Background(), "en0").error().Message(),
              "cannot determine stable DNS service identity for Wi-Fi");
  }
  {
    FakeMac mac;
    ScriptWiFi(mac);
    mac.On(kNS + " -getdnsservers Wi-Fi", "There aren't any DNS Servers set on Wi-Fi.\n");
    // A host name in place of an address must stop the preparation instead of ending up among the
    // resolvers.
    mac.On("scutil<<show State:/Network/Service/" + kID1 + "/DNS",
           "<dictionary> {\n  ServerAddresses : <array> {\n    0 : dns.example\n  }\n}\n");
    EXPECT_EQ(SystemDNS{}.Prepare(base::Background(), "en0").error().Message(),
              "invalid discovered DNS address \"dns.example\"");
  }
  {
    FakeMac mac;
    ScriptWiFi(mac);
    // The command's own error has to come through unchanged.
    mac.On("scutil<<list Setup:/Network/Service/[^/]*$", "", base::New("read SystemConfiguration: exit status 1: x"));
    EXPECT_EQ(SystemDNS{}.Prepare(base::Background(), "en0").error().Message(),
              "read SystemConfiguration: exit status 1: x");
  }
}

// A snapshot as it stands after a take-over: owned, with the servers to write back. An empty list
// means there were none configured.
runtime::SystemDNSSnapshot Owned(std::vector<std::string> servers) {
  runtime::SystemDNSSnapshot s;
  s.NetworkService = "Wi-Fi";
  s.ServiceID = kID1;
  s.Interface = "en0";
  s.Servers = std::move(servers);
  s.Owned = true;
  return s;
}

TEST(SystemDNS, EnableVerifyRestoreFollowRenames) {
  FakeMac mac;
  // The service now has another name than the recorded "Wi-Fi"; only the identifier still leads to
  // it.
  ScriptService(mac, kID1, "Home Wi-Fi", "en0");
  mac.On(kNS + " -setdnsservers Home Wi-Fi 114.114.114.114", "");
  mac.On(kNS + " -getdnsservers Home Wi-Fi", "114.114.114.114\n");
  SystemDNS dns;
  auto ctx = base::Background();
  EXPECT_TRUE(dns.Enable(ctx, Owned({})));
  EXPECT_TRUE(dns.Verify(ctx, Owned({})));
  // Index 1 is the second command, after the scutil lookup. The name contains a space and must
  // stay a single argument.
  EXPECT_THAT(mac.argvs[1], ElementsAre("-setdnsservers", "Home Wi-Fi", "114.114.114.114"));

  // Changes the answers for the restore: the empty recorded list is written as Empty, and the
  // readback sentence has to carry the new name.
  mac.On(kNS + " -setdnsservers Home Wi-Fi Empty", "");
  mac.On(kNS + " -getdnsservers Home Wi-Fi", "There aren't any DNS Servers set on Home Wi-Fi.\n");
  auto r = dns.Restore(ctx, Owned({}));
  EXPECT_TRUE(r.Attempted);
  EXPECT_FALSE(r.Err) << r.Err.Message();
}

TEST(SystemDNS, VerifyAndRestoreFailures) {
  SystemDNS dns;
  auto ctx = base::Background();
  {
    FakeMac mac;
    ScriptService(mac, kID1, "Wi-Fi", "en0");
    // The take-over server is there, but a second one beside it already fails the check.
    mac.On(kNS + " -getdnsservers Wi-Fi", "114.114.114.114\n1.1.1.1\n");
    EXPECT_EQ(dns.Verify(ctx, Owned({})).error().Message(), "DNS for Wi-Fi is no longer managed by Nimbrel");
    // The write itself succeeds, yet the readback still lists two servers, so Enable must report
    // the difference.
    mac.On(kNS + " -setdnsservers Wi-Fi 114.114.114.114", "");
    EXPECT_EQ(dns.Enable(ctx, Owned({})).error().Message(), "DNS readback differs after setting Wi-Fi");
  }
  {
    FakeMac mac;  // not owned: nothing runs
    auto snap = Owned({"1.1.1.1"});
    snap.Owned = false;
    auto r = dns.Restore(ctx, snap);
    EXPECT_FALSE(r.Attempted);
    EXPECT_FALSE(r.Err);
    EXPECT_TRUE(mac.calls.empty());
  }
  {
    FakeMac mac;  // the service was deleted
    // Neither line contains " : ", so no name is found and the service counts as gone.
    mac.On("scutil<<show Setup:/Network/Service/" + kID1 + "\nshow Setup:/Network/Service/" + kID1 + "/Interface",
           "  No such key\n  No such key\n");
    auto r = dns.Restore(ctx, Owned({"1.1.1.1"}));
    EXPECT_FALSE(r.Attempted);
    EXPECT_FALSE(r.Err);
    // The same state is an error for Enable, while Restore above stays silent because nothing is
    // left to restore.
    EXPECT_EQ(dns.Enable(ctx, Owned({})).error().Message(), "DNS service " + kID1 + " does not exist");
  }
  {
    FakeMac mac;  // an identifier from a tampered record never reaches scutil
    auto snap = Owned({});
    // 35 valid characters plus a newline and "quit" make 40, so the length check already refuses
    // it.
    snap.ServiceID = kID1.substr(0, 35) + "\nquit";
    auto r = dns.Restore(ctx, snap);
    // Counts as attempted although no command ran, so that the error reaches the caller.
    EXPECT_TRUE(r.Attempted);
    EXPECT_EQ(r.Err.Message(), "invalid DNS service ID");
    EXPECT_TRUE(mac.calls.empty());
  }
}

}  // namespace
}  // namespace nimbrel::macosnetwork
