#include "internal/controlapi/helperclient/helper_protocol.h"

#include <cstring>

#include "internal/base/text.h"
#include "internal/controlapi/helperclient/json_fields.h"

namespace nimbrel::controlapi {

using detail::Field;

Json ToJson(const HelperRequest& r) {
  Json j = Json::object();
  j["action"] = r.Action;
  j["config_path"] = r.ConfigPath;
  if (r.Manual) j["manual"] = macosnetwork::ToJson(*r.Manual);
  if (!r.NetworkService.empty()) j["network_service"] = r.NetworkService;
  if (!r.Interface.empty()) j["interface"] = r.Interface;
  if (r.TimeoutMillis != 0) j["timeout_millis"] = r.TimeoutMillis;
  if (!r.Revision.empty()) j["revision"] = r.Revision;
  if (!r.Payload.empty()) j["payload"] = EncodeBase64(r.Payload);
  if (!r.SourceDigest.empty()) j["source_digest"] = r.SourceDigest;
  if (!r.OverlayDigest.empty()) j["overlay_digest"] = r.OverlayDigest;
  if (r.WatchProgress) j["watch_progress"] = true;
  if (r.WatchPolicyResults) j["watch_policy_results"] = true;
  if (r.Workspace) j["workspace"] = ToJson(*r.Workspace);
  return j;
}

Result<HelperRequest> HelperRequestFromJson(const Json& j) {
  Field f(j, "HelperRequest");
  HelperRequest r;
  f.String("action", r.Action);
  f.String("config_path", r.ConfigPath);
  if (const Json* m = f.Object("manual")) {
    auto manual = macosnetwork::ManualConfigFromJson(*m);
    if (!manual) return manual.error();
    r.Manual = std::move(*manual);
  }
  f.String("network_service", r.NetworkService);
  f.String("interface", r.Interface);
  f.Int("timeout_millis", r.TimeoutMillis);
  f.String("revision", r.Revision);
  f.Bytes("payload", r.Payload);
  f.String("source_digest", r.SourceDigest);
  f.String("overlay_digest", r.OverlayDigest);
  f.Bool("watch_progress", r.WatchProgress);
  f.Bool("watch_policy_results", r.WatchPolicyResults);
  if (const Json* w = f.Object("workspace")) {
    auto in = PolicyWorkspaceInputFromJson(*w);
    if (!in) return in.error();
    r.Workspace = std::move(*in);
  }
  if (auto err = f.Err()) return err;
  return r;
}

Json ToJson(const HelperResponse& r) {
  Json j = Json::object();
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.DHCPServers.empty()) j["dhcp_servers"] = r.DHCPServers;
  if (!r.Revision.empty()) j["revision"] = r.Revision;
  if (r.Reloaded) j["reloaded"] = true;
  if (!r.ReloadPhase.empty()) j["reload_phase"] = r.ReloadPhase;
  if (r.Rollback) j["rollback"] = ToJson(*r.Rollback);
  if (r.Progress) j["progress"] = r.Progress->ToJson();
  if (r.Workspace) j["workspace"] = ToJson(*r.Workspace);
  if (r.DNSPreview) j["custom_dns_preview"] = ToJson(*r.DNSPreview);
  if (r.PolicyResult) j["policy_result"] = mihomo::ToJson(*r.PolicyResult);
  if (r.PFAnchorLoaded) j["pf_anchor_loaded"] = *r.PFAnchorLoaded;
  return j;
}

Result<HelperResponse> HelperResponseFromJson(const Json& j) {
  Field f(j, "HelperResponse");
  HelperResponse r;
  f.Bool("ok", r.OK);
  f.String("error", r.Error);
  f.StringList("dhcp_servers", r.DHCPServers);
  f.String("revision", r.Revision);
  f.Bool("reloaded", r.Reloaded);
  f.String("reload_phase", r.ReloadPhase);
  if (j.contains("pf_anchor_loaded")) {
    bool loaded = false;
    f.Bool("pf_anchor_loaded", loaded);
    r.PFAnchorLoaded = loaded;
  }
  if (const Json* x = f.Object("rollback")) {
    auto rb = ConfigurationRollbackFromJson(*x);
    if (!rb) return rb.error();
    r.Rollback = *rb;
  }
  if (const Json* x = f.Object("progress")) {
    Field p(*x, "Progress");
    gateway::Progress prog;
    p.String("phase", prog.Phase);
    p.String("notice", prog.Notice);
    if (auto err = p.Err()) return err;
    r.Progress = std::move(prog);
  }
  if (const Json* x = f.Object("workspace")) {
    auto w = PolicyWorkspaceResponseFromJson(*x);
    if (!w) return w.error();
    r.Workspace = std::move(*w);
  }
  if (const Json* x = f.Object("custom_dns_preview")) {
    auto p = CustomDNSPreviewFromJson(*x);
    if (!p) return p.error();
    r.DNSPreview = std::move(*p);
  }
  if (const Json* x = f.Object("policy_result")) {
    auto p = ProxyDelayResultFromJson(*x);
    if (!p) return p.error();
    r.PolicyResult = std::move(*p);
  }
  if (auto err = f.Err()) return err;
  return r;
}

