#include <chrono>
#include <mutex>

#include "internal/base/json.h"
#include "internal/controlapi/workspace/workspace.h"

namespace nimbrel::controlapi {

namespace {

// One stream's writer: events leave one at a time, and after the first failed write (the client
// went away) the run is cancelled and nothing more is written.
class eventWriter {
 public:
  eventWriter(ResponseWriter& w, base::Context ctx, base::CancelFunc cancel)
      : w_(w), ctx_(std::move(ctx)), cancel_(std::move(cancel)) {}

  // A client that stops reading holds a write for at most kWriteLimit: then the stream and its run
  // end, and the measuring workers waiting on this writer are let go.
  void write(const base::Json& event) {
    std::lock_guard lock(mu_);
    if (ctx_.Done()) return;
    (void)w_.SetWriteDeadline(std::chrono::steady_clock::now() + kWriteLimit);
    w_.Write("data: " + base::Marshal(event) + "\n\n");
    bool sent = w_.Flush().ok();
    (void)w_.SetWriteDeadline({});
    if (!sent) cancel_();
  }

  static constexpr std::chrono::seconds kWriteLimit{2};

 private:
  std::mutex mu_;
  ResponseWriter& w_;
  base::Context ctx_;
  base::CancelFunc cancel_;
};

base::Json event(std::string_view type) {
  base::Json j = base::Json::object();
  j["type"] = type;
  return j;
}

}  // namespace

void streamPolicyWorkspace(Server& s, ResponseWriter& w, Request& r, const PolicyWorkspaceInput& input) {
  auto [ctx, cancel] = base::WithCancel(r.Ctx);
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  if (!w.Flush()) {
    cancel();
    return;
  }
  eventWriter out(w, ctx, cancel);
  base::Context run = withPolicyWorkspaceResults(ctx, [&out](const mihomo::ProxyDelayResult& result) {
    base::Json e = event("result");
    e["result"] = mihomo::ToJson(result);
    out.write(e);
  });
  auto resp = s.policyWorkspaceRunner->PolicyWorkspace(run, s.configPath, input);
  if (!resp) {
    (void)s.workspaceLease.reset();
    base::Json e = event("error");
    e["error"] = resp.error().Message();
    out.write(e);
  } else {
    base::Json e = event("complete");
    e["workspace"] = ToJson(*resp);
    out.write(e);
  }
  cancel();
}

}  // namespace nimbrel::controlapi
