/*
 * Finds the user's control service from two files in the control folder and signs the desktop in
 * to it. Discover checks the endpoint and token files and yields a base address, the token and a
 * hash of both files. bootstrapURL trades the token for a one-time link, and openSession follows
 * that link by hand to collect a session cookie and a proof. authenticatedSession caches the
 * result under mu_ until the files change, the cookie nears its end or invalidate drops it.
 * OpenBrowser stops at the link and gives it to the browser instead.
 */
#include "apps/desktop/controlclient/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>

#include <openssl/sha.h>

#include "apps/desktop/controlclient/transport.h"
#include "internal/base/files.h"
#include "internal/controlapi/server/http.h"
#include "internal/controlapi/server/server.h"

namespace nimbrel::desktop::controlclient {
namespace {

using base::Error;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

constexpr size_t kEndpointLimit = 16384;
constexpr size_t kTokenLimit = 4096;
constexpr size_t kBootstrapBodyLimit = 16384;

// Opens without blocking (a planted FIFO must not hang the desktop) and checks the opened file.
Result<std::string> readLimited(const std::string& path, size_t limit, uint32_t owner, bool& untrusted) {
  // Set only for a wrong owner or mode, so that Discover can tell a file it must not believe from
  // one that is absent or unreadable.
  untrusted = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return base::PathError("open", path, errno);
  // The checks use the open descriptor, not the path, so they describe the very file that is read
  // even if the path is replaced meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::New("expected a regular credential file");
  }
  // 0022 is the write bit for group and others: mode 0644 passes and 0664 is refused.
  if (st.st_uid != owner || (st.st_mode & 0022) != 0) {
    ::close(fd);
    untrusted = true;
    return base::New("credential file is not private to this user");
  }
  std::string out;
  char buf[4096];
  // Reading goes on while the size equals the limit, which is how an oversized file is noticed.
  // With a limit of 4096, a file of 4096 bytes gets one more read that returns 0 and is accepted;
  // one of 4097 ends the loop above the limit and is refused below.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return base::New("credential file cannot be read within limit");
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) return base::New("credential file cannot be read within limit");
  return out;
}

bool privateFolder(const std::string& dir, uint32_t owner) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == owner && (st.st_mode & 0022) == 0;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct Authority {
  std::string host;
  uint16_t port = 0;
};

// "host:port" with the host one of the two loopback names and a port from 1 to 65535.
std::optional<Authority> loopbackAuthority(std::string_view auth) {
  size_t colon = auth.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = auth.substr(0, colon), port = auth.substr(colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return std::nullopt;
  // Five digits at most keeps the number within 99999, so from_chars cannot overflow and its
  // result needs no check; the range test then removes 0 and anything above 65535.
  if (!allDigits(port) || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  std::from_chars(port.data(), port.data() + port.size(), value);
  if (value < 1 || value > 65535) return std::nullopt;
  return Authority{std::string(host), static_cast<uint16_t>(value)};
}

std::optional<Authority> parseEndpoint(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // Refusing these characters rules out queries, fragments, user names, escapes and spaces, so
  // what stands before the first slash is a plain host and port.
  if (rest.find_first_of("?#%@\\ \t\r\n") != std::string_view::npos) return std::nullopt;
  size_t slash = rest.find('/');
  std::string_view auth = rest.substr(0, slash);
  if (slash != std::string_view::npos && rest.substr(slash) != "/") return std::nullopt;
  return loopbackAuthority(auth);
}

// Checks the one-time link the service answered and gives its text.
Result<std::string> checkBootstrapLink(std::string_view link, const Discovery& d) {
  std::string prefix = d.base + "/bootstrap?";
  if (!link.starts_with(prefix)) return ErrResponse();
  std::string_view query = link.substr(prefix.size());
  // Without separators the query can hold just one parameter. The code is decoded only to prove it
  // is well formed and not empty; the link itself is returned as received.
  if (query.find_first_of("#&; \t\r\n") != std::string_view::npos) return ErrResponse();
  if (!query.starts_with("code=")) return ErrResponse();
  auto code = controlapi::QueryUnescape(query.substr(5));
  if (!code.ok() || code->empty()) return ErrResponse();
  return std::string(link);
}

std::optional<base::Time> parseCookieDate(std::string_view text) {
  std::string s(text);
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%a, %d-%b-%Y %H:%M:%S GMT"}) {
    struct tm tm {};
    const char* end = ::strptime(s.c_str(), format, &tm);
    // strptime stops where the format ends, so the end check refuses dates with trailing text.
    if (end != nullptr && *end == '\0') {
      // The fields are in GMT; timegm reads them so, where mktime would apply the local time zone.
      time_t t = ::timegm(&tm);
      return base::Time(std::chrono::seconds(t));
    }
  }
  return std::nullopt;
}

std::optional<Cookie> parseSetCookie(std::string_view line, bool& httpOnly) {
  httpOnly = false;
  Cookie c;
  // The first part is the cookie's name and value, the later ones are attributes. Of those only
  // HttpOnly and Expires are read.
  bool first = true;
  while (!line.empty()) {
    size_t semi = line.find(';');
    std::string_view part = base::TrimSpace(line.substr(0, semi));
    line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
    size_t eq = part.find('=');
    std::string_view key = base::TrimSpace(part.substr(0, eq));
    std::string_view value = eq == std::string_view::npos ? std::string_view() : base::TrimSpace(part.substr(eq + 1));
    if (first) {
      if (eq == std::string_view::npos || key.empty()) return std::nullopt;
      // Removes one pair of quotes. The length test keeps a lone quote from counting as both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      c.name = std::string(key);
      c.value = std::string(value);
      first = false;
      continue;
    }
    if (base::EqualFoldASCII(key, "httponly")) httpOnly = true;
    if (base::EqualFoldASCII(key, "expires")) {
      if (auto t = parseCookieDate(value)) c.expires = *t;
    }
  }
  if (first) return std::nullopt;
  return c;
}

}  // namespace

