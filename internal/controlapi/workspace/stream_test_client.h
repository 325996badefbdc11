// Test equipment: a minimal client of the workspace's POSTed event stream (libcurl). It sends the
// request, collects the "data:" lines as they arrive and can hang up after a number of events.
// Header-only; used by the room's unit and end-to-end tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "internal/base/json.h"

namespace nimbrel::controlapi::testing {

struct StreamReply {
  long status = 0;
  std::string contentType;
  std::vector<base::Json> events;  // a "data:" line that is no JSON shows as a discarded value
};

inline StreamReply PostStream(const std::string& url, const std::string& token, const base::Json& body,
                              size_t hangUpAfter = SIZE_MAX) {
  struct State {
    std::string buffer;
    std::vector<base::Json> events;
    size_t hangUpAfter;
  } st{{}, {}, hangUpAfter};
  CURL* c = curl_easy_init();
  curl_slist* h = nullptr;
  h = curl_slist_append(h, ("Authorization: Bearer " + token).c_str());
  h = curl_slist_append(h, "Accept: text/event-stream");
  h = curl_slist_append(h, "Content-Type: application/json");
  std::string data = base::Marshal(body);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, data.c_str());
  // A whole run against real cores on a loaded machine; a hung stream still ends the test.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) -> size_t {
        auto* st = static_cast<State*>(ud);
        st->buffer.append(p, s * n);
        for (size_t end; (end = st->buffer.find("\n\n")) != std::string::npos;) {
          std::string line = st->buffer.substr(0, end);
          st->buffer.erase(0, end + 2);
          // Never throws: an exception must not cross libcurl's C frames.
          if (line.starts_with("data: ")) st->events.push_back(base::Json::parse(line.substr(6), nullptr, false));
          if (st->events.size() >= st->hangUpAfter) return 0;
        }
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);
  curl_easy_perform(c);
  StreamReply out;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  char* ct = nullptr;
  curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
  if (ct) out.contentType = ct;
  out.events = std::move(st.events);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return out;
}

}  // namespace nimbrel::controlapi::testing
