#include "internal/controlapi/store/operation.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

using base::Json;

Operation newOperation(std::string id, std::string kind) {
  base::Time now = base::Now();
  Operation op;
  op.SchemaVersion = 1;
  op.ID = std::move(id);
  op.Kind = std::move(kind);
  op.State = "running";
  op.Phase = "waiting_helper";
  op.PhaseStartedAt = now;
  op.CreatedAt = now;
  op.UpdatedAt = now;
  return op;
}

bool validOperationID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Json ToJson(const Operation& op) {
  Json j = Json::object();
  j["schema_version"] = op.SchemaVersion;
  j["id"] = op.ID;
  j["kind"] = op.Kind;
  j["state"] = op.State;
  if (!op.Error.empty()) j["error"] = op.Error;
  if (!op.Phase.empty()) j["phase"] = op.Phase;
  j["phase_started_at"] = detail::TimeJson(op.PhaseStartedAt);
  if (!op.Notices.empty()) j["notices"] = detail::TextsJson(op.Notices);
  j["created_at"] = detail::TimeJson(op.CreatedAt);
  j["updated_at"] = detail::TimeJson(op.UpdatedAt);
  return j;
}

base::Status FromJson(const Json& j, Operation& op) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.Operation");
  detail::RecordReader r(j, "controlapi.Operation");
  r.Int("schema_version", op.SchemaVersion);
  r.Text("id", op.ID);
  r.Text("kind", op.Kind);
  r.Text("state", op.State);
  r.Text("error", op.Error);
  r.Text("phase", op.Phase);
  r.Time("phase_started_at", op.PhaseStartedAt);
  r.Texts("notices", op.Notices);
  r.Time("created_at", op.CreatedAt);
  r.Time("updated_at", op.UpdatedAt);
  return r.status();
}

}  // namespace nimbrel::controlapi
