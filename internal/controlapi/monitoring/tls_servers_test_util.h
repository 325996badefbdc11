// Test equipment: a certificate authority made at test time and small HTTPS servers on loopback that
// stand in for the public services of the connectivity targets. Each server answers by a handler of
// the request path: a status (with an optional Location), after a delay, or never.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::controlapi::testing {

// Makes certificates at run time and serves HTTPS with them. A test calls makeCert without an
// issuer for the authority, passes that result as issuer for the server certificates, and can give
// a client the authority's pem text to trust. tlsServer then runs one accept thread and a thread
// per connection, which watch a shared stop flag. The pointers here are owned by hand: copies
// share them, so Free belongs on one copy.
struct certKey {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  // Both free functions accept null, and the reset makes a second call on the same object do
  // nothing. Other copies keep the old pointers.
  void Free() {
    X509_free(cert);
    EVP_PKEY_free(key);
    cert = nullptr;
    key = nullptr;
  }
};

inline void addExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The "hash" value is computed from the subject's public key, so makeCert sets the key before it
  // adds extensions.
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(x, ext, -1);
  // X509_add_ext stores a copy, so this one still has to be freed here.
  X509_EXTENSION_free(ext);
}

// A certificate for `cn` signed by `issuer` (self-signed when null), valid for a day.
inline certKey makeCert(const std::string& cn, const certKey* issuer, bool ca, const std::vector<std::string>& hosts) {
  // Shared by all calls in the process, so that no issuer gives out the same serial twice.
  static std::atomic<long> serial{1};
  certKey out;
  out.key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  out.cert = X509_new();
  // The field counts from zero: 2 means X.509 version 3, which extensions require.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial++);
  // The start lies an hour back, so a clock slightly behind still finds the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 86400);
  X509_set_pubkey(out.cert, out.key);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // For a self-signed certificate this is the new certificate itself, so its subject must be
  // filled in before it is copied as the issuer name.
  X509* signerCert = issuer != nullptr ? issuer->cert : out.cert;
  X509_set_issuer_name(out.cert, X509_get_subject_name(signerCert));
  addExt(out.cert, signerCert, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (ca) {
    addExt(out.cert, signerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExt(out.cert, signerCert, NID_subject_key_identifier, "hash");
  } else {
    std::string san;
    // Hosts "a.test" and "b.test" become "DNS:a.test,DNS:b.test".
    for (const std::string& h : hosts) san += (san.empty() ? "DNS:" : ",DNS:") + h;
    addExt(out.cert, signerCert, NID_subject_alt_name, san.c_str());
    addExt(out.cert, signerCert, NID_ext_key_usage, "serverAuth");
  }
  // The signature covers the fields set above, so it comes last; a later change would make it
  // invalid.
  X509_sign(out.cert, issuer != nullptr ? issuer->key : out.key, EVP_sha256());
  return out;
}

inline std::string pem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* data = nullptr;
  // `data` points into the BIO's own buffer and must be copied before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

struct httpAnswer {
  int status = 200;
  std::string location;
  std::chrono::milliseconds delay{0};
  bool hang = false;  // never answer
};

inline httpAnswer answer(int status, std::string location = "", std::chrono::milliseconds delay = {}, bool hang = false) {
  httpAnswer a;
  a.status = status;
  a.location = std::move(location);
  a.delay = delay;
  a.hang = hang;
  return a;
}

// An HTTPS server on 127.0.0.1 with its own thread per connection. Stop() ends it.
class tlsServer {
 public:
  tlsServer(const certKey& id, std::function<httpAnswer(const std::string& path)> handler)
      : handler_(std::move(handler)) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references, so the caller may free `id` once the constructor
    // returns.
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    // The address was bound with port 0, so the port the system chose is read back here.
    port_ = ntohs(sa.sin_port);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~tlsServer() { Stop(); }

  uint16_t Port() const { return port_; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Stop() {
    // The exchange lets the teardown run once, whether Stop is called by hand, by the destructor
    // or by both.
    if (stopped_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    // Once the accept thread has ended, no connection thread can be added, so the list taken below
    // is complete. The socket and the context are released after the joins because those threads
    // use them.
    accept_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (std::thread& t : conns) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

 private:
  void acceptLoop() {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout of 100 ms bounds how long a stop can go unnoticed while no client connects.
      if (::poll(&p, 1, 100) < 0 || stopped_) return;
      if ((p.revents & POLLIN) == 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopped_) return;
        continue;
      }
      std::lock_guard lock(mu_);
      // Finished threads stay in the list until Stop joins them.
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  // Waits up to `d` unless the server stops first.
  void pause(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stopped_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    std::string req;
    // A client that rejects the certificate fails here, and the handler never sees that
    // connection.
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      // Reads up to the blank line that ends the headers, or until 64 KiB have arrived.
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      size_t sp1 = req.find(' ');
      size_t sp2 = req.find(' ', sp1 + 1);
      // In "GET /ping HTTP/1.1" the spaces are at 3 and 9, so five characters from 4 give "/ping".
      // A malformed request line counts as "/".
      std::string path = sp1 == std::string::npos || sp2 == std::string::npos ? "/" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      // Runs on the connection's thread, so a handler must guard state that it shares between
      // requests.
      httpAnswer a = handler_(path);
      if (a.hang) {
        // After 30 seconds, or at a stop, the connection closes without a response.
        pause(std::chrono::milliseconds(30000));
      } else {
        pause(a.delay);
        std::string body = a.status == 204 ? "" : "ok";
        std::string res = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n";
        if (!a.location.empty()) res += "Location: " + a.location + "\r\n";
        res += "\r\n" + body;
        SSL_write(ssl, res.data(), static_cast<int>(res.size()));
        // Kept alive as public servers do: the client decides when the connection ends.
        char rest[1024];
        while (!stopped_) {
          pollfd p{c, POLLIN, 0};
          int ready = ::poll(&p, 1, 100);
          // Further input is read and dropped, so one connection answers one request. A poll that
          // times out just checks the stop flag again.
          if (ready < 0 || (ready > 0 && SSL_read(ssl, rest, sizeof rest) <= 0)) break;
        }
        SSL_shutdown(ssl);
      }
    }
    SSL_free(ssl);
    ::close(c);
  }

  std::function<httpAnswer(const std::string&)> handler_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopped_{false};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

}  // namespace nimbrel::controlapi::testing
