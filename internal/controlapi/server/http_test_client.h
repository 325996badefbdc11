// Test equipment: a real HTTP client (libcurl) and a raw-socket exchange for talking to the control
// service over loopback. Header-only; used by the tests of the server room and of the program.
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
inline std::string ErrorField(const Reply& r, const char* field) {
  auto j = base::DecodeStrict(r.body);
  return j && j->contains("error") ? (*j)["error"][field].get<std::string>() : "";
}
inline std::string ErrorCode(const Reply& r) { return ErrorField(r, "code"); }
inline std::string ErrorMessage(const Reply& r) { return ErrorField(r, "message"); }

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

inline Reply Fetch(const Call& call) {
  static const bool inited = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)inited;
  Reply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : call.headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeoutMillis);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (call.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (!call.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    static_cast<Reply*>(ud)->body.append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
    std::string_view line(p, s * n);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view v = base::TrimSpace(line.substr(colon + 1));
      static_cast<Reply*>(ud)->headers.emplace_back(std::string(line.substr(0, colon)), std::string(v));
    }
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) reply.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

// Connects to 127.0.0.1:port; -1 on failure.
inline int Dial(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what arrives until the peer closes or nothing comes for `quiet`.
inline std::string ReadFor(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Reads what arrives until it holds `needle`, the peer closes or `limit` passes; for streams, which
// never go quiet.
inline std::string ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds limit) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  while (got.find(needle) == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sends raw bytes and gives what comes back before the peer closes or goes quiet.
inline std::string RawExchange(uint16_t port, std::string_view request,
                               std::chrono::milliseconds quiet = std::chrono::milliseconds(1500)) {
  int fd = Dial(port);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string out = ReadFor(fd, quiet);
  ::close(fd);
  return out;
}

// A port that was free a moment ago on 127.0.0.1.
inline uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace nimbrel::controlapi::testing
