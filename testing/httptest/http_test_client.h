// Test equipment: a real HTTP client (libcurl) and a raw-socket exchange for talking to the control
// service over loopback, compiled once for the tests of the rooms and programs that use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace nimbrel::controlapi::testing {

struct Reply {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;  // transport failure

  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::EqualFoldASCII(k, name)) return v;
    return "";
  }
  bool HasHeader(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (base::EqualFoldASCII(k, name)) return true;
    return false;
  }
};

// A field of the service's error answer ({"error":{"code":…,"message":…}}); "" when the body is
// not one.
std::string ErrorField(const Reply& r, const char* field);
std::string ErrorCode(const Reply& r);
std::string ErrorMessage(const Reply& r);

struct Call {
  Call(std::string m, std::string u, std::vector<std::string> h = {}, std::string b = {})
      : method(std::move(m)), url(std::move(u)), headers(std::move(h)), body(std::move(b)) {}
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Host: x" replaces the Host header
  std::string body;                  // sent when not empty
  // How long the whole exchange may take: longer for a request whose work itself takes long.
  long timeoutMillis = 20000;
};

Reply Fetch(const Call& call);

// Connects to 127.0.0.1:port; -1 on failure.
int Dial(uint16_t port);

// Reads what arrives until the peer closes or nothing comes for `quiet`.
std::string ReadFor(int fd, std::chrono::milliseconds quiet);

// Reads what arrives until it holds `needle`, the peer closes or `limit` passes; for streams, which
// never go quiet.
std::string ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds limit);

bool SendAll(int fd, std::string_view data);

// Sends raw bytes and gives what comes back before the peer closes or goes quiet.
std::string RawExchange(uint16_t port, std::string_view request,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(1500));

// A port that was free a moment ago on 127.0.0.1.
uint16_t FreePort();

}  // namespace nimbrel::controlapi::testing
