// The only translation unit of the package that includes Beast: it is slow to compile.
#include "internal/mihomo/api/http_client.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace nimbrel::mihomo {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;

struct Target {
  std::string host;
  std::string port;
  std::string authority;
  std::string path;
};

Result<Target> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) {
    auto colon = url.find("://");
    if (colon == std::string_view::npos) return base::Errorf("unsupported protocol scheme \"\"");
    return base::Errorf("unsupported protocol scheme \"{}\"", url.substr(0, colon));
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t end = rest.find_first_of("/?");
  Target t;
  t.authority = std::string(rest.substr(0, end));
  t.path = end == std::string_view::npos ? "/" : std::string(rest.substr(end));
  if (t.path.front() == '?') t.path.insert(0, "/");
  std::string_view a = t.authority;
  if (a.empty()) return base::New("no Host in request URL");
  // A bracketed IPv6 host holds colons of its own, so the port is looked for only after the
  // bracket: "[::1]:9090" gives host "::1" and port "9090".
  if (a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return base::Errorf("invalid host {}", a);
    t.host = std::string(a.substr(1, close - 1));
    std::string_view after = a.substr(close + 1);
    t.port = after.starts_with(":") ? std::string(after.substr(1)) : "80";
  } else {
    size_t colon = a.rfind(':');
    // Without a colon the npos count takes the whole authority as the host, and the port becomes
    // 80.
    t.host = std::string(a.substr(0, colon));
    t.port = colon == std::string_view::npos ? "80" : std::string(a.substr(colon + 1));
  }
  if (t.port.empty()) t.port = "80";
  return t;
}

// Go prints the method of a failed request as "Get", "Put", "Delete".
std::string Op(std::string_view method) {
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

std::string Describe(const boost::system::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == asio::error::eof) return "EOF";
  // System errors read as Go prints errno texts: "connection refused".
  std::string m = ec.message();
  // Only system errors are lowercased; texts from other categories, such as Beast's "body limit
  // exceeded", pass through unchanged.
  if (ec.category() == boost::system::system_category() && !m.empty()) {
    m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  }
  return m;
}

// A Beast body that keeps what arrives in blocks (BodyBlocks), each reserved once at its full size.
struct BlocksBody {
  using value_type = BodyBlocks;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    // The announced length is ignored: blocks are added as bytes arrive, and the parser's body
    // limit bounds the total.
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
      // Copies every byte it is offered and reports them all as taken. If the last block has 10
      // bytes of room and 30 arrive, 10 fill it and the other 20 start a new block.
      size_t taken = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
        auto data = static_cast<const char*>(it->data());
        size_t left = it->size();
        while (left > 0) {
          if (body_.blocks.empty() || body_.blocks.back().size() == BodyBlocks::kBlock) {
            // Reserving the full size first means the appends below never reallocate. A full block
            // is replaced before the copy, so n is at least 1 and the loop always advances.
            body_.blocks.emplace_back().reserve(BodyBlocks::kBlock);
          }
          std::string& block = body_.blocks.back();
          size_t n = std::min(left, BodyBlocks::kBlock - block.size());
          block.append(data, n);
          data += n;
          left -= n;
          taken += n;
        }
      }
      body_.size += taken;
      ec = {};
      return taken;
    }

    void finish(boost::system::error_code& ec) {
      // The last block gives back what it did not fill.
      if (!body_.blocks.empty()) body_.blocks.back().shrink_to_fit();
      ec = {};
    }

   private:
    value_type& body_;
  };
};

}  // namespace

// An answer may come without a reason phrase; the standard one for the code then stands in, so a
// bare 401 still reads "401 Unauthorized".
std::string HttpResponse::StatusText() const {
  std::string r = reason;
  if (r.empty()) r = std::string(http::obsolete_reason(static_cast<http::status>(status)));
  return fmt::format("{} {}", status, r);
}

Result<HttpResponse> HttpClient::Do(const base::Context& ctx, const HttpRequest& req,
                                    const std::function<void(const Error&)>& on_sent) const {
  return exchange<http::string_body>(ctx, req, on_sent, nullptr);
}

// The body is handed over only when the exchange succeeds; after an error the caller's `body` is
// as it was before the call.
Result<HttpResponse> HttpClient::DoInBlocks(const base::Context& ctx, const HttpRequest& req, BodyBlocks& body) const {
  return exchange<BlocksBody>(ctx, req, {}, &body);
}

