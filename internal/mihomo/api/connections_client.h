// Calls on the proxy core's live connections and its providers: the connection list with byte
// totals, closing connections by id, proxy and rule providers, and the refresh of one proxy provider.
// Same addressing, authorisation and answer rules as the REST calls (api_request.h); stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/mihomo/api/http_client.h"

namespace nimbrel::mihomo {

// The core's metadata object of one connection, passed through unchanged. It is kept as its compact
// JSON text (the bytes base::Marshal writes for the object), so a reading of tens of thousands of
// connections holds one string each rather than a tree of small nodes, and an answer can copy the text
// as it is. The places of the few texts the classifiers ask for are noted once.
class ConnectionMetadata {
 public:
  ConnectionMetadata() = default;  // none: the core sent null or nothing
  // From a tree (connections made by hand); anything but an object is none.
  ConnectionMetadata(const base::Json& object);  // NOLINT(google-explicit-constructor)

  bool present() const { return !text_.empty(); }
  bool empty() const { return text_.size() <= 2; }  // none, or {}
  std::string_view text() const { return text_; }  // "" when none
  base::Json Tree() const;                          // null when none
  // The member's value when it is a text (as sent, not trimmed), else "".
  std::string String(std::string_view key) const;

  friend bool operator==(const ConnectionMetadata& a, const ConnectionMetadata& b) { return a.text_ == b.text_; }

  // The members noted by place: the ones the traffic classifiers and host matching read.
  static constexpr std::string_view kNoted[] = {"sourceIP", "type", "inboundName", "inboundUser", "host"};
  struct Span {
    uint32_t at = 0;  // 0: not a text (the text starts with "{", so no value starts there)
    uint32_t len = 0;
  };

 private:
  friend class metadataWriter;
  std::string text_;
  Span spans_[std::size(kNoted)];
  bool exact_ = true;  // false: the spans do not tell (escapes, repeated keys), so String parses
};

struct Connection {
  std::string ID;
  int64_t Upload = 0;
  int64_t Download = 0;
  std::string Start;
  std::vector<std::string> Chains;
  std::string Rule;
  std::string RulePayload;
  ConnectionMetadata Metadata;

  bool operator==(const Connection&) const = default;
};

struct ConnectionsSnapshot {
  int64_t UploadTotal = 0;
  int64_t DownloadTotal = 0;
  std::vector<Connection> Connections;

  bool operator==(const ConnectionsSnapshot&) const = default;
};

struct ProviderProxy {
  std::string Name;
  std::string Type;
  bool Alive = false;
  bool operator==(const ProviderProxy&) const = default;
};

struct ProxyProvider {
  std::string Name;
  std::string Type;
  std::string VehicleType;
  std::string UpdatedAt;
  std::string TestURL;
  std::string ExpectedStatus;
  int64_t ProxyCount = 0;
  std::vector<ProviderProxy> Proxies;
  bool operator==(const ProxyProvider&) const = default;
};

struct RuleProvider {
  std::string Name;
  std::string Type;
  std::string VehicleType;
  std::string Behavior;
  std::string UpdatedAt;
  int64_t RuleCount = 0;
  bool operator==(const RuleProvider&) const = default;
};

struct ProvidersSnapshot {
  std::vector<ProxyProvider> ProxyProviders;
  std::vector<RuleProvider> RuleProviders;
};

base::Json ToJson(const Connection& c);
base::Json ToJson(const ConnectionsSnapshot& s);
base::Json ToJson(const ProviderProxy& p);
base::Json ToJson(const ProxyProvider& p);
base::Json ToJson(const RuleProvider& p);
base::Json ToJson(const ProvidersSnapshot& s);

base::Result<ConnectionsSnapshot> FetchConnections(const base::Context& ctx, const config::Config& cfg);

// A connections answer's body (its first JSON value) read straight into records, without a tree of
// the whole answer: the records and the errors are those of reading the answer's tree field by field
// (ConnectionsFromTree), which stays as the reference the streaming form is held to.
base::Result<ConnectionsSnapshot> DecodeConnectionsBody(std::string_view body);
// The same read of a body kept in blocks, each given back as soon as the reading is past it, so the
// answer and its records are never held whole at once.
base::Result<ConnectionsSnapshot> DecodeConnectionsBody(BodyBlocks&& body);
base::Result<ConnectionsSnapshot> ConnectionsFromTree(const base::Json& answer);

// Closes each distinct non-blank id (trimmed) in turn; every id is tried. Returns how many closed,
// and, when some failed, all their failures joined in id order.
struct CloseResult {
  int Closed = 0;
  base::Error Err;
};
CloseResult CloseConnections(const base::Context& ctx, const config::Config& cfg, const std::vector<std::string>& ids);

base::Result<ProvidersSnapshot> FetchProviders(const base::Context& ctx, const config::Config& cfg);
// Refreshes the provider and returns it as the core lists it afterwards (5 s per request).
base::Result<ProxyProvider> UpdateProxyProvider(const base::Context& ctx, const config::Config& cfg,
                                                const std::string& name);

// The bodies, with the caller's client.
base::Result<ConnectionsSnapshot> fetchConnectionsWithClient(const base::Context& ctx, const config::Config& cfg,
                                                             const HttpClient& client);
CloseResult closeConnectionsWithClient(const base::Context& ctx, const config::Config& cfg,
                                       const std::vector<std::string>& ids, const HttpClient& client);
base::Result<ProvidersSnapshot> fetchProvidersWithClient(const base::Context& ctx, const config::Config& cfg,
                                                         const HttpClient& client);
base::Result<std::vector<ProxyProvider>> fetchProxyProvidersWithClient(const base::Context& ctx,
                                                                       const config::Config& cfg,
                                                                       const HttpClient& client);
base::Result<std::vector<RuleProvider>> fetchRuleProvidersWithClient(const base::Context& ctx, const config::Config& cfg,
                                                                     const HttpClient& client);
base::Result<ProxyProvider> updateProxyProviderWithClient(const base::Context& ctx, const config::Config& cfg,
                                                          const std::string& name, const HttpClient& client);

}  // namespace nimbrel::mihomo
