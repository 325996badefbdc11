// The connectivity round's HTTPS exchange through the proxy core's mixed port, with libcurl.
//
// Redirects are followed here, not by libcurl, so the limit of three and the host of the request
// that produced the response are ours to decide. Each request gets a fresh connection that is never
// reused; the whole exchange, redirects included, stays within the round's context.
#include <curl/curl.h>

#include <mutex>

#include "internal/controlapi/monitoring/connectivity.h"
#include "internal/mihomo/api/connections_client.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectLimit = 2s;       // TCP connect to the mixed port
// Passed to libcurl as its connect time-out. The shorter TCP limit above is enforced separately in
// onProgress.
constexpr auto kHandshakeLimit = 3s;     // the connect phase with the proxy tunnel and TLS
constexpr int kMaxRequests = 4;          // the first request and three redirects
constexpr size_t kBodyLimit = 65536;

// State of one request, shared by the libcurl callbacks through their user pointer. It lives on
// the stack of the request loop, so it must outlast curl_easy_perform.
struct transfer {
  const base::Context* ctx = nullptr;
  base::Clock::time_point started;
  CURL* curl = nullptr;
  bool connectTimedOut = false;
  bool headersDone = false;
  bool redirect = false;
  std::string location;
  size_t bodyRead = 0;
  std::function<void()> onFinalHeaders;
};

// Returns an empty string for a URL libcurl cannot parse. IPv6 brackets are removed so that the
// result matches the form sameConnectionHost compares.
std::string hostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string host;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h != nullptr) {
      host = h;
      // libcurl allocates this string, so it is copied and then released with curl_free.
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// libcurl calls this once per header line. Returning anything but the full length would abort the
// transfer.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line(data, size * n);
  // A status line opens a new header block; clearing here keeps a Location from an interim answer
  // out of the real one.
  if (line.starts_with("HTTP/")) {
    t->location.clear();
    return size * n;
  }
  if (line.size() > 9 && base::EqualFoldASCII(line.substr(0, 9), "location:")) {
    t->location = std::string(base::TrimSpace(line.substr(9)));
    return size * n;
  }
  // The blank line ends a block, and only then are both the status and a possible Location known.
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers come before the real one.
    if (code < 200) return size * n;
    // A redirect status without a Location counts as a final answer, as there is nowhere to go.
    bool isRedirect = (code == 301 || code == 302 || code == 303 || code == 307 || code == 308) && !t->location.empty();
    t->headersDone = true;
    t->redirect = isRedirect;
    // Runs synchronously, so the transfer stands still and the connection stays open until the
    // caller has looked at the core's list.
    if (!isRedirect && t->onFinalHeaders) t->onFinalHeaders();
  }
  return size * n;
}

// Returning 0 for a non-empty chunk ends the transfer with CURLE_WRITE_ERROR, which the request
// loop accepts once headers are in. With 60000 bytes read, a chunk of 16384 would pass 65536 and
// stops it. Redirect bodies are discarded uncounted.
size_t onBody(char*, size_t size, size_t n, void* user) {
  auto* t = static_cast<transfer*>(user);
  if (t->redirect) return size * n;
  size_t take = size * n;
  if (t->bodyRead + take > kBodyLimit) return 0;  // enough read: stop here, the answer already counts
  t->bodyRead += take;
  return take;
}

// A non-zero return aborts the transfer; this is how a cancelled context reaches a running
// request.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<transfer*>(user);
  if (t->ctx->Done()) return 1;
  curl_off_t connected = 0;
  curl_easy_getinfo(t->curl, CURLINFO_CONNECT_TIME_T, &connected);
  // The connect time stays 0 until TCP is connected, so this limits just that step and not the
  // tunnel or TLS.
  if (connected == 0 && base::Clock::now() - t->started > kConnectLimit) {
    t->connectTimedOut = true;
    return 1;
  }
  return 0;
}

// Rounds may run on several threads, and the global set-up has to be done once before any handle
// is made.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `Get "<url>": <cause>`, the cause's kind attached for connectivityErrorStatus.
base::Error exchangeError(const std::string& url, const base::Context& ctx, CURLcode rc, const transfer& t,
                          const char* detail) {
  std::string prefix = "Get \"" + url + "\": ";
  // Tested first: a cancelled context shows up in rc as a mere callback abort, and wrapping the
  // context's error lets connectivityErrorStatus recognise a deadline.
  if (ctx.Err()) return base::Wrap(ctx.Err(), prefix.substr(0, prefix.size() - 2));
  // Also an abort from onProgress, so rc alone could not tell it from other causes.
  if (t.connectTimedOut) {
    return base::WithPayload(prefix + "dial tcp: i/o timeout", connectivityNetTimeout{});
  }
  // The error buffer is more specific than the generic text but may be empty.
  std::string cause = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return base::WithPayload(prefix + cause, connectivityNetTimeout{});
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return base::WithPayload(prefix + cause, connectivityDNSError{});
    default:
      return base::New(prefix + cause);
  }
}

