// The one translation unit of the control service that includes Boost.Beast.
#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/base/platform.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::controlapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::string_view_literals;

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  // Most paths and query parts hold nothing to unescape.
  if (s.find('%') == std::string_view::npos && (!plus_is_space || s.find('+') == std::string_view::npos))
    return std::string(s);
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
    if (base::EqualFoldASCII(k, name)) return v.view();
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

void Headers::Set(HeaderText name, HeaderText value) {
  Del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Add(HeaderText name, HeaderText value) { fields_.emplace_back(std::move(name), std::move(value)); }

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
//
// Connections are spread at accept over a few lanes, each an I/O context with a thread of its own, so
// that a connection's readiness, its request and its answer stay on one thread and no request wakes
// another. Waiting connections (idle, in their header, draining before the close) cost no thread and
// no timer: each holds one readiness wait and one deadline number, and the monitor (the thread that
// called Serve) sweeps the deadlines. A parsed request runs its handler on its lane's thread, which
// then writes the answer itself. Handlers may block; the monitor sees when every thread of a lane has
// sat in a handler for a moment and adds a thread to that lane, and a thread leaving its handler while
// another of its lane is free ends. When no thread can be added (the cap, or the system refuses one),
// the lane's youngest busy connection is closed so that its other connections keep being served.

namespace {

using SteadyClock = std::chrono::steady_clock;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}
int64_t NsAfter(std::chrono::milliseconds d) { return NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

constexpr int64_t kExpired = -1;
constexpr size_t kDrainLimit = 256u << 10;
constexpr auto kDrainTime = std::chrono::milliseconds(500);
constexpr auto kStarvedAfter = std::chrono::milliseconds(1);
// How often lanes that keep finishing their handlers are looked at.
constexpr auto kBusyLook = std::chrono::milliseconds(8);
// Requests a connection may have served back to back before its lane's other work gets a turn.
constexpr int kRequestsInARow = 16;

// A lane's thread counters in one word, so that a leaving thread decides to end in one step.
constexpr uint64_t kOneThread = uint64_t{1} << 32;
uint32_t PoolTotal(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
uint32_t PoolBusy(uint64_t v) { return static_cast<uint32_t>(v); }

thread_local bool t_retire = false;

// One I/O context, the connections accepted onto it and the threads that run it.
struct Lane {
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::atomic<uint64_t> pool{0};  // threads (high half) and those inside a handler (low half)
  std::atomic<uint64_t> handler_exits{0};
  std::atomic<size_t> conns{0};
  std::atomic<bool> live{false};  // has a thread; only live lanes are given connections
  // The monitor's own look at the lane, under the server's mutex.
  bool full_before = false;
  uint64_t exits_before = 0;

  bool Full() const {
    uint64_t v = pool.load();
    return PoolTotal(v) > 0 && PoolBusy(v) >= PoolTotal(v);
  }
};

}  // namespace

struct Conn;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  explicit Impl(HttpServerOptions o) : options(o), lanes(MakeLanes(MinThreads())) {}
  static std::vector<std::unique_ptr<Lane>> MakeLanes(size_t n) {
    std::vector<std::unique_ptr<Lane>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<Lane>());
    return out;
  }

  HttpServerOptions options;
  std::vector<std::unique_ptr<Lane>> lanes;
  // The listener and its retry timer belong to the first lane.
  tcp::acceptor acceptor{lanes.front()->ioc};
  asio::steady_timer accept_retry{lanes.front()->ioc};
  std::string addr;
  uint16_t port = 0;
  std::shared_ptr<HttpHandler> handler;

  std::mutex mu;
  std::condition_variable cv;          // connections ended, threads ended
  std::condition_variable monitor_cv;  // the monitor's wake-up
  std::set<std::shared_ptr<Conn>> conns;
  std::map<asio::ip::address, size_t> per_peer;  // open connections of each peer address
  std::map<std::string, size_t, std::less<>> per_share;  // open connections of each share
  size_t threads_alive = 0;
  size_t live_lanes = 0;
  bool serving = false;
  bool closed = false;
  bool acceptor_closed = false;
  base::Error failure;
  std::atomic<bool> shutting{false};

  std::atomic<size_t> threads_total{0};  // over all lanes, against the cap
  // Set while the monitor sleeps with no handler running; the handler that fills a lane wakes it.
  std::atomic<bool> monitor_napping{false};

  size_t MinThreads() const { return std::max<size_t>(options.io_threads, 1); }
  size_t MaxThreads() const { return std::max(options.max_threads, MinThreads() + 1); }
  std::chrono::milliseconds SweepEvery() const {
    auto shortest = std::min({options.idle_timeout, options.header_timeout, std::chrono::milliseconds(kDrainTime)});
    return std::clamp(shortest / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(500));
  }

  // False, tracking nothing, when the connection is over a cap and no idle one could make room.
  bool Track(const std::shared_ptr<Conn>& c, const asio::ip::address& peer, const std::string& share);
  void Untrack(const std::shared_ptr<Conn>& c, const asio::ip::address& peer);
  enum class Cap { kNone, kTotal, kPeer, kShare };
  // The cap a new connection of `peer` and `share` would go over; under `mu`.
  Cap Over(const asio::ip::address& peer, const std::string& share) const;
  // Closes one waiting kept-alive connection that frees a place under `cap`; under `mu`.
  bool ReapIdle(Cap cap, const asio::ip::address& peer, const std::string& share);
  void Forget(const std::shared_ptr<Conn>& c);

  bool SpawnThread(Lane& lane);
  void EnterHandler(Lane& lane);
  void LeaveHandler(Lane& lane);
  // The live lane with the fewest connections; the connection about to be accepted counts on it.
  Lane& PickLane();
  void Accept();
  // Sweeps deadlines and keeps the lanes serving until `done` (checked under `mu`) or `until`.
  void Monitor(const std::function<bool()>& done, SteadyClock::time_point until = SteadyClock::time_point::max());
  void ShedYoungest(const Lane& lane);
  void Sweep();
  void StopLanes() {
    for (auto& l : lanes) {
      l->work.reset();
      l->ioc.stop();
    }
  }
};

