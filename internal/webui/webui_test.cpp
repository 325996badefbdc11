/*
 * Runs the handler over a small tree held in memory and checks what reaches the server's writer.
 * Serve builds a request, calls the handler once and hands back a writer that has recorded status,
 * headers and body, so no listener is needed. The cases cover page paths, a file, HEAD, a redirect
 * and a tree without a shell page.
 */
#include "internal/webui/webui.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace nimbrel::webui {
namespace {

class RecordingWriter : public controlapi::ResponseWriter {
 public:
  controlapi::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // The first status stays; a later call changes nothing.
    if (status == 0) status = s;
  }
  void Write(std::string_view data) override {
    // A body written before a status counts as 200.
    if (status == 0) status = 200;
    body.append(data);
  }
  base::Status Flush() override { return {}; }
  bool CanFlush() const override { return false; }

  controlapi::Headers headers;
  int status = 0;
  std::string body;
};

const std::array<EmbeddedFile, 2> kTree = {{
    {"index.html", "<!doctype html>"},
    {"assets/index-abc.js", "export{}"},
}};

RecordingWriter Serve(const FS& fs, std::string method, std::string path, std::string query = "") {
  controlapi::Request request;
  request.Method = std::move(method);
  request.Path = std::move(path);
  request.RawQuery = std::move(query);
  RecordingWriter writer;
  Handler(fs)(writer, request);
  return writer;
}

TEST(Handler, AnswersThroughTheServersWriter) {
  const FS fs(kTree);
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* type;
    const char* location;
    const char* body;
  } cases[] = {
      {"GET", "/sources", 200, "text/html; charset=utf-8", "", "<!doctype html>"},
      // The server drops a HEAD body itself and takes the length from it.
      {"HEAD", "/", 200, "text/html; charset=utf-8", "", "<!doctype html>"},
      {"HEAD", "/assets/index-abc.js", 200, "text/javascript; charset=utf-8", "", "export{}"},
      {"GET", "/index.html", 301, "", "./", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    RecordingWriter w = Serve(fs, c.method, c.path);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.Get("Content-Type"), c.type);
    EXPECT_EQ(w.headers.Get("Location"), c.location);
    // The handler leaves this header out because the server works it out from the body.
    EXPECT_FALSE(w.headers.Has("Content-Length"));
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(Handler, WithoutShellPageIsUnavailable) {
  // A default FS holds no index.html, so even "/" has nothing to serve.
  const FS empty;
  RecordingWriter w = Serve(empty, "GET", "/");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "Web UI is unavailable");
}

}  // namespace
}  // namespace nimbrel::webui
