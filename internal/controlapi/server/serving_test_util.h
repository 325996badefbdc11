// A control Server serving on a thread of its own, for tests that talk to it over real loopback HTTP.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::controlapi::testing {

// A control Server built from a test's Options and served on a free loopback port until Stop (or
// the end of the object). Reads like the server it holds (`->`, `*`), plus the port it listens on
// and authorised requests to it.
class ServedServer {
 public:
  ServedServer() = default;
  ServedServer(const ServedServer&) = delete;
  ServedServer& operator=(const ServedServer&) = delete;
  ~ServedServer() { Stop(); }

  // Whatever `o.Addr` holds is replaced by a free loopback port. `prepare` sees the built server
  // before it listens. A server that cannot be built or does not come to listen fails the test
  // fatally: call this last in SetUp, or under ASSERT_NO_FATAL_FAILURE.
  void Start(Options o, const std::function<void(Server&)>& prepare = {}) {
    port_ = FreePort();
    o.Addr = "127.0.0.1:" + std::to_string(port_);
    auto s = New(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    if (prepare) prepare(*server_);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] { served_ = server_->Serve(ctx); });
    // Up to 20 s on a loaded machine; a server that never listens fails the check below.
    for (int i = 0; i < 2000 && server_->ServingPort() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_NE(server_->ServingPort(), 0);
  }

  // Ends the serve and drops the server; nothing when none was started.
  void Stop() {
    if (serving_.joinable()) {
      cancel_();
      serving_.join();
    }
    server_.reset();
  }
  // What the serve returned once Stop has ended it; ok when none ran.
  const base::Status& Served() const { return served_; }

  Server* operator->() const { return server_.get(); }
  Server& operator*() const { return *server_; }

  uint16_t Port() const { return port_; }
  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // The header that lets a request past the service's token check.
  std::string Authorization() const { return "Authorization: Bearer " + server_->token; }

  // `method path` with the token added to `headers`.
  Reply Call(std::string method, std::string_view path, std::vector<std::string> headers = {},
             std::string body = {}) const {
    headers.push_back(Authorization());
    return Fetch({std::move(method), URL(path), std::move(headers), std::move(body)});
  }

 private:
  uint16_t port_ = 0;
  std::unique_ptr<Server> server_;
  base::CancelFunc cancel_;
  std::thread serving_;
  base::Status served_;
};

}  // namespace nimbrel::controlapi::testing
