// The one translation unit of the control service that includes Boost.Beast.
#include <atomic>
#include <limits>
#include <map>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::controlapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return base::Errorf("invalid URL escape {}", base::Quote(bad));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// System error texts as Go prints them ("address already in use").
std::string goErrorText(const error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) m[0] = static_cast<char>(m[0] - 'A' + 'a');
  return m;
}

std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// ---- Headers and Request ---------------------------------------------------------------------------

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (base::EqualFoldASCII(f.first, name)) return true;
  return false;
}

std::vector<std::string_view> Headers::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) out.push_back(v);
  return out;
}

void Headers::Set(std::string name, std::string value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return base::EqualFoldASCII(f.first, name); });
}

base::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
base::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

std::string Request::PathValue(std::string_view name) const {
  auto it = PathValues.find(name);
  return it == PathValues.end() ? std::string() : it->second;
}

std::string Request::QueryValue(std::string_view key) const {
  for (std::string_view part : base::Split(RawQuery, '&')) {
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    size_t eq = part.find('=');
    auto k = QueryUnescape(part.substr(0, eq));
    if (!k || *k != key) continue;
    if (eq == std::string_view::npos) return "";
    auto v = QueryUnescape(part.substr(eq + 1));
    if (v) return *v;
  }
  return "";
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (std::string_view line : Header.Values("Cookie")) {
    for (std::string_view part : base::Split(line, ';')) {
      part = TrimOWS(part);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

base::Result<std::string> StringBody::Read(size_t limit) {
  if (data_.size() > limit) return base::New("http: request body too large");
  return data_;
}

base::Result<std::string> Request::ReadBody(size_t limit) {
  if (Body == nullptr) return std::string();
  return Body->Read(limit);
}

// ---- Server ----------------------------------------------------------------------------------------

struct Conn;

struct HttpServer::Impl {
  HttpServerOptions options;
  asio::io_context accept_ioc;
  tcp::acceptor acceptor{accept_ioc};
  std::string addr;
  uint16_t port = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::set<std::shared_ptr<Conn>> conns;
  std::map<asio::ip::address, size_t> per_peer;  // open connections of each peer address
  size_t threads = 0;  // connection threads still running
  bool serving = false;
  bool closed = false;
  std::atomic<bool> shutting{false};

  // False, tracking nothing, when the connection is over a cap.
  bool Track(const std::shared_ptr<Conn>& c, const asio::ip::address& peer) {
    std::lock_guard lock(mu);
    if (options.max_connections > 0 && conns.size() >= options.max_connections) return false;
    size_t& mine = per_peer[peer];
    if (options.max_connections_per_peer > 0 && mine >= options.max_connections_per_peer) {
      if (mine == 0) per_peer.erase(peer);
      return false;
    }
    ++mine;
    conns.insert(c);
    ++threads;
    return true;
  }
  void Untrack(const std::shared_ptr<Conn>& c, const asio::ip::address& peer) {
    std::lock_guard lock(mu);
    conns.erase(c);
    if (auto it = per_peer.find(peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
    --threads;
    cv.notify_all();
  }
};

struct Conn : std::enable_shared_from_this<Conn> {
  explicit Conn(HttpServer::Impl* s) : server(s) {
    auto [c, cancel_fn] = base::WithCancel(base::Background());
    ctx = c;
    cancel = cancel_fn;
  }

  HttpServer::Impl* server;
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  std::atomic<bool> idle{false};
  base::Context ctx;
  base::CancelFunc cancel;
  std::string remote;  // "ip:port" of the peer

  // Runs one asynchronous operation to its end on this connection's own context, with a deadline.
  template <class Start>
  error_code Run(std::chrono::milliseconds deadline, Start&& start) {
    error_code result = asio::error::operation_aborted;
    bool done = false;
    stream.expires_after(deadline);
    start([&](error_code ec, size_t) {
      result = ec;
      done = true;
    });
    ioc.restart();
    while (!done && ioc.run_one() > 0) {
    }
    stream.expires_never();
    return result;
  }

  // From another thread: end the connection if it is waiting for a request; a busy one ends after
  // its response because `shutting` is set.
  void CloseIfIdle() {
    // A weak reference: a queued close must not keep the connection (and its context) alive.
    asio::post(ioc, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && self->idle.load()) {
        error_code ec;
        self->stream.socket().close(ec);
      }
    });
  }
  void CloseHard() {
    asio::post(ioc, [weak = weak_from_this()] {
      error_code ec;
      if (auto self = weak.lock()) self->stream.socket().close(ec);
    });
  }

  void Serve(const HttpHandler& handler);
  bool ServeOne(const HttpHandler& handler);
  void WriteSimple(http::status status, std::string_view text);
};

namespace {

class ConnBody : public BodySource {
 public:
  ConnBody(Conn& conn, http::request_parser<http::empty_body>& header, bool expect_continue)
      : conn_(conn), header_(header), expect_continue_(expect_continue) {}

  base::Result<std::string> Read(size_t limit) override {
    if (done_) return body_;
    if (failed_) return failure_;
    auto fail = [&](base::Error err) -> base::Result<std::string> {
      failed_ = true;
      failure_ = err;
      return err;
    };
    if (header_.is_done()) {
      done_ = true;
      return body_;
    }
    auto declared = header_.content_length();
    if (declared && *declared > limit) return fail(base::New("http: request body too large"));
    if (expect_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      error_code ec = conn_.Run(conn_.server->options.write_timeout, [&](auto&& cb) {
        asio::async_write(conn_.stream, asio::buffer(kContinue.data(), kContinue.size()), cb);
      });
      if (ec) return fail(base::Errorf("http: write continue: {}", ec.message()));
    }
    http::request_parser<http::string_body> parser(std::move(header_));
    parser.body_limit(limit);
    error_code ec = conn_.Run(conn_.server->options.body_timeout,
                              [&](auto&& cb) { http::async_read(conn_.stream, conn_.buffer, parser, cb); });
    moved_ = true;
    if (ec == http::error::body_limit) return fail(base::New("http: request body too large"));
    if (ec == beast::error::timeout) return fail(base::New("http: request body read timed out"));
    if (ec) return fail(base::Errorf("http: read body: {}", ec.message()));
    done_ = true;
    body_ = std::move(parser.get().body());
    return body_;
  }

  // True when the connection can carry another request: the body was read whole or there was none.
  bool Consumed() const { return done_ || (!moved_ && !failed_ && header_.is_done()); }

 private:
  Conn& conn_;
  http::request_parser<http::empty_body>& header_;
  bool expect_continue_;
  bool done_ = false;
  bool failed_ = false;
  bool moved_ = false;
  base::Error failure_;
  std::string body_;
};

class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(Conn& conn, unsigned version, bool head, base::CancelFunc cancel_request)
      : conn_(conn), version_(version), head_(head), cancel_request_(std::move(cancel_request)) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_.append(data);
  }
  bool CanFlush() const override { return true; }

  base::Status Flush() override {
    if (failed_) return base::New("http: client is gone");
    if (status_ == 0) status_ = 200;
    if (!streaming_) {
      streaming_ = true;
      http::response<http::empty_body> res{static_cast<http::status>(status_), version_};
      CopyHeaders(res);
      res.keep_alive(false);  // a streamed response ends the connection when it ends
      if (version_ >= 11) res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      error_code ec = conn_.Run(conn_.server->options.write_timeout,
                                [&](auto&& cb) { http::async_write_header(conn_.stream, sr, cb); });
      if (ec) return Fail(ec);
    }
    if (head_) body_.clear();
    if (!body_.empty()) {
      std::string frame = version_ >= 11 ? fmt::format("{:x}\r\n{}\r\n", body_.size(), body_) : body_;
      body_.clear();
      error_code ec = conn_.Run(conn_.server->options.write_timeout, [&](auto&& cb) {
        asio::async_write(conn_.stream, asio::buffer(frame), cb);
      });
      if (ec) return Fail(ec);
    }
    return {};
  }

  // Sends the response (or the end of a streamed one). Gives false when the connection must close.
  bool Finish(bool keep_alive) {
    if (failed_) return false;
    if (status_ == 0) status_ = 200;
    if (streaming_) {
      (void)Flush();
      if (failed_ || version_ < 11 || head_) return false;
      static constexpr std::string_view kLast = "0\r\n\r\n";
      conn_.Run(conn_.server->options.write_timeout, [&](auto&& cb) {
        asio::async_write(conn_.stream, asio::buffer(kLast.data(), kLast.size()), cb);
      });
      return false;
    }
    http::response<http::string_body> res{static_cast<http::status>(status_), version_};
    CopyHeaders(res);
    res.keep_alive(keep_alive);
    res.body() = std::move(body_);
    bool no_body = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (!no_body) res.prepare_payload();
    error_code ec;
    if (head_) {
      http::response_serializer<http::string_body> sr{res};
      ec = conn_.Run(conn_.server->options.write_timeout,
                     [&](auto&& cb) { http::async_write_header(conn_.stream, sr, cb); });
    } else {
      ec = conn_.Run(conn_.server->options.write_timeout,
                     [&](auto&& cb) { http::async_write(conn_.stream, res, cb); });
    }
    return !ec && keep_alive;
  }

 private:
  template <class Res>
  void CopyHeaders(Res& res) {
    for (const auto& [k, v] : header_.All()) res.insert(k, v);
  }
  base::Status Fail(error_code ec) {
    failed_ = true;
    cancel_request_();
    return base::Errorf("http: write response: {}", ec.message());
  }

  Conn& conn_;
  unsigned version_;
  bool head_;
  base::CancelFunc cancel_request_;
  Headers header_;
  int status_ = 0;
  std::string body_;
  bool streaming_ = false;
  bool failed_ = false;
};

}  // namespace

void Conn::WriteSimple(http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  Run(server->options.write_timeout, [&](auto&& cb) { http::async_write(stream, res, cb); });
}

bool Conn::ServeOne(const HttpHandler& handler) {
  // Idle: wait for the first byte of the next request.
  if (buffer.size() == 0) {
    idle.store(true);
    if (server->shutting.load()) return false;
    error_code ec = Run(server->options.idle_timeout, [&](auto&& cb) {
      stream.async_read_some(buffer.prepare(4096), [this, cb](error_code e, size_t n) mutable {
        buffer.commit(n);
        cb(e, n);
      });
    });
    idle.store(false);
    if (ec) return false;
  }
  idle.store(false);

  http::request_parser<http::empty_body> header;
  header.header_limit(static_cast<uint32_t>(server->options.header_limit));
  // The route's own limit applies once the handler asks for the body.
  header.body_limit((std::numeric_limits<std::uint64_t>::max)());
  error_code ec = Run(server->options.header_timeout,
                      [&](auto&& cb) { http::async_read_header(stream, buffer, header, cb); });
  if (ec == http::error::header_limit) {
    WriteSimple(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
    return false;
  }
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
    return false;
  }
  if (ec) {
    WriteSimple(http::status::bad_request, "400 Bad Request");
    return false;
  }
  const auto& msg = header.get();

  auto [req_ctx, cancel_req] = base::WithCancel(ctx);
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  for (const auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
  auto hosts = req.Header.Values("Host");
  if (hosts.size() > 1 || (hosts.empty() && msg.version() >= 11)) {
    WriteSimple(http::status::bad_request, hosts.empty() ? "400 Bad Request: missing required Host header"
                                                         : "400 Bad Request: too many Host headers");
    return false;
  }
  req.Host = hosts.empty() ? std::string() : std::string(hosts.front());
  req.RemoteAddr = remote;
  if (req.Target.empty() || req.Target.front() != '/') {
    WriteSimple(http::status::bad_request, "400 Bad Request");
    return false;
  }
  size_t q = req.Target.find('?');
  req.RawPath = req.Target.substr(0, q);
  if (q != std::string::npos) req.RawQuery = req.Target.substr(q + 1);
  auto path = PathUnescape(req.RawPath);
  if (!path) {
    WriteSimple(http::status::bad_request, "400 Bad Request");
    return false;
  }
  req.Path = *path;
  if (header.is_done()) {
    req.ContentLength = 0;
  } else if (auto len = header.content_length()) {
    req.ContentLength = static_cast<int64_t>(*len);
  } else {
    req.ContentLength = -1;
  }
  bool expect_continue = msg.version() >= 11 && base::EqualFoldASCII(req.Header.Get("Expect"), "100-continue");
  ConnBody body(*this, header, expect_continue);
  req.Body = &body;
  req.Ctx = req_ctx;

  ConnWriter writer(*this, msg.version(), msg.method() == http::verb::head, cancel_req);
  bool keep_alive = msg.keep_alive();
  handler(writer, req);
  cancel_req();
  bool reusable = body.Consumed() && !server->shutting.load();
  if (!reusable) writer.Header().Set("Connection", "close");
  return writer.Finish(keep_alive && reusable);
}

void Conn::Serve(const HttpHandler& handler) {
  error_code ec;
  stream.socket().set_option(tcp::no_delay(true), ec);
  while (ServeOne(handler)) {
  }
  // Closing with unread bytes (a refused body) would reset the connection and could destroy the
  // answer before the client reads it: end our side, then take what the client still sends, briefly.
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (stream.socket().is_open()) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    size_t drained = 0;
    char scratch[4096];
    while (drained < (256u << 10) && std::chrono::steady_clock::now() < until) {
      size_t n = 0;
      error_code rec = Run(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()),
                           [&](auto&& cb) {
                             stream.async_read_some(asio::buffer(scratch), [&n, cb](error_code e, size_t got) mutable {
                               n = got;
                               cb(e, got);
                             });
                           });
      if (rec) break;
      drained += n;
    }
  }
  stream.socket().close(ec);
  cancel();
}

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, uint16_t port,
                                                             HttpServerOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  std::string display = fmt::format("{}:{}", host, port);
  error_code ec;
  asio::ip::address_v4 address;
  if (host == "localhost") {
    address = asio::ip::address_v4::loopback();
  } else {
    address = asio::ip::make_address_v4(host, ec);
    if (ec) return base::Errorf("listen tcp4 {}: unknown host", display);
  }
  tcp::endpoint ep(address, port);
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (ec) return base::Errorf("listen tcp4 {}: bind: {}", display, goErrorText(ec));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp4 {}: listen: {}", display, goErrorText(ec));
  auto bound = acc.local_endpoint(ec);
  impl->port = bound.port();
  impl->addr = fmt::format("{}:{}", bound.address().to_string(), bound.port());
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

