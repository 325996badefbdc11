// The desktop's client of the user's control service (nimbrel-control).
//
// The service leaves two files in its store folder: "control-endpoint.json" (its loopback URL) and
// "control-token" (the bearer token). The client reads both again on every request that needs the
// service, trades the token for a one-time link and the link for a web session cookie, and then acts
// as a reverse proxy of "/api/v1/..." for the desktop's web views and its own code: it adds the cookie,
// the session's proof and the service's own Origin, so the token never reaches a page. None of them
// is written anywhere or logged.
//
// Before the token is sent anywhere, the folder and both files must belong to this process's user
// and be writable by nobody else, and the endpoint must be a plain loopback HTTP address: a
// descriptor planted by another user cannot redirect the token.
//
// All methods may be called from any thread. One mutex covers the session bookkeeping, and a
// session is opened while it is held, so concurrent requests wait for one session rather than each
// opening their own; forwarded requests run outside it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/text.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::desktop::controlclient {

using controlapi::Request;
using controlapi::ResponseWriter;

// "Nimbrel Control Service is not ready"
const base::Error& ErrUnavailable();
// "invalid local Control Service descriptor"
const base::Error& ErrDescriptor();
// "local Control Service credential is unavailable"
const base::Error& ErrCredential();
// "invalid Control Service bootstrap response"
const base::Error& ErrResponse();

// "Library/Application Support/Nimbrel" below the user's home folder.
base::Result<std::string> DefaultDirectory();

// Whether a descriptor's URL is a plain loopback HTTP base: scheme "http", host "127.0.0.1" or
// "localhost", a port from 1 to 65535, path "" or "/", and nothing else.
bool ValidEndpoint(std::string_view url);

struct Discovery {
  std::string base;   // "http://host:port"
  std::string host;   // "127.0.0.1" or "localhost"
  uint16_t port = 0;
  std::string token;  // trimmed
  std::array<uint8_t, 32> identity{};  // SHA-256 of both files' raw bytes
};

// Reads and checks the two discovery files of `directory`, which with both files must belong to
// `owner` and be writable by no one else.
base::Result<Discovery> Discover(const std::string& directory, uint32_t owner);

struct Cookie {
  std::string name;
  std::string value;
  base::Time expires = base::kZeroTime;
};

class Client {
 public:
  explicit Client(std::string directory);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Directory() const { return directory_; }

  // A one-time link that opens the GUI page `path` in a browser.
  base::Result<std::string> BootstrapURL(const base::Context& ctx, std::string_view path);
  // Opens the dashboard in the browser through `openURL`; its failure is "could not open browser".
  base::Status OpenBrowser(const base::Context& ctx, const std::function<base::Status(const std::string&)>& openURL);

  // The authenticated proxy of "/api/v1/..." (the control service's session paths excluded).
  void ServeHTTP(ResponseWriter& w, Request& r);

  // GET of `path` through the proxy; the body of a 200 within `limit` bytes, else ErrUnavailable.
  base::Result<std::string> Read(const base::Context& ctx, std::string_view path, size_t limit);
  // Read within 1 MiB and decode; an undecodable body is ErrResponse.
  base::Result<base::Json> ReadJSON(const base::Context& ctx, std::string_view path);
  // Sends `body` as JSON with `method`; a 200 within 1 MiB is decoded, else as ReadJSON.
  base::Result<base::Json> WriteJSON(const base::Context& ctx, std::string_view method, std::string_view path,
                                     const base::Json& body);

  // The wall clock; tests move it.
  std::function<base::Time()> now = base::Now;
  // The folder owner the discovery files must have; the process's effective user by default.
  uint32_t owner;

 private:
  struct Session {
    Discovery discovery;
    Cookie cookie;
    std::string proof;  // the session's proof from the bootstrap redirect's fragment
  };

  base::Result<std::string> bootstrapURL(const base::Context& ctx, std::string_view path, const Discovery& d);
  base::Result<Session> openSession(const base::Context& ctx, const Discovery& d);
  base::Result<Session> authenticatedSession(const base::Context& ctx);
  void invalidate(const Session& old);
  base::Result<Discovery> discover() const;

  std::string directory_;
  std::mutex mu_;
  std::optional<Session> session_;
  base::Clock::time_point retryAt_{};
  base::Error lastError_;
};

// The 503 answer web views get whenever the control service cannot be reached.
void WriteUnavailable(ResponseWriter& w);

}  // namespace nimbrel::desktop::controlclient
