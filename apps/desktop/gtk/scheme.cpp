/*
 * Turns a WebKit scheme request into a controlapi::Request, runs the handler on a detached thread
 * and carries its answer back through SchemeWriter. The writer collects output in a buffer until
 * the first Flush, which swaps the buffer for a pipe that WebKit reads while the handler is still
 * writing. End has to follow the handler: it sends the buffered answer, or closes the pipe so that
 * the reader sees the end. Responses are built inside server.post, from copies of the status and
 * headers, so the main thread never reads the writer's own fields.
 */
#include "apps/desktop/gtk/scheme.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/platform.h"

namespace nimbrel::desktop::gtk {

namespace {

// The largest request body the pages may send; the GUI's own bodies are far smaller.
constexpr size_t kBodyLimit = 64u << 20;

std::string ReadStream(GInputStream* stream) {
  std::string out;
  if (!stream) return out;
  char buf[16384];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Stops once the limit is passed, not when it is reached, so the caller can recognise an
    // oversized body by its size alone. A body of exactly 64 MiB is accepted, and the excess held
    // in memory stays within one 16384-byte chunk.
    if (out.size() > kBodyLimit) break;
  }
  return out;
}

// Owns a reference to the WebKit request until the answer has been handed over.
struct RequestRef {
  explicit RequestRef(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~RequestRef() { g_object_unref(request); }
  WebKitURISchemeRequest* request;
};

// Must run on the main thread, which is why both callers post it. A length of -1 means the size is
// unknown, as for a pipe. The caller keeps its own reference to the stream and drops it
// afterwards.
void Finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
            const controlapi::Headers& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), soup_status_get_phrase(status));
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type;
  for (const auto& [name, value] : headers.All()) {
    // Set as a header too: fetch() only sees the content type among the headers.
    soup_message_headers_append(out, name.c_str(), value.c_str());
    // With repeated Content-Type headers the first non-empty value becomes the response's type,
    // though all of them are still appended.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0 && content_type.empty()) content_type = value;
  }
  if (!content_type.empty()) webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, out);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// Lives on the handler's thread for one request. The status and headers count only up to the first
// Flush, or up to End if there is none, because they are copied at that moment; later changes
// don't reach the page.
class SchemeWriter : public controlapi::ResponseWriter {
 public:
  SchemeWriter(std::shared_ptr<RequestRef> request, const SchemeServer& server, base::Context ctx, bool head)
      : request_(std::move(request)), server_(server), ctx_(std::move(ctx)), head_(head) {}

  ~SchemeWriter() override {
    if (write_fd_ >= 0) close(write_fd_);
  }

  controlapi::Headers& Header() override { return headers_; }
  void WriteHeader(int status) override {
    // The first status wins. Write and Flush set the same flag, so a handler that starts its body
    // without a status is fixed at 200.
    if (!wrote_header_) {
      status_ = status;
      wrote_header_ = true;
    }
  }
  void Write(std::string_view data) override {
    wrote_header_ = true;
    // A HEAD answer keeps its status and headers but drops the body here. After a pipe failure,
    // further writes are discarded silently and the handler learns of it from Flush.
    if (head_ || failed_) return;
    if (streaming_) {
      if (!WritePipe(data)) failed_ = true;
    } else {
      buffer_.append(data);
    }
  }
  bool CanFlush() const override { return true; }
  base::Status Flush() override {
    wrote_header_ = true;
    if (failed_) return base::New("desktop page closed the stream");
    if (!streaming_) {
      if (!StartStream()) return base::New("desktop page stream could not open");
      // Output written before the first Flush goes into the pipe ahead of anything later, which
      // keeps the byte order. From here on Write bypasses the buffer.
      std::string pending = std::move(buffer_);
      buffer_.clear();
      // The response opens at its first byte; a comment line keeps event streams valid.
      if (pending.empty() && headers_.Get("Content-Type").starts_with("text/event-stream")) pending = ":\n\n";
      if (!pending.empty() && !WritePipe(pending)) failed_ = true;
    }
    if (failed_) return base::New("desktop page closed the stream");
    return {};
  }

  // The handler returned: hand over what remains.
  void End() {
    if (streaming_) {
      close(write_fd_);
      // Cleared so that the destructor doesn't close the same descriptor number again, which
      // another thread may have been given by then.
      write_fd_ = -1;
      return;
    }
    // The posted work can run after this writer is gone, so it captures copies and a shared
    // reference to the request, never `this`.
    auto request = request_;
    int status = status_;
    controlapi::Headers headers = headers_;
    auto body = std::make_shared<std::string>(std::move(buffer_));
    server_.post([request, status, headers, body] {
      GBytes* bytes = g_bytes_new(body->data(), body->size());
      GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
      Finish(request->request, stream, static_cast<gint64>(g_bytes_get_size(bytes)), status, headers);
      g_object_unref(stream);
      g_bytes_unref(bytes);
    });
  }