const Error& ErrUnavailable() {
  // Created on first use and kept for the rest of the process, so callers may hold the reference.
  static const Error e = base::New("Nimbrel Control Service is not ready");
  return e;
}
const Error& ErrDescriptor() {
  static const Error e = base::New("invalid local Control Service descriptor");
  return e;
}
const Error& ErrCredential() {
  static const Error e = base::New("local Control Service credential is unavailable");
  return e;
}
const Error& ErrResponse() {
  static const Error e = base::New("invalid Control Service bootstrap response");
  return e;
}

Result<std::string> DefaultDirectory() { return controlapi::defaultStoreDir(); }

bool ValidEndpoint(std::string_view url) { return parseEndpoint(url).has_value(); }

Result<Discovery> Discover(const std::string& directory, uint32_t owner) {
  bool untrusted = false;
  auto endpointBytes = readLimited(base::JoinPath({directory, "control-endpoint.json"}), kEndpointLimit, owner, untrusted);
  // A file that is absent or cannot be read counts as a service that is not ready, while a wrong
  // owner or mode makes the descriptor invalid.
  if (!endpointBytes.ok()) return untrusted ? ErrDescriptor() : ErrUnavailable();
  // The folder is checked too: whoever may write it may swap either file between two reads.
  if (!privateFolder(directory, owner)) return ErrDescriptor();

  auto doc = base::DecodeStrict(*endpointBytes, kEndpointLimit);
  if (!doc.ok() || !doc->is_object()) return ErrDescriptor();
  auto version = doc->find("schema_version");
  auto url = doc->find("url");
  if (version == doc->end() || !version->is_number_integer() || *version != 1) return ErrDescriptor();
  if (url == doc->end() || !url->is_string()) return ErrDescriptor();
  auto endpoint = parseEndpoint(url->get<std::string>());
  if (!endpoint) return ErrDescriptor();

  auto tokenBytes = readLimited(base::JoinPath({directory, "control-token"}), kTokenLimit, owner, untrusted);
  if (!tokenBytes.ok()) return ErrCredential();
  std::string_view token = base::TrimSpace(*tokenBytes);
  // The token goes into a header line, so white space inside it is refused after the ends have
  // been trimmed.
  if (token.empty() || token.find_first_of("\r\n\t ") != std::string_view::npos) return ErrCredential();

  Discovery d;
  d.host = endpoint->host;
  d.port = endpoint->port;
  // Rebuilt from the parsed parts, which drops a closing slash, so paths can be appended directly.
  d.base = "http://" + d.host + ":" + std::to_string(d.port);
  d.token = std::string(token);
  // The hash covers the raw bytes of both files. A new port or a new token therefore changes the
  // identity, and a cached session no longer matches.
  std::string both = *endpointBytes + *tokenBytes;
  ::SHA256(reinterpret_cast<const unsigned char*>(both.data()), both.size(), d.identity.data());
  return d;
}

Client::Client(std::string directory) : owner(::geteuid()), directory_(std::move(directory)) {}

Result<Discovery> Client::discover() const { return Discover(directory_, owner); }

Result<std::string> Client::bootstrapURL(const base::Context& ctx, std::string_view path, const Discovery& d) {
  detail::Outgoing out;
  out.method = "POST";
  out.url = d.base + "/api/v1/session/bootstrap";
  out.port = d.port;
  out.headers = {{"Authorization", "Bearer " + d.token}, {"Content-Type", "application/json"}};
  out.body = base::Marshal(base::Json{{"path", std::string(path)}});
  long status = 0;
  std::string body;
  bool tooLong = false;
  Status st = detail::Perform(
      ctx, detail::Lane::kBootstrap, out,
      [&](const detail::Head& h) {
        status = h.status;
        // Any other status ends the exchange before its body is read. The status and length checks
        // below count on Perform not reporting such a requested stop as an error.
        return status == 201;
      },
      [&](std::string_view part) {
        // Tested before appending, so the buffer never grows past the limit.
        if (body.size() + part.size() > kBootstrapBodyLimit) {
          tooLong = true;
          return false;
        }
        body.append(part);
        return true;
      });
  // An ended context is reported as such, so a cancelled call is not taken for a missing service.
  if (!st.ok()) return ctx.Done() ? ctx.Err() : ErrUnavailable();
  if (status != 201) return base::Errorf("Control Service bootstrap failed (HTTP {})", status);
  if (tooLong) return ErrResponse();

  auto doc = base::DecodeStrict(body, kBootstrapBodyLimit);
  if (!doc.ok() || !doc->is_object()) return ErrResponse();
  auto version = doc->find("schema_version");
  auto url = doc->find("url");
  auto expires = doc->find("expires_at");
  if (version == doc->end() || !version->is_number_integer() || *version != 1) return ErrResponse();
  if (url == doc->end() || !url->is_string() || expires == doc->end() || !expires->is_string()) return ErrResponse();
  auto expiry = base::ParseRFC3339(expires->get<std::string>());
  // A link that has already expired is refused here, before anything tries to use it.
  if (!expiry.ok() || *expiry <= now()) return ErrResponse();
  return checkBootstrapLink(url->get<std::string>(), d);
}

