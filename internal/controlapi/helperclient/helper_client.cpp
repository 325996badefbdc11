/*
 * Sends runner operations to the root helper as one line of JSON over a Unix socket and turns the
 * replies back into results. Ordinary operations fill a HelperRequest and pass through call(),
 * which forwards interim messages until a final reply arrives. The two holds go through
 * holdHandshake instead, which exchanges one request and one reply and then leaves the connection
 * open as the lease. From then on the connection's lifetime is the lease's lifetime, so closing
 * it, or dropping the last reference to the lease, ends the hold on this side.
 */
#include "internal/controlapi/helperclient/helper_client.h"

#include <thread>

#include "internal/base/text.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::controlapi {

namespace {

using base::Clock;

// Replies from the helper are trusted but still bounded, so a broken peer cannot exhaust memory.
constexpr int64_t kReplyLimit = int64_t{64} << 20;

// The lease of a policy-workspace hold: the open connection.
class helperHold : public Closer {
 public:
  explicit helperHold(std::shared_ptr<UnixConn> conn) : conn_(std::move(conn)) {}
  ~helperHold() override { (void)conn_->Close(); }
  Status Close() override { return conn_->Close(); }

 private:
  std::shared_ptr<UnixConn> conn_;
};

// The lease of "sleep-prevention-hold": the open connection, and a watcher that notices the helper
// closing it.
class helperSleepPreventionLease : public SleepPreventionLease {
 public:
  explicit helperSleepPreventionLease(std::shared_ptr<UnixConn> conn)
      : conn_(std::move(conn)), done_(std::make_shared<LeaseDone>()) {
    // The thread captures its own references to the connection and the result, not the lease
    // object, so it never touches members that are being destroyed. Both must be set before it
    // starts, which the initialiser list ensures.
    watcher_ = std::thread([conn = conn_, done = done_] { watch(conn, done); });
  }
  // The order matters: closing first ends the watcher's blocked read, and joining first could wait
  // for as long as the helper keeps the lease open. The join is required because destroying a
  // joinable std::thread terminates the process.
  ~helperSleepPreventionLease() override {
    (void)conn_->Close();
    if (watcher_.joinable()) watcher_.join();
  }
  // Does not wait for the watcher, so Done may be delivered shortly after this returns.
  Status Close() override { return conn_->Close(); }
  const LeaseDone& Done() const override { return *done_; }

 private:
  // Blocks on a one-byte read for the whole life of the lease, as the helper is not expected to
  // send more after the handshake. A failed read delivers its error, end of stream (0 bytes)
  // delivers a fixed message, and an actual byte ends the lease with an empty error. Each branch
  // delivers exactly once.
  static void watch(const std::shared_ptr<UnixConn>& conn, const std::shared_ptr<LeaseDone>& done) {
    char byte;
    auto n = conn->Read(&byte, 1);
    if (!n) {
      done->Deliver(n.error());
    } else if (*n == 0) {
      done->Deliver(base::New("privileged helper closed the lease"));
    } else {
      done->Deliver(Error());
    }
  }

  std::shared_ptr<UnixConn> conn_;
  std::shared_ptr<LeaseDone> done_;
  std::thread watcher_;
};

// Returns an open connection only after the helper has answered OK; every failure after the dial
// closes it first. The context is used for dialling alone, so after that the handshake is bounded
// by the deadline and not by cancellation.
Result<std::shared_ptr<UnixConn>> holdHandshake(const Context& ctx, const std::string& socketPath,
                                                std::string_view action, const std::string& configPath) {
  auto conn = UnixConn::Dial(ctx, socketPath, kHelperDialTimeout);
  if (!conn) return conn.error();
  auto c = *conn;
  // One fixed point in time covers both writing the request and reading the reply.
  c->SetDeadline(Clock::now() + kHelperHoldHandshakeTimeout);
  HelperRequest req;
  req.Action = std::string(action);
  req.ConfigPath = configPath;
  if (auto st = c->WriteAll(base::EncodeLine(ToJson(req))); !st) {
    (void)c->Close();
    return st.error();
  }
  JsonValueReader reader(c, kReplyLimit, "helper reply too large");
  auto doc = reader.Next();
  if (!doc) {
    (void)c->Close();
    return doc.error();
  }
  auto reply = HelperResponseFromJson(*doc);
  if (!reply) {
    (void)c->Close();
    return reply.error();
  }
  if (!reply->OK) {
    (void)c->Close();
    return base::New(reply->Error);
  }
  // Clears the handshake deadline. Left in place, it would later fail the watcher's read and end a
  // healthy sleep lease.
  c->SetDeadline(std::nullopt);
  return c;
}

}  // namespace