 private:
  bool StartStream() {
    int fds[2];
    if (!base::MakePipe(fds)) return false;
    // Only the write end is non-blocking: with a full pipe, write returns EAGAIN instead of
    // hanging, and WritePipe gets a chance to notice cancellation.
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    write_fd_ = fds[1];
    streaming_ = true;
    auto request = request_;
    int status = status_;
    controlapi::Headers headers = headers_;
    int read_fd = fds[0];
    server_.post([request, status, headers, read_fd] {
      // TRUE hands read_fd to the stream, which closes it when it is finalised. With the read end
      // gone, later writes to the pipe fail.
      GInputStream* stream = g_unix_input_stream_new(read_fd, TRUE);
      Finish(request->request, stream, -1, status, headers);
      g_object_unref(stream);
    });
    return true;
  }

  // Returns true only when all of the data is in the pipe. A partial write drops the sent prefix
  // and loops: if 4096 of 10000 bytes fit, the next round offers the remaining 5904.
  bool WritePipe(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = write(write_fd_, data.data(), data.size());
      if (n > 0) {
        data.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        if (ctx_.Done()) return false;
        pollfd pfd{write_fd_, POLLOUT, 0};
        // Waits for room for at most 200 ms, then tries again, so a cancelled context is noticed
        // within about that time even if the page has stopped reading.
        poll(&pfd, 1, 200);
        continue;
      }
      return false;  // EPIPE: the page went away
    }
    return true;
  }

  std::shared_ptr<RequestRef> request_;
  const SchemeServer& server_;
  base::Context ctx_;
  bool head_;
  controlapi::Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool streaming_ = false;
  bool failed_ = false;
  std::string buffer_;
  int write_fd_ = -1;
};

void SplitTarget(const std::string& uri, controlapi::Request& r) {
  // "nimbrel://localhost/path?query#fragment" -> path and query as sent.
  std::string_view rest = uri;
  if (size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
    size_t slash = rest.find_first_of("/?#");
    r.Host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  r.Target = rest.empty() ? "/" : std::string(rest);
  size_t q = r.Target.find('?');
  r.RawPath = r.Target.substr(0, q);
  r.RawQuery = q == std::string::npos ? "" : r.Target.substr(q + 1);
  auto path = controlapi::PathUnescape(r.RawPath);
  // A path with a malformed escape is passed on undecoded instead of failing the request.
  r.Path = path.ok() ? *path : r.RawPath;
}

}  // namespace

void ServeSchemeRequest(const SchemeServer& server, WebKitURISchemeRequest* request) {
  auto r = std::make_shared<controlapi::Request>();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  r->Method = method ? method : "GET";
  SplitTarget(webkit_uri_scheme_request_get_uri(request), *r);
  r->RemoteAddr = "webview";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name;
    const char* value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) r->Header.Add(name, value);
  }
  GInputStream* body_stream = webkit_uri_scheme_request_get_http_body(request);
  std::string body = ReadStream(body_stream);
  if (body_stream) g_object_unref(body_stream);
  r->ContentLength = static_cast<int64_t>(body.size());
  // Taken before the thread starts, since WebKit's own reference need not outlast this call.
  auto request_ref = std::make_shared<RequestRef>(request);
  if (body.size() > kBodyLimit) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_MESSAGE_TOO_LARGE, "request body too large");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The thread gets its own copy of `server`, and the writer's reference points at that copy, so
  // the caller's object may go away while the handler runs.
  std::thread([server, r, request_ref, body = std::move(body)]() mutable {
    auto [ctx, cancel] = base::WithCancel(server.lifetime);
    controlapi::StringBody source(std::move(body));
    // Body points at a local of this thread, so a handler must not keep the request's body for use
    // after it returns.
    r->Body = &source;
    r->Ctx = ctx;
    SchemeWriter writer(request_ref, server, ctx, r->Method == "HEAD");
    server.handler(writer, *r);
    writer.End();
    // Comes after End, so the handler's context stays live until the answer has been handed over;
    // it also releases anything still waiting on that context.
    cancel();
  }).detach();
}

}  // namespace nimbrel::desktop::gtk