struct Conn : std::enable_shared_from_this<Conn> {
  enum class Phase { kIdle, kHeader, kBusy, kDrain, kStream };
  // What a served request leaves the connection to do.
  enum class After { kNext, kClose, kStream };

  Conn(HttpServer::Impl* s, Lane* l, tcp::socket sock) : server(s), lane(l), socket(std::move(sock)) {}

  HttpServer::Impl* server;
  Lane* lane;
  tcp::socket socket;
  asio::ip::address peer;
  std::string share;   // the key of the share it counts against, "" for none
  std::string remote;  // "ip:port" of the peer
  std::string in;      // received and not yet used; empty (and unallocated) while idle
  // What each read takes in; a usual request fits, so it is read with one call.
  char first[1024];
  std::atomic<int64_t> deadline{0};  // of the current waiting phase, steady ns; 0 none, kExpired swept
  std::atomic<Phase> phase{Phase::kIdle};
  std::atomic<int64_t> busy_since{0};
  int64_t header_deadline = 0;
  size_t drained = 0;
  // The request header being received. It keeps what it has parsed across reads and looks only at
  // the bytes that are new, so a header that arrives in many pieces is parsed once; the bytes it took
  // in are dropped from `in` and counted against the header's limit here.
  std::optional<http::request_parser<http::empty_body>> header;
  size_t header_taken = 0;

  // A stream handed over by its handler: its writer, its turn, and the timer of its next turn. Its
  // timer and its reads (which only watch for the client's end) complete on one strand, so a turn
  // and the connection's close never overlap.
  std::unique_ptr<ResponseWriter> stream_writer;
  ResponseWriter::StreamStep stream_step;
  SteadyClock::time_point stream_first{};
  std::optional<asio::strand<asio::io_context::executor_type>> strand;
  std::optional<asio::steady_timer> stream_timer;

  // The running request's cancellation; once the connection is cancelled, every later request's
  // context starts out ended.
  std::mutex cancel_mu;
  base::CancelFunc request_cancel;
  bool cancelled = false;

  void cancel() {
    base::CancelFunc running;
    {
      std::lock_guard lock(cancel_mu);
      cancelled = true;
      running = request_cancel;
    }
    running();
  }

  // Guards the descriptor against a shutdown from another thread while it is being closed.
  std::mutex fd_mu;
  bool fd_closed = false;

  int fd() { return socket.native_handle(); }

  void Start();
  // Reads into `first` (at once when bytes are there), within the phase's deadline.
  void Wait(Phase p, int64_t until);
  void OnRead(const error_code& ec, size_t n);
  void Serve();
  // Runs the handler and answers (or takes over its stream).
  After RunRequest(http::request_parser<http::empty_body>& header, std::string path);
  void StreamAt(SteadyClock::time_point at);
  void StreamTurn(const error_code& ec);
  bool WriteSimple(http::status status, std::string_view text);
  void CloseGracefully();
  void Close();
  // From any thread: ends the connection's waiting (or its writes) by shutting the socket down.
  void Interrupt() {
    std::lock_guard lock(fd_mu);
    if (!fd_closed) ::shutdown(fd(), SHUT_RDWR);
  }
};

