// Request and response records for the desktop's in-process handlers.
//
// The desktop never listens on a socket: its window shell hands each web-view request to a handler
// as a controlapi::Request and gives it a ResponseWriter. These records build such a request from
// plain values and collect an answer into plain values, so the shell, the control-service client's
// own calls and the tests all go through the same handlers. An events stream is the one answer that
// must not be collected whole: a writer passes every flushed part on as it comes (Recorder's
// on_flush), which is how the shell relays server-sent events to a page.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::desktop::desktophttp {

using controlapi::BodySource;
using controlapi::Headers;
using controlapi::HttpHandler;
using controlapi::Request;
using controlapi::ResponseWriter;
using controlapi::StringBody;

struct RequestRecord {
  std::string method = "GET";
  std::string target = "/";  // path and query, escaped as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  base::Context ctx;
};

// A request and the body it reads from; move it as a whole.
struct OwnedRequest {
  Request req;
  std::unique_ptr<StringBody> body;
};

// Fails when the target's path holds a malformed escape.
base::Result<std::unique_ptr<OwnedRequest>> MakeRequest(RequestRecord record);

struct Response {
  int status = 0;  // 0 until the handler wrote anything
  Headers header;
  std::string body;
  int flushes = 0;
};

// Collects an answer. Flush hands the bytes written since the last flush to `on_flush` (when set);
// a false return from it makes that Flush fail, as a web view that went away would.
class Recorder : public ResponseWriter {
 public:
  Recorder() = default;
  explicit Recorder(std::function<bool(std::string_view)> on_flush) : on_flush_(std::move(on_flush)) {}

  Headers& Header() override { return response_.header; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  base::Status Flush() override;
  bool CanFlush() const override { return true; }

  const Response& Result() const { return response_; }

 private:
  Response response_;
  size_t flushed_ = 0;
  std::function<bool(std::string_view)> on_flush_;
};

// Runs `handler` on the record and returns the whole answer.
Response Serve(const HttpHandler& handler, RequestRecord record);

}  // namespace nimbrel::desktop::desktophttp
