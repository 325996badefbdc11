// A small HTTP/1.1 client for the proxy core's loopback REST controller.
//
// One request per connection, plain HTTP only (the controller listens on loopback). Each call is
// bounded by the client's time-out (covering connect, request and the whole answer body) and by the
// caller's context, whichever ends first; a time-out error wraps base::DeadlineExceeded() and a
// cancellation base::Canceled(), so callers can tell them apart with base::Is. Error texts follow
// the form `Get "<url>": <cause>`. A client holds only its settings: copy it freely and use it from
// any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::mihomo {

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http://host:port/path?query, path already escaped
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::string body;

  // The status line's code and reason, as "401 Unauthorized".
  std::string StatusText() const;
  bool Success() const { return status >= 200 && status <= 299; }
};

// An answer's body kept in blocks of about a megabyte as it arrived, so a reader can give each block
// back as soon as it has read past it: a busy core's answers run to tens of megabytes.
struct BodyBlocks {
  static constexpr size_t kBlock = size_t{1} << 20;
  std::deque<std::string> blocks;
  size_t size = 0;
};

// The payload of an error that arrived while the answer's body was read, after its status line and
// headers: a caller can still judge the status it was given.
struct ResponseBodyFailure {
  int status = 0;
  std::string reason;
};

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout, size_t body_limit = size_t{256} << 20)
      : timeout_(timeout), body_limit_(body_limit) {}

  std::chrono::milliseconds Timeout() const { return timeout_; }

  // Sends the request and reads the whole answer (at most the body limit); a failure while reading the
  // body carries ResponseBodyFailure. `on_sent`, when given,
  // runs on the calling thread once the request has been written, with the write's outcome.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& req,
                                const std::function<void(const base::Error&)>& on_sent = {}) const;
  // The same exchange with the body kept in `body` instead of the answer's text (left empty).
  base::Result<HttpResponse> DoInBlocks(const base::Context& ctx, const HttpRequest& req, BodyBlocks& body) const;

 private:
  template <class Body>
  base::Result<HttpResponse> exchange(const base::Context& ctx, const HttpRequest& req,
                                      const std::function<void(const base::Error&)>& on_sent,
                                      typename Body::value_type* out) const;

  std::chrono::milliseconds timeout_;
  size_t body_limit_;
};

}  // namespace nimbrel::mihomo