namespace {

// Blocking reads and writes on a connection's socket with one deadline, for the handler's thread;
// a Beast sync stream.
class DeadlineStream {
 public:
  DeadlineStream(int fd, SteadyClock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  void set_deadline(SteadyClock::time_point d) { deadline_ = d; }

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    iovec iov[16];
    int n = Fill(buffers, iov);
    for (;;) {
      ssize_t got = ::readv(fd_, iov, n);
      if (got > 0) {
        ec = {};
        return static_cast<size_t>(got);
      }
      if (got == 0) {
        ec = http::error::end_of_stream;
        return 0;
      }
      if (!Retry(POLLIN, ec)) return 0;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    iovec iov[16];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(Fill(buffers, iov));
    for (;;) {
      ssize_t put = ::sendmsg(fd_, &msg, base::kSendNoSignal | MSG_DONTWAIT);
      if (put >= 0) {
        ec = {};
        return static_cast<size_t>(put);
      }
      if (!Retry(POLLOUT, ec)) return 0;
    }
  }
  // Only the error-code forms are used; these satisfy Beast's stream checks.
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  template <class Buffers>
  static int Fill(const Buffers& buffers, iovec* iov) {
    int n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers) && n < 16; ++it) {
      auto b = asio::buffer(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }
  // After a failed call: waits for readiness within the deadline when the call would have blocked.
  bool Retry(short events, error_code& ec) {
    int err = errno;
    if (err == EINTR) return true;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      ec = error_code(err, boost::system::system_category());
      return false;
    }
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - SteadyClock::now()).count();
      if (left <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1 << 30)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  SteadyClock::time_point deadline_;
};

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
    const auto& o = conn_.server->options;
    if (expect_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      DeadlineStream out(conn_.fd(), SteadyClock::now() + o.write_timeout);
      error_code ec;
      asio::write(out, asio::buffer(kContinue.data(), kContinue.size()), ec);
      if (ec) return fail(base::Errorf("http: write continue: {}", ec.message()));
    }
    http::request_parser<http::string_body> parser(std::move(header_));
    parser.body_limit(limit);
    beast::flat_buffer buffer;
    if (!conn_.in.empty()) {
      auto dst = buffer.prepare(conn_.in.size());
      std::memcpy(dst.data(), conn_.in.data(), conn_.in.size());
      buffer.commit(conn_.in.size());
      conn_.in.clear();
    }
    // One deadline for the whole body, however it arrives.
    DeadlineStream stream(conn_.fd(), SteadyClock::now() + o.body_timeout);
    error_code ec;
    http::read(stream, buffer, parser, ec);
    moved_ = true;
    if (ec == http::error::body_limit) return fail(base::New("http: request body too large"));
    if (ec == beast::error::timeout) return fail(base::New("http: request body read timed out"));
    if (ec) return fail(base::Errorf("http: read body: {}", ec.message()));
    auto rest = buffer.data();
    conn_.in.assign(static_cast<const char*>(rest.data()), rest.size());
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
      : conn_(conn), version_(version), head_(head), cancel_request_(std::move(cancel_request)) {
    // Room for the fields a usual answer carries, so that they are not moved as they are set.
    header_.Reserve(8);
  }

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    Own();
    body_.append(data);
  }
  void WriteShared(std::shared_ptr<const std::string> data) override {
    if (status_ == 0) status_ = 200;
    if (body_.empty() && !shared_ && !streaming_) {
      shared_ = std::move(data);
      return;
    }
    Own();
    body_.append(*data);
  }
  bool CanFlush() const override { return true; }
  base::Status SetWriteDeadline(SteadyClock::time_point deadline) override {
    deadline_ = deadline;
    return {};
  }
  bool Continue(SteadyClock::time_point at, StreamStep step) override {
    continue_at_ = at;
    step_ = std::move(step);
    return true;
  }
  bool Failed() const { return failed_; }
  // The handed-over turn, when the response is still good for one.
  std::optional<std::pair<SteadyClock::time_point, StreamStep>> TakeContinuation() {
    if (!step_ || failed_) return std::nullopt;
    return std::pair{continue_at_, std::move(step_)};
  }

  base::Status Flush() override {
    if (failed_) return base::New("http: client is gone");
    if (status_ == 0) status_ = 200;
    Own();
    if (!streaming_) {
      streaming_ = true;
      http::response<http::empty_body> res{static_cast<http::status>(status_), version_};
      CopyHeaders(res);
      res.keep_alive(false);  // a streamed response ends the connection when it ends
      if (version_ >= 11) res.chunked(true);
      http::response_serializer<http::empty_body> sr{res};
      DeadlineStream out = Out();
      error_code ec;
      http::write_header(out, sr, ec);
      if (ec) return Fail(ec);
    }
    if (head_) body_.clear();
    if (!body_.empty()) {
      std::string frame = version_ >= 11 ? fmt::format("{:x}\r\n{}\r\n", body_.size(), body_) : body_;
      body_.clear();
      DeadlineStream out = Out();
      error_code ec;
      asio::write(out, asio::buffer(frame), ec);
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
      DeadlineStream out = Out();
      error_code ec;
      asio::write(out, asio::buffer(kLast.data(), kLast.size()), ec);
      return false;
    }
    bool no_body = status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200);
    if (Plain()) return WritePlain(keep_alive, no_body) && keep_alive;
    Own();
    http::response<http::string_body> res{static_cast<http::status>(status_), version_};
    CopyHeaders(res);
    res.keep_alive(keep_alive);
    res.body() = std::move(body_);
    if (!no_body) res.prepare_payload();
    DeadlineStream out = Out();
    error_code ec;
    if (head_) {
      http::response_serializer<http::string_body> sr{res};
      http::write_header(out, sr, ec);
    } else {
      http::write(out, res, ec);
    }
    return !ec && keep_alive;
  }

 private:
  // Each write has the server's limit unless the handler set a deadline of its own.
  DeadlineStream Out() const {
    auto until = deadline_ != SteadyClock::time_point{} ? deadline_
                                                        : SteadyClock::now() + conn_.server->options.write_timeout;
    return DeadlineStream(conn_.fd(), until);
  }
  // Most answers: HTTP/1.1 and no field of the handler's that the framing decides. Those are
  // written here in one piece, byte for byte as the general path writes them, without building a
  // field list.
  bool Plain() const {
    if (version_ != 11 || status_ < 100 || status_ > 999) return false;
    for (const auto& [k, v] : header_.All())
      if (base::EqualFoldASCII(k, "Connection") || base::EqualFoldASCII(k, "Content-Length") ||
          base::EqualFoldASCII(k, "Transfer-Encoding"))
        return false;
    return true;
  }
  bool WritePlain(bool keep_alive, bool no_body) {
    std::string_view reason = http::obsolete_reason(static_cast<http::status>(status_));
    // The most the head can take: status line, fields, "Connection: close", the length, the blank line.
    size_t size = 96 + reason.size();
    for (const auto& [k, v] : header_.All()) size += k.size() + v.size() + 4;
    // A usual head fits on the stack, so that writing it takes no allocation.
    char stack[1024];
    std::unique_ptr<char[]> heap;
    char* const head = size <= sizeof stack ? stack : (heap = std::make_unique_for_overwrite<char[]>(size)).get();
    char* at = head;
    auto put = [&at](std::string_view s) {
      std::memcpy(at, s.data(), s.size());
      at += s.size();
    };
    put("HTTP/1.1 "sv);
    *at++ = static_cast<char>('0' + status_ / 100);
    *at++ = static_cast<char>('0' + status_ / 10 % 10);
    *at++ = static_cast<char>('0' + status_ % 10);
    *at++ = ' ';
    put(reason);
    put("\r\n"sv);
    for (const auto& [k, v] : header_.All()) {
      put(k);
      put(": "sv);
      put(TrimOWS(v));
      put("\r\n"sv);
    }
    if (!keep_alive) put("Connection: close\r\n"sv);
    const std::string& body = shared_ ? *shared_ : body_;
    if (!no_body) {
      put("Content-Length: "sv);
      at = std::to_chars(at, head + size, body.size()).ptr;
      put("\r\n"sv);
    }
    put("\r\n"sv);
    size_t used = static_cast<size_t>(at - head);
    DeadlineStream out = Out();
    error_code ec;
    if (head_ || body.empty()) {
      asio::write(out, asio::buffer(head, used), ec);
    } else {
      std::array<asio::const_buffer, 2> pieces{asio::buffer(head, used), asio::buffer(body)};
      asio::write(out, pieces, ec);
    }
    return !ec;
  }
  template <class Res>
  void CopyHeaders(Res& res) {
    for (const auto& [k, v] : header_.All()) res.insert(k.view(), v.view());
  }
  // A shared body becomes the writer's own before anything is added to it or it is moved.
  void Own() {
    if (!shared_) return;
    body_ = *shared_;
    shared_.reset();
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
  std::shared_ptr<const std::string> shared_;  // the body, when it is one that others share
  bool streaming_ = false;
  bool failed_ = false;
  SteadyClock::time_point deadline_{};
  SteadyClock::time_point continue_at_{};
  StreamStep step_;
};

}  // namespace

