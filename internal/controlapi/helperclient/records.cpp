#include <array>
#include <mutex>

#include "internal/base/text.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/controlapi/helperclient/json_fields.h"

namespace nimbrel::controlapi {

// ---- base64 --------------------------------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text) {
  // Go's StdEncoding drops line breaks before decoding; everything else must be the alphabet with
  // exact padding.
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') s += c;
  if (s.size() % 4 != 0) return base::Errorf("illegal base64 data at input byte {}", s.size() - s.size() % 4);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        if (k == 2 && s[i + 3] != '=') return base::Errorf("illegal base64 data at input byte {}", i + k);
        pad = 4 - k;
        break;
      }
      v[k] = DecodeChar(c);
      if (v[k] < 0) return base::Errorf("illegal base64 data at input byte {}", i + k);
    }
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
    // Bits below the last full byte must be zero, as Go's strict decoder demands of canonical text.
    if ((pad == 2 && (v[1] & 15)) || (pad == 1 && (v[2] & 3)))
      return base::Errorf("illegal base64 data at input byte {}", i + 3 - pad);
  }
  return out;
}

// ---- records -------------------------------------------------------------------------------------


Json ToJson(const PolicyWorkspaceRequest& r) {
  Json j = Json::object();
  j["action"] = r.Action;
  if (!r.Group.empty()) j["group"] = r.Group;
  if (!r.Policy.empty()) j["policy"] = r.Policy;
  if (!r.Names.empty()) j["names"] = r.Names;
  return j;
}

Result<PolicyWorkspaceRequest> PolicyWorkspaceRequestFromJson(const Json& j) {
  base::RecordReader f(j, "controlapi.PolicyWorkspaceRequest");
  PolicyWorkspaceRequest r;
  f.Text("action", r.Action);
  f.Text("group", r.Group);
  f.Text("policy", r.Policy);
  f.Texts("names", r.Names);
  if (auto err = f.err()) return err;
  return r;
}

Json ToJson(const PolicyWorkspaceInput& in) {
  Json j = Json::object();
  j["request"] = ToJson(in.Request);
  j["revision"] = in.Revision;
  j["expected_gateway_state"] = in.ExpectedGatewayState;
  if (!in.Source.empty()) j["source"] = EncodeBase64(in.Source);
  if (!in.Overlay.empty()) j["overlay"] = EncodeBase64(in.Overlay);
  if (in.CustomDNS) j["custom_dns"] = mihomo::CustomDNSDocumentToJson(*in.CustomDNS);
  return j;
}

Result<PolicyWorkspaceInput> PolicyWorkspaceInputFromJson(const Json& j) {
  base::RecordReader f(j, "controlapi.PolicyWorkspaceInput");
  PolicyWorkspaceInput in;
  if (const Json* r = f.Object("request")) {
    auto req = PolicyWorkspaceRequestFromJson(*r);
    if (!req) return req.error();
    in.Request = std::move(*req);
  }
  f.Text("revision", in.Revision);
  f.Text("expected_gateway_state", in.ExpectedGatewayState);
  detail::ReadBase64(f, "source", in.Source);
  detail::ReadBase64(f, "overlay", in.Overlay);
  if (const Json* c = f.Object("custom_dns")) {
    auto doc = mihomo::CustomDNSDocumentFromJson(*c);
    if (!doc) return doc.error();
    in.CustomDNS = std::move(*doc);
  }
  if (auto err = f.err()) return err;
  return in;
}

Result<mihomo::ProxyDelayResult> ProxyDelayResultFromJson(const Json& j) {
  base::RecordReader f(j, "controlapi.ProxyDelayResult");
  mihomo::ProxyDelayResult r;
  f.Text("name", r.Name);
  f.Text("status", r.Status);
  f.Int("delay_ms", r.DelayMS);
  f.Text("tested_at", r.TestedAt);
  f.Text("test_url", r.TestURL);
  f.Text("error", r.Error);
  if (auto err = f.err()) return err;
  return r;
}

Json ToJson(const PolicyWorkspaceResponse& r) {
  Json j = Json::object();
  j["schema_version"] = r.SchemaVersion;
  j["mode"] = r.Mode;
  j["revision"] = r.Revision;
  j["groups"] = r.Groups.is_null() ? Json::array() : r.Groups;
  j["health"] = r.Health;
  if (!r.Results.empty()) {
    Json list = Json::array();
    for (const auto& x : r.Results) list.push_back(mihomo::ToJson(x));
    j["results"] = std::move(list);
  }
  return j;
}

