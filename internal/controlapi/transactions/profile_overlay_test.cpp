/*
 * Each test talks HTTP to a served overlay editor whose config path and store lie in a fresh
 * temporary directory, so it starts from the default overlay. The usual round is a GET for the
 * current revision, a PUT that names it in If-Match, then a look at both the reply and the file in
 * the store. Reading that file directly is what shows that a refused save left no trace. The
 * revision from the last successful save must be used for the next one.
 */
#include "internal/controlapi/transactions/profile_overlay.h"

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

class ProfileOverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/nimbrel-overlay-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.StoreDir = dir_ + "/store";
    o.Routes.push_back(ProfileOverlayRoutes());
    server_.Start(std::move(o));
  }
  void TearDown() override {
    // The server stops before its directory goes, so no request can still be using the store while
    // it is deleted.
    server_.Stop();
    fs::remove_all(dir_);
  }
  Reply Get() { return server_.Call("GET", "/api/v1/profile-overlay"); }
  Reply Put(const base::Json& body, const std::string& ifMatch) {
    std::vector<std::string> h = {"Content-Type: application/json"};
    // An empty ifMatch leaves the header out altogether, which is how the tests send a PUT without
    // a revision.
    if (!ifMatch.empty()) h.push_back("If-Match: " + ifMatch);
    return server_.Call("PUT", "/api/v1/profile-overlay", h, base::Marshal(body));
  }
  // Before the first save this gives an empty string, so comparing with "" means that nothing has
  // been stored.
  std::string Stored() const { return base::ReadFileOptional(dir_ + "/store/global-profile-overlay.yaml").value(); }

  std::string dir_;
  testing::ServedServer server_;
};

TEST_F(ProfileOverlayTest, TheDefaultThenASaveUnderItsRevision) {
  Reply first = Get();
  ASSERT_EQ(first.status, 200) << first.body;
  auto doc = base::DecodeStrict(first.body).value();
  EXPECT_EQ(doc["document"]["enabled"], false);
  EXPECT_EQ(doc["validation"], "附加配置结构有效；每个来源会单独检查名称冲突和引用。");
  std::string rev = doc["revision"];
  EXPECT_EQ(first.Header("ETag"), "\"" + rev + "\"");
  EXPECT_EQ(Stored(), "");  // reading never writes

  const std::string text = "# mine\nschema-version: 1\nenabled: true\r\n\r\n\n";
  Reply saved = Put({{"yaml", text}}, "\"\"" + rev + "\"");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The ending "\r\n\r\n\n" is reduced to one newline, while the "# mine" line survives: the text
  // is kept as typed, not rendered anew from the parsed document.
  EXPECT_EQ(Stored(), "# mine\nschema-version: 1\nenabled: true\n");
  std::string rev2 = base::DecodeStrict(saved.body).value()["revision"];
  EXPECT_NE(rev2, rev);
  EXPECT_EQ(saved.Header("ETag"), "\"" + rev2 + "\"");

  // The identical text again keeps the revision.
  Reply same = Put({{"yaml", text}}, rev2);
  // If-Match carried the bare revision here, without the quotes that the ETag has, and that form
  // is accepted too.
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.Header("ETag"), "\"" + rev2 + "\"");
}