// ---- Connection --------------------------------------------------------------------------------------

void Conn::Start() {
  error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  Wait(Phase::kIdle, NsAfter(server->options.idle_timeout));
}

namespace {

// The completion of a connection's read. Not marked as a continuation: a read that completes at once
// must be queued where any thread of the lane finds it, since the thread that started it may be one
// added for a blocked handler that ends as soon as it returns.
struct ReadDone {
  std::shared_ptr<Conn> conn;
  void operator()(const error_code& ec, size_t n) const { conn->OnRead(ec, n); }
};

}  // namespace

void Conn::Wait(Phase p, int64_t until) {
  phase.store(p);
  deadline.store(until);
  if (strand) {
    socket.async_read_some(asio::buffer(first), asio::bind_executor(*strand, ReadDone{shared_from_this()}));
  } else {
    socket.async_read_some(asio::buffer(first), ReadDone{shared_from_this()});
  }
}

void Conn::OnRead(const error_code& ec, size_t n) {
  bool swept = deadline.exchange(0) == kExpired;
  if (ec || swept) {
    Close();
    return;
  }
  if (phase.load() == Phase::kStream) {
    // A stream's client has nothing more to say; what it sends anyway is dropped.
    Wait(Phase::kStream, 0);
    return;
  }
  if (phase.load() == Phase::kDrain) {
    drained += n;
    if (drained >= kDrainLimit) {
      Close();
      return;
    }
    Wait(Phase::kDrain, header_deadline);
    return;
  }
  if (in.empty() && !header) header_deadline = NsAfter(server->options.header_timeout);
  in.append(first, n);
  Serve();
}

