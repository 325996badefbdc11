/*
 * Runs a blocking HTTP server on detached threads. StartApiServer binds in the caller's thread, so
 * that errors can be returned, then leaves the acceptor to a loop that starts one Serve thread per
 * connection. Those threads share one CoreState by reference: it has to outlive them, and its
 * Handle is called from several threads at once. The loop also reads the current switches on each
 * pass and closes or reopens the listener to match.
 */
#include "testing/stubcore/api_server.h"

#include <poll.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "testing/stubcore/dns_server.h"
#include "testing/stubcore/logger.h"
#include "testing/stubcore/switches.h"

namespace nimbrel::stubcore {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

void Serve(tcp::socket socket, CoreState& state) {
  // Kept across requests, because a read may take in bytes of the next request along with the
  // current one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    // A body over 1 MiB makes the read fail, which ends the connection without a reply.
    parser.body_limit(1 << 20);
    boost::system::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    auto& req = parser.get();
    Reply reply = state.Handle(std::string(req.method_string()), std::string(req.target()),
                               std::string(req[http::field::authorization]), req.body());
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    if (!reply.body.empty()) {
      res.set(http::field::content_type, "application/json; charset=utf-8");
      res.body() = reply.body;
    }
    res.keep_alive(req.keep_alive());
    // Has to follow the body assignment, as it derives Content-Length from the body.
    res.prepare_payload();
    http::write(socket, res, ec);
    if (ec || !req.keep_alive()) break;
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

base::Result<std::string> StartApiServer(const std::string& addr, CoreState& state) {
  auto [host, port] = NIMBREL_TRY(SplitHostPort(addr));
  // Static because the detached threads keep using sockets tied to it after this function has
  // returned.
  static asio::io_context ioc;  // sockets only; never run, every operation is synchronous
  boost::system::error_code ec;
  // Takes literal IP addresses only; a host name such as localhost is an error here.
  auto address = asio::ip::make_address(host, ec);
  if (ec) return base::Errorf("listen tcp {}: {}", addr, ec.message());
  auto acceptor = std::make_shared<tcp::acceptor>(ioc);
  tcp::endpoint ep(address, static_cast<unsigned short>(port));
  acceptor->open(ep.protocol(), ec);
  if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor->bind(ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen tcp {}: bind: {}", addr, ec.message());
  // Holds the port actually chosen when port 0 was asked for, so a reopened listener returns to
  // the same one.
  auto bound = acceptor->local_endpoint();
  std::thread([acceptor, &state, bound] {
    for (;;) {
      // "api_refuse" closes the listener while the process runs on, so connections are refused as
      // with a controller that died inside a live core; clearing it listens again on the same port.
      bool refuse = CurrentSwitches()->api_refuse;
      boost::system::error_code aec;
      if (refuse && acceptor->is_open()) {
        acceptor->close(aec);
        LogLine("warning", "RESTful API listener closed");
      } else if (!refuse && !acceptor->is_open()) {
        acceptor->open(bound.protocol(), aec);
        if (!aec) acceptor->set_option(tcp::acceptor::reuse_address(true), aec);
        if (!aec) acceptor->bind(bound, aec);
        if (!aec) acceptor->listen(asio::socket_base::max_listen_connections, aec);
        // A half-opened acceptor is closed again, so that the next pass sees it as not open and
        // retries after the 100 ms pause.
        if (aec) acceptor->close(aec);
      }
      if (!acceptor->is_open()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      pollfd p{acceptor->native_handle(), POLLIN, 0};
      // The timeout brings the loop back to the switch at least every 100 ms; a bare accept would
      // block until a client came.
      if (::poll(&p, 1, 100) <= 0) continue;
      tcp::socket s(ioc);
      acceptor->accept(s, aec);
      if (aec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      std::thread(Serve, std::move(s), std::ref(state)).detach();
    }
  }).detach();
  // IPv6 addresses need brackets to set the port apart, as in [::1]:9090.
  if (bound.address().is_v6()) return fmt::format("[{}]:{}", bound.address().to_string(), bound.port());
  return fmt::format("{}:{}", bound.address().to_string(), bound.port());
}

}  // namespace nimbrel::stubcore
