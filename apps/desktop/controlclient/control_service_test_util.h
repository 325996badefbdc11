// Test equipment: the real control service on loopback, in a private store folder, with the routes
// a test binds in place of the rooms'. The desktop packages' tests talk to it through the client.
#pragma once

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/controlapi/server/http_test_client.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::desktop::testing {

struct BoundRoute {
  std::string method;
  std::string path;
  controlapi::HttpHandler handler;
};

class ControlService {
 public:
  ControlService() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-desktop-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
  }
  ~ControlService() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  // Starts the service with `routes` and the given rooms; the store folder then holds the
  // discovery files.
  void Start(std::vector<BoundRoute> routes, std::vector<controlapi::RouteBinding> rooms = {}) {
    port_ = controlapi::testing::FreePort();
    controlapi::Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.Addr = "127.0.0.1:" + std::to_string(port_);
    o.StoreDir = StoreDir();
    o.Routes = {[routes = std::move(routes)](controlapi::Server&, controlapi::RouteBinder& b) {
      for (const BoundRoute& r : routes) b.Bind(r.method, r.path, r.handler);
    }};
    for (auto& room : rooms) o.Routes.push_back(std::move(room));
    auto s = controlapi::New(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel_ = cancel;
    serving_ = std::thread([this, ctx = ctx] { (void)server_->Serve(ctx); });
    for (int i = 0; i < 500 && server_->ServingPort() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(server_->ServingPort(), 0);
  }

  void Stop() {
    if (serving_.joinable()) {
      cancel_();
      serving_.join();
    }
    server_.reset();
  }

  std::string StoreDir() const { return dir_ + "/store"; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  controlapi::Server& Server() { return *server_; }

 private:
  std::string dir_;
  uint16_t port_ = 0;
  std::unique_ptr<controlapi::Server> server_;
  base::CancelFunc cancel_;
  std::thread serving_;
};

}  // namespace nimbrel::desktop::testing
