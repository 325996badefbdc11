#include "internal/controlapi/store/recovery.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

using base::Json;

namespace {

base::Status SnapshotFromJson(const Json& j, macosnetwork::Snapshot& snapshot) {
  auto r = macosnetwork::SnapshotFromJson(j);
  if (!r) return r.error();
  snapshot = std::move(*r);
  return {};
}

}  // namespace

Json ToJson(const RecoveryState& s) {
  Json j = Json::object();
  j["schema_version"] = s.SchemaVersion;
  j["stage"] = s.Stage;
  if (!s.Topology.empty()) j["topology"] = s.Topology;
  if (!s.NetworkService.empty()) j["network_service"] = s.NetworkService;
  if (!s.OriginalIPv4.empty()) j["original_ipv4"] = s.OriginalIPv4;
  if (!s.OriginalRouter.empty()) j["original_router"] = s.OriginalRouter;
  if (!s.RecoveryNotes.empty()) j["recovery_notes"] = s.RecoveryNotes;
  if (s.NetworkSnapshot) j["network_snapshot"] = macosnetwork::ToJson(*s.NetworkSnapshot);
  if (s.ClientValidationSkipped) j["client_validation_skipped"] = true;
  j["required"] = s.Required;
  j["updated_at"] = detail::TimeJson(s.UpdatedAt);
  return j;
}

base::Status FromJson(const Json& j, RecoveryState& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.RecoveryState");
  detail::RecordReader r(j, "controlapi.RecoveryState");
  r.Int("schema_version", s.SchemaVersion);
  r.Text("stage", s.Stage);
  r.Text("topology", s.Topology);
  r.Text("network_service", s.NetworkService);
  r.Text("original_ipv4", s.OriginalIPv4);
  r.Text("original_router", s.OriginalRouter);
  r.Text("recovery_notes", s.RecoveryNotes);
  r.Record("network_snapshot", s.NetworkSnapshot, &SnapshotFromJson);
  r.Bool("client_validation_skipped", s.ClientValidationSkipped);
  r.Bool("required", s.Required);
  r.Time("updated_at", s.UpdatedAt);
  return r.status();
}

}  // namespace nimbrel::controlapi
