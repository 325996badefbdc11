// The control service's own small HTTP/1.1 layer: requests, response writers, handlers and the
// listener-bound server that serves them.
//
// Handlers are plain functions written in a blocking style. Connections are served by a small pool
// of I/O threads: a waiting connection holds no thread, a handler runs on the thread that read its
// request, and the pool grows for handlers that block and shrinks again after them. Every phase of a
// connection has a total deadline (idle wait, header, body, each write), so a slow or silent client
// cannot hold a thread forever. A request body
// is not read until the handler asks for it with the limit of its route: a declared length above the
// limit is refused without reading, and a chunked body stops at the limit. A response is buffered
// and sent with its length unless the handler flushes, which switches it to chunked transfer so that
// each server-sent event leaves at once; a handler may hand a stream's later turns to the server
// (Continue), which runs them at their times and holds no thread in between. Only http_server.cpp
// includes Boost.Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace nimbrel::controlapi {

// A header field's name or value: text of its own, or a constant of the program that is referred to
// rather than copied, so that the fields every answer carries cost no allocation.
class HeaderText {
 public:
  HeaderText() = default;
  HeaderText(std::string text) : own_(std::move(text)) {}
  HeaderText(const char* text) : own_(text) {}
  HeaderText(const HeaderText&) = default;
  HeaderText& operator=(const HeaderText&) = default;
  // A constant moves as its pointer alone.
  HeaderText(HeaderText&& o) noexcept : constant_(o.constant_), size_(o.size_) {
    if (constant_ == nullptr) own_ = std::move(o.own_);
  }
  HeaderText& operator=(HeaderText&& o) noexcept {
    constant_ = o.constant_;
    size_ = o.size_;
    if (constant_ == nullptr) {
      own_ = std::move(o.own_);
    } else {
      own_.clear();
    }
    return *this;
  }
  // `text` must outlive every header set that holds it (a string literal).
  static HeaderText Constant(const char* text) {
    HeaderText t;
    t.constant_ = text;
    t.size_ = std::char_traits<char>::length(text);
    return t;
  }

  std::string_view view() const { return constant_ != nullptr ? std::string_view(constant_, size_) : own_; }
  operator std::string_view() const { return view(); }
  const char* c_str() const { return constant_ != nullptr ? constant_ : own_.c_str(); }
  const char* data() const { return c_str(); }
  size_t size() const { return constant_ != nullptr ? size_ : own_.size(); }
  bool empty() const { return size() == 0; }
  friend bool operator==(const HeaderText& a, std::string_view b) { return a.view() == b; }

 private:
  std::string own_;
  const char* constant_ = nullptr;
  size_t size_ = 0;
};

// Header fields, names compared without regard to case, kept in insertion order.
class Headers {
 public:
  // The first value, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::vector<std::string_view> Values(std::string_view name) const;
  void Set(HeaderText name, HeaderText value);
  void Add(HeaderText name, HeaderText value);
  void Del(std::string_view name);
  void Reserve(size_t n) { fields_.reserve(n); }
  const std::vector<std::pair<HeaderText, HeaderText>>& All() const { return fields_; }

 private:
  std::vector<std::pair<HeaderText, HeaderText>> fields_;
};

// Where a request's body comes from; the connection provides it.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole body when it fits in `limit` bytes; a larger one fails with
  // "http: request body too large" before more than `limit` bytes are taken from the client.
  virtual base::Result<std::string> Read(size_t limit) = 0;
};

// A body held in memory, for requests that come from no connection (the desktop's web views, tests).
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  base::Result<std::string> Read(size_t limit) override;

 private:
  std::string data_;
};

struct Request {
  std::string Method;
  std::string Target;   // as sent: path and query
  std::string RawPath;  // the escaped path
  std::string Path;     // the unescaped path
  std::string RawQuery;
  Headers Header;
  std::string Host;
  std::string RemoteAddr;     // the peer, "ip:port"
  int64_t ContentLength = 0;  // -1 when the body's length is not declared (chunked)
  base::Context Ctx;
  std::map<std::string, std::string, std::less<>> PathValues;
  BodySource* Body = nullptr;

