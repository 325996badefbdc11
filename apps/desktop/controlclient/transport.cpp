/*
 * Runs one HTTP exchange per call on a fresh libcurl handle and blocks until it ends. Perform
 * builds the request and hands libcurl three callbacks, which share one Exchange on its stack.
 * Header lines are gathered until the final header is complete, then the caller's on_head decides
 * whether to go on, and body parts go to on_data. The progress callback watches the context and
 * the wait for the header. Afterwards the flags left in the Exchange tell a wanted stop from a
 * cancelled, late or failed one.
 */
#include "apps/desktop/controlclient/transport.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <curl/curl.h>

#include "internal/base/text.h"

namespace nimbrel::desktop::controlclient::detail {
namespace {

using namespace std::chrono_literals;

// libcurl's global setup has to come before the first handle is made. call_once also makes threads
// that arrive together wait until it is done.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The pointers refer to Perform's own arguments, which stay valid because the callbacks run only
// inside that call.
struct Exchange {
  CURL* handle = nullptr;
  const base::Context* ctx = nullptr;
  Lane lane = Lane::kAPI;
  base::Clock::time_point started;
  Head head;
  bool headDone = false;
  bool stoppedByCallback = false;
  bool headerTimedOut = false;
  const std::function<bool(const Head&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
};

// Reached from the blank line, from the first body part and after the transfer, whichever comes
// first; headDone makes later calls do nothing. An interim 1xx status leaves it unset, so the
// final header is still awaited.
bool finishHead(CURL* h, Exchange* x) {
  if (x->headDone) return true;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return true;
  x->head.status = status;
  // Set before the callback runs, so on_head is called once even when it refuses the answer.
  x->headDone = true;
  if (!(*x->on_head)(x->head)) {
    x->stoppedByCallback = true;
    return false;
  }
  return true;
}

// libcurl calls this for each header line. Returning a count other than the one received makes it
// abort the transfer, which is how a refusal by on_head stops the exchange.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  size_t total = size * n;
  if (x->headDone) return total;  // trailers
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line (after an interim answer) starts the header again.
    x->head.headers = {};
    return total;
  }
  if (!line.empty()) {
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      x->head.headers.Add(std::string(line.substr(0, colon)), std::string(base::TrimSpace(line.substr(colon + 1))));
    }
    return total;
  }
  // The blank line ends the header.
  return finishHead(x->handle, x) ? total : 0;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t total = size * n;
  if (!finishHead(x->handle, x)) return 0;
  if (!(*x->on_data)(std::string_view(data, total))) {
    x->stoppedByCallback = true;
    return 0;
  }
  return total;
}

// libcurl calls this during the transfer and also while it idles, so an ended context is noticed
// even when no data arrives. A nonzero result aborts.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* x = static_cast<Exchange*>(user);
  if (x->ctx->Done()) return 1;
  // The limit covers only the wait for the header. A long event stream may therefore run on once
  // its header is in, and the bootstrap lane has its own limit on the whole exchange.
  if (!x->headDone && x->lane != Lane::kBootstrap && base::Clock::now() - x->started > 120s) {
    x->headerTimedOut = true;
    return 1;
  }
  return 0;
}

}  // namespace

base::Status Perform(const base::Context& ctx, Lane lane, const Outgoing& out,
                     const std::function<bool(const Head&)>& on_head,
                     const std::function<bool(std::string_view)>& on_data) {
  globalInit();
  if (ctx.Done()) return ctx.Err();
  CURL* h = curl_easy_init();
  if (h == nullptr) return base::New("http client unavailable");

  Exchange x;
  x.ctx = &ctx;
  x.lane = lane;
  x.started = base::Clock::now();
  x.on_head = &on_head;
  x.on_data = &on_data;
  x.handle = h;

  std::string connectTo = "::127.0.0.1:" + std::to_string(out.port);
  curl_slist* connect = curl_slist_append(nullptr, connectTo.c_str());
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : out.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // libcurl would otherwise add these on its own.
  headers = curl_slist_append(headers, "Expect:");
  if (std::none_of(out.headers.begin(), out.headers.end(),
                   [](const auto& kv) { return base::EqualFoldASCII(kv.first, "Accept"); }))
    headers = curl_slist_append(headers, "Accept:");

  curl_easy_setopt(h, CURLOPT_URL, out.url.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect);
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 5000L);
  // This keeps the parts given to on_data within the 4,096 bytes the header promises.
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 4096L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // Without this libcurl never calls onProgress, and both cancellation and the header limit would
  // stop working.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (lane == Lane::kBootstrap) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
  // Every exchange has a connection of its own; mutations must, the rest may.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);

  if (out.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (out.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, out.method.c_str());
    static const std::string kEmpty;
    const std::string& body = out.body ? *out.body : kEmpty;
    // An explicit size lets the body hold NUL bytes. libcurl does not copy the data, so the string
    // must outlive the transfer; that is why the fallback is static.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  }

  CURLcode rc = curl_easy_perform(h);
  // A body-less answer (HEAD, 204, 304, an empty body) reaches no write callback.
  if (rc == CURLE_OK && !x.headDone) finishHead(h, &x);
  std::string why = curl_easy_strerror(rc);
  curl_easy_cleanup(h);
  // The lists are freed only after the handle that refers to them is gone.
  curl_slist_free_all(headers);
  curl_slist_free_all(connect);

  // The order matters: a stop by the caller's callback counts as success even if the context has
  // ended meanwhile, and an ended context is reported ahead of the header timeout.
  if (rc == CURLE_OK || x.stoppedByCallback) return {};
  if (ctx.Done()) return ctx.Err();
  if (x.headerTimedOut) return base::New("timeout awaiting response headers");
  return base::Errorf("http exchange failed: {}", why);
}

}  // namespace nimbrel::desktop::controlclient::detail
