/*
 * Makes short-lived EC certificates with OpenSSL and runs a threaded HTTPS server that answers one
 * request per connection in a scripted way. The constructor binds the listening socket and starts
 * acceptLoop, which gives each connection a thread in serve; that thread does the handshake, reads
 * the request head and passes it to respond. The handler's mode then decides how the answer is
 * sent or withheld. stopped_ is polled by the waiting loops, while mu_ guards the lists of open
 * sockets, workers and recorded requests.
 */
#include "testing/tlstest/tls_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>

namespace nimbrel::testing {

namespace {

// BIO_get_mem_data hands out a pointer into the BIO's own buffer, so the text is copied before the
// BIO is freed.
std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

// "hash" as a value is computed from the subject's public key, so cert must already have its key,
// which newCert sets. A "critical," prefix in value marks the extension critical.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Valid from an hour ago for a day, so a clock a little off does not fail the handshake.
X509* newCert(const char* cn, EVP_PKEY* key, X509* issuer, long serial) {
  // The certificate is returned unsigned: the signature covers the extensions, so callers add
  // those first and call X509_sign last. A null issuer makes the certificate its own issuer, as
  // for the CA.
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert, key);
  return cert;
}

// False means the connection can't take more, either because the client left or because Stop shut
// the socket down. The 1 MiB cap per call keeps the length within int.
bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The search starts after the first CRLF, which skips the request line. Names compare without
// regard to case, and the first match wins. For "Host: a.test" the value starts 5 characters in,
// past the colon, and loses its leading space. A missing header gives "".
std::string headerValue(const std::string& head, std::string_view name) {
  size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string::npos) {
    pos += 2;
    if (head.size() >= pos + name.size() + 1 && strncasecmp(head.c_str() + pos, name.data(), name.size()) == 0 &&
        head[pos + name.size()] == ':') {
      size_t end = head.find("\r\n", pos);
      std::string v = head.substr(pos + name.size() + 1, end - pos - name.size() - 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      return v;
    }
  }
  return "";
}

}  // namespace

TestPKI::TestPKI(const std::vector<std::string>& names) {
  caKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  leafKey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  // Each CA has a name of its own, so a client given another PKI's CA finds no issuer for this one's
  // certificates instead of checking them against the wrong key.
  static std::atomic<int> made{0};
  std::string caName = "Nimbrel Test CA " + std::to_string(++made);
  ca = newCert(caName.c_str(), caKey, nullptr, 1);
  addExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(ca, ca, NID_subject_key_identifier, "hash");
  X509_sign(ca, caKey, EVP_sha256());
  leaf = newCert(names.empty() ? "none" : names[0].c_str(), leafKey, ca, 2);
  std::string san;
  // Names a.test and b.test become "DNS:a.test,DNS:b.test". With no names the extension is left
  // out.
  for (const std::string& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  addExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  addExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  if (!san.empty()) addExt(leaf, ca, NID_subject_alt_name, san.c_str());
  X509_sign(leaf, caKey, EVP_sha256());
  caPEM = pemOf(ca);
}

TestPKI::~TestPKI() {
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(caKey);
  EVP_PKEY_free(leafKey);
}

TestHTTPSServer::TestHTTPSServer(const TestPKI& pki, Handler handler, const char* bindAddress)
    : handler_(std::move(handler)) {
  ::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-body must not end the test program
  ctx_ = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to the certificate and key, so they outlive the TestPKI
  // if need be.
  SSL_CTX_use_certificate(ctx_, pki.leaf);
  SSL_CTX_use_PrivateKey(ctx_, pki.leafKey);
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bindAddress != nullptr) ::inet_pton(AF_INET, bindAddress, &addr.sin_addr);
  ::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_, 64);
  // The port was left at 0, so the kernel chose a free one at bind; getsockname reads it back.
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses listen_ and ctx_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TestHTTPSServer::~TestHTTPSServer() { Stop(); }

