// Profile sources through the real control service on the simulated Mac: a subscription served over
// HTTPS from a public address of the test's own network namespace, reached by name through the
// system resolver and trusted through the system's certificate bundle (both replaced inside the
// rig's private mount namespace only), so the service runs exactly its production fetch. Import,
// refresh with the name changes, apply through the root helper, and deletion of one source.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/server/http_test_client.h"
#include "testing/tlstest/tls_test_server.h"
#include "internal/process/child.h"
#include "testing/rig/rig_support.h"

namespace nimbrel::controlapi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPublic = "93.184.216.34";
constexpr const char* kV1 = "proxies:\n  - {name: hk-1, type: direct}\n  - {name: jp-1, type: direct}\n"
                            "proxy-groups:\n  - {name: Auto, type: select, proxies: [hk-1, jp-1]}\nrules:\n  - MATCH,Auto\n";
constexpr const char* kV2 = "proxies:\n  - {name: hk-1, type: direct}\n  - {name: sg-1, type: direct}\n"
                            "proxy-groups:\n  - {name: Auto, type: select, proxies: [hk-1, sg-1]}\n"
                            "  - {name: Media, type: select, proxies: [sg-1]}\nrules:\n  - MATCH,Auto\n";

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

bool waitFor(const std::function<bool()>& ready, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

TEST(SourcesE2E, ImportRefreshApplyDeleteThroughTheService) {
  NIMBREL_REQUIRE_RIG();
  const char* src = std::getenv("NIMBREL_SOURCE_DIR");
  const char* bin = std::getenv("NIMBREL_BINARY_DIR");
  ASSERT_TRUE(src && bin);
  // The helper acts only on files whose every folder is root's and closed to others: a private tmpfs
  // of this mount namespace gives such a tree without touching the host.
  ASSERT_EQ(::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0755"), 0);
  std::string dir = "/mnt/sources-e2e";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);

  // The subscription host: a public address on this namespace's loopback, its name in /etc/hosts,
  // the test authority as the system's trust store.
  nimbrel::testing::TestPKI pki({"sub.test"});
  ASSERT_EQ(sh(std::string("ip addr add ") + kPublic + "/32 dev lo"), 0);
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/hosts", std::string("127.0.0.1 localhost\n") + kPublic + " sub.test\n", 0644).ok());
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/ca.pem", pki.caPEM, 0644).ok());
  ASSERT_EQ(::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount((dir + "/ca.pem").c_str(), "/etc/ssl/certs/ca-certificates.crt", nullptr, MS_BIND, nullptr), 0);

  std::mutex mu;
  std::string served = kV1;
  nimbrel::testing::TestHTTPSServer https(
      pki,
      [&](const nimbrel::testing::TestRequest&) {
        std::lock_guard lock(mu);
        nimbrel::testing::TestResponse r;
        r.body = served;
        return r;
      },
      kPublic);

  // A gateway configuration below the helper's allowed root, owned by root as the helper demands.
  std::string config = *base::ReadFile(std::string(src) + "/examples/config.example.yaml");
  config.replace(config.find("file: \"device-policy.example.json\""), 34, "file: \"\"");
  for (size_t at; (at = config.find("\"./")) != std::string::npos;) config.replace(at, 3, "\"" + dir + "/");
  // The helper runs only root-owned programs below its allowed root; none runs in this test.
  ASSERT_EQ(::mkdir((dir + "/bin").c_str(), 0755), 0);
  fs::copy_file("/bin/true", dir + "/bin/true");
  ::chmod((dir + "/bin/true").c_str(), 0755);
  std::string program = "\"" + dir + "/bin/true\"";
  for (const char* name : {"\"dnsmasq\"", "\"mihomo\"", "\"nimbrel-network\""})
    if (size_t at = config.find(name); at != std::string::npos) config.replace(at, std::strlen(name), program);
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/config.yaml", config, 0600).ok());
  for (const char* folder : {"/runtime", "/data", "/data/tailscale"}) ASSERT_EQ(::mkdir((dir + folder).c_str(), 0700), 0);

  std::string helperSocket = dir + "/helper.sock";
  auto helper = process::StartDetachedWithLog(dir + "/helper.log", std::string(bin) + "/cmd/nimbrel-helper/nimbrel-helper",
                                              {"--socket", helperSocket, "--allowed-config-root", dir, "--socket-group", ""});
  ASSERT_TRUE(helper.ok()) << helper.error().Message();
  ASSERT_TRUE(waitFor([&] { return base::FileExists(helperSocket); }, 30s)) << *base::ReadFile(dir + "/helper.log");

  // A source from before the credential store: its URL only in the Mac's Keychain.
  ASSERT_EQ(::mkdir((dir + "/store").c_str(), 0700), 0);
  std::string legacyOrigin = "https://sub.test:" + std::to_string(https.Port()) + "/legacy";
  std::string legacyName = "Legacy";
  std::string legacyID = base::Sha256Hex(legacyName + std::string(1, '\0') + legacyOrigin).substr(0, 16);
  ASSERT_TRUE(base::WriteFileAtomic(dir + "/store/sources.json",
                                    base::EncodeFile(base::Json::array({base::Json{{"schema_version", 1},
                                                                                   {"id", legacyID},
                                                                                   {"name", legacyName},
                                                                                   {"kind", "mihomo_profile"},
                                                                                   {"origin", legacyOrigin}}})),
                                    0600)
                  .ok());
  ASSERT_EQ(sh("/usr/bin/security add-generic-password -a " + legacyID + " -s com.nimbrel.sources -w '" + legacyOrigin +
               "?token=keychain-secret'"),
            0);

  uint16_t port = testing::FreePort();
  auto control = process::StartDetachedWithLog(
      dir + "/control.log", std::string(bin) + "/cmd/nimbrel-control/nimbrel-control",
      {"--config", dir + "/config.yaml", "--store", dir + "/store", "--addr", "127.0.0.1:" + std::to_string(port),
       "--helper-socket", helperSocket});
  ASSERT_TRUE(control.ok()) << control.error().Message();
  ASSERT_TRUE(waitFor([&] { return base::FileExists(dir + "/store/control-endpoint.json"); }, 60s))
      << base::ReadFile(dir + "/control.log").value_or("");
  std::string token = *base::ReadFile(dir + "/store/control-token");
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto call = [&](std::string method, std::string path, std::vector<std::string> headers = {}, std::string body = {}) {
    headers.push_back("Authorization: Bearer " + token);
    return testing::Fetch(testing::Call(std::move(method), base + path, std::move(headers), std::move(body)));
  };
  auto json = [](const testing::Reply& r) { return base::DecodeStrict(r.body).value_or(base::Json()); };
  std::string subURL = "https://alice:pw@sub.test:" + std::to_string(https.Port()) + "/sub?token=e2e-secret";

  testing::Reply imported = call("POST", "/api/v1/sources", {"Content-Type: application/json"},
                                 base::Marshal(base::Json{{"name", "Sub"}, {"url", subURL}}));
  ASSERT_EQ(imported.status, 201) << imported.body << base::ReadFile(dir + "/control.log").value_or("");
  std::string id = json(imported)["id"];
  EXPECT_THAT(imported.body, Not(HasSubstr("e2e-secret")));

  // The Keychain item was copied at start-up: the legacy source refreshes from its full URL.
  testing::Reply legacy = call("POST", "/api/v1/sources/" + legacyID + "/refresh");
  ASSERT_EQ(legacy.status, 200) << legacy.body;
  EXPECT_EQ(json(legacy)["id"], legacyID);
  EXPECT_EQ(https.Requests().back().target, "/legacy?token=keychain-secret");
  testing::Reply other = call("POST", "/api/v1/sources", {"Content-Type: application/json"},
                              base::Marshal(base::Json{{"name", "Other"}, {"url", subURL}}));
  ASSERT_EQ(other.status, 201) << other.body;
  std::string otherID = json(other)["id"];

  {
    std::lock_guard lock(mu);
    served = kV2;
  }
  testing::Reply refreshed = call("POST", "/api/v1/sources/" + id + "/refresh");
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  base::Json diff = json(refreshed)["diff"];
  EXPECT_EQ(diff["proxies_added"], base::Json::array({"sg-1"}));
  EXPECT_EQ(diff["proxies_removed"], base::Json::array({"jp-1"}));
  EXPECT_EQ(diff["groups_added"], base::Json::array({"Media"}));

  // Apply travels to the root helper, whose transaction points the configuration at the snapshot.
  std::string revision = json(call("GET", "/api/v1/sources"))["revision"];
  testing::Reply applied = call("POST", "/api/v1/sources/" + id + "/apply", {"If-Match: \"" + revision + "\""});
  ASSERT_EQ(applied.status, 200) << applied.body << base::ReadFile(dir + "/helper.log").value_or("");
  std::string appliedRevision = json(call("GET", "/api/v1/sources"))["revision"];
  EXPECT_NE(appliedRevision, revision);
  EXPECT_THAT(*base::ReadFile(dir + "/config.yaml"), HasSubstr("imported-profile-")) << "the configuration names the applied profile";

  // The selected source stays; another one goes, and only it.
  testing::Reply refused = call("DELETE", "/api/v1/sources/" + id, {"If-Match: " + appliedRevision});
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_THAT(refused.body, HasSubstr("source_in_use"));
  testing::Reply deleted = call("DELETE", "/api/v1/sources/" + otherID, {"If-Match: " + appliedRevision});
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  base::Json left = json(call("GET", "/api/v1/sources"));
  ASSERT_EQ(left["sources"].size(), 2u);
  EXPECT_EQ(left["sources"][0]["id"], legacyID);
  EXPECT_EQ(left["sources"][1]["id"], id);
  EXPECT_FALSE(fs::exists(dir + "/store/sources/" + otherID));
  EXPECT_TRUE(fs::exists(dir + "/store/sources/" + id));
  std::string creds = *base::ReadFile(dir + "/store/credentials/sources.json");
  EXPECT_THAT(creds, Not(HasSubstr(otherID)));
  EXPECT_THAT(creds, HasSubstr("e2e-secret"));  // the applied source's full URL, kept where it belongs
  EXPECT_THAT(base::ReadFile(dir + "/store/sources.json").value_or(""), Not(HasSubstr("e2e-secret")));
  EXPECT_THAT(base::ReadFile(dir + "/control.log").value_or(""), Not(HasSubstr("e2e-secret")));

  ::kill(*control, SIGTERM);
  ::kill(*helper, SIGTERM);
  https.Stop();
  ::umount("/etc/ssl/certs/ca-certificates.crt");
  ::umount("/etc/hosts");
  ::umount2("/mnt", MNT_DETACH);
}

}  // namespace
}  // namespace nimbrel::controlapi

int main(int argc, char** argv) { return nimbrel::rig::RunTestsInRig(argc, argv, {.net = true}); }
