// The loopback client on its own: write notification, cancellation, body limit, refused URLs.
#include "internal/mihomo/api/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/mihomo/api/stubcore_fixture_test.h"

namespace nimbrel::mihomo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The secret is the bearer token the requests below send, so change them together.
constexpr const char* kCore = "external-controller: 127.0.0.1:0\nsecret: s3cret\n";

class HttpClientTest : public StubcoreTest {
 protected:
  // Reads the address from cfg_ on each call, so it is meant to be called after Start.
  HttpRequest Version() const {
    return {"GET", "http://" + cfg_.Mihomo.APIAddr + "/version", {{"Authorization", "Bearer s3cret"}}, ""};
  }
};

TEST_F(HttpClientTest, ReportsTheWriteBeforeTheAnswer) {
  ASSERT_TRUE(Start(kCore));
  int sent = 0;
  // Starts as a real error, so the last check passes only if the callback replaced it with an
  // empty one.
  base::Error write_error = base::New("not called");
  auto r = HttpClient(2s).Do(base::Background(), Version(), [&](const base::Error& e) {
    ++sent;
    write_error = e;
  });
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusText(), "200 OK");
  EXPECT_EQ(sent, 1);
  EXPECT_FALSE(write_error);
}

TEST_F(HttpClientTest, CancellationAndLimits) {
  ASSERT_TRUE(Start(kCore));
  // The 3s delay outlasts the cancel at 100ms and stays below the 10s time-out, so cancellation is
  // what ends the call.
  Control({{"api_delay", "3s"}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = HttpClient(10s).Do(ctx, Version());
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a joinable
  // thread ends the program.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "Get \"" + Version().url + "\": context canceled");

  // A 3s delay still in force would outlast the 2s time-out of the next client and hide the body
  // limit error.
  Control(base::Json::object());
  auto small = HttpClient(2s, 10).Do(base::Background(), Version());
  ASSERT_FALSE(small.ok());
  EXPECT_THAT(small.error().Message(), HasSubstr("body limit exceeded"));

  // The scheme is refused while the URL is parsed, before any connection, so nothing needs to
  // listen on that port.
  auto https = HttpClient(2s).Do(base::Background(), {"GET", "https://127.0.0.1:1/version", {}, ""});
  EXPECT_EQ(https.error().Message(), "Get \"https://127.0.0.1:1/version\": unsupported protocol scheme \"https\"");
}

// A long answer kept in blocks: the same bytes as the whole text, in full blocks but the last, and
// under the same body limit.
TEST_F(HttpClientTest, ABodyInBlocks) {
  ASSERT_TRUE(Start(kCore));
  base::Json list = base::Json::array();
  // The host texts alone come to 3000 * 600 = 1,800,000 bytes, more than one block of 1,048,576,
  // so the answer must span at least two.
  for (int i = 0; i < 3000; ++i)
    list.push_back({{"id", "c" + std::to_string(i)}, {"chains", {"DIRECT"}}, {"metadata", {{"host", std::string(600, 'h')}}}});
  Control({{"connections", list}});
  HttpRequest req{"GET", "http://" + cfg_.Mihomo.APIAddr + "/connections", {{"Authorization", "Bearer s3cret"}}, ""};
  auto whole = HttpClient(5s).Do(base::Background(), req);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  BodyBlocks body;
  auto r = HttpClient(5s).DoInBlocks(base::Background(), req, body);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->StatusText(), "200 OK");
  EXPECT_TRUE(r->body.empty());
  ASSERT_GE(body.blocks.size(), 2u);
  std::string joined;
  for (size_t i = 0; i < body.blocks.size(); ++i) {
    // The last block is left out because it holds only the remainder.
    if (i + 1 < body.blocks.size()) {
      EXPECT_EQ(body.blocks[i].size(), BodyBlocks::kBlock) << i;
    }
    joined += body.blocks[i];
  }
  EXPECT_EQ(body.size, joined.size());
  EXPECT_EQ(joined, whole->body);

  // A limit of 1000 bytes is far below the size of this list, so the block reader must fail just
  // as the text reader does.
  BodyBlocks small;
  auto limited = HttpClient(5s, 1000).DoInBlocks(base::Background(), req, small);
  ASSERT_FALSE(limited.ok());
  EXPECT_THAT(limited.error().Message(), HasSubstr("body limit exceeded"));
}

}  // namespace
}  // namespace nimbrel::mihomo