HttpServer::~HttpServer() {
  impl_->shutting.store(true);
  Close();
  std::unique_lock lock(impl_->mu);
  for (const auto& c : impl_->conns) {
    c->cancel();
    c->CloseHard();
  }
  impl_->cv.wait(lock, [&] { return impl_->threads == 0; });
}

std::string HttpServer::Addr() const { return impl_->addr; }
uint16_t HttpServer::Port() const { return impl_->port; }

size_t HttpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

void HttpServer::Close() {
  std::unique_lock lock(impl_->mu);
  if (impl_->closed) return;
  impl_->closed = true;
  if (!impl_->serving) {
    // Nothing runs the accept context: close here.
    error_code ec;
    impl_->acceptor.close(ec);
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  asio::post(impl_->accept_ioc, [impl = impl_, closed] {
    error_code ec;
    impl->acceptor.close(ec);
    closed->set_value();
  });
  lock.unlock();
  // The port is free once Close returns, so a listener restarted on the same address can bind at
  // once. Serve runs the posted close even when its accept loop has just ended.
  if (!impl_->accept_ioc.get_executor().running_in_this_thread()) done.wait();
}

base::Status HttpServer::Serve(HttpHandler handler) {
  auto impl = impl_;
  auto shared_handler = std::make_shared<HttpHandler>(std::move(handler));
  base::Error failure;
  std::function<void()> accept_next = [&] {
    auto conn = std::make_shared<Conn>(impl.get());
    impl->acceptor.async_accept(conn->stream.socket(), [&, conn](error_code ec) {
      if (ec) {
        if (!impl->acceptor.is_open() || impl->shutting.load()) return;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::connection_aborted) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          accept_next();
          return;
        }
        failure = base::Errorf("accept tcp {}: {}", impl->addr, ec.message());
        return;
      }
      if (impl->shutting.load()) return;
      error_code pec;
      auto peer = conn->stream.socket().remote_endpoint(pec);
      if (pec || !impl->Track(conn, peer.address())) {
        conn->stream.socket().close(pec);
        accept_next();
        return;
      }
      conn->remote = fmt::format("{}:{}", peer.address().to_string(), peer.port());
      std::thread([impl, conn, shared_handler, addr = peer.address()] {
        conn->Serve(*shared_handler);
        impl->Untrack(conn, addr);
      }).detach();
      accept_next();
    });
  };
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) return {};
    impl->serving = true;
  }
  accept_next();
  impl->accept_ioc.run();
  bool closed = false;
  {
    std::lock_guard lock(impl->mu);
    impl->serving = false;
    closed = impl->closed;
  }
  // A Close that came while the accept loop was ending waits for its posted close: run it.
  impl->accept_ioc.restart();
  impl->accept_ioc.poll();
  if (closed) return {};
  return failure;
}

base::Status HttpServer::Shutdown(std::chrono::milliseconds limit) {
  impl_->shutting.store(true);
  Close();
  std::unique_lock lock(impl_->mu);
  for (const auto& c : impl_->conns) {
    c->cancel();
    c->CloseIfIdle();
  }
  if (impl_->cv.wait_for(lock, limit, [&] { return impl_->threads == 0; })) return {};
  for (const auto& c : impl_->conns) c->CloseHard();
  return base::DeadlineExceeded();
}

}  // namespace nimbrel::controlapi