// Parses and serves the requests whose bytes are in `in`, then waits for more.
void Conn::Serve() {
  for (int served = 0;;) {
    if (in.empty()) {
      // Nothing buffered: give the memory back while the connection waits.
      std::string().swap(in);
      if (header) {
        Wait(Phase::kHeader, header_deadline);
        return;
      }
      if (server->shutting.load()) {
        CloseGracefully();
        return;
      }
      Wait(Phase::kIdle, NsAfter(server->options.idle_timeout));
      return;
    }
    const size_t limit = server->options.header_limit;
    if (!header) {
      header.emplace();
      header_taken = 0;
      // The route's own limit applies once the handler asks for the body.
      header->body_limit((std::numeric_limits<std::uint64_t>::max)());
    }
    error_code ec;
    size_t used = 0;
    if (header_taken >= limit) {
      ec = http::error::header_limit;
    } else {
      header->header_limit(static_cast<uint32_t>(std::min<size_t>(limit - header_taken, UINT32_MAX)));
      used = header->put(asio::buffer(in.data(), in.size()), ec);
      in.erase(0, used);
      header_taken += used;
    }
    if (ec == http::error::need_more) {
      Wait(Phase::kHeader, header_deadline);
      return;
    }
    if (ec) {
      header.reset();
      if (ec == http::error::header_limit) {
        WriteSimple(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large");
      } else {
        WriteSimple(http::status::bad_request, "400 Bad Request");
      }
      CloseGracefully();
      return;
    }
    phase.store(Phase::kBusy);
    // The request is served from the parser; the next one starts with a fresh parser.
    auto& done = *header;
    const auto& msg = done.get();
    auto hosts = msg.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) {
      WriteSimple(http::status::bad_request, hosts == 0 ? "400 Bad Request: missing required Host header"
                                                        : "400 Bad Request: too many Host headers");
      CloseGracefully();
      return;
    }
    // The unescaped path, checked here and handed to the request.
    std::optional<std::string> path;
    if (!msg.target().empty() && msg.target().front() == '/') {
      if (auto unescaped = PathUnescape(msg.target().substr(0, msg.target().find('?')))) path = std::move(*unescaped);
    }
    if (!path) {
      WriteSimple(http::status::bad_request, "400 Bad Request");
      CloseGracefully();
      return;
    }
    server->EnterHandler(*lane);
    busy_since.store(NowNs());
    After after = RunRequest(done, std::move(*path));
    header.reset();
    busy_since.store(0);
    server->LeaveHandler(*lane);
    if (after == After::kStream) {
      // From here the strand has the connection: its reads watch for the client's end, its timer
      // runs the stream's turns.
      strand.emplace(asio::make_strand(lane->ioc));
      stream_timer.emplace(*strand);
      asio::post(*strand, [self = shared_from_this()] {
        self->Wait(Phase::kStream, 0);
        self->StreamAt(self->stream_first);
      });
      return;
    }
    if (after == After::kClose) {
      CloseGracefully();
      return;
    }
    // A pipelined request's header time starts now.
    if (!in.empty()) header_deadline = NsAfter(server->options.header_timeout);
    if (++served == kRequestsInARow) {
      // A client that keeps its connection full does not keep the lane's other connections waiting.
      phase.store(Phase::kIdle);
      asio::post(lane->ioc, [self = shared_from_this()] { self->Serve(); });
      return;
    }
  }
}

Conn::After Conn::RunRequest(http::request_parser<http::empty_body>& header, std::string path) {
  const auto& msg = header.get();
  auto [req_ctx, cancel_req] = base::WithCancel(base::Background());
  bool ended;
  {
    std::lock_guard lock(cancel_mu);
    request_cancel = cancel_req;
    ended = cancelled;
  }
  if (ended) cancel_req();
  Request req;
  req.Method = std::string(msg.method_string());
  req.Target = std::string(msg.target());
  req.Header.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
  bool host = false;
  for (const auto& f : msg) {
    req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    // The first Host field, as the message's own lookup gives it (Serve refused a second one).
    if (!host && f.name() == http::field::host) {
      req.Host = std::string(f.value());
      host = true;
    }
  }
  req.RemoteAddr = remote;
  size_t q = req.Target.find('?');
  req.RawPath = req.Target.substr(0, q);
  if (q != std::string::npos) req.RawQuery = req.Target.substr(q + 1);
  req.Path = std::move(path);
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
  (*server->handler)(writer, req);
  if (auto turn = writer.TakeContinuation(); turn && !req.Ctx.Done()) {
    // The request's context lives on with the stream; the connection's cancel still ends it.
    stream_first = turn->first;
    stream_step = std::move(turn->second);
    stream_writer = std::make_unique<ConnWriter>(std::move(writer));
    return After::kStream;
  }
  cancel_req();
  {
    std::lock_guard lock(cancel_mu);
    request_cancel = {};
  }
  bool reusable = body.Consumed() && !server->shutting.load();
  if (!reusable) writer.Header().Set("Connection", "close");
  return writer.Finish(keep_alive && reusable) ? After::kNext : After::kClose;
}

void Conn::StreamAt(SteadyClock::time_point at) {
  stream_timer->expires_at(at);
  stream_timer->async_wait([self = shared_from_this()](const error_code& ec) { self->StreamTurn(ec); });
}

// On the strand, so never while the connection closes.
void Conn::StreamTurn(const error_code& ec) {
  if (ec) return;  // cancelled: the connection closed
  {
    std::lock_guard lock(fd_mu);
    if (fd_closed) return;
  }
  bool ended;
  {
    std::lock_guard lock(cancel_mu);
    ended = cancelled;
  }
  std::optional<SteadyClock::time_point> next;
  if (!ended) {
    server->EnterHandler(*lane);
    busy_since.store(NowNs());
    next = stream_step(*stream_writer);
    busy_since.store(0);
    server->LeaveHandler(*lane);
  }
  auto& writer = static_cast<ConnWriter&>(*stream_writer);
  if (next && !writer.Failed()) {
    StreamAt(*next);
    return;
  }
  // Done: the end of the response, then our side closes and the read that is out takes what the
  // client still sends until it closes too, or briefly.
  if (!ended) (void)writer.Finish(false);
  cancel();
  {
    std::lock_guard lock(fd_mu);
    if (!fd_closed) ::shutdown(fd(), SHUT_WR);
  }
  drained = 0;
  header_deadline = NsAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
  phase.store(Phase::kDrain);
  deadline.store(header_deadline);
}

bool Conn::WriteSimple(http::status status, std::string_view text) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::string(text);
  res.prepare_payload();
  // A short answer fits the socket's buffer; this thread serves others and does not wait on one client.
  DeadlineStream out(fd(), SteadyClock::now());
  error_code ec;
  http::write(out, res, ec);
  return !ec;
}

