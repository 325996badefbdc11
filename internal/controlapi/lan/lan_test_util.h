// Test equipment of the LAN access room: an in-memory response writer and request, so the LAN
// handlers can be driven with any peer address and Host without a second machine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::controlapi::lantest {

class Recorder : public ResponseWriter {
 public:
  Headers& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  void Write(std::string_view d) override {
    if (status == 0) status = 200;
    body.append(d);
  }
  base::Status Flush() override { return {}; }
  bool CanFlush() const override { return false; }

  base::Json Json() const { return base::Json::parse(body); }
  std::string Code() const {
    auto j = base::Json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.contains("error")) return "";
    return j["error"]["code"].get<std::string>();
  }
  // The value of the "nimbrel_lan_session" cookie set by the answer ("" when cleared, "-" when unset).
  std::string SessionCookie() const {
    for (std::string_view v : header.Values("Set-Cookie")) {
      if (!v.starts_with("nimbrel_lan_session=")) continue;
      v.remove_prefix(20);
      return std::string(v.substr(0, v.find(';')));
    }
    return "-";
  }

  Headers header;
  int status = 0;
  std::string body;
};

struct Req {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string remote = "192.168.50.10:40000";
  std::string host;
};

// Runs `h` on one request made from `q`.
inline Recorder Run(const HttpHandler& h, const Req& q) {
  Recorder w;
  StringBody body(q.body);
  Request r;
  r.Method = q.method;
  r.Target = q.path;
  size_t query = q.path.find('?');
  r.RawPath = q.path.substr(0, query);
  r.Path = r.RawPath;
  if (query != std::string::npos) r.RawQuery = q.path.substr(query + 1);
  for (const auto& [k, v] : q.headers) r.Header.Add(k, v);
  r.Host = q.host;
  r.RemoteAddr = q.remote;
  r.ContentLength = static_cast<int64_t>(q.body.size());
  r.Body = &body;
  r.Ctx = base::Background();
  h(w, r);
  return w;
}

}  // namespace nimbrel::controlapi::lantest
