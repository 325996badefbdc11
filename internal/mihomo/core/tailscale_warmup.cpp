/*
 * Asks the core for one delay test from a detached thread and waits just until the request is
 * written, fails, the caller's context ends or two seconds pass. Thread and caller meet in a
 * shared Outcome, guarded by its mutex. The request has its own context, so after a successful
 * return it runs on until it is answered or its limit ends it.
 */
#include "internal/mihomo/core/tailscale_warmup.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/text.h"
#include "internal/mihomo/api/api_request.h"

namespace nimbrel::mihomo {
namespace {

using namespace std::chrono_literals;

constexpr auto kDispatchWait = 2s;
constexpr size_t kAnswerLimit = 64 * 1024;

// What the caller waits for; shared with the request's task, which may outlive the call.
struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  // Unset means nothing has been reported yet; a set but empty Error means success. The same holds
  // for finished.
  std::optional<base::Error> sent;
  std::optional<base::Error> finished;
  bool caller_done = false;
};

}  // namespace

// The limits are nested so that the innermost ends first: the core gives up after 4 s, the client
// after 5 s and the request context after 6 s, or 15, 16 and 17 s with an exit node.
WarmupPlan tailscaleWarmupPlan(const config::Config& cfg) {
  if (cfg.Tailscale.ExitNode.empty()) return {"http://100.100.100.100/", 4000, 5s, 6s};
  // A small plain-text page served by a public resolver's address, reachable by its literal.
  return {"http://1.1.1.1/cdn-cgi/trace", 15000, 16s, 17s};
}

base::Status InitiateTailscaleWarmup(const base::Context& ctx, const config::Config& cfg) {
  WarmupPlan plan = tailscaleWarmupPlan(cfg);
  return initiateTailscaleWarmupWithClient(ctx, cfg, HttpClient(plan.client_timeout, kAnswerLimit));
}

base::Status initiateTailscaleWarmupWithClient(const base::Context& ctx, const config::Config& cfg,
                                               const HttpClient& client) {
  if (base::Error e = ctx.Err()) return e;
  WarmupPlan plan = tailscaleWarmupPlan(cfg);
  // Not derived from the caller: the request outlives the call.
  auto [req_ctx, cancel_req] = base::WithTimeout(base::Background(), plan.request_limit);

  // The slash in the outbound name is escaped to %2F, otherwise it would split the name into two
  // path segments.
  std::string path = "/proxies/" + EscapePathSegment(kTailscaleOutbound) + "/delay?" +
                     base::EncodeQuery({{"timeout", std::to_string(plan.timeout_ms)}, {"url", plan.url}});
  auto req = newAPIRequest(cfg, "GET", path);
  if (!req) {
    cancel_req();
    return req.error();
  }

  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome, client, req = std::move(*req), req_ctx = req_ctx, cancel_req = cancel_req] {
    auto on_sent = [&outcome](const base::Error& err) {
      std::lock_guard lk(outcome->mu);
      // The first report is kept; a later one does not replace it.
      if (!outcome->sent) outcome->sent = err;
      outcome->cv.notify_all();
    };
    auto resp = client.Do(req_ctx, req, on_sent);  // the answer is read (bounded) and dropped
    {
      std::lock_guard lk(outcome->mu);
      outcome->finished = resp ? base::Error() : resp.error();
    }
    outcome->cv.notify_all();
    cancel_req();
  }).detach();

  uint64_t watch = ctx.OnDone([outcome] {
    {
      std::lock_guard lk(outcome->mu);
      // Set under the mutex, so the change cannot slip in between the waiter's check and its
      // sleep.
      outcome->caller_done = true;
    }
    outcome->cv.notify_all();
  });

  base::Status result;
  {
    std::unique_lock lk(outcome->mu);
    bool woke = outcome->cv.wait_for(lk, kDispatchWait, [&] {
      return outcome->caller_done || outcome->finished.has_value() || outcome->sent.has_value();
    });
    if (!woke) {
      result = base::Errorf("Tailscale warm-up request could not be dispatched in {}",
                            base::FormatDuration(kDispatchWait));
      // The lock is released before cancelling, because on_sent and the thread's last step need it
      // too.
      lk.unlock();
      cancel_req();
    } else if (outcome->finished) {
      // Looked at before sent, so a request that was written but has already failed returns that
      // failure.
      result = *outcome->finished;
    } else if (outcome->sent) {
      base::Error write_err = *outcome->sent;
      lk.unlock();
      if (write_err) {
        cancel_req();
        result = write_err;
      }
    } else {
      // Reached when just the caller's context has ended. Had the request been written as well,
      // the branch above would have let it go on.
      lk.unlock();
      cancel_req();
      result = ctx.Err();
    }
  }
  ctx.RemoveCallback(watch);
  return result;
}

}  // namespace nimbrel::mihomo