std::vector<TestRequest> TestHTTPSServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestHTTPSServer::Stop() {
  // The exchange lets only the first call do the teardown, so the destructor may follow an
  // explicit Stop.
  if (stopped_.exchange(true)) return;
  ::shutdown(listen_, SHUT_RDWR);
  {
    // stopped_ is already set here. A connection accepted meanwhile is either in open_ and shut
    // down now, or acceptLoop sees the flag under the same lock and closes it.
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  acceptor_.join();
  ::close(listen_);
  // Only acceptLoop adds workers, so after its join the list no longer changes. mu_ must not be
  // held here, since each worker takes it to finish.
  for (std::thread& t : workers_) t.join();
  SSL_CTX_free(ctx_);
}

void TestHTTPSServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopped_) return;
      // These errors concern one call or one connection, so accepting goes on; other errors end
      // the loop.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard lock(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    open_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

// Sleeps in 10 ms steps so that Stop isn't held up by a long delay.
void TestHTTPSServer::pause(std::chrono::milliseconds d) const {
  auto end = std::chrono::steady_clock::now() + d;
  while (!stopped_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void TestHTTPSServer::holdUntilClientLeaves(int fd) const {
  while (!stopped_) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms timeout bounds how long a quiet connection goes without looking at stopped_.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0) return;
    if (ready > 0) {
      char c;
      if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return;
      // Bytes after the answer (a TLS close alert, a second request) are drained, not answered.
      char rest[1024];
      if (::recv(fd, rest, sizeof rest, 0) <= 0) return;
    }
  }
}

void TestHTTPSServer::serve(int fd) {
  SSL* ssl = SSL_new(ctx_);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string head;
    char buf[4096];
    // Reading stops at the blank line or once 64 KiB have arrived; a head still unfinished by then
    // gets no answer.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (head.find("\r\n\r\n") != std::string::npos) respond(ssl, fd, head);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  // Removing and closing under one lock keeps Stop from shutting down a descriptor number that has
  // been closed and reused.
  std::lock_guard lock(mu_);
  std::erase(open_, fd);
  ::close(fd);
}

void TestHTTPSServer::respond(SSL* ssl, int fd, const std::string& head) {
  TestRequest req;
  size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
  req.method = head.substr(0, sp1);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the method "GET" and the target "/a".
  req.target = sp1 == std::string::npos || sp2 == std::string::npos ? "/" : head.substr(sp1 + 1, sp2 - sp1 - 1);
  req.userAgent = headerValue(head, "User-Agent");
  req.host = headerValue(head, "Host");
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so Requests also shows requests that are never answered.
    requests_.push_back(req);
  }
  // Called without mu_, on the connection's own thread, so a handler may call Requests but can run
  // on several threads at once.
  TestResponse resp = handler_(req);
  if (resp.mode == TestResponse::Mode::kHang) return holdUntilClientLeaves(fd);
  pause(resp.delay);
  std::string out = "HTTP/1.1 " + resp.status + "\r\n";
  if (resp.mode != TestResponse::Mode::kKeepAlive) out += "Connection: close\r\n";
  for (const std::string& h : resp.headers) out += h + "\r\n";
  if (resp.mode == TestResponse::Mode::kForever) {
    out += "\r\n";
    if (!writeAll(ssl, out)) return;
    // No Content-Length was sent, so the client sees a body that lasts until the connection ends.
    // The loop ends when a write fails or the server stops.
    std::string chunk(1 << 16, 'x');
    while (!stopped_ && writeAll(ssl, chunk)) {
    }
    return;
  }
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
  if (resp.mode == TestResponse::Mode::kStallMidBody) {
    // The header promises the full size: a 10-byte body is announced as 10, but only 5 bytes
    // follow.
    out += resp.body.substr(0, resp.body.size() / 2);
    if (writeAll(ssl, out)) holdUntilClientLeaves(fd);
    return;
  }
  out += resp.body;
  if (!writeAll(ssl, out)) return;
  // Kept alive as public servers do: the client decides when the connection ends.
  if (resp.mode == TestResponse::Mode::kKeepAlive) holdUntilClientLeaves(fd);
}

}  // namespace nimbrel::testing
