/*
 * Drives the custom DNS endpoints through a server started on a temporary directory, and checks
 * the replies together with the file in the store. The first test follows the document from its
 * default through a save to a stale revision. The second sends documents and imports that must be
 * refused, then a good import, and checks that the store stays empty. Each test starts from an
 * empty store, because the fixture makes a new directory and removes it afterwards.
 */
#include "internal/controlapi/transactions/custom_dns.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/serving_test_util.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;
using testing::ErrorCode;
using testing::ErrorMessage;
using testing::Reply;
namespace fs = std::filesystem;

class CustomDNSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/nimbrel-customdns-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.StoreDir = dir_ + "/store";
    o.Routes.push_back(CustomDNSRoutes());
    server_.Start(std::move(o));
  }
  void TearDown() override {
    // The server stops first, so that it is not using the directory while it is removed.
    server_.Stop();
    fs::remove_all(dir_);
  }
  Reply Get() { return server_.Call("GET", "/api/v1/custom-dns"); }
  Reply Put(const std::string& body, const std::string& ifMatch) {
    std::vector<std::string> h = {"Content-Type: application/json"};
    // An empty ifMatch sends no header at all, not an empty one.
    if (!ifMatch.empty()) h.push_back("If-Match: " + ifMatch);
    return server_.Call("PUT", "/api/v1/custom-dns", h, body);
  }
  Reply Import(const std::string& body) {
    return server_.Call("POST", "/api/v1/custom-dns/import", {"Content-Type: application/json"}, body);
  }
  // A file that does not exist reads as an empty string, which the tests use to show that nothing
  // was stored.
  std::string Stored() const { return base::ReadFileOptional(dir_ + "/store/custom-dns.json").value(); }

  std::string dir_;
  testing::ServedServer server_;
};

std::string Doc(const std::string& yaml, bool enabled = true) {
  return base::Marshal({{"schema_version", 1}, {"enabled", enabled}, {"yaml", yaml}});
}

TEST_F(CustomDNSTest, TheDefaultThenASaveUnderItsRevision) {
  Reply first = Get();
  ASSERT_EQ(first.status, 200) << first.body;
  auto j = base::DecodeStrict(first.body).value();
  EXPECT_EQ(j["document"]["enabled"], false);
  EXPECT_EQ(j["hosts"], 0);
  std::string rev = j["revision"];
  EXPECT_EQ(first.Header("ETag"), "\"" + rev + "\"");

  // The revision goes back in the quoted form of the ETag. The single entry under hosts is what
  // takes the count from 0 to 1.
  Reply saved = Put(Doc("hosts:\n  nas.lan: 192.168.50.9\ndns: {}\n"), "\"" + rev + "\"");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto after = base::DecodeStrict(saved.body).value();
  EXPECT_EQ(after["hosts"], 1);
  EXPECT_NE(after["revision"], rev);
  EXPECT_THAT(Stored(), ::testing::HasSubstr("nas.lan"));
  EXPECT_EQ(Stored().back(), '\n');

  // The old revision is stale now.
  Reply stale = Put(Doc("hosts: {}\ndns: {}\n"), rev);
  // The body itself is valid, so the revision is the only ground for refusing it.
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(ErrorCode(stale), "revision_conflict");
  EXPECT_EQ(ErrorMessage(stale), "custom DNS changed while it was being edited; reload before saving");
}

TEST_F(CustomDNSTest, BadDocumentsAndImportsWriteNothing) {
  std::string rev = base::DecodeStrict(Get().body).value()["revision"];
  struct Case {
    std::string name, body;
    long status;
    std::string code;
  };
  // The size cases meet different limits. The first fills the YAML to the whole body limit of
  // 14680064 bytes, so the JSON around it goes over and decoding fails with 400. The last has 2 <<
  // 20, or 2097152, filler characters, which fits the body limit but is refused as a document with
  // 422.
  std::vector<Case> puts = {
      {"over 14 MiB", Doc(std::string(kCustomDNSBodyLimit, '#')), 400, "custom_dns_invalid"},
      {"unknown key", R"({"schema_version":1,"nope":true})", 400, "custom_dns_invalid"},
      {"not UTF-8", "{\"schema_version\":1,\"enabled\":true,\"yaml\":\"hosts: {a\xff: 1}\"}", 400, "custom_dns_invalid"},
      {"YAML error", Doc("hosts: [\n"), 422, "custom_dns_invalid"},
      {"schema 2", R"({"schema_version":2,"enabled":true,"yaml":"hosts: {}\n"})", 422, "custom_dns_invalid"},
      {"over 2 MiB of text", Doc("hosts: {}\n#" + std::string(2 << 20, 'x') + "\n"), 422, "custom_dns_invalid"},
  };
  for (const auto& c : puts) {
    // No case stores anything, so the revision stays current and cannot be what causes a refusal.
    Reply r = Put(c.body, rev);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(ErrorCode(r), c.code) << c.name;
  }
  // Wraps each import around a small valid document, so only the format, the content or the size
  // can be at fault.
  auto imp = [](const std::string& format, const std::string& content) {
    return base::Marshal({{"document", {{"schema_version", 1}, {"enabled", true}, {"yaml", "hosts: {}\ndns: {}\n"}}},
                          {"format", format},
                          {"content", content}});
  };
  std::vector<Case> imports = {
      {"over 26 MiB", imp("hosts", std::string(kCustomDNSImportLimit, '#')), 400, "custom_dns_import_invalid"},
      {"bad format", imp("csv", "a,b"), 422, "custom_dns_import_invalid"},
      {"hosts over 2 MiB", imp("hosts", std::string((2 << 20) + 1, '#')), 422, "custom_dns_import_invalid"},
      {"hosts with a garbage line", imp("hosts", "192.168.50.9 nas.lan\nnot-an-address !!\n"), 422,
       "custom_dns_import_invalid"},
      {"YAML error", imp("yaml", "hosts: [\n"), 422, "custom_dns_import_invalid"},
  };
  for (const auto& c : imports) {
    Reply r = Import(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body.substr(0, 300);
    EXPECT_EQ(ErrorCode(r), c.code) << c.name;
  }
  // One read after all the cases is enough: had a single one of them been stored, the file would
  // not be empty.
  EXPECT_EQ(Stored(), "");

  // A good import merges and stores nothing.
  Reply ok = Import(imp("hosts", "192.168.50.9 nas.lan\n# comment\n"));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = base::DecodeStrict(ok.body).value();
  EXPECT_EQ(j["sections"], base::Json::array({"hosts"}));
  EXPECT_THAT(j["document"]["yaml"].get<std::string>(), ::testing::HasSubstr("nas.lan"));
  EXPECT_EQ(Stored(), "");
}

}  // namespace
}  // namespace nimbrel::controlapi
