// Tailscale warm-up: one delay test through the proxy core's Tailscale outbound, so that its tunnel
// starts connecting while the gateway start finishes. The call returns as soon as the request has been
// handed to the core; the request itself goes on in the background and nobody waits for its answer.
#pragma once

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/mihomo/api/http_client.h"

namespace nimbrel::mihomo {

inline constexpr char kTailscaleOutbound[] = "nimbrel/tailscale";

base::Status InitiateTailscaleWarmup(const base::Context& ctx, const config::Config& cfg);
base::Status initiateTailscaleWarmupWithClient(const base::Context& ctx, const config::Config& cfg,
                                               const HttpClient& client);

// The delay-test target, core-side limit, client time-out and request limit for a configuration.
struct WarmupPlan {
  std::string url;
  int timeout_ms = 0;
  std::chrono::milliseconds client_timeout{};
  std::chrono::milliseconds request_limit{};
};
WarmupPlan tailscaleWarmupPlan(const config::Config& cfg);

}  // namespace nimbrel::mihomo
