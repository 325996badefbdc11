/*
 * Downloads a source over HTTPS with libcurl, one request per pass of a loop, following redirects
 * itself so that each new target is parsed, resolved and address-checked before curl connects.
 * Curl is then pinned to the first checked address. The callbacks share one Hop per request: they
 * record status, Location and body, and stop the transfer once the outcome is settled. One
 * deadline spans all passes, lookups included. Request errors are prefixed with the URL as
 * redactURL gives it, without user info, query or fragment.
 */
#include "internal/controlapi/sources/fetch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "internal/base/netaddr.h"
#include "internal/base/text.h"

namespace nimbrel::controlapi {
namespace {

using base::Context;
using base::Error;
using base::Result;
using base::Status;
using namespace std::chrono_literals;

// One byte over the limit, so a body cut off at the cap is still longer than kSourceMaxBytes and
// can be told from one that just fits.
constexpr size_t kBodyCap = kSourceMaxBytes + 1;
// Counts redirects followed, not requests: two redirects mean up to three requests.
constexpr int kMaxRedirects = 2;
constexpr std::string_view kUserAgent = "clash.meta";
const char* const kRefusedAddress = "source URL resolves to a private or local address";

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// ---- URLs ----------------------------------------------------------------------------------------

struct URLHandle {
  CURLU* h = curl_url();
  ~URLHandle() { curl_url_cleanup(h); }
  URLHandle() = default;
  URLHandle(const URLHandle&) = delete;
  URLHandle& operator=(const URLHandle&) = delete;

  // An absent part and a failed read both come back as an empty string. The text is copied because
  // curl allocates it and wants it back through curl_free.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return "";
    std::string s(out);
    curl_free(out);
    return s;
  }
};

struct ParsedURL {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string url;   // normalised full form
};

Result<ParsedURL> parseHTTPS(std::string_view text) {
  URLHandle u;
  std::string s(text);
  // The flag lets schemes unknown to curl parse too, so success here does not mean HTTPS; callers
  // compare the scheme themselves.
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return base::New("source URL must be an absolute HTTPS URL");
  ParsedURL p;
  p.scheme = base::ToLowerASCII(u.get(CURLUPART_SCHEME));
  p.host = u.get(CURLUPART_HOST);
  // An IPv6 literal loses its brackets here, since inet_pton accepts only the bare address.
  if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  // With the flag, a URL that names no port yields its scheme's default, 443 for HTTPS. The pin
  // built in fetchSourceURL needs an explicit port.
  p.port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.url = u.get(CURLUPART_URL);
  return p;
}

// ---- Addresses -----------------------------------------------------------------------------------

bool v4Allowed(const uint8_t* a) {
  return base::ReachOf(base::IP::V4(a[0], a[1], a[2], a[3])) == base::AddressReach::kPublic;
}

bool v6Allowed(const uint8_t* a) {
  base::IP ip;
  std::memcpy(ip.bytes.data(), a, 16);
  // A mapped IPv4 address is refused in its IPv6 form whatever it carries, as before any lookup.
  return !ip.IsV4() && base::ReachOf(ip) == base::AddressReach::kPublic;
}

// ---- Status texts --------------------------------------------------------------------------------

std::string_view statusText(long code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

bool isRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// ---- One request ---------------------------------------------------------------------------------

struct Hop {
  // Borrowed, and read by onProgress during the transfer, so the context must outlive
  // curl_easy_perform.
  const Context* ctx = nullptr;
  std::string body;
  bool capped = false;
  long status = 0;
  std::string statusLine;  // "404 Not Found"
  std::string location;
  bool headersDone = false;
  bool stoppedAtHeaders = false;
};

// Curl calls this once per header line, the blank line that ends a head included. Returning
// anything but len makes the transfer fail with CURLE_WRITE_ERROR, which is how a stop is
// requested.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after any 1xx): start over.
    hop->location.clear();
    hop->headersDone = false;
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    hop->statusLine = std::string(base::TrimSpace(rest));
    hop->status = 0;
    // For "HTTP/1.1 404 Not Found" rest is "404 Not Found", and its first three characters build
    // 4, 40, 404.
    for (char c : rest.substr(0, 3))
      if (c >= '0' && c <= '9') hop->status = hop->status * 10 + (c - '0');
    return len;
  }
  if (line.empty()) {
    // The blank line after an interim 1xx head does not end the headers; the final status line is
    // still to come and resets the fields.
    if (hop->status >= 100 && hop->status < 200) return len;
    hop->headersDone = true;
    // Only a 2xx body is ever used: stop any other answer here rather than read what it sends.
    if (hop->status < 200 || hop->status > 299) {
      hop->stoppedAtHeaders = true;
      return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && base::EqualFoldASCII(line.substr(0, colon), "location"))
    hop->location = std::string(base::TrimSpace(line.substr(colon + 1)));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t len = size * n;
  // Cannot wrap around, because the body never grows past kBodyCap. A chunk that exactly fills the
  // room is kept without setting capped; the next non-empty one then finds room 0 and stops the
  // transfer.
  size_t room = kBodyCap - hop->body.size();
  if (len > room) {
    hop->body.append(data, room);
    hop->capped = true;
    return 0;
  }
  hop->body.append(data, len);
  return len;
}

// Curl calls this regularly, also while no data arrives, so a cancelled context ends a stalled
// transfer. A non-zero return surfaces as CURLE_ABORTED_BY_CALLBACK.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  return hop->ctx->Done() ? 1 : 0;
}

