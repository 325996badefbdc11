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

constexpr const char* kCore = "external-controller: 127.0.0.1:0\nsecret: s3cret\n";

class HttpClientTest : public StubcoreTest {
 protected:
  HttpRequest Version() const {
    return {"GET", "http://" + cfg_.Mihomo.APIAddr + "/version", {{"Authorization", "Bearer s3cret"}}, ""};
  }
};

TEST_F(HttpClientTest, ReportsTheWriteBeforeTheAnswer) {
  ASSERT_TRUE(Start(kCore));
  int sent = 0;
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
  Control({{"api_delay", "3s"}});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = HttpClient(10s).Do(ctx, Version());
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::Is(r.error(), base::Canceled())) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "Get \"" + Version().url + "\": context canceled");

  Control(base::Json::object());
  auto small = HttpClient(2s, 10).Do(base::Background(), Version());
  ASSERT_FALSE(small.ok());
  EXPECT_THAT(small.error().Message(), HasSubstr("body limit exceeded"));

  auto https = HttpClient(2s).Do(base::Background(), {"GET", "https://127.0.0.1:1/version", {}, ""});
  EXPECT_EQ(https.error().Message(), "Get \"https://127.0.0.1:1/version\": unsupported protocol scheme \"https\"");
}

}  // namespace
}  // namespace nimbrel::mihomo
