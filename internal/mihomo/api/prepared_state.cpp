/*
 * Converts the saved state of a prepared engine to and from JSON and loads it from the runtime
 * directory. A load reads the file, decodes it strictly, fills the fields one by one and then
 * checks that the record can be tied to a boot. A missing file is a normal result, while an
 * unreadable or malformed one is an error. Writer and reader must agree on the key names and on
 * the text that stands for an unset start time.
 */
#include "internal/mihomo/api/prepared_state.h"

#include "internal/base/files.h"

namespace nimbrel::mihomo {
namespace {

using base::Json;
using base::Result;

// Written for an unset start time and skipped on reading, so the unset value survives a round
// trip.
constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

base::Error Mismatch(const Json& v, std::string_view key, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field PreparedState.{} of type {}",
                      base::JsonKind(v), key, type);
}

}  // namespace

// The keys up to "secret" are written even when empty; the three after it appear only when they
// hold something.
Json ToJson(const PreparedState& s) {
  Json j = {{"pid", s.PID},
            {"process_fingerprint", s.ProcessFingerprint},
            {"boot_session_id", s.BootSessionID},
            {"started_at", base::IsZeroTime(s.StartedAt) ? std::string(kZeroTimeText) : base::FormatRFC3339Nano(s.StartedAt)},
            {"config_digest", s.ConfigDigest},
            {"config_directory", s.ConfigDirectory},
            {"api_addr", s.APIAddr},
            {"secret", s.Secret}};
  if (!s.DNSAddr.empty()) j["dns_addr"] = s.DNSAddr;
  if (!s.DNSProbeName.empty()) j["dns_probe_name"] = s.DNSProbeName;
  if (s.DevicePolicyResolution) j["device_policy_resolution"] = device::ToJson(*s.DevicePolicyResolution);
  return j;
}

// An absent or null key leaves the field at its default, a wrong kind stops at the first fault,
// and unknown keys are ignored.
Result<PreparedState> PreparedStateFromJson(const Json& j) {
  if (!j.is_object()) {
    return base::Errorf("json: cannot unmarshal {} into Go value of type mihomo.PreparedState", base::JsonKind(j));
  }
  PreparedState s;
  auto text = [&](const char* key, std::string& dst) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return Mismatch(*it, key, "string");
    dst = it->get<std::string>();
    return base::Ok();
  };
  if (auto it = j.find("pid"); it != j.end() && !it->is_null()) {
    // A fraction such as 1.5 or a quoted number is refused, not converted.
    if (!it->is_number_integer()) return Mismatch(*it, "pid", "int");
    s.PID = it->get<int64_t>();
  }
  NIMBREL_TRY(text("process_fingerprint", s.ProcessFingerprint));
  NIMBREL_TRY(text("boot_session_id", s.BootSessionID));
  std::string started;
  NIMBREL_TRY(text("started_at", started));
  // Parsed only when there is a real time: an empty text would fail to parse, and the zero text
  // means unset.
  if (!started.empty() && started != kZeroTimeText) s.StartedAt = NIMBREL_TRY(base::ParseRFC3339(started));
  NIMBREL_TRY(text("config_digest", s.ConfigDigest));
  NIMBREL_TRY(text("config_directory", s.ConfigDirectory));
  NIMBREL_TRY(text("api_addr", s.APIAddr));
  NIMBREL_TRY(text("secret", s.Secret));
  NIMBREL_TRY(text("dns_addr", s.DNSAddr));
  NIMBREL_TRY(text("dns_probe_name", s.DNSProbeName));
  if (auto it = j.find("device_policy_resolution"); it != j.end() && !it->is_null()) {
    s.DevicePolicyResolution = NIMBREL_TRY(device::PolicyResolutionFromJson(*it));
  }
  return s;
}

std::string preparedStatePath(const config::Config& cfg) {
  return base::JoinPath({cfg.Runtime.Dir, "prepared-mihomo", "state.json"});
}

Result<LoadedPrepared> LoadPrepared(const config::Config& cfg) {
  std::string path = preparedStatePath(cfg);
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    // Only a file that does not exist counts as nothing prepared; other read errors, such as
    // denied access, go to the caller.
    if (base::IsNotExist(data.error())) return LoadedPrepared{};
    return data.error();
  }
  auto doc = base::DecodeStrict(*data);
  if (!doc.ok()) return base::Wrap(doc.error(), "decode prepared engine state");
  auto state = PreparedStateFromJson(*doc);
  if (!state.ok()) return base::Wrap(state.error(), "decode prepared engine state");
  // Either a boot session id or a start time is enough; the record is refused only when both are
  // missing.
  if (state->BootSessionID.empty() && base::IsZeroTime(state->StartedAt)) {
    return base::New("prepared engine state lacks boot ownership; refusing untracked cleanup");
  }
  return LoadedPrepared{std::move(*state), true};
}

// Works on a copy, so `cfg` keeps its own address and secret; all other settings carry over
// unchanged.
config::Config PreparedConfig(const config::Config& cfg, const PreparedState& state) {
  config::Config out = cfg;
  out.Mihomo.APIAddr = state.APIAddr;
  out.Mihomo.Secret = state.Secret;
  return out;
}

}  // namespace nimbrel::mihomo