Result<PolicyWorkspaceResponse> PolicyWorkspaceResponseFromJson(const Json& j) {
  base::RecordReader f(j, "controlapi.PolicyWorkspaceResponse");
  PolicyWorkspaceResponse r;
  f.Int("schema_version", r.SchemaVersion);
  f.Text("mode", r.Mode);
  f.Text("revision", r.Revision);
  if (const Json* g = f.Array("groups")) r.Groups = *g;
  if (const Json* h = f.Object("health")) r.Health = *h;
  if (const Json* list = f.Array("results")) {
    for (const Json& x : *list) {
      auto one = ProxyDelayResultFromJson(x);
      if (!one) return one.error();
      r.Results.push_back(std::move(*one));
    }
  }
  if (auto err = f.err()) return err;
  return r;
}

Json ToJson(const CustomDNSPreview& p) {
  Json j = Json::object();
  j["changes"] = p.Changes;
  j["warnings"] = p.Warnings;
  j["blockers"] = p.Blockers;
  j["final_yaml"] = p.FinalYAML;
  j["base_yaml"] = p.BaseYAML;
  j["overlay_yaml"] = p.OverlayYAML;
  j["custom_yaml"] = p.CustomYAML;
  j["managed_changes"] = p.ManagedChanges;
  j["mac_ready"] = p.MacReady;
  j["downstream_ready"] = p.DownstreamReady;
  j["dns_references"] = p.DNSReferences;
  return j;
}

Result<CustomDNSPreview> CustomDNSPreviewFromJson(const Json& j) {
  base::RecordReader f(j, "controlapi.CustomDNSPreview");
  CustomDNSPreview p;
  if (const Json* x = f.Array("changes")) p.Changes = *x;
  f.Texts("warnings", p.Warnings);
  f.Texts("blockers", p.Blockers);
  f.Text("final_yaml", p.FinalYAML);
  f.Text("base_yaml", p.BaseYAML);
  f.Text("overlay_yaml", p.OverlayYAML);
  f.Text("custom_yaml", p.CustomYAML);
  if (const Json* x = f.Array("managed_changes")) p.ManagedChanges = *x;
  f.Bool("mac_ready", p.MacReady);
  f.Bool("downstream_ready", p.DownstreamReady);
  if (const Json* x = f.Array("dns_references")) p.DNSReferences = *x;
  if (auto err = f.err()) return err;
  return p;
}

Json ToJson(const ConfigurationRollback& r) {
  Json j = Json::object();
  j["config_restored"] = r.ConfigRestored;
  j["restart_attempted"] = r.RestartAttempted;
  j["gateway_state"] = r.GatewayState;
  j["previous_gateway_ready"] = r.PreviousGatewayReady;
  return j;
}

Result<ConfigurationRollback> ConfigurationRollbackFromJson(const Json& j) {
  base::RecordReader f(j, "controlapi.ConfigurationRollback");
  ConfigurationRollback r;
  f.Bool("config_restored", r.ConfigRestored);
  f.Bool("restart_attempted", r.RestartAttempted);
  f.Text("gateway_state", r.GatewayState);
  f.Bool("previous_gateway_ready", r.PreviousGatewayReady);
  if (auto err = f.err()) return err;
  return r;
}

// ---- context values ------------------------------------------------------------------------------

namespace {
struct policyResultsKey {
  PolicyResultFunc fn;
  std::shared_ptr<std::mutex> mu;
};
}  // namespace

Context withPolicyWorkspaceResults(const Context& ctx, PolicyResultFunc reporter) {
  if (!reporter) return ctx;
  return ctx.With(policyResultsKey{std::move(reporter), std::make_shared<std::mutex>()});
}

bool reportPolicyWorkspaceResult(const Context& ctx, const mihomo::ProxyDelayResult& result) {
  const auto* key = ctx.Value<policyResultsKey>();
  if (!key) return false;
  std::lock_guard lock(*key->mu);
  key->fn(result);
  return true;
}

bool hasPolicyWorkspaceResults(const Context& ctx) { return ctx.Value<policyResultsKey>() != nullptr; }

// ---- LeaseDone -----------------------------------------------------------------------------------

void LeaseDone::Deliver(Error err) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    value_ = std::move(err);
    closed_ = true;
  }
  cv_.notify_all();
}

void LeaseDone::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void LeaseDone::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_; });
}

bool LeaseDone::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, d, [&] { return closed_; });
}

bool LeaseDone::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

Error LeaseDone::Value() const {
  std::lock_guard lock(mu_);
  return value_;
}

}  // namespace nimbrel::controlapi