// Uses up a fresh one-time link and takes the session from the head of the answer alone. The
// redirect is not followed, because its Location and cookies are what is wanted.
Result<Client::Session> Client::openSession(const base::Context& ctx, const Discovery& d) {
  std::string link = NIMBREL_TRY(bootstrapURL(ctx, "dashboard", d));
  detail::Outgoing out;
  out.method = "GET";
  out.url = link;
  out.port = d.port;
  detail::Head head;
  Status st = detail::Perform(
      ctx, detail::Lane::kBootstrap, out,
      [&](const detail::Head& h) {
        head = h;
        return false;
      },
      [](std::string_view) { return false; });
  if (!st.ok()) return ctx.Done() ? ctx.Err() : ErrUnavailable();
  if (head.status != 302 && head.status != 303) return ErrResponse();
  std::string_view location = head.Get("Location");
  constexpr std::string_view kProofKey = "#session_proof=";
  size_t at = location.find(kProofKey);
  // The proof is everything after the key and must not be empty. For
  // "/dashboard#session_proof=abc" the key is found at 10, is 15 long, and the proof is "abc" from
  // 25 on.
  if (at == std::string_view::npos || location.size() == at + kProofKey.size()) return ErrResponse();
  std::string proof(location.substr(at + kProofKey.size()));
  for (std::string_view line : head.Values("Set-Cookie")) {
    bool httpOnly = false;
    auto c = parseSetCookie(line, httpOnly);
    // Cookies that do not fit are skipped, not treated as errors; the first one with the right
    // name, HttpOnly and a future expiry is taken.
    if (!c || c->name != "nimbrel_session" || c->value.empty()) continue;
    if (!httpOnly || base::IsZeroTime(c->expires) || c->expires <= now()) continue;
    return Session{d, std::move(*c), std::move(proof)};
  }
  return ErrResponse();
}

Result<Client::Session> Client::authenticatedSession(const base::Context& ctx) {
  // Held during the network calls too, so callers arriving together wait for one sign-in and then
  // share its session.
  std::lock_guard lock(mu_);
  // For one second after a failure callers get the stored error at once, without reading the files
  // or contacting the service again.
  if (base::Clock::now() < retryAt_) return lastError_;
  auto d = discover();
  if (d.ok()) {
    // The files are read on each call, so a restarted service is noticed by its identity. The
    // margin renews a session early: one with 61 seconds left is reused, one with 60 is replaced.
    if (session_ && session_->discovery.identity == d->identity && session_->cookie.expires - now() > 60s)
      return *session_;
    auto s = openSession(ctx, *d);
    if (s.ok()) {
      session_ = *s;
      return std::move(*s);
    }
  }
  // Reached when either discovery or sign-in fails. The old session goes too, and the particular
  // cause is reduced to ErrUnavailable.
  session_.reset();
  lastError_ = ErrUnavailable();
  retryAt_ = base::Clock::now() + 1s;
  return ErrUnavailable();
}

void Client::invalidate(const Session& old) {
  std::lock_guard lock(mu_);
  // Both identity and cookie must match, so a caller holding an outdated session cannot throw away
  // a newer one that another thread has opened since.
  if (session_ && session_->discovery.identity == old.discovery.identity && session_->cookie.value == old.cookie.value)
    session_.reset();
}

Result<std::string> Client::BootstrapURL(const base::Context& ctx, std::string_view path) {
  // Discovers anew and leaves the cached session and the retry delay alone.
  Discovery d = NIMBREL_TRY(discover());
  return bootstrapURL(ctx, path, d);
}

Status Client::OpenBrowser(const base::Context& ctx, const std::function<Status(const std::string&)>& openURL) {
  std::string link = NIMBREL_TRY(BootstrapURL(ctx, "dashboard"));
  // Fetching the link can take time, so the context is looked at again before a browser window
  // appears for a caller that has given up.
  if (ctx.Done()) return ctx.Err();
  if (!openURL(link).ok()) return base::New("could not open browser");
  return {};
}

}  // namespace nimbrel::desktop::controlclient