// The request may have reached the helper and may still be running there: the text stays the
// cause's, the mark lets a caller find out what became of it.
static Error exchangeLost(const Error& cause) { return base::WithPayload(cause.Message(), HelperExchangeLost{}, cause); }

// Performs one complete exchange on a connection of its own. Errors come in three kinds: a plain
// dial error, an exchange marked as lost, and a refusal the helper itself reported. Only the last
// comes with a filled reply.
HelperClient::CallResult HelperClient::call(const Context& ctx, HelperRequest request) const {
  auto dialed = UnixConn::Dial(ctx, SocketPath, kHelperDialTimeout);
  // Not marked as lost: no request has been sent yet, so the action cannot have started.
  if (!dialed) return {{}, dialed.error()};
  auto conn = *dialed;
  // Closing the connection is how cancellation reaches a blocked read or write. The callback holds
  // its own reference, so the connection stays valid for as long as the callback is registered.
  uint64_t watch = ctx.OnDone([conn] { (void)conn->Close(); });
  struct Cleanup {
    const Context& ctx;
    uint64_t id;
    std::shared_ptr<UnixConn> conn;
    ~Cleanup() {
      // Runs on every return path below, so a long-lived context does not collect callbacks, and
      // connections, from finished calls.
      ctx.RemoveCallback(id);
      (void)conn->Close();
    }
  } cleanup{ctx, watch, conn};

  // Set once for the whole exchange. Progress messages do not extend it, so an action that keeps
  // reporting still fails when the time is up.
  conn->SetDeadline(Clock::now() + kHelperExchangeTimeout);
  const gateway::ProgressFunc* progress = gateway::ProgressReporter(ctx);
  // The helper is told whether anyone is listening for interim messages; both flags come from what
  // the context carries, overriding whatever the caller put in the request.
  request.WatchProgress = progress != nullptr;
  request.WatchPolicyResults = hasPolicyWorkspaceResults(ctx);

  if (auto st = conn->WriteAll(base::EncodeLine(ToJson(request))); !st) {
    // An ended context closes the connection, which then shows up here as a write error. The
    // context is asked first so that the caller sees the real cause, such as a cancellation, and
    // not its side effect.
    if (auto err = ctx.Err()) return {{}, exchangeLost(err)};
    return {{}, exchangeLost(st.error())};
  }
  JsonValueReader reader(conn, kReplyLimit, "helper reply too large");
  for (;;) {
    auto doc = reader.Next();
    // A reply that cannot be read and one that cannot be decoded are joined into one error. Either
    // way the final outcome is unknown, so both are marked as lost.
    Result<HelperResponse> reply = doc ? HelperResponseFromJson(*doc) : Result<HelperResponse>(doc.error());
    if (!reply) {
      if (auto err = ctx.Err()) return {{}, exchangeLost(err)};
      return {{}, exchangeLost(reply.error())};
    }
    // Interim messages are recognised before OK is looked at, so one without OK set is not
    // mistaken for a failure. The loop goes on until a reply has neither field.
    if (reply->Progress) {
      if (progress) (*progress)(*reply->Progress);
      continue;
    }
    if (reply->PolicyResult) {
      reportPolicyWorkspaceResult(ctx, *reply->PolicyResult);
      continue;
    }
    if (reply->OK) return {std::move(*reply), Error()};
    // A reply with a reload phase, from a change whose reload failed, gets an error type that
    // keeps the phase. The error is built before the reply is moved out on the next line.
    Error err = reply->ReloadPhase.empty() ? base::New(reply->Error)
                                           : NewHelperReloadError(reply->Error, reply->ReloadPhase);
    return {std::move(*reply), err};
  }
}

