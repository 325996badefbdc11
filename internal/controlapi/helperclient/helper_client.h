// HelperClient: every runner operation carried to the root helper over its Unix socket.
//
// A plain value holding only the socket path; copy it freely. Every operation opens its own
// connection (2 s to connect, 120 s for the whole exchange) and shares nothing with other operations,
// so any number may run at once from different threads. Progress phases and per-node delay results
// are handed to the reporters the context carries, on the calling thread, in arrival order, before
// the operation returns. An ended context closes the connection and the operation returns the
// context's error. The two holds hand the open connection to the caller as the lease; after the
// handshake the caller's context plays no part.
#pragma once

#include <memory>
#include <string>

#include "internal/controlapi/helperclient/helper_protocol.h"
#include "internal/controlapi/helperclient/runners.h"

namespace nimbrel::controlapi {

// The payload of an exchange that ended without the helper's final reply (a deadline, a broken
// connection, an ended context) after the request was sent or while it was being sent: the action
// may have run, may still be running or may never have started. Find it with base::As.
struct HelperExchangeLost {};

class HelperClient : public Runners {
 public:
  HelperClient() : SocketPath(kDefaultHelperSocketPath) {}
  explicit HelperClient(std::string socketPath) : SocketPath(std::move(socketPath)) {}

  std::string SocketPath;

  Status Run(const Context& ctx, std::string_view action, const std::string& configPath) override;
  // Whether the configuration's pf anchor is loaded, as the helper (root) finds it.
  Result<bool> PFAnchorLoaded(const Context& ctx, const std::string& configPath);
  Status StartPolicyWorkspace(const Context& ctx, const std::string& configPath,
                              const PolicyWorkspaceInput& input) override;

  Outcome<std::vector<std::string>> ProbeDHCP(const Context& ctx, const std::string& configPath,
                                              const std::string& iface, std::chrono::nanoseconds timeout) override;
  Status SetDHCP(const Context& ctx, const std::string& configPath, const std::string& service) override;
  Status SetManual(const Context& ctx, const std::string& configPath, const macosnetwork::ManualConfig& manual) override;

  Outcome<std::string> ApplyControlConfig(const Context& ctx, const std::string& configPath,
                                          const std::string& revision, const std::string& payload) override;
  Outcome<std::string> ApplyDevicePolicy(const Context& ctx, const std::string& configPath,
                                         const std::string& revision, const std::string& payload) override;
  Outcome<ProfileApplyResult> ApplyProfile(const Context& ctx, const std::string& configPath,
                                           const std::string& revision, const std::string& payload,
                                           const std::string& sourceDigest, const std::string& overlayDigest) override;
  Outcome<ProfileApplyResult> ApplyTailscale(const Context& ctx, const std::string& configPath,
                                             const std::string& revision, const std::string& payload) override;
  Outcome<std::string> ForgetTailscaleIdentity(const Context& ctx, const std::string& configPath,
                                               const std::string& revision) override;

  Result<std::shared_ptr<Closer>> HoldPolicyWorkspace(const Context& ctx, const std::string& configPath) override;
  Result<PolicyWorkspaceResponse> PolicyWorkspace(const Context& ctx, const std::string& configPath,
                                                  const PolicyWorkspaceInput& input) override;

  Result<CustomDNSPreview> PreviewCustomDNS(const Context& ctx, const std::string& configPath,
                                            const PolicyWorkspaceInput& input) override;

  Result<std::shared_ptr<SleepPreventionLease>> AcquireSleepPrevention(const Context& ctx,
                                                                        const std::string& configPath) override;

  // One exchange: the final reply, and the error of a failed one (the reply's fields stay readable).
  struct CallResult {
    HelperResponse reply;
    Error err;
  };
  CallResult call(const Context& ctx, HelperRequest request) const;
};

}  // namespace nimbrel::controlapi