std::optional<size_t> FirstJsonValueEnd(std::string_view data, bool at_eof) {
  JsonScanState state;
  return ScanJsonValue(data, at_eof, state);
}

std::optional<size_t> ScanJsonValue(std::string_view data, bool at_eof, JsonScanState& st) {
  size_t i = st.pos;
  auto pending = [&]() -> std::optional<size_t> {
    st.pos = i;
    if (at_eof) return data.size();
    return std::nullopt;
  };
  if (!st.started) {
    while (i < data.size() && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    if (i == data.size()) return pending();
    st.started = true;
    char first = data[i];
    st.scalar = first != '{' && first != '[' && first != '"';
    bool part = (first >= '0' && first <= '9') || (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') ||
                first == '-' || first == '+' || first == '.';
    if (st.scalar && !part) {
      // A byte that cannot begin a value: kept, so the parser names it.
      st.done = true;
      return i + 1;
    }
  }
  if (st.scalar) {
    // A number or a literal: it ends where a byte that cannot continue it appears.
    for (; i < data.size(); ++i) {
      char c = data[i];
      bool part = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                  c == '+' || c == '.';
      if (!part) {
        st.done = true;
        return i;
      }
    }
    return pending();
  }
  // Bracket depth outside strings; a string's escapes are skipped whole. The searches jump over
  // plain bytes, which is where nearly all of a large request's bytes are.
  while (i < data.size()) {
    if (st.escape) {
      st.escape = false;
      ++i;
      continue;
    }
    size_t next;
    if (st.in_string) {
      const char* base = data.data();
      // The quote is searched only up to the next backslash, so a string full of escapes stays linear.
      const char* slash = static_cast<const char*>(std::memchr(base + i, '\\', data.size() - i));
      size_t span = (slash ? size_t(slash - base) : data.size()) - i;
      const char* quote = static_cast<const char*>(std::memchr(base + i, '"', span));
      const char* hit = quote ? quote : slash;
      next = hit ? size_t(hit - base) : std::string_view::npos;
    } else {
      next = data.find_first_of(std::string_view("\"{}[]"), i);
    }
    if (next == std::string_view::npos) {
      i = data.size();
      break;
    }
    i = next;
    char c = data[i++];
    if (st.in_string) {
      if (c == '\\') {
        st.escape = true;
      } else {
        st.in_string = false;
        if (st.depth == 0) {
          st.done = true;
          return i;
        }
      }
      continue;
    }
    if (c == '"') {
      st.in_string = true;
    } else if (c == '{' || c == '[') {
      ++st.depth;
    } else if (--st.depth <= 0) {
      st.done = true;
      return i;
    }
  }
  return pending();
}

Result<HelperRequest> DecodeHelperRequest(std::string_view bytes) {
  // The parser sees exactly the first value: trailing bytes are not the request's business.
  auto end = FirstJsonValueEnd(bytes, true);
  std::string_view first = bytes.substr(0, end.value_or(bytes.size()));
  if (base::TrimSpace(first).empty()) return base::New("EOF");
  auto doc = base::DecodeStrict(first, size_t(kHelperRequestLimit));
  if (!doc) return doc.error();
  if (!doc->is_object())
    return base::Errorf("json: cannot unmarshal {} into Go value of type controlapi.HelperRequest",
                        base::JsonKind(*doc));
  return HelperRequestFromJson(*doc);
}

Error NewHelperReloadError(std::string message, std::string phase) {
  Error inner = gateway::NewReloadError(phase, base::New(message));
  std::string text = message;
  return base::WithPayload(std::move(text), helperReloadError{std::move(message), std::move(phase)}, inner);
}

}  // namespace nimbrel::controlapi

namespace nimbrel::controlapi {

const Error& ErrEOF() {
  static const Error e = base::New("EOF");
  return e;
}

Result<std::string> JsonValueReader::NextRaw() {
  char chunk[16384];
  bool eof = false;
  for (;;) {
    if (auto end = ScanJsonValue(buf_, eof, scan_)) {
      // A bracketed value or string still open when the stream ended.
      if (!scan_.done && scan_.started && !scan_.scalar) return base::New("unexpected EOF");
      scan_ = JsonScanState{};
      std::string_view view(buf_);
      if (base::TrimSpace(view.substr(0, *end)).empty()) {
        buf_.clear();
        return ErrEOF();
      }
      std::string value(view.substr(0, *end));
      buf_.erase(0, *end);
      return value;
    }
    if (eof) return base::New("unexpected EOF");
    if (int64_t(buf_.size()) >= limit_) return base::New(too_large_);
    size_t want = sizeof(chunk);
    if (int64_t(buf_.size() + want) > limit_) want = size_t(limit_ - int64_t(buf_.size()));
    auto n = conn_->Read(chunk, want);
    if (!n) return n.error();
    if (*n == 0) {
      eof = true;
      continue;
    }
    buf_.append(chunk, *n);
  }
}

Result<Json> JsonValueReader::Next() {
  auto raw = NextRaw();
  if (!raw) return raw.error();
  return base::DecodeStrict(*raw, raw->size() + 1);
}

}  // namespace nimbrel::controlapi
