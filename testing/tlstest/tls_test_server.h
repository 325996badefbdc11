// Test equipment: a certificate authority made at test time and a small HTTPS server on loopback, so
// a production HTTPS client runs its real path (TLS verification on, its own redirects, size and time
// limits) against answers the test scripts.
//
// Each connection is served on its own thread; Stop (or the destructor) ends every connection, a
// stalled or hanging one included, within about 100 ms.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::testing {

// A CA and one server certificate for `names` (DNS subject alternative names). Two PKIs do not trust
// each other: a server with another PKI's certificate is a stranger to clients given this CA.
struct TestPKI {
  std::string caPEM;
  X509* ca = nullptr;
  X509* leaf = nullptr;
  EVP_PKEY* caKey = nullptr;
  EVP_PKEY* leafKey = nullptr;

  explicit TestPKI(const std::vector<std::string>& names);
  ~TestPKI();
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;
};

struct TestRequest {
  std::string method, target, userAgent, host;
};

struct TestResponse {
  std::string status = "200 OK";
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  enum class Mode {
    kNormal,        // the answer, then the connection closes
    kKeepAlive,     // the answer, then the connection stays open until the client leaves
    kForever,       // headers, then body bytes without end
    kStallMidBody,  // half the body, then nothing until the client leaves
    kHang,          // no answer at all
  } mode = Mode::kNormal;
  std::chrono::milliseconds delay{0};  // before the answer starts
};

class TestHTTPSServer {
 public:
  using Handler = std::function<TestResponse(const TestRequest&)>;

  // Serves with the PKI's server certificate on 127.0.0.1, or on `bindAddress` (an IPv4 literal).
  TestHTTPSServer(const TestPKI& pki, Handler handler, const char* bindAddress = nullptr);
  ~TestHTTPSServer();
  TestHTTPSServer(const TestHTTPSServer&) = delete;
  TestHTTPSServer& operator=(const TestHTTPSServer&) = delete;

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<TestRequest> Requests() const;
  void Stop();

 private:
  void acceptLoop();
  void serve(int fd);
  void respond(SSL* ssl, int fd, const std::string& head);
  // Waits up to `d` unless the server stops first.
  void pause(std::chrono::milliseconds d) const;
  // Holds the connection until the client leaves or the server stops.
  void holdUntilClientLeaves(int fd) const;

  Handler handler_;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
  std::vector<TestRequest> requests_;
  std::thread acceptor_;
};

}  // namespace nimbrel::testing
