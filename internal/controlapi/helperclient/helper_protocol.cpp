/*
 * Turns the bytes of the helper socket into request and response records and back. A resumable
 * scan finds where the first JSON value ends, the strict parser reads exactly those bytes, and one
 * field table per record maps keys to members for both reading and writing. The stream reader
 * keeps a buffer and a scan state that belong together: the state's position is an offset into
 * that buffer, so both must be reset in step when a value is taken out. The scan only finds
 * boundaries; judging whether the bytes are valid JSON is left to the parser.
 */
#include "internal/controlapi/helperclient/helper_protocol.h"

#include <cstring>

#include "internal/base/text.h"
#include "internal/controlapi/helperclient/record_fields.h"

namespace nimbrel::controlapi {

// The argument carries no data and only selects the overload. Keys without OmitEmpty, here action
// and config_path, are written even when empty. The payload is held as raw bytes and becomes
// base64 only on the wire.
constexpr auto JsonFields(std::type_identity<HelperRequest>) {
  using base::Field;
  using R = HelperRequest;
  return base::RecordFields(
      "controlapi.HelperRequest",
      Field("action", &R::Action),
      Field("config_path", &R::ConfigPath),
      base::RecordField("manual", &R::Manual, &macosnetwork::ToJson, &macosnetwork::ManualConfigFromJson)
          .Object()
          .OmitEmpty(),
      Field("network_service", &R::NetworkService).OmitEmpty(),
      Field("interface", &R::Interface).OmitEmpty(),
      Field("timeout_millis", &R::TimeoutMillis).OmitEmpty(),
      Field("revision", &R::Revision).OmitEmpty(),
      Field("payload", &R::Payload, &detail::Base64Json, &detail::ReadBase64).OmitEmpty(),
      Field("source_digest", &R::SourceDigest).OmitEmpty(),
      Field("overlay_digest", &R::OverlayDigest).OmitEmpty(),
      Field("watch_progress", &R::WatchProgress).OmitEmpty(),
      Field("watch_policy_results", &R::WatchPolicyResults).OmitEmpty(),
      Field("workspace", &R::Workspace).Object().OmitEmpty());
}

constexpr auto JsonFields(std::type_identity<HelperResponse>) {
  using base::Field;
  using R = HelperResponse;
  using Progress = std::optional<gateway::Progress>;
  return base::RecordFields(
      "controlapi.HelperResponse",
      Field("ok", &R::OK),
      Field("error", &R::Error).OmitEmpty(),
      Field("dhcp_servers", &R::DHCPServers).OmitEmpty(),
      Field("revision", &R::Revision).OmitEmpty(),
      Field("reloaded", &R::Reloaded).OmitEmpty(),
      Field("reload_phase", &R::ReloadPhase).OmitEmpty(),
      Field("rollback", &R::Rollback).Object().OmitEmpty(),
      // The progress record's writer belongs to the gateway package.
      Field(
          "progress", &R::Progress, [](const Progress& p) { return p ? p->ToJson() : Json(nullptr); },
          [](base::RecordReader& in, std::string_view key, Progress& p) {
            const Json* x = in.Object(key);
            if (!x) return;
            base::RecordReader f(*x, "controlapi.Progress");
            // Filled apart from the target and moved over only when both fields read without
            // error, so a bad record leaves the member as it was. The error is passed to the outer
            // reader, which reports it.
            gateway::Progress prog;
            f.Text("phase", prog.Phase);
            f.Text("notice", prog.Notice);
            if (f.err()) return in.KeepError(f.err());
            p = std::move(prog);
          })
          .OmitEmpty(),
      Field("workspace", &R::Workspace).Object().OmitEmpty(),
      Field("custom_dns_preview", &R::DNSPreview).Object().OmitEmpty(),
      base::RecordField("policy_result", &R::PolicyResult, &mihomo::ToJson, &ProxyDelayResultFromJson)
          .Object()
          .OmitEmpty(),
      Field("pf_anchor_loaded", &R::PFAnchorLoaded).OmitEmpty());
}

Json ToJson(const HelperRequest& r) { return base::WriteRecord(r); }
Json ToJson(const HelperResponse& r) { return base::WriteRecord(r); }
Result<HelperRequest> HelperRequestFromJson(const Json& j) { return base::ReadRecordAs<HelperRequest>(j); }
Result<HelperResponse> HelperResponseFromJson(const Json& j) { return base::ReadRecordAs<HelperResponse>(j); }

std::optional<size_t> FirstJsonValueEnd(std::string_view data, bool at_eof) {
  JsonScanState state;
  return ScanJsonValue(data, at_eof, state);
}

// Between calls the buffer may only grow at its end, as the state holds an offset into it. The
// offset is saved only when no end was found, so after a returned end the state must be replaced
// before the next value.
std::optional<size_t> ScanJsonValue(std::string_view data, bool at_eof, JsonScanState& st) {
  size_t i = st.pos;
  // At end of input the rest counts as the value, but done stays false; that is how a caller tells
  // a value cut short from one whose end was seen.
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
        // The byte that ends a scalar is not part of it: "123 " gives 3.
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
      // The quote was searched only before the backslash, so if there is one it comes first.
      const char* hit = quote ? quote : slash;
      next = hit ? size_t(hit - base) : std::string_view::npos;
    } else {
      // Bracket kinds are not paired here: "{]" ends at 2 and is left for the parser to refuse.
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
        // At depth zero the string is itself the top-level value, so its closing quote ends the
        // scan.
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
  // Empty or blank input gets the same text as a stream that closes before a value begins.
  if (base::TrimSpace(first).empty()) return base::New("EOF");
  auto doc = base::DecodeStrict(first, size_t(kHelperRequestLimit));
  if (!doc) return doc.error();
  if (!doc->is_object())
    return base::Errorf("json: cannot unmarshal {} into Go value of type controlapi.HelperRequest",
                        base::JsonKind(*doc));
  return HelperRequestFromJson(*doc);
}

Error NewHelperReloadError(std::string message, std::string phase) {
  // Built first, from copies, because message and phase are moved into the payload below.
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
      // The value is about to be cut from the front of buf_, so the next scan starts at offset
      // zero.
      scan_ = JsonScanState{};
      std::string_view view(buf_);
      if (base::TrimSpace(view.substr(0, *end)).empty()) {
        buf_.clear();
        return ErrEOF();
      }
      std::string value(view.substr(0, *end));
      // Bytes past the value stay buffered, since one read may bring the start of the next value.
      buf_.erase(0, *end);
      return value;
    }
    if (eof) return base::New("unexpected EOF");
    // Checked after the scan, so a value that ends exactly at the limit is still accepted.
    if (int64_t(buf_.size()) >= limit_) return base::New(too_large_);
    size_t want = sizeof(chunk);
    // The last read is cut to the room left: with 1000 bytes to go it asks for 1000, not 16384, so
    // the buffer never exceeds the limit.
    if (int64_t(buf_.size() + want) > limit_) want = size_t(limit_ - int64_t(buf_.size()));
    auto n = conn_->Read(chunk, want);
    if (!n) return n.error();
    if (*n == 0) {
      // Goes round once more, because the end of the stream can complete a top-level number that
      // was still open.
      eof = true;
      continue;
    }
    buf_.append(chunk, *n);
  }
}

Result<Json> JsonValueReader::Next() {
  auto raw = NextRaw();
  if (!raw) return raw.error();
  // NextRaw has already bounded the size, so the parser's own limit is set just above it.
  return base::DecodeStrict(*raw, raw->size() + 1);
}

}  // namespace nimbrel::controlapi