connectivityExchange exchangeThroughCore(const base::Context& ctx, const config::Config& cfg, const std::string& target,
                                         const std::string& caFile,
                                         const std::function<void(const std::string&)>& onHeaders) {
  globalInit();
  connectivityExchange ex;
  std::string proxy = "http://127.0.0.1:" + std::to_string(cfg.Mihomo.MixedPort);
  std::string url = target;
  // Taken once, outside the loop, so the reported delay includes every redirect.
  auto started = base::Clock::now();
  for (int requests = 0;; ++requests) {
    // Requests 0 to 3 are sent; a redirect from the fourth brings the counter to 4 and ends here.
    if (requests == kMaxRequests) {
      ex.Err = base::New("Get \"" + url + "\": too many redirects");
      return ex;
    }
    CURL* c = curl_easy_init();
    if (c == nullptr) {
      ex.Err = base::New("Get \"" + url + "\": cannot create HTTP client");
      return ex;
    }
    transfer t;
    t.ctx = &ctx;
    t.started = base::Clock::now();
    t.curl = c;
    std::string host = hostOf(url);
    t.onFinalHeaders = [&] {
      // Measured before the callback, so the time spent polling the connection list is not counted
      // as delay.
      ex.Elapsed = std::chrono::duration_cast<std::chrono::microseconds>(base::Clock::now() - started);
      onHeaders(host);
    };
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "User-Agent: Nimbrel/0.1 connectivity-probe");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Range: bytes=0-1023");
    // Recomputed for each request, so redirects share what is left of the round. It is raised to 1
    // ms because libcurl reads a time-out of 0 as no limit.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.Remaining(4s));
    if (remaining <= 0ms) remaining = 1ms;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYTYPE, CURLPROXY_HTTP);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    // Tunnels plain http URLs as well, so the proxy gets a CONNECT for each request.
    curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    // Without this the proxy's own reply to CONNECT would reach onHeader, and its 200 and blank
    // line would pass for the final answer.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for time-outs, which does not work with several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 0L);
    // With the next option this gives each request its own connection, so the probe appears under
    // an id that the earlier snapshot lacks.
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(remaining, std::chrono::milliseconds(kHandshakeLimit)).count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    // The progress callback is called only when progress is switched on.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    CURLcode rc = curl_easy_perform(c);
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    std::string next;
    if (t.redirect) {
      char* resolved = nullptr;
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &resolved);
      // The URL is already absolute, resolved against the current one. Its memory belongs to the
      // handle, so it is copied before the cleanup.
      if (resolved != nullptr) next = resolved;
    }
    curl_slist_free_all(headers);
    // A body cut short after the headers counts as read: its first bytes were all the probe wanted.
    bool answered = t.headersDone && (rc == CURLE_OK || rc == CURLE_WRITE_ERROR || rc == CURLE_PARTIAL_FILE);
    // A time-out or cancellation after the headers still counts as a failure, since its code is
    // not among those accepted above.
    if (!answered) {
      ex.Err = exchangeError(url, ctx, rc, t, errbuf);
      curl_easy_cleanup(c);
      return ex;
    }
    curl_easy_cleanup(c);
    if (t.redirect && !next.empty()) {
      url = next;
      continue;
    }
    ex.HTTPStatus = code;
    ex.FinalHost = host;
    return ex;
  }
}

}  // namespace

connectivityDeps defaultConnectivityDeps(const std::string& caFile) {
  connectivityDeps d;
  // The file name is copied into the function, so the result does not depend on the caller's
  // string staying alive.
  d.exchange = [caFile](const base::Context& ctx, const config::Config& cfg, const std::string& url,
                        const std::function<void(const std::string&)>& onHeaders) {
    return exchangeThroughCore(ctx, cfg, url, caFile, onHeaders);
  };
  d.fetchConnections = [](const base::Context& ctx, const config::Config& cfg) {
    return mihomo::FetchConnections(ctx, cfg);
  };
  return d;
}

}  // namespace nimbrel::controlapi