struct EasyHandle {
  CURL* h = curl_easy_init();
  // Curl does not copy this list, so it is kept beside the handle until the transfer is over.
  curl_slist* resolve = nullptr;
  ~EasyHandle() {
    curl_slist_free_all(resolve);
    if (h) curl_easy_cleanup(h);
  }
};

// The first argument must already have passed through redactURL; nothing is removed here.
std::string getError(std::string_view redacted, std::string_view cause) {
  return fmt::format("Get {}: {}", base::Quote(redacted), cause);
}

}  // namespace

// Takes address literals only. A host name matches neither family and is refused, so names have to
// be resolved first.
bool sourceAddressAllowed(std::string_view address) {
  std::string s(address);
  uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return v4Allowed(buf);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // a zone never makes an address public
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return v6Allowed(buf);
  return false;
}

// Lowercases the scheme, keeps the host's case and drops user info, query and fragment: what
// follows the scheme in u:p@Host/a?t=1#f becomes Host/a. Changing the output for a given input
// changes the ids hashed from it.
std::string redactURL(std::string_view value) {
  URLHandle u;
  std::string s(value);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return "invalid-url";
  // Built from the text as given, not from the parser's own form: that adds "/" to a bare host and
  // rewrites the port, and the source id is hashed from this text, so a source stored under the
  // usual form would not be found again.
  std::string_view rest = value.substr(0, value.find('#'));
  rest = rest.substr(0, rest.find('?'));
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return "invalid-url";
  std::string out = base::ToLowerASCII(rest.substr(0, colon)) + ":";
  rest.remove_prefix(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    // The last '@' is the separator, so a password that itself contains '@' is removed whole.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out += "//";
    out += authority;
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
  }
  auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (c == '%') {
      // An existing escape is copied as it stands, which keeps "%2F" from turning into "%252F"; a
      // cut-off one such as "%4" makes the whole URL invalid. Other bytes outside the list below
      // are escaped, so 0xC3 becomes "%C3".
      if (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2])) return "invalid-url";
      out += rest.substr(i, 3);
      i += 2;
    } else if (std::isalnum(c) != 0 || std::string_view("-._~!$&'()*+,;=:@/[]").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Status checkSourceURL(std::string_view url) {
  // The transport's parser reads "https:///x" as host "x"; an empty authority is no host at all.
  if (auto sep = url.find("://"); sep != std::string_view::npos && url.substr(sep + 3).starts_with("/"))
    return base::New("source URL must be an absolute HTTPS URL");
  // A parse failure, another scheme and an empty host all give the same message, which does not
  // repeat the URL.
  auto p = parseHTTPS(url);
  if (!p || p->scheme != "https" || p->host.empty()) return base::New("source URL must be an absolute HTTPS URL");
  return {};
}

Result<std::vector<std::string>> systemResolve(const Context& ctx, const std::string& host) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<std::string> out;
  };
  // Owned jointly by the caller and the detached thread, so a lookup that finishes after the
  // caller has left still writes to live memory. The host is copied into the thread for the same
  // reason.
  auto shared = std::make_shared<Shared>();
  // getaddrinfo cannot be interrupted: it runs on its own thread, and a caller whose context ends
  // stops waiting for it.
  std::thread([shared, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<std::string> out;
    for (addrinfo* ai = res; rc == 0 && ai != nullptr; ai = ai->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      if (ai->ai_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text);
      } else if (ai->ai_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, text, sizeof text);
      } else {
        continue;
      }
      out.emplace_back(text);
    }
    if (res) ::freeaddrinfo(res);
    // The lookup itself ran without the lock; only publishing the result needs it, so the waiting
    // caller can keep checking its context.
    std::lock_guard lock(shared->mu);
    shared->rc = rc;
    shared->out = std::move(out);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  while (!shared->done) {
    if (Error err = ctx.Err()) return base::Errorf("lookup {}: {}", host, err.Message());
    // Nothing signals cv when the context ends, so the wait is cut into slices and a cancellation
    // is noticed within about 50 ms.
    shared->cv.wait_for(lock, 50ms);
  }
  if (shared->rc != 0) return base::Errorf("lookup {}: {}", host, ::gai_strerror(shared->rc));
  // Reached when the lookup succeeded but listed no IPv4 or IPv6 address.
  if (shared->out.empty()) return base::Errorf("lookup {}: no such host", host);
  return shared->out;
}