// Runs the whole exchange on the calling thread with an event loop of its own. Resolve, connect,
// write and read each start from the handler of the step before, and run() returns once no work is
// left or the loop is stopped. The handlers hold references to the locals here, so those must
// outlive run().
template <class Body>
Result<HttpResponse> HttpClient::exchange(const base::Context& ctx, const HttpRequest& req,
                                          const std::function<void(const Error&)>& on_sent,
                                          typename Body::value_type* out) const {
  const std::string prefix = fmt::format("{} \"{}\"", Op(req.method), req.url);
  auto fail = [&](const Error& cause) { return base::WrapWithMessage(cause, prefix + ": " + cause.Message()); };
  if (Error e = ctx.Err()) return fail(e);
  Result<Target> target = ParseURL(req.url);
  if (!target.ok()) return fail(target.error());

  auto ioc = std::make_shared<asio::io_context>(1);
  tcp::resolver resolver(*ioc);
  tcp::socket socket(*ioc);
  asio::steady_timer timer(*ioc);

  auto now = std::chrono::steady_clock::now();
  auto deadline = now + timeout_;
  bool ctx_deadline_first = false;
  // The earlier limit wins, and which one it was is remembered for the error text. With a 10s
  // time-out and 2s left on the context, the timer fires at 2s and the plain deadline error is
  // returned.
  if (auto d = ctx.Deadline(); d && *d < deadline) {
    deadline = *d;
    ctx_deadline_first = true;
  }

  http::request<http::string_body> request;
  request.method_string(req.method);
  request.target(target->path);
  request.version(11);
  request.set(http::field::host, target->authority);
  request.set(http::field::user_agent, "nimbrel");
  for (const auto& [k, v] : req.headers) request.set(k, v);
  request.body() = req.body;
  request.keep_alive(false);
  // An empty PUT or POST still has to announce a length of zero. This must follow the assignment
  // of the body, whose size it reads.
  if (!req.body.empty() || req.method == "PUT" || req.method == "POST" || req.method == "PATCH") {
    request.prepare_payload();
  }

  boost::beast::flat_buffer buffer;
  http::response_parser<Body> parser;
  parser.body_limit(body_limit_);

  bool timed_out = false;
  bool finished = false;
  std::string stage = "dial";
  boost::system::error_code failure;

  timer.expires_at(deadline);
  // Closing the socket makes the pending operation end with an error, which lets run() return. A
  // cancelled timer arrives here with `ec` set and must not count as a time-out.
  timer.async_wait([&](const boost::system::error_code& ec) {
    if (ec) return;
    timed_out = true;
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  // Each path that ends by itself comes through here. Without the cancel, the waiting timer would
  // keep run() busy until the deadline even after a complete answer.
  auto done = [&](const boost::system::error_code& ec) {
    failure = ec;
    finished = true;
    timer.cancel();
  };

  resolver.async_resolve(target->host, target->port, [&](const boost::system::error_code& ec, tcp::resolver::results_type results) {
    if (ec) return done(ec);
    asio::async_connect(socket, results, [&](const boost::system::error_code& ec, const tcp::endpoint&) {
      if (ec) return done(ec);
      stage = "write";
      http::async_write(socket, request, [&](const boost::system::error_code& ec, size_t) {
        // Called before the answer is read, with an empty error on success. A failed resolve or
        // connect never gets this far, so it makes no call.
        if (on_sent) on_sent(ec ? base::New(Describe(ec)) : Error());
        if (ec) return done(ec);
        stage = "read";
        http::async_read(socket, buffer, parser, [&](const boost::system::error_code& ec, size_t) { done(ec); });
      });
    });
  });

  // Stopping the loop leaves the remaining handlers uncalled, so `finished` stays false and marks
  // a cancellation. The callback shares ownership of the loop, which keeps the pointer valid for
  // as long as the callback exists.
  uint64_t cb = ctx.OnDone([ioc] { ioc->stop(); });
  ioc->run();
  ctx.RemoveCallback(cb);
  boost::system::error_code ignored;
  socket.close(ignored);

  // Tested first because a time-out also sets `failure`, through the operation it aborted; the
  // order keeps that abort text from hiding the real cause.
  if (timed_out) {
    if (ctx_deadline_first) return fail(base::DeadlineExceeded());
    return fail(base::WrapWithMessage(base::DeadlineExceeded(),
                                      "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
  }
  if (!finished) return fail(ctx.Err() ? ctx.Err() : base::Canceled());
  if (failure) {
    if (stage == "dial") {
      return fail(base::New(fmt::format("dial tcp {}: connect: {}", target->authority, Describe(failure))));
    }
    // Once the headers are in, the status is known, so it travels with the error as its payload.
    if (stage == "read" && parser.is_header_done()) {
      const auto& head = parser.get();
      return fail(base::WithPayload(Describe(failure),
                                    ResponseBodyFailure{static_cast<int>(head.result_int()), std::string(head.reason())}));
    }
    return fail(base::New(Describe(failure)));
  }
  HttpResponse resp;
  auto& msg = parser.get();
  resp.status = static_cast<int>(msg.result_int());
  resp.reason = std::string(msg.reason());
  // The two body types differ, so the branch must be chosen at compile time; only the matching
  // assignment is built.
  if constexpr (std::is_same_v<Body, http::string_body>) {
    (void)out;
    resp.body = std::move(msg.body());
  } else {
    *out = std::move(msg.body());
  }
  return resp;
}

}  // namespace nimbrel::mihomo
