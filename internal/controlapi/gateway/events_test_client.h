// Test equipment: a real HTTP client (libcurl) reading a server-sent events stream as it arrives and
// parsing it as text/event-stream: "event:" and "data:" lines, an event ending at a blank line.
// Header-only; used by the room's unit and end-to-end tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

namespace nimbrel::controlapi::testing {

struct SseEvent {
  std::string event;  // "message" when the stream named none
  std::string data;   // the data lines joined by "\n"
};

class EventStream {
 public:
  EventStream(std::string url, std::vector<std::string> headers) {
    thread_ = std::thread([this, url = std::move(url), headers = std::move(headers)] { run(url, headers); });
  }
  ~EventStream() { Close(); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void Close() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }

  // Waits until at least `n` events arrived (or the stream ended, or `limit` passed); all events so far.
  std::vector<SseEvent> WaitFor(size_t n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return events_.size() >= n || ended_; });
    return events_;
  }
  std::vector<SseEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // When each event arrived, in the order of Events().
  std::vector<std::chrono::steady_clock::time_point> Arrivals() {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  long Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string ContentType() {
    std::lock_guard lock(mu_);
    return contentType_;
  }

 private:
  static size_t onData(char* p, size_t s, size_t n, void* ud) {
    auto* self = static_cast<EventStream*>(ud);
    std::lock_guard lock(self->mu_);
    if (self->stop_) return 0;  // aborts the transfer
    self->buffer_.append(p, s * n);
    self->parse();
    return s * n;
  }
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* self = static_cast<EventStream*>(ud);
    std::lock_guard lock(self->mu_);
    return self->stop_ ? 1 : 0;
  }

  // Splits complete events off the buffer (the stream's lines end in "\n").
  void parse() {
    for (;;) {
      size_t end = buffer_.find("\n\n");
      if (end == std::string::npos) return;
      std::string block = buffer_.substr(0, end + 1);
      buffer_.erase(0, end + 2);
      SseEvent ev;
      bool any = false;
      size_t pos = 0;
      while (pos < block.size()) {
        size_t nl = block.find('\n', pos);
        std::string line = block.substr(pos, nl - pos);
        pos = nl + 1;
        if (line.empty() || line[0] == ':') continue;
        size_t colon = line.find(':');
        std::string field = line.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        if (field == "event") ev.event = value;
        if (field == "data") {
          if (any) ev.data += "\n";
          ev.data += value;
          any = true;
        }
      }
      if (ev.event.empty()) ev.event = "message";
      if (any) {
        events_.push_back(std::move(ev));
        arrivals_.push_back(std::chrono::steady_clock::now());
      }
      cv_.notify_all();
    }
  }

  void run(const std::string& url, const std::vector<std::string>& headers) {
    CURL* c = curl_easy_init();
    curl_slist* list = nullptr;
    for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &EventStream::onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &EventStream::onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* ct = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct);
    {
      std::lock_guard lock(mu_);
      status_ = status;
      if (ct != nullptr) contentType_ = ct;
      ended_ = true;
      cv_.notify_all();
    }
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<SseEvent> events_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  bool stop_ = false;
  bool ended_ = false;
  long status_ = 0;
  std::string contentType_;
  std::thread thread_;
};

}  // namespace nimbrel::controlapi::testing
