/*
 * Converts the helper's records to and from JSON and holds the shared state through which one
 * thread tells another about progress or an end. Record conversion follows the field lists, with
 * raw bytes passing through the base64 pair. Policy test results travel through a reporter stored
 * in the context, behind a mutex that copies of the stored value share. A lease's end travels
 * through LeaseDone, whose guarded flag turns true once and is not reset, so late waiters return
 * at once.
 */
#include <array>
#include <mutex>

#include "internal/base/text.h"
#include "internal/controlapi/helperclient/runners.h"
#include "internal/controlapi/helperclient/record_fields.h"

namespace nimbrel::controlapi {

// ---- base64 --------------------------------------------------------------------------------------

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a character to its 6-bit value, the inverse of indexing kAlphabet. '=' also gives -1, so
// the caller must deal with padding first.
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
  // Rounds up to whole groups of three bytes, four characters each: 4 bytes give (4 + 2) / 3 * 4 =
  // 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise
    // extend its sign over the neighbouring bytes.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    // One or two bytes remain, padded with zero bits. "Ma" gives 0x4D6100, whose first three 6-bit
    // values 19, 22 and 4 become "TWE", followed by one '='.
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
  // Positions in these errors count characters after line breaks were dropped. Six characters fail
  // at 4, the start of the incomplete group. Empty text passes and decodes to an empty string.
  if (s.size() % 4 != 0) return base::Errorf("illegal base64 data at input byte {}", s.size() - s.size() % 4);
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    std::array<int, 4> v{};
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i + k];
      // Padding is accepted just in the last two places of the last group; anywhere else '=' falls
      // through to DecodeChar and fails.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        if (k == 2 && s[i + 3] != '=') return base::Errorf("illegal base64 data at input byte {}", i + k);
        pad = 4 - k;
        break;
      }
      v[k] = DecodeChar(c);
      if (v[k] < 0) return base::Errorf("illegal base64 data at input byte {}", i + k);
    }
    // Places skipped by padding are still zero from the initialisation of `v`. For "TWE=" the pad
    // is 1, so two bytes are written; "TWF=" is refused below, since F is 5 and 5 & 3 leaves a
    // stray bit.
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

Json ToJson(const PolicyWorkspaceRequest& r) { return base::WriteRecord(r); }
Json ToJson(const PolicyWorkspaceInput& in) { return base::WriteRecord(in); }
Json ToJson(const PolicyWorkspaceResponse& r) { return base::WriteRecord(r); }
Json ToJson(const CustomDNSPreview& p) { return base::WriteRecord(p); }
Json ToJson(const ConfigurationRollback& r) { return base::WriteRecord(r); }

Result<PolicyWorkspaceRequest> PolicyWorkspaceRequestFromJson(const Json& j) {
  return base::ReadRecordAs<PolicyWorkspaceRequest>(j);
}
Result<PolicyWorkspaceInput> PolicyWorkspaceInputFromJson(const Json& j) {
  return base::ReadRecordAs<PolicyWorkspaceInput>(j);
}
Result<PolicyWorkspaceResponse> PolicyWorkspaceResponseFromJson(const Json& j) {
  return base::ReadRecordAs<PolicyWorkspaceResponse>(j);
}
Result<CustomDNSPreview> CustomDNSPreviewFromJson(const Json& j) { return base::ReadRecordAs<CustomDNSPreview>(j); }
Result<ConfigurationRollback> ConfigurationRollbackFromJson(const Json& j) {
  return base::ReadRecordAs<ConfigurationRollback>(j);
}

// Only read here: the proxy core's client writes it.
Result<mihomo::ProxyDelayResult> ProxyDelayResultFromJson(const Json& j) {
  base::RecordReader f(j, "controlapi.ProxyDelayResult");
  mihomo::ProxyDelayResult r;
  f.Text("name", r.Name);
  f.Text("status", r.Status);
  f.Int("delay_ms", r.DelayMS);
  f.Text("tested_at", r.TestedAt);
  f.Text("test_url", r.TestURL);
  f.Text("error", r.Error);
  // The reader collects failures while the fields are read, so one check after the last field is
  // enough before the record is handed out.
  if (auto err = f.err()) return err;
  return r;
}

// ---- context values ------------------------------------------------------------------------------

namespace {
struct policyResultsKey {
  PolicyResultFunc fn;
  // Held by pointer because a mutex cannot be copied; copies of this value thus lock the same one.
  std::shared_ptr<std::mutex> mu;
};
}  // namespace

Context withPolicyWorkspaceResults(const Context& ctx, PolicyResultFunc reporter) {
  // An empty function is not stored, so a key found in a context can be called without a further
  // test. A reporter already present in `ctx` stays in force.
  if (!reporter) return ctx;
  return ctx.With(policyResultsKey{std::move(reporter), std::make_shared<std::mutex>()});
}

bool reportPolicyWorkspaceResult(const Context& ctx, const mihomo::ProxyDelayResult& result) {
  const auto* key = ctx.Value<policyResultsKey>();
  if (!key) return false;
  // Held while the reporter runs, so a slow reporter delays the other threads. The mutex is not
  // recursive: the reporter must not report through the same context.
  std::lock_guard lock(*key->mu);
  key->fn(result);
  return true;
}

bool hasPolicyWorkspaceResults(const Context& ctx) { return ctx.Value<policyResultsKey>() != nullptr; }

// ---- LeaseDone -----------------------------------------------------------------------------------

void LeaseDone::Deliver(Error err) {
  {
    std::lock_guard lock(mu_);
    // Test and set happen under one lock, so of two racing deliveries the first keeps its value.
    if (closed_) return;
    value_ = std::move(err);
    closed_ = true;
  }
  cv_.notify_all();
}

void LeaseDone::Close() {
  {
    std::lock_guard lock(mu_);
    // Leaves `value_` alone, so closing after a delivery does not lose the error.
    closed_ = true;
  }
  cv_.notify_all();
}

void LeaseDone::Wait() const {
  std::unique_lock lock(mu_);
  // The predicate covers spurious wakeups and a close that came before the wait.
  cv_.wait(lock, [&] { return closed_; });
}

bool LeaseDone::WaitFor(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  // Returns the flag's state at the end of the wait, so a zero duration works as a poll.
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