  std::string PathValue(std::string_view name) const;
  // The first value of a query key, unescaped; empty when absent.
  std::string QueryValue(std::string_view key) const;
  // The value of the first cookie with that name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // The body, at most `limit` bytes (see BodySource).
  base::Result<std::string> ReadBody(size_t limit);
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& Header() = 0;
  // The first call decides the status; later calls are ignored. Writing without it sends 200.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view data) = 0;
  // Writes a body that others share and nobody changes (an answer served to many pollers): a writer
  // that can send it from where it is holds it rather than taking a copy.
  virtual void WriteShared(std::shared_ptr<const std::string> data) { Write(*data); }
  // Sends what was written so far and keeps the response open. Fails once the client is gone.
  virtual base::Status Flush() = 0;
  virtual bool CanFlush() const = 0;
  // Each later write of this response must end by `deadline` or the response fails (and the
  // request's context ends); a default time point gives back the server's own per-write limit.
  // Writers that have no client to wait for accept it and ignore it.
  virtual base::Status SetWriteDeadline(std::chrono::steady_clock::time_point deadline) {
    (void)deadline;
    return {};
  }

  // One turn of a streamed response: writes and flushes as a handler would, and gives the time of
  // its next turn, or nothing once the stream is done.
  using StreamStep = std::function<std::optional<std::chrono::steady_clock::time_point>(ResponseWriter&)>;
  // Hands the rest of a streamed response to the server when the handler returns, so that the stream
  // holds no thread while it waits: `step` runs at `at` and then at each time it gives, on a serving
  // thread, one turn at a time; the request's context stays live until the stream ends or the client
  // goes (then no turn runs again). A writer that cannot gives false and the handler keeps the
  // stream itself.
  virtual bool Continue(std::chrono::steady_clock::time_point at, StreamStep step) {
    (void)at;
    (void)step;
    return false;
  }
};

using HttpHandler = std::function<void(ResponseWriter&, Request&)>;

// Unescapes %XX sequences (and, for queries, "+" as space). Fails on a malformed escape.
base::Result<std::string> PathUnescape(std::string_view s);
base::Result<std::string> QueryUnescape(std::string_view s);

struct HttpServerOptions {
  std::chrono::milliseconds idle_timeout{30'000};    // waiting for the next request on a kept-alive connection
  std::chrono::milliseconds header_timeout{5'000};   // from the first byte to the end of the header
  std::chrono::milliseconds body_timeout{30'000};    // reading a body the handler asked for
  std::chrono::milliseconds write_timeout{30'000};   // each write (a whole response, a header, a chunk)
  size_t header_limit = 64 << 10;
  // Connections beyond these caps are closed as soon as they are accepted (0: no cap). A listener
  // that faces other machines needs both, so that one peer cannot take every connection thread.
  size_t max_connections = 0;
  size_t max_connections_per_peer = 0;
  // Connections whose accepted sockets `share_key` names alike (a local user, a device of the LAN)
  // hold at most `max_connections_per_share` together; "" names none. It runs on the accepting
  // thread for each new connection, so it must be quick.
  size_t max_connections_per_share = 0;
  std::function<std::string(int fd)> share_key;
  // At a cap, a kept-alive connection that waits for its next request is closed to make room rather
  // than the new one refused: the longest waiting of the share or the address that is full, or at
  // the total cap of whichever share or address holds the most.
  bool reap_idle = false;
  // I/O threads kept while serving, and the most there may be while handlers block. When every
  // thread is held and none can be added, the connection whose handler began last is closed.
  size_t io_threads = 2;
  size_t max_threads = 128;
};

// A listening IPv4 TCP socket and the connections it serves. Serve keeps the caller's thread (it
// watches deadlines and the pool) until the listener closes; Shutdown may be called from any thread.
class HttpServer {
 public:
  // Binds `host` (an IPv4 literal or "localhost") and `port`; the socket listens when this returns.
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, uint16_t port,
                                                          HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The bound address, "127.0.0.1:<port>".
  std::string Addr() const;
  uint16_t Port() const;

  // Serves until Shutdown or Close; gives no error after either, else the accept failure.
  base::Status Serve(HttpHandler handler);

  // Stops accepting, closes idle connections, cancels the contexts of running requests and waits up
  // to `limit` for the connections to end; those still open then are closed hard. Gives
  // DeadlineExceeded when the limit was reached.
  base::Status Shutdown(std::chrono::milliseconds limit);

  // Closes the listener without serving (a failed start).
  void Close();

  // Open connections right now.
  size_t Connections() const;
  // Serving threads right now.
  size_t Threads() const;

  struct Impl;

 private:
  explicit HttpServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace nimbrel::controlapi