Result<std::string> fetchSourceURL(const Context& parent, const std::string& url, const SourceFetchEnv& env) {
  globalInit();
  NIMBREL_TRY(checkSourceURL(url));
  // The budget is set once, outside the loop, so redirects share it rather than each starting
  // afresh.
  auto [ctx, cancel] = base::WithTimeout(parent, env.total);
  auto deadline = *ctx.Deadline();

  URLHandle current;
  curl_url_set(current.h, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  int redirects = 0;
  for (;;) {
    ParsedURL target = NIMBREL_TRY(parseHTTPS(current.get(CURLUPART_URL)));
    std::string shown = redactURL(target.url);

    // Resolve and check every address; connect only to the first, which was checked.
    uint8_t buf[16];
    std::vector<std::string> addresses;
    // A literal address needs no lookup but still goes through the check below.
    if (::inet_pton(AF_INET, target.host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, target.host.c_str(), buf) == 1) {
      addresses = {target.host};
    } else {
      auto resolved = env.resolve ? env.resolve(ctx, target.host) : systemResolve(ctx, target.host);
      if (!resolved) return base::New(getError(shown, resolved.error().Message()));
      addresses = std::move(*resolved);
      if (addresses.empty()) return base::New(getError(shown, fmt::format("lookup {}: no such host", target.host)));
    }
    // One refused address fails the request even when the others are public, so a name with mixed
    // answers is not fetched.
    for (const std::string& a : addresses)
      if (!sourceAddressAllowed(a)) return base::New(getError(shown, kRefusedAddress));
    std::string dial = env.dialAddress ? env.dialAddress(addresses.front()) : addresses.front();

    EasyHandle easy;
    if (easy.h == nullptr) return base::New(getError(shown, "cannot create HTTP transfer"));
    Hop hop;
    hop.ctx = &ctx;
    char errbuf[CURL_ERROR_SIZE] = {};
    // In curl's host:port:address form, with IPv6 in brackets: host h on port 443 gives
    // h:443:[address]. Curl then uses this address instead of a second lookup that could answer
    // differently, while the certificate is still checked against the host name.
    std::string pin = target.host + ":" + target.port + ":" + (dial.find(':') != std::string::npos ? "[" + dial + "]" : dial);
    easy.resolve = curl_slist_append(nullptr, pin.c_str());
    // Measured after the lookup, so the time it and earlier hops took is already subtracted.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::Clock::now());
    // Must return here: curl reads a timeout of 0 as no limit at all.
    if (remaining <= 0ms) return base::New(getError(shown, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
    CURL* h = easy.h;
    curl_easy_setopt(h, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(h, CURLOPT_RESOLVE, easy.resolve);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Curl must not follow redirects by itself, as the new host would then skip the address check
    // at the top of the loop.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty string also overrides proxy settings from the environment. Through a proxy, the
    // connection would not go to the pinned address.
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    // Keeps curl from using signals for timeouts, which would not suit a process with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!env.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, env.caFile.c_str());
    // The temporary string is enough because curl copies string options.
    curl_easy_setopt(h, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // An empty value offers every encoding curl was built with. onBody receives decoded data, so
    // the cap counts unpacked bytes.
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::min(remaining, env.connect).count()));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
    // Progress calls are off by default; without this line onProgress would not run and
    // cancellation would go unseen during a transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    CURLcode rc = curl_easy_perform(h);

    // The callbacks' deliberate stops look like write errors to curl; the flags tell them apart
    // from real failures. A capped body therefore goes on as a success.
    bool ours = (rc == CURLE_WRITE_ERROR && (hop.capped || hop.stoppedAtHeaders));
    if (rc != CURLE_OK && !ours) {
      // Asked first, so a caller that gave up sees its own context's error rather than curl's
      // wording for the abort.
      if (parent.Done()) return base::New(getError(shown, parent.Err().Message()));
      std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
      // The time limit can show in two ways: curl's own timer fires, or onProgress sees the
      // expired context first.
      bool timedOut = rc == CURLE_OPERATION_TIMEDOUT || (rc == CURLE_ABORTED_BY_CALLBACK && ctx.Done());
      if (hop.headersDone && hop.status >= 200 && hop.status <= 299) {
        // The answer was accepted and its body broke off: a read failure of the body.
        if (timedOut) return base::New("context deadline exceeded (Client.Timeout or context cancellation while reading body)");
        return base::New(cause);
      }
      // A timeout before the overall deadline, such as the connect limit running out, falls
      // through and keeps curl's own message.
      if (timedOut && base::Clock::now() >= deadline)
        return base::New(getError(shown, "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
      return base::New(getError(shown, cause));
    }

    // A redirect status without a Location is not followed and ends below as an ordinary status
    // error.
    if (isRedirect(hop.status) && !hop.location.empty()) {
      // The redirect's own URL stays out of messages unless redacted: it may carry a token too.
      URLHandle next;
      std::string from = current.get(CURLUPART_URL);
      curl_url_set(next.h, CURLUPART_URL, from.c_str(), CURLU_NON_SUPPORT_SCHEME);
      // Setting a URL on a handle that already holds one resolves it relative to that one: from
      // path /a/x, "b" gives /a/b and "/b" gives /b.
      if (curl_url_set(next.h, CURLUPART_URL, hop.location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return base::New(getError(shown, "failed to parse Location header"));
      std::string nextURL = next.get(CURLUPART_URL);
      std::string nextShown = redactURL(nextURL);
      // The count is 0 and 1 for the two redirects that are followed; a third arrives with 2 and
      // fails, naming the target it would have gone to.
      if (redirects >= kMaxRedirects) return base::New(getError(nextShown, "too many redirects"));
      if (base::ToLowerASCII(next.get(CURLUPART_SCHEME)) != "https")
        return base::New(getError(nextShown, "redirected source must remain HTTPS"));
      ++redirects;
      curl_url_set(current.h, CURLUPART_URL, nextURL.c_str(), CURLU_NON_SUPPORT_SCHEME);
      continue;
    }
    if (hop.status < 200 || hop.status > 299) {
      std::string line = hop.statusLine;
      // An HTTP/2 status line carries no reason phrase, so "404" is completed to "404 Not Found"
      // from the table; a code the table lacks stays a bare number.
      if (line.size() <= 3) {
        std::string_view text = statusText(hop.status);
        line = std::to_string(hop.status) + (text.empty() ? "" : " " + std::string(text));
      }
      return base::Errorf("source returned {}", line);
    }
    // May hold kBodyCap bytes when the answer was cut off; no size error is raised here, so the
    // length is the sign of an oversized source.
    return std::move(hop.body);
  }
}

}  // namespace nimbrel::controlapi
