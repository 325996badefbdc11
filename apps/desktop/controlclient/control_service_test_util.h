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
#include "internal/controlapi/server/serving_test_util.h"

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

  // Starts the service with `routes` and whatever `more` adds to its options (test equipment's
  // rooms); the store folder then holds the discovery files.
  void Start(std::vector<BoundRoute> routes, const std::function<void(controlapi::Options&)>& more = {}) {
    controlapi::Options o;
    o.ConfigPath = dir_ + "/config.yaml";
    o.StoreDir = StoreDir();
    o.Routes = {[routes = std::move(routes)](controlapi::Server&, controlapi::RouteBinder& b) {
      for (const BoundRoute& r : routes) b.Bind(r.method, r.path, r.handler);
    }};
    if (more) more(o);
    server_.Start(std::move(o));
  }

  void Stop() { server_.Stop(); }

  std::string StoreDir() const { return dir_ + "/store"; }
  std::string Base() const { return server_.URL(""); }
  controlapi::Server& Server() { return *server_; }

 private:
  std::string dir_;
  controlapi::testing::ServedServer server_;
};

}  // namespace nimbrel::desktop::testing