Status HelperClient::Run(const Context& ctx, std::string_view action, const std::string& configPath) {
  HelperRequest req;
  req.Action = std::string(action);
  req.ConfigPath = configPath;
  return call(ctx, std::move(req)).err;
}

Result<bool> HelperClient::PFAnchorLoaded(const Context& ctx, const std::string& configPath) {
  HelperRequest req;
  req.Action = std::string(helperaction::kPFAnchorStatus);
  req.ConfigPath = configPath;
  auto r = call(ctx, std::move(req));
  if (r.err) return r.err;
  // The field is optional, so a reply without it is an error and not "not loaded"; the two would
  // otherwise be impossible to tell apart.
  if (!r.reply.PFAnchorLoaded) return base::New("helper reply has no pf anchor status");
  return *r.reply.PFAnchorLoaded;
}

Status HelperClient::StartPolicyWorkspace(const Context& ctx, const std::string& configPath,
                                          const PolicyWorkspaceInput& input) {
  HelperRequest req;
  req.Action = std::string(helperaction::kStart);
  req.ConfigPath = configPath;
  req.Workspace = input;
  return call(ctx, std::move(req)).err;
}

Outcome<std::vector<std::string>> HelperClient::ProbeDHCP(const Context& ctx, const std::string& configPath,
                                                          const std::string& iface, std::chrono::nanoseconds timeout) {
  HelperRequest req;
  req.Action = std::string(helperaction::kDHCPProbe);
  req.ConfigPath = configPath;
  req.Interface = iface;
  // The cast drops fractions of a millisecond: 2,500,000 ns is sent as 2, and anything under
  // 1,000,000 ns as 0.
  req.TimeoutMillis = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  auto r = call(ctx, std::move(req));
  return {std::move(r.reply.DHCPServers), r.err};
}

Status HelperClient::SetDHCP(const Context& ctx, const std::string& configPath, const std::string& service) {
  HelperRequest req;
  req.Action = std::string(helperaction::kNetworkSetDHCP);
  req.ConfigPath = configPath;
  req.NetworkService = service;
  return call(ctx, std::move(req)).err;
}

Status HelperClient::SetManual(const Context& ctx, const std::string& configPath,
                               const macosnetwork::ManualConfig& manual) {
  HelperRequest req;
  req.Action = std::string(helperaction::kNetworkSetManual);
  req.ConfigPath = configPath;
  req.Manual = manual;
  return call(ctx, std::move(req)).err;
}

namespace {
// Fills the fields shared by the configuration transactions. The revision is the one the caller
// passed and travels unchanged.
HelperRequest transaction(std::string_view action, const std::string& configPath, const std::string& revision,
                          const std::string& payload) {
  HelperRequest req;
  req.Action = std::string(action);
  req.ConfigPath = configPath;
  req.Revision = revision;
  req.Payload = payload;
  return req;
}
// Also used for failed replies: a failed reload can still carry a revision and rollback details,
// and callers receive them beside the error.
ProfileApplyResult applyResult(const HelperResponse& r) {
  return ProfileApplyResult{.Revision = r.Revision, .Reloaded = r.Reloaded, .Rollback = r.Rollback};
}
}  // namespace

Outcome<std::string> HelperClient::ApplyControlConfig(const Context& ctx, const std::string& configPath,
                                                      const std::string& revision, const std::string& payload) {
  auto r = call(ctx, transaction(helperaction::kConfigApplyControl, configPath, revision, payload));
  return {std::move(r.reply.Revision), r.err};
}