// Closing with unread bytes (a refused body) would reset the connection and could destroy the
// answer before the client reads it: end our side, then take what the client still sends, briefly.
void Conn::CloseGracefully() {
  header.reset();
  {
    std::lock_guard lock(fd_mu);
    if (!fd_closed) ::shutdown(fd(), SHUT_WR);
  }
  in.clear();
  drained = 0;
  header_deadline = NsAfter(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainTime));
  Wait(Phase::kDrain, header_deadline);
}

void Conn::Close() {
  {
    std::lock_guard lock(fd_mu);
    if (fd_closed) return;
    fd_closed = true;
    error_code ec;
    socket.close(ec);
  }
  if (stream_timer) stream_timer->cancel();
  cancel();
  server->Untrack(shared_from_this(), peer);
}

// ---- Server internals --------------------------------------------------------------------------------

// The caps of the connection's own address and share first: room made under the total would be
// lost when one of those refuses it anyway.
HttpServer::Impl::Cap HttpServer::Impl::Over(const asio::ip::address& peer, const std::string& share) const {
  if (options.max_connections_per_peer > 0) {
    auto it = per_peer.find(peer);
    if (it != per_peer.end() && it->second >= options.max_connections_per_peer) return Cap::kPeer;
  }
  if (options.max_connections_per_share > 0 && !share.empty()) {
    auto it = per_share.find(share);
    if (it != per_share.end() && it->second >= options.max_connections_per_share) return Cap::kShare;
  }
  if (options.max_connections > 0 && conns.size() >= options.max_connections) return Cap::kTotal;
  return Cap::kNone;
}

bool HttpServer::Impl::ReapIdle(Cap cap, const asio::ip::address& peer, const std::string& share) {
  // How many the group of a connection holds: its share's count when it has one, else its address's.
  auto held = [&](const Conn& c) {
    if (!c.share.empty()) {
      auto it = per_share.find(c.share);
      return it == per_share.end() ? size_t{0} : it->second;
    }
    auto it = per_peer.find(c.peer);
    return it == per_peer.end() ? size_t{0} : it->second;
  };
  std::shared_ptr<Conn> victim;
  size_t victim_held = 0;
  int64_t victim_deadline = 0;
  for (const auto& c : conns) {
    int64_t d = c->deadline.load();
    if (c->phase.load() != Conn::Phase::kIdle || d <= 0) continue;
    if ((cap == Cap::kPeer && c->peer != peer) || (cap == Cap::kShare && c->share != share)) continue;
    size_t h = cap == Cap::kTotal ? held(*c) : 0;
    // The largest holder first, then the one that has waited longest (the earliest idle deadline).
    if (!victim || h > victim_held || (h == victim_held && d < victim_deadline)) {
      victim = c;
      victim_held = h;
      victim_deadline = d;
    }
  }
  if (!victim) return false;
  // Its place is free from now; its read ends with the shutdown and finds it forgotten.
  Forget(victim);
  victim->Interrupt();
  return true;
}

bool HttpServer::Impl::Track(const std::shared_ptr<Conn>& c, const asio::ip::address& peer, const std::string& share) {
  std::lock_guard lock(mu);
  for (Cap cap = Over(peer, share); cap != Cap::kNone; cap = Over(peer, share)) {
    if (!options.reap_idle || !ReapIdle(cap, peer, share)) return false;
  }
  ++per_peer[peer];
  if (!share.empty()) ++per_share[share];
  conns.insert(c);
  // The monitor sleeps without a sweep while there is nothing to sweep.
  if (conns.size() == 1) monitor_cv.notify_one();
  return true;
}

void HttpServer::Impl::Forget(const std::shared_ptr<Conn>& c) {
  if (conns.erase(c) == 0) return;
  c->lane->conns.fetch_sub(1);  // taken when its accept began
  if (auto it = per_peer.find(c->peer); it != per_peer.end() && --it->second == 0) per_peer.erase(it);
  if (!c->share.empty()) {
    if (auto it = per_share.find(c->share); it != per_share.end() && --it->second == 0) per_share.erase(it);
  }
  cv.notify_all();
  if (conns.empty()) monitor_cv.notify_all();
}

void HttpServer::Impl::Untrack(const std::shared_ptr<Conn>& c, const asio::ip::address& peer) {
  (void)peer;
  std::lock_guard lock(mu);
  Forget(c);
}