TEST_F(ProfileOverlayTest, RefusedSavesWriteNothing) {
  std::string rev = base::DecodeStrict(Get().body).value()["revision"];
  // Ten values sit in x0 and each later list names the one before it ten times, so x1 stands for
  // 100 values and x9 for 10^10, from less than 1 KB of text. It must be refused without being
  // expanded.
  std::string bomb = "schema-version: 1\nenabled: true\nx0: &a0 [v, v, v, v, v, v, v, v, v, v]\n";
  for (int i = 1; i < 10; ++i) {
    std::string p = "a" + std::to_string(i - 1);
    bomb += "x" + std::to_string(i) + ": &a" + std::to_string(i) + " [*" + p + ", *" + p + ", *" + p + ", *" + p +
            ", *" + p + ", *" + p + ", *" + p + ", *" + p + ", *" + p + ", *" + p + "]\n";
  }
  struct Case {
    std::string name;
    base::Json body;
    std::string ifMatch;
    long status;
    std::string code;
  };
  // The statuses separate the causes: 409 for a missing or stale revision, 400 for a body of the
  // wrong shape or size, 422 for text that is no valid overlay. The oversized text is nothing but
  // "#", a plain YAML comment, so its length is the reason for the refusal.
  std::vector<Case> cases = {
      {"no If-Match", {{"yaml", "enabled: true\n"}}, "", 409, "revision_conflict"},
      {"stale If-Match", {{"yaml", "enabled: true\n"}}, std::string(64, 'e'), 409, "revision_conflict"},
      {"both keys", {{"yaml", "enabled: true\n"}, {"document", base::Json::object()}}, rev, 400,
       "profile_overlay_invalid"},
      {"neither key", base::Json::object(), rev, 400, "profile_overlay_invalid"},
      {"unknown key", {{"yml", "x"}}, rev, 400, "profile_overlay_invalid"},
      {"white space only", {{"yaml", " \n\t\n"}}, rev, 422, "profile_overlay_invalid"},
      {"YAML error", {{"yaml", "schema-version: 1\nenabled: [true\n"}}, rev, 422, "profile_overlay_invalid"},
      {"unknown overlay key", {{"yaml", "schema-version: 1\nnope: 1\n"}}, rev, 422, "profile_overlay_invalid"},
      {"alias bomb", {{"yaml", bomb}}, rev, 422, "profile_overlay_invalid"},
      {"two documents", {{"yaml", "enabled: true\n---\nenabled: false\n"}}, rev, 422, "profile_overlay_invalid"},
      {"body over 2 MiB", {{"yaml", std::string((2 << 20) + 1, '#')}}, rev, 400, "profile_overlay_invalid"},
  };
  // The rows share one server and one revision. A row that saved by mistake would show in Stored()
  // and would also make rev stale for the rows after it.
  for (const auto& c : cases) {
    Reply r = Put(c.body, c.ifMatch);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(ErrorCode(r), c.code) << c.name;
    EXPECT_EQ(Stored(), "") << c.name;
  }
  // The text is only "x", yet the answer is the conflict: a missing revision is reported ahead of
  // any fault in the content.
  EXPECT_EQ(ErrorMessage(Put({{"yaml", "x"}}, "")),
            "global profile overlay changed while it was being edited; reload and try again");
  EXPECT_EQ(ErrorMessage(Put(base::Json::object(), rev)), "provide exactly one of yaml or document");
  // A parse error names its line.
  EXPECT_THAT(ErrorMessage(Put({{"yaml", "schema-version: 1\nenabled: [true\n"}}, rev)), ::testing::HasSubstr("line"));
}

TEST_F(ProfileOverlayTest, OfTwoSavesFromOneRevisionExactlyOneWins) {
  std::string rev = base::DecodeStrict(Get().body).value()["revision"];
  // A single round might happen to run the two saves one after the other; repeating it gives them
  // more chances to overlap.
  for (int round = 0; round < 5; ++round) {
    std::vector<Reply> replies(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        // The number makes each text unique (round 3 sends 6 and 7), since an identical text would
        // keep its revision and blur who won. Each thread writes its own element of a vector sized
        // beforehand, so the replies need no lock.
        replies[i] = Put({{"yaml", "schema-version: 1\nenabled: true\n# " + std::to_string(round * 2 + i) + "\n"}}, rev);
      });
    for (auto& t : threads) t.join();
    int won = 0, conflicts = 0;
    for (const auto& r : replies) {
      won += r.status == 200;
      conflicts += r.status == 409 && ErrorCode(r) == "revision_conflict";
    }
    EXPECT_EQ(won, 1) << replies[0].body << replies[1].body;
    EXPECT_EQ(conflicts, 1);
    // The winner's save replaced the revision, so the next round has to start from the new one or
    // both of its saves would conflict.
    rev = base::DecodeStrict(Get().body).value()["revision"];
  }
}

TEST_F(ProfileOverlayTest, AStructuredDocumentIsRenderedAndStored) {
  std::string rev = base::DecodeStrict(Get().body).value()["revision"];
  // Starting from the document the server returned keeps its other fields as they were, so
  // "enabled" is the single change.
  auto doc = base::DecodeStrict(Get().body).value()["document"];
  doc["enabled"] = true;
  Reply r = Put({{"document", doc}}, rev);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(Stored(), ::testing::HasSubstr("enabled: true"));
  EXPECT_EQ(base::DecodeStrict(r.body).value()["document"]["enabled"], true);
}

}  // namespace
}  // namespace nimbrel::controlapi