Outcome<std::string> HelperClient::ApplyDevicePolicy(const Context& ctx, const std::string& configPath,
                                                     const std::string& revision, const std::string& payload) {
  auto r = call(ctx, transaction(helperaction::kConfigApplyDevicePolicy, configPath, revision, payload));
  return {std::move(r.reply.Revision), r.err};
}

Outcome<ProfileApplyResult> HelperClient::ApplyProfile(const Context& ctx, const std::string& configPath,
                                                       const std::string& revision, const std::string& payload,
                                                       const std::string& sourceDigest,
                                                       const std::string& overlayDigest) {
  auto req = transaction(helperaction::kConfigApplyProfile, configPath, revision, payload);
  // The digests travel in fields of their own beside the payload and are passed on as given,
  // without being computed or compared here.
  req.SourceDigest = sourceDigest;
  req.OverlayDigest = overlayDigest;
  auto r = call(ctx, std::move(req));
  return {applyResult(r.reply), r.err};
}

Outcome<ProfileApplyResult> HelperClient::ApplyTailscale(const Context& ctx, const std::string& configPath,
                                                         const std::string& revision, const std::string& payload) {
  auto r = call(ctx, transaction(helperaction::kConfigApplyTailscale, configPath, revision, payload));
  return {applyResult(r.reply), r.err};
}

Outcome<std::string> HelperClient::ForgetTailscaleIdentity(const Context& ctx, const std::string& configPath,
                                                           const std::string& revision) {
  auto r = call(ctx, transaction(helperaction::kConfigForgetTailscaleIdentity, configPath, revision, ""));
  return {std::move(r.reply.Revision), r.err};
}

// The context matters only until the connection is made. The returned hold owns the connection,
// and cancelling the context later does not release it.
Result<std::shared_ptr<Closer>> HelperClient::HoldPolicyWorkspace(const Context& ctx, const std::string& configPath) {
  auto conn = holdHandshake(ctx, SocketPath, helperaction::kPolicyWorkspaceHold, configPath);
  if (!conn) return conn.error();
  return std::shared_ptr<Closer>(std::make_shared<helperHold>(*conn));
}

Result<PolicyWorkspaceResponse> HelperClient::PolicyWorkspace(const Context& ctx, const std::string& configPath,
                                                              const PolicyWorkspaceInput& input) {
  HelperRequest req;
  req.Action = std::string(helperaction::kPolicyWorkspace);
  req.ConfigPath = configPath;
  req.Workspace = input;
  auto r = call(ctx, std::move(req));
  if (r.err) return r.err;
  // A successful reply must still contain the workspace. Checking first keeps the dereference
  // below from reading an empty value.
  if (!r.reply.Workspace) return base::New("helper did not return a policy workspace");
  return std::move(*r.reply.Workspace);
}

Result<CustomDNSPreview> HelperClient::PreviewCustomDNS(const Context& ctx, const std::string& configPath,
                                                        const PolicyWorkspaceInput& input) {
  HelperRequest req;
  req.Action = std::string(helperaction::kCustomDNSPreview);
  req.ConfigPath = configPath;
  req.Workspace = input;
  auto r = call(ctx, std::move(req));
  if (r.err) return r.err;
  // OK alone is not enough here either: a reply without the preview becomes an error, so the
  // caller never gets an empty preview that looks like a real one.
  if (!r.reply.DNSPreview) return base::New("helper returned no custom DNS preview");
  return std::move(*r.reply.DNSPreview);
}

Result<std::shared_ptr<SleepPreventionLease>> HelperClient::AcquireSleepPrevention(const Context& ctx,
                                                                                    const std::string& configPath) {
  auto conn = holdHandshake(ctx, SocketPath, helperaction::kSleepPreventionHold, configPath);
  if (!conn) return conn.error();
  // Creating the lease starts its watcher thread, so from here on Done reports if the helper goes
  // away.
  return std::shared_ptr<SleepPreventionLease>(std::make_shared<helperSleepPreventionLease>(*conn));
}

}  // namespace nimbrel::controlapi