bool HttpServer::Impl::SpawnThread(Lane& lane) {
  size_t total = threads_total.load();
  do {
    if (total >= MaxThreads()) return false;
  } while (!threads_total.compare_exchange_weak(total, total + 1));
  lane.pool.fetch_add(kOneThread);
  {
    std::lock_guard lock(mu);
    ++threads_alive;
  }
  auto self = shared_from_this();
  try {
    std::thread([self, &lane] {
      t_retire = false;
      for (;;) {
        error_code ec;
        if (lane.ioc.run_one(ec) == 0 || t_retire) break;
      }
      // A thread that ends because the context stopped was never taken off the lane's count.
      if (!t_retire) lane.pool.fetch_sub(kOneThread);
      self->threads_total.fetch_sub(1);
      std::lock_guard lock(self->mu);
      --self->threads_alive;
      self->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    lane.pool.fetch_sub(kOneThread);
    threads_total.fetch_sub(1);
    std::lock_guard lock(mu);
    --threads_alive;
    cv.notify_all();
    return false;
  }
  return true;
}

void HttpServer::Impl::EnterHandler(Lane& lane) {
  uint64_t v = lane.pool.fetch_add(1) + 1;
  // Only the handler that fills a lane while the monitor sleeps wakes it; a watching monitor looks
  // again within a moment anyway.
  if (PoolBusy(v) >= PoolTotal(v) && monitor_napping.load() && monitor_napping.exchange(false)) {
    std::lock_guard lock(mu);
    monitor_cv.notify_one();
  }
}

void HttpServer::Impl::LeaveHandler(Lane& lane) {
  lane.handler_exits.fetch_add(1, std::memory_order_relaxed);
  uint64_t v = lane.pool.load();
  uint64_t next;
  bool retire;
  do {
    uint32_t total = PoolTotal(v);
    uint32_t busy = PoolBusy(v) - 1;
    // Another thread of the lane is free to serve it: one added for a blocked handler is not needed.
    retire = total > 1 && total - busy >= 2;
    next = v - 1 - (retire ? kOneThread : 0);
  } while (!lane.pool.compare_exchange_weak(v, next));
  if (retire) t_retire = true;
}

Lane& HttpServer::Impl::PickLane() {
  Lane* best = nullptr;
  for (auto& l : lanes)
    if (l->live && (best == nullptr || l->conns.load() < best->conns.load())) best = l.get();
  // Counted from now, so that connections accepted one after the other spread.
  best->conns.fetch_add(1);
  return *best;
}

void HttpServer::Impl::Accept() {
  Lane& lane = PickLane();
  acceptor.async_accept(lane.ioc, [this, &lane](error_code ec, tcp::socket socket) {
    // The place taken for this connection, until it is tracked.
    bool tracked = false;
    struct Release {
      Lane& lane;
      bool& tracked;
      ~Release() {
        if (!tracked) lane.conns.fetch_sub(1);
      }
    } release{lane, tracked};
    if (ec) {
      if (!acceptor.is_open() || shutting.load()) return;
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
          ec == asio::error::connection_aborted || ec == asio::error::try_again) {
        // Out of descriptors or memory for now: that connection stays in the backlog; try again soon.
        accept_retry.expires_after(std::chrono::milliseconds(10));
        accept_retry.async_wait([this](error_code) {
          if (acceptor.is_open()) Accept();
        });
        return;
      }
      std::lock_guard lock(mu);
      failure = base::Errorf("accept tcp {}: {}", addr, ec.message());
      closed = true;
      monitor_cv.notify_all();
      return;
    }
    Accept();
    if (shutting.load()) return;
    error_code pec;
    auto peer = socket.remote_endpoint(pec);
    if (pec) return;
    std::shared_ptr<Conn> conn;
    try {
      conn = std::make_shared<Conn>(this, &lane, std::move(socket));
    } catch (const std::bad_alloc&) {
      return;  // the socket closes with the exception's unwinding
    }
    conn->peer = peer.address();
    if (options.share_key) conn->share = options.share_key(conn->fd());
    tracked = Track(conn, peer.address(), conn->share);
    if (!tracked) {
      error_code cec;
      conn->socket.close(cec);
      return;
    }
    conn->remote = fmt::format("{}:{}", peer.address().to_string(), peer.port());
    if (&lane == lanes.front().get()) {
      conn->Start();
    } else {
      asio::post(lane.ioc, [conn] { conn->Start(); });
    }
  });
}

void HttpServer::Impl::Sweep() {
  int64_t now = NowNs();
  std::vector<std::shared_ptr<Conn>> expired;
  {
    std::lock_guard lock(mu);
    for (const auto& c : conns) {
      int64_t d = c->deadline.load();
      if (d > 0 && d <= now && c->deadline.compare_exchange_strong(d, kExpired)) expired.push_back(c);
    }
  }
  for (const auto& c : expired) c->Interrupt();
}

// Closes the lane's connection whose handler started last, so that the lane's threads come free.
void HttpServer::Impl::ShedYoungest(const Lane& lane) {
  std::shared_ptr<Conn> youngest;
  {
    std::lock_guard lock(mu);
    int64_t latest = 0;
    for (const auto& c : conns) {
      int64_t since = c->busy_since.load();
      if (c->lane == &lane && since > latest) {
        latest = since;
        youngest = c;
      }
    }
  }
  if (!youngest) return;
  youngest->cancel();
  youngest->Interrupt();
}

void HttpServer::Impl::Monitor(const std::function<bool()>& done, SteadyClock::time_point until) {
  std::unique_lock lock(mu);
  auto sweep_every = SweepEvery();
  auto next_sweep = SteadyClock::now() + sweep_every;
  auto last_shed = SteadyClock::time_point{};
  auto any_full = [&] {
    for (auto& l : lanes)
      if (l->Full()) return true;
    return false;
  };
  while (!done() && SteadyClock::now() < until) {
    auto now = SteadyClock::now();
    if (now >= next_sweep) {
      lock.unlock();
      Sweep();
      lock.lock();
      next_sweep = SteadyClock::now() + sweep_every;
      continue;
    }
    bool watching = false;
    // A full lane that has not moved since the last look is looked at again soon; while every lane
    // keeps finishing handlers, seldom, so that a busy service does not wake this thread a
    // thousand times a second to learn that all is well.
    bool doubtful = false, moving = false;
    for (auto& l : lanes) {
      uint64_t exits = l->handler_exits.load();
      bool moved = exits != l->exits_before;
      moving = moving || moved;
      if (!l->Full()) {
        l->full_before = false;
        l->exits_before = exits;
        continue;
      }
      watching = true;
      if (l->full_before && !moved) {
        // Every thread of the lane has been inside the same handlers since the last look.
        lock.unlock();
        bool added = SpawnThread(*l);
        if (!added && SteadyClock::now() - last_shed > std::chrono::milliseconds(50)) {
          ShedYoungest(*l);
          last_shed = SteadyClock::now();
        }
        lock.lock();
      }
      doubtful = doubtful || !moved;
      l->full_before = true;
      l->exits_before = exits;
    }
    if (watching || moving) {
      monitor_cv.wait_for(lock, doubtful ? kStarvedAfter : kBusyLook);
      continue;
    }
    monitor_napping.store(true);
    // A handler that filled its lane before the nap was announced did not wake us: look once more.
    if (any_full()) {
      monitor_napping.store(false);
      continue;
    }
    auto wake = [&] { return done() || !monitor_napping.load(); };
    if (conns.empty() && until == SteadyClock::time_point::max()) {
      monitor_cv.wait(lock, [&] { return wake() || !conns.empty(); });
      next_sweep = SteadyClock::now() + sweep_every;
    } else {
      monitor_cv.wait_until(lock, std::min(next_sweep, until), wake);
    }
    monitor_napping.store(false);
  }
}

// ---- HttpServer --------------------------------------------------------------------------------------

base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, uint16_t port,
                                                             HttpServerOptions options) {
  auto impl = std::make_shared<Impl>(options);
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
    c->Interrupt();
  }
  impl_->cv.wait(lock, [&] { return impl_->conns.empty(); });
  impl_->StopLanes();
  impl_->cv.wait(lock, [&] { return impl_->threads_alive == 0; });
  // A lane's thread still holds the server's state for a moment after it counted itself out, so the
  // last hold of the handler could go on that thread, after this returns. What the handler keeps
  // (a room whose background tasks are joined as it goes) refers to the program that owns this
  // server and is gone soon after: it is let go here, on the closing thread, while that still stands.
  std::shared_ptr<HttpHandler> handler = std::move(impl_->handler);
  lock.unlock();
  handler.reset();
}

