/*
 * Turns a JSON status record into a typed one, derives an indicator and a quit permission from it,
 * and keeps the latest result for the desktop. Run repeats Refresh, which reads, validates and
 * publishes a snapshot, then waits for as long as interval() works out. op_ serialises Refresh and
 * SetSleep from the read or write through to the callback, so callbacks arrive in sequence order.
 * mu_ guards the shared snapshot, failure count and rapid flag, and is taken after op_ where both
 * are needed.
 */
#include "apps/desktop/menustatus/status.h"

#include <algorithm>
#include <array>

namespace nimbrel::desktop::menustatus {
namespace {

using base::Json;
using base::Result;
using namespace std::chrono_literals;

// Field readers in the manner of a JSON decoder into a typed record: an absent key or null keeps
// the zero value, a value of another type fails.
base::Error wrongType(std::string_view key, const Json& v, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into Go struct field Status.{} of type {}", base::JsonKind(v), key,
                      want);
}

// `is` tells the kind the field wants; `want` is its Go type in the failure.
template <class Value, class Out>
base::Status readField(const Json& j, std::string_view key, Out& out, bool (Json::*is)() const noexcept,
                       std::string_view want) {
  // `out` is assigned only after the kind check passes: {"drift":null} keeps false, while
  // {"drift":"yes"} fails and leaves `out` untouched.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!((*it).*is)()) return wrongType(key, *it, want);
  out = it->get<Value>();
  return {};
}

base::Status readText(const Json& j, std::string_view key, std::string& out) {
  return readField<std::string>(j, key, out, &Json::is_string, "string");
}

// Unlike readText, this keeps "absent" apart from "empty": a missing key leaves nullopt, while ""
// yields a set optional holding an empty string.
base::Status readOptionalText(const Json& j, std::string_view key, std::optional<std::string>& out) {
  return readField<std::string>(j, key, out, &Json::is_string, "string");
}

base::Status readBool(const Json& j, std::string_view key, bool& out) {
  return readField<bool>(j, key, out, &Json::is_boolean, "bool");
}

base::Status readInt(const Json& j, std::string_view key, int64_t& out) {
  return readField<int64_t>(j, key, out, &Json::is_number_integer, "int");
}

// Presentation states that Indicator() passes through unchanged; any other non-empty state, such
// as "paused", is shown as "unknown".
constexpr std::array<std::string_view, 12> kStates = {"running",  "stopped",    "unknown",    "recovery",
                                                      "starting", "stopping",   "changing",   "degraded",
                                                      "reloading", "recovering", "interrupted", "rolling_back"};

// Recovery stages that neither block quitting nor raise the recovery indicator, even while
// recovery_required is set.
constexpr std::array<std::string_view, 4> kSettledStages = {"prepared", "gateway_active", "client_validated",
                                                            "client_validation_skipped"};

}  // namespace

// The stage matters only while recovery is required. A required recovery with no stage, or one
// outside kSettledStages, needs attention.
bool Status::RecoveryNeedsAttention() const {
  if (!recovery_required) return false;
  if (!recovery_stage) return true;
  return std::find(kSettledStages.begin(), kSettledStages.end(), *recovery_stage) == kSettledStages.end();
}

// mihomo is matched by prefix because its text may carry detail, as in "running, pid 4". This is
// not the opposite of ServicesStopped(): with empty service fields and a stopped gateway, both
// return false.
bool Status::ServicesActive() const {
  return gateway == "running" || gateway == "degraded" || dhcp == "running" || mihomo.starts_with("running") ||
         pf_anchor == "loaded";
}

// Each of these fields must name a stopped or disabled state explicitly, so a field missing from
// the record makes the answer false.
bool Status::ServicesStopped() const {
  return (dhcp == "stopped" || dhcp == "disabled") && mihomo == "stopped" &&
         (pf_anchor == "unloaded" || pf_anchor == "disabled");
}

// The gateway must say "stopped" outright, but a missing dhcp, mihomo or pf_anchor does not block
// quitting, since ServicesActive() looks for positive signs of activity.
bool Status::CanQuit() const {
  return !presentation.Busy && (presentation.State.empty() || presentation.State == "stopped") &&
         gateway == "stopped" && !ServicesActive() && !RecoveryNeedsAttention();
}

// The order of the checks sets the precedence: a presentation state overrides everything, then
// pending recovery, then the gateway. "stopped" is tested before the take-over fields, so a
// stopped gateway with a failed IPv4 take-over stays "stopped", while a running one becomes
// "degraded".
std::string Status::Indicator() const {
  if (!presentation.State.empty()) {
    bool known = std::find(kStates.begin(), kStates.end(), presentation.State) != kStates.end();
    return known ? presentation.State : "unknown";
  }
  if (RecoveryNeedsAttention()) return "recovery";
  if (gateway == "stopped") return "stopped";
  if (gateway == "degraded" || ipv4_takeover == "failed" || ipv6_takeover == "failed") return "degraded";
  if (gateway == "running") return "running";
  return "unreachable";
}

