/*
 * Talks to a loopback server at two levels: Fetch runs a complete HTTP request through libcurl,
 * and the socket helpers send and read raw bytes. Fetch reports a transport failure in the Reply,
 * whose status stays 0 if no response arrived. RawExchange chains Dial, SendAll and ReadFor and
 * closes the socket itself; a caller of Dial owns the descriptor and must close it.
 */
#include "testing/httptest/http_test_client.h"

namespace nimbrel::controlapi::testing {

std::string ErrorField(const Reply& r, const char* field) {
  auto j = base::DecodeStrict(r.body);
  return j && j->contains("error") ? (*j)["error"][field].get<std::string>() : "";
}

std::string ErrorCode(const Reply& r) { return ErrorField(r, "code"); }

std::string ErrorMessage(const Reply& r) { return ErrorField(r, "message"); }

Reply Fetch(const Call& call) {
  // A static initializer runs once even when several threads call Fetch first, so libcurl's global
  // setup is not repeated.
  static const bool inited = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)inited;
  Reply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : call.headers) list = curl_slist_append(list, h.c_str());
  // A header with nothing after the colon removes it: libcurl then sends a larger body at once and
  // does not wait for "100 Continue".
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, call.timeoutMillis);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (call.method == "HEAD") {
    // A HEAD answer has no body; with only the verb replaced, libcurl would wait for the bytes
    // Content-Length announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (!call.body.empty()) {
    // libcurl keeps the pointer and does not copy, so call.body must live until the transfer ends.
    // The explicit size lets the body hold NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  // The plus turns the lambda into the plain function pointer this variadic call needs. Returning
  // anything but s * n would make libcurl abort the transfer.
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

int Dial(uint16_t port) {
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

std::string ReadFor(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[8192];
  for (;;) {
    // The wait starts afresh after each read, so `quiet` limits the gaps and not the total time.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string ReadUntil(int fd, std::string_view needle, std::chrono::milliseconds limit) {
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  // The search covers everything gathered, so a needle split over two reads is found. The result
  // may lack the needle or run past it; the caller has to check.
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

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; SIGPIPE would end the test program.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string RawExchange(uint16_t port, std::string_view request, std::chrono::milliseconds quiet) {
  int fd = Dial(port);
  if (fd < 0) return "";
  SendAll(fd, request);
  std::string out = ReadFor(fd, quiet);
  ::close(fd);
  return out;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Port 0 in the bind made the kernel choose one, and getsockname reads back which.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

}  // namespace nimbrel::controlapi::testing