std::string HttpServer::Addr() const { return impl_->addr; }
uint16_t HttpServer::Port() const { return impl_->port; }

size_t HttpServer::Connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

size_t HttpServer::Threads() const {
  size_t n = 0;
  for (const auto& l : impl_->lanes) n += PoolTotal(l->pool.load());
  return n;
}

void HttpServer::Close() {
  std::unique_lock lock(impl_->mu);
  impl_->closed = true;
  impl_->monitor_cv.notify_all();
  if (impl_->acceptor_closed) return;
  impl_->acceptor_closed = true;
  if (!impl_->serving) {
    // Nothing runs the I/O context: close here.
    error_code ec;
    impl_->acceptor.close(ec);
    return;
  }
  auto closed = std::make_shared<std::promise<void>>();
  std::future<void> done = closed->get_future();
  asio::post(impl_->lanes.front()->ioc, [impl = impl_, closed] {
    error_code ec;
    impl->acceptor.close(ec);
    impl->accept_retry.cancel();
    closed->set_value();
  });
  lock.unlock();
  // The port is free once Close returns, so a listener restarted on the same address can bind at once.
  if (!impl_->lanes.front()->ioc.get_executor().running_in_this_thread()) done.wait();
}

base::Status HttpServer::Serve(HttpHandler handler) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) return {};
    impl->serving = true;
    impl->handler = std::make_shared<HttpHandler>(std::move(handler));
    for (auto& l : impl->lanes) l->work.emplace(l->ioc.get_executor());
  }
  // The first lane holds the listener; the others take connections once they have their thread.
  Lane& first = *impl->lanes.front();
  first.live.store(true);
  impl->Accept();
  if (!impl->SpawnThread(first)) {
    {
      std::lock_guard lock(impl->mu);
      impl->closed = true;
      impl->acceptor_closed = true;
    }
    error_code ec;
    impl->acceptor.close(ec);
    // Runs a Close that was posted meanwhile, and the aborted accept.
    first.ioc.poll();
    std::lock_guard lock(impl->mu);
    impl->serving = false;
    return base::Errorf("serve tcp {}: cannot start a thread", impl->addr);
  }
  for (size_t i = 1; i < impl->lanes.size(); ++i)
    if (impl->SpawnThread(*impl->lanes[i])) impl->lanes[i]->live.store(true);
  impl->Monitor([&] { return impl->closed; });
  std::lock_guard lock(impl->mu);
  impl->serving = false;
  return impl->failure;
}

base::Status HttpServer::Shutdown(std::chrono::milliseconds limit) {
  impl_->shutting.store(true);
  Close();
  {
    std::lock_guard lock(impl_->mu);
    for (const auto& c : impl_->conns) {
      c->cancel();
      if (c->phase.load() != Conn::Phase::kBusy) c->Interrupt();
    }
  }
  // Serve has stopped watching: the connections still ending need their deadlines kept here.
  impl_->Monitor([&] { return impl_->conns.empty(); }, SteadyClock::now() + limit);
  std::lock_guard lock(impl_->mu);
  if (impl_->conns.empty()) return {};
  for (const auto& c : impl_->conns) c->Interrupt();
  return base::DeadlineExceeded();
}

}  // namespace nimbrel::controlapi
