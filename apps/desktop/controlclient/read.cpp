// The desktop's own calls to the control API, through the same proxy path as the web views.
#include "apps/desktop/controlclient/client.h"
#include "apps/desktop/desktophttp/records.h"

namespace nimbrel::desktop::controlclient {
namespace {

using base::Result;

// Bounds both the bytes collected from an answer and the document given to the decoder.
constexpr size_t kJSONLimit = 1u << 20;

// Collects an answer up to `limit` bytes; a longer body is cut off and marked.
class boundedResponse : public ResponseWriter {
 public:
  explicit boundedResponse(size_t limit) : limit_(limit) {}
  controlapi::Headers& Header() override { return header_; }
  // The first status wins, so the 200 that Write implies cannot replace one set earlier.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    // A part that does not fit is dropped whole, and so is everything after it. With a limit of
    // 10, 8 stored bytes and a part of 3 make 11, so the body stays at 8 even if a single byte
    // follows.
    if (exceeded_ || body_.size() + data.size() > limit_) {
      exceeded_ = true;
      return;
    }
    body_.append(data);
  }
  // ServeHTTP flushes only event streams, so this error ends an oversized stream early. Other
  // oversized answers are received to the end and discarded.
  base::Status Flush() override { return exceeded_ ? base::New("short buffer") : base::Status(); }
  bool CanFlush() const override { return false; }

  int status() const { return status_; }
  bool exceeded() const { return exceeded_; }
  std::string& body() { return body_; }

 private:
  controlapi::Headers header_;
  int status_ = 0;
  size_t limit_;
  std::string body_;
  bool exceeded_ = false;
};

Result<std::string> exchange(Client& c, const base::Context& ctx, std::string method, std::string_view path,
                             std::optional<std::string> body, size_t limit) {
  desktophttp::RequestRecord rec;
  rec.method = std::move(method);
  rec.target = std::string(path);
  rec.ctx = ctx;
  if (body) rec.headers.emplace_back("Content-Type", "application/json");
  rec.body = std::move(body);
  auto req = desktophttp::MakeRequest(std::move(rec));
  if (!req.ok()) return ErrUnavailable();
  boundedResponse w(limit);
  c.ServeHTTP(w, (*req)->req);
  // Only a plain 200 counts. A 204, a 404 for a path outside "/api/v1/" and the proxy's own 503
  // all become the same error, and the answer's body is lost.
  if (w.status() != 200 || w.exceeded()) return ErrUnavailable();
  return std::move(w.body());
}

Result<base::Json> decode(const std::string& body) {
  auto doc = base::DecodeStrict(body, kJSONLimit);
  // Kept apart from ErrUnavailable: the service did answer, but not with a document that could be
  // read.
  if (!doc.ok()) return ErrResponse();
  return std::move(*doc);
}

}  // namespace

Result<std::string> Client::Read(const base::Context& ctx, std::string_view path, size_t limit) {
  return exchange(*this, ctx, "GET", path, std::nullopt, limit);
}

Result<base::Json> Client::ReadJSON(const base::Context& ctx, std::string_view path) {
  std::string body = NIMBREL_TRY(Read(ctx, path, kJSONLimit));
  return decode(body);
}

// The method must not be GET or HEAD, because ServeHTTP forwards no body for those.
Result<base::Json> Client::WriteJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                     const base::Json& body) {
  std::string encoded = base::Marshal(body);
  std::string answer = NIMBREL_TRY(exchange(*this, ctx, std::string(method), path, std::move(encoded), kJSONLimit));
  return decode(answer);
}

}  // namespace nimbrel::desktop::controlclient
