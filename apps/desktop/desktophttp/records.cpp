/*
 * Turns a plain record into a request and collects the handler's answer in memory: Serve builds
 * the request, keeps its owner alive through the handler call, then copies out what the Recorder
 * holds.
 */
#include "apps/desktop/desktophttp/records.h"

namespace nimbrel::desktop::desktophttp {

base::Result<std::unique_ptr<OwnedRequest>> MakeRequest(RequestRecord record) {
  auto owned = std::make_unique<OwnedRequest>();
  Request& r = owned->req;
  r.Method = std::move(record.method);
  r.Target = std::move(record.target);
  size_t q = r.Target.find('?');
  r.RawPath = r.Target.substr(0, q);
  if (q != std::string::npos) r.RawQuery = r.Target.substr(q + 1);
  r.Path = NIMBREL_TRY(controlapi::PathUnescape(r.RawPath));
  for (auto& [k, v] : record.headers) r.Header.Add(std::move(k), std::move(v));
  r.Host = std::string(r.Header.Get("Host"));
  r.Ctx = std::move(record.ctx);
  if (record.body) {
    // The length is read before the next line moves the body away.
    r.ContentLength = static_cast<int64_t>(record.body->size());
    owned->body = std::make_unique<StringBody>(std::move(*record.body));
  } else {
    owned->body = std::make_unique<StringBody>("");
  }
  r.Body = owned->body.get();
  return owned;
}

void Recorder::WriteHeader(int status) {
  // The first status wins; later calls change nothing.
  if (response_.status == 0) response_.status = status;
}

void Recorder::Write(std::string_view data) {
  WriteHeader(200);
  response_.body.append(data);
}

base::Status Recorder::Flush() {
  WriteHeader(200);
  ++response_.flushes;
  // With 5 bytes already flushed and 8 held, the part is the last 3.
  std::string_view part = std::string_view(response_.body).substr(flushed_);
  // Advances before the callback runs, so a part whose flush failed is not offered again.
  flushed_ = response_.body.size();
  if (on_flush_ && !on_flush_(part)) return base::New("write: broken pipe");
  return {};
}

Response Serve(const HttpHandler& handler, RequestRecord record) {
  auto owned = MakeRequest(std::move(record));
  if (!owned.ok()) {
    Response bad;
    bad.status = 400;
    bad.header.Set("Content-Type", "text/plain; charset=utf-8");
    bad.body = "400 Bad Request\n";
    return bad;
  }
  Recorder w;
  handler(w, (*owned)->req);
  Response out = w.Result();
  // A handler that never wrote anything still answers 200.
  if (out.status == 0) out.status = 200;
  return out;
}

}  // namespace nimbrel::desktop::desktophttp
