/*
 * Adapts one control-service client to four desktop interfaces. Each adapter keeps a reference to
 * the client, turns a call into one request and maps the reply to the result type its interface
 * expects. The lifecycle and release adapters pass on the caller's context; the login and
 * uninstall ones receive none and start from the background context.
 */
#include "apps/desktop/smokemode/providers.h"

namespace nimbrel::desktop::smokemode {
namespace {

using namespace std::chrono_literals;

// The provider's calls carry no context of their own; the login item waits at most this long.
constexpr auto kLoginLimit = 10s;

class smokeLogin : public loginitem::Provider {
 public:
  explicit smokeLogin(controlclient::Client& client) : client_(client) {}

  std::string Status() override {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLoginLimit);
    auto reply = client_.ReadJSON(ctx, "/api/v1/desktop-smoke/login");
    cancel();
    // A failed call, a reply that is not an object and a missing or non-text state all give the
    // same answer, so callers need no separate error path. A text state is passed on as it is,
    // without a check against known values.
    if (!reply.ok() || !reply->is_object()) return loginitem::kUnavailable;
    auto state = reply->find("state");
    if (state == reply->end() || !state->is_string()) return loginitem::kUnavailable;
    return state->get<std::string>();
  }

  base::Status SetEnabled(bool enabled) override {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), kLoginLimit);
    auto reply = client_.WriteJSON(ctx, "PUT", "/api/v1/desktop-smoke/login", {{"enabled", enabled}});
    cancel();
    // Only the call's own success counts; the reply body is not looked at.
    if (!reply.ok()) return reply.error();
    return {};
  }

 private:
  controlclient::Client& client_;
};

}  // namespace

servicelife::Runner LifecycleRunner(controlclient::Client& client) {
  return [&client](const base::Context& ctx, const std::string& executable, const std::vector<std::string>& arguments) {
    auto reply = client.WriteJSON(ctx, "POST", "/api/v1/desktop-smoke/lifecycle",
                                  {{"executable", executable}, {"arguments", arguments}});
    // The lambda declares no return type, so both returns must spell out base::Status for the
    // deduction to agree.
    if (!reply.ok()) return base::Status(reply.error());
    return base::Status();
  };
}

std::shared_ptr<loginitem::Provider> LoginProvider(controlclient::Client& client) {
  return std::make_shared<smokeLogin>(client);
}

updates::Fetch ReleaseFetch(controlclient::Client& client) {
  return [&client](const base::Context& ctx) -> base::Result<updates::Release> {
    // 1u << 20 is 1,048,576, the size limit given to Read for this reply.
    auto body = client.Read(ctx, "/api/v1/desktop-smoke/release", 1u << 20);
    if (!body.ok()) return body.error();
    return updates::DecodeRelease(*body);
  };
}

uninstall::Manager::Runner UninstallRun(controlclient::Client& client) {
  return [&client](const std::string& mode) -> base::Status {
    auto reply = client.WriteJSON(base::Background(), "POST", "/api/v1/desktop-smoke/uninstall", {{"mode", mode}});
    if (!reply.ok() || !reply->is_object()) return uninstall::ErrFailed();
    auto outcome = reply->find("outcome");
    if (outcome == reply->end() || !outcome->is_string()) return uninstall::ErrFailed();
    if (*outcome == "success") return {};
    // Cancelling has its own error so that the caller can tell it from a failure. An outcome of
    // "exploded" passes both comparisons and ends as ErrFailed.
    if (*outcome == "cancel") return uninstall::ErrCancelled();
    return uninstall::ErrFailed();
  };
}

}  // namespace nimbrel::desktop::smokemode
