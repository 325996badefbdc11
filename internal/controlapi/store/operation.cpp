/*
 * Builds, checks and stores the record that tracks an operation: a new one starts in the running
 * state, and one field table drives both writing it to JSON and reading it back, so the two
 * directions can't drift apart.
 */
#include "internal/controlapi/store/operation.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

using base::Json;

Operation newOperation(std::string id, std::string kind) {
  // One clock reading fills all three times, so they are equal in a fresh record.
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

// Accepts 1 to 128 ASCII letters, digits, '-' or '_'. "op-1_A" passes; "../x" fails at its first
// dot, so an accepted ID holds no path separator.
bool validOperationID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

constexpr auto JsonFields(std::type_identity<Operation>) {
  using base::Field;
  return base::RecordFields("controlapi.Operation",
                            Field("schema_version", &Operation::SchemaVersion),
                            Field("id", &Operation::ID),
                            Field("kind", &Operation::Kind),
                            Field("state", &Operation::State),
                            Field("error", &Operation::Error).OmitEmpty(),
                            Field("phase", &Operation::Phase).OmitEmpty(),
                            Field("phase_started_at", &Operation::PhaseStartedAt),
                            Field("notices", &Operation::Notices).OmitEmpty(),
                            Field("created_at", &Operation::CreatedAt),
                            Field("updated_at", &Operation::UpdatedAt));
}

Json ToJson(const Operation& op) { return base::WriteRecord(op); }

base::Status FromJson(const Json& j, Operation& op) { return base::ReadRecord(j, op, detail::kStoredRecord); }

}  // namespace nimbrel::controlapi