Result<SleepPrevention> DecodeSleepPrevention(const Json& j) {
  SleepPrevention s;
  // Null decodes to the defaults, which lets DecodeStatus pass a null sleep_prevention straight
  // in.
  if (j.is_null()) return s;
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into SleepPrevention", base::JsonKind(j));
  NIMBREL_TRY(readBool(j, "enabled", s.enabled));
  NIMBREL_TRY(readBool(j, "active", s.active));
  NIMBREL_TRY(readOptionalText(j, "error", s.error));
  return s;
}

Json ToJson(const SleepPrevention& s) {
  Json j = {{"enabled", s.enabled}, {"active", s.active}};
  if (s.error && !s.error->empty()) j["error"] = *s.error;
  return j;
}

// The first field that fails ends the decoding with its error, so a caller gets a complete record
// or none.
Result<Status> DecodeStatus(const Json& j) {
  if (!j.is_object()) return base::Errorf("json: cannot unmarshal {} into Go value of type Status", base::JsonKind(j));
  Status s;
  if (auto it = j.find("presentation"); it != j.end() && !it->is_null()) {
    s.presentation = NIMBREL_TRY(gatewayview::StatusFromJson(*it));
  }
  NIMBREL_TRY(readInt(j, "schema_version", s.schema_version));
  NIMBREL_TRY(readText(j, "revision", s.revision));
  NIMBREL_TRY(readText(j, "gateway", s.gateway));
  NIMBREL_TRY(readText(j, "topology", s.topology));
  NIMBREL_TRY(readText(j, "lan_ip", s.lan_ip));
  NIMBREL_TRY(readText(j, "dhcp", s.dhcp));
  NIMBREL_TRY(readText(j, "mihomo", s.mihomo));
  NIMBREL_TRY(readText(j, "tun", s.tun));
  NIMBREL_TRY(readOptionalText(j, "tun_interface", s.tun_interface));
  NIMBREL_TRY(readText(j, "pf_anchor", s.pf_anchor));
  NIMBREL_TRY(readText(j, "forwarding", s.forwarding));
  NIMBREL_TRY(readText(j, "ipv4_takeover", s.ipv4_takeover));
  NIMBREL_TRY(readText(j, "ipv6_takeover", s.ipv6_takeover));
  NIMBREL_TRY(readInt(j, "client_count", s.client_count));
  NIMBREL_TRY(readOptionalText(j, "devices_error", s.devices_error));
  NIMBREL_TRY(readBool(j, "drift", s.drift));
  NIMBREL_TRY(readBool(j, "doctor_healthy", s.doctor_healthy));
  NIMBREL_TRY(readBool(j, "recovery_required", s.recovery_required));
  NIMBREL_TRY(readOptionalText(j, "recovery_stage", s.recovery_stage));
  NIMBREL_TRY(readOptionalText(j, "error_code", s.error_code));
  if (auto it = j.find("warnings"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return wrongType("warnings", *it, "[]string");
    for (const Json& w : *it) {
      // One element that is not a string, null included, fails the whole record.
      if (!w.is_string()) return wrongType("warnings", w, "string");
      s.warnings.push_back(w.get<std::string>());
    }
  }
  if (auto it = j.find("sleep_prevention"); it != j.end()) {
    s.sleep_prevention = NIMBREL_TRY(DecodeSleepPrevention(*it));
  }
  // Absent or null preferences keep the empty object from the default, so ToJson writes {} rather
  // than null.
  if (auto it = j.find("ui_preferences"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return wrongType("ui_preferences", *it, "object");
    s.ui_preferences = *it;
  }
  return s;
}

// Unset optional fields are left out, while the plain fields are written even when empty or zero.
// An optional holding "" is still written.
Json ToJson(const Status& s) {
  Json j;
  j["presentation"] = gatewayview::ToJson(s.presentation);
  j["schema_version"] = s.schema_version;
  j["revision"] = s.revision;
  j["gateway"] = s.gateway;
  j["topology"] = s.topology;
  j["lan_ip"] = s.lan_ip;
  j["dhcp"] = s.dhcp;
  j["mihomo"] = s.mihomo;
  j["tun"] = s.tun;
  if (s.tun_interface) j["tun_interface"] = *s.tun_interface;
  j["pf_anchor"] = s.pf_anchor;
  j["forwarding"] = s.forwarding;
  j["ipv4_takeover"] = s.ipv4_takeover;
  j["ipv6_takeover"] = s.ipv6_takeover;
  j["client_count"] = s.client_count;
  if (s.devices_error) j["devices_error"] = *s.devices_error;
  j["drift"] = s.drift;
  j["doctor_healthy"] = s.doctor_healthy;
  j["recovery_required"] = s.recovery_required;
  if (s.recovery_stage) j["recovery_stage"] = *s.recovery_stage;
  if (s.error_code) j["error_code"] = *s.error_code;
  j["warnings"] = s.warnings;
  j["sleep_prevention"] = ToJson(s.sleep_prevention);
  j["ui_preferences"] = s.ui_preferences;
  return j;
}

Json ToJson(const Snapshot& s) {
  return Json{{"status", s.status ? ToJson(*s.status) : Json(nullptr)},
              {"indicator", s.indicator},
              {"sequence", s.sequence},
              {"can_quit", s.can_quit}};
}

Monitor::Monitor(Reader read, Changed changed, pacing::WaitFunc wait)
    : read_(std::move(read)), changed_(std::move(changed)), wait_(std::move(wait)) {}

Snapshot Monitor::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

// op_ stays held until the callback returns, so the callback must not call Refresh or SetSleep on
// this monitor; Snapshot() is fine because mu_ is free by then.
Snapshot Monitor::Refresh(const base::Context& ctx) {
  std::lock_guard op(op_);
  Result<Status> read = [&] {
    auto [limited, cancel] = base::WithTimeout(ctx, 8s);
    auto r = read_(limited);
    cancel();
    return r;
  }();
  menustatus::Snapshot out;
  bool startedBusy = false;
  {
    std::lock_guard lock(mu_);
    // Must be read before the status is reset below, or every busy read would look like a newly
    // started operation.
    bool wasBusy = snapshot_.status && snapshot_.status->presentation.Busy;
    ++snapshot_.sequence;
    // The old record is dropped before the new one is judged, so after a failed read the snapshot
    // has no status and quitting is refused.
    snapshot_.status.reset();
    snapshot_.can_quit = false;
    // A record that decodes can still count as a failed read: {"schema_version":1} alone names
    // neither a gateway nor a presentation state.
    bool valid = read.ok() && read->schema_version == 1 && (!read->gateway.empty() || !read->presentation.State.empty());
    if (valid) {
      failures_ = 0;
      auto status = std::make_shared<const Status>(std::move(*read));
      snapshot_.indicator = status->Indicator();
      snapshot_.can_quit = status->CanQuit();
      snapshot_.status = std::move(status);
    } else {
      ++failures_;
      snapshot_.indicator = "unreachable";
    }
    // Only the change from not busy to busy counts; signalling on each busy read would make the
    // loop wake itself without pause.
    startedBusy = snapshot_.status && snapshot_.status->presentation.Busy && !wasBusy;
    out = snapshot_;
  }
  // If another task did this refresh while the loop sleeps through, say, 15 s, the wake cuts that
  // wait short so that polling moves to 1 s.
  if (startedBusy) wake_.Signal();
  if (changed_) changed_(out);
  return out;
}

Result<SleepPrevention> Monitor::SetSleep(const base::Context& ctx, const SleepWriter& write) {
  std::lock_guard op(op_);
  Result<SleepPrevention> written = [&] {
    auto [limited, cancel] = base::WithTimeout(ctx, 8s);
    auto r = write(limited);
    cancel();
    return r;
  }();
  // A failed write returns before the sequence moves and without a callback.
  if (!written.ok()) return written.error();
  menustatus::Snapshot out;
  {
    std::lock_guard lock(mu_);
    if (snapshot_.status) {
      // Holders of earlier snapshots keep the record they were given.
      auto copy = std::make_shared<Status>(*snapshot_.status);
      copy->sleep_prevention = *written;
      snapshot_.status = std::move(copy);
    }
    // The sequence moves and the callback runs even when there is no record to update.
    ++snapshot_.sequence;
    out = snapshot_;
  }
  if (changed_) changed_(out);
  return written;
}

void Monitor::SetRapid(bool rapid) {
  {
    std::lock_guard lock(mu_);
    rapid_ = rapid;
  }
  // Signalled even if the value did not change. The flag is stored first, so the woken loop
  // computes its next delay from the new value.
  wake_.Signal();
}

base::Clock::duration Monitor::interval() const {
  std::lock_guard lock(mu_);
  base::Clock::duration d;
  if (snapshot_.status && snapshot_.status->presentation.Busy) {
    d = 1s;
  } else if (snapshot_.indicator == "unknown" || snapshot_.indicator == "degraded" || rapid_) {
    d = 2s;
  } else {
    d = 15s;
  }
  // A failed read clears the status, so doubling starts from 2 s (panel open) or 15 s. Three
  // failures give 2 s × 8 = 16 s; two give 15 s × 4 = 60 s, and a third would reach 120 s but is
  // cut to 60 s. The limit of four also keeps a long outage from overflowing the duration.
  for (int i = 0; i < std::min(failures_, 4); ++i) d *= 2;
  return std::min<base::Clock::duration>(d, 60s);
}

void Monitor::Run(const base::Context& ctx) {
  // Reading comes before waiting, so each delay reflects the newest result. A timer and a wake
  // both lead to another read; a context that has already ended causes none.
  while (!ctx.Done()) {
    Refresh(ctx);
    if (wait_(ctx, interval(), wake_) == pacing::WaitEnd::kDone) return;
  }
}

}  // namespace nimbrel::desktop::menustatus
