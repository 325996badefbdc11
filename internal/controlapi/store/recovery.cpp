/*
 * Converts the recovery record to and from JSON through a single field list, which both directions
 * share so that their keys cannot drift apart. Reading follows the stored-record rules and may
 * leave a partly filled record when it fails.
 */
#include "internal/controlapi/store/recovery.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

using base::Json;

constexpr auto JsonFields(std::type_identity<RecoveryState>) {
  using base::Field;
  using S = RecoveryState;
  // Keys are written in this order. "schema_version", "stage", "required" and "updated_at" are not
  // marked OmitEmpty, so they appear even when zero, empty or false.
  return base::RecordFields(
      "controlapi.RecoveryState",
      Field("schema_version", &S::SchemaVersion),
      Field("stage", &S::Stage),
      Field("topology", &S::Topology).OmitEmpty(),
      Field("network_service", &S::NetworkService).OmitEmpty(),
      Field("original_ipv4", &S::OriginalIPv4).OmitEmpty(),
      Field("original_router", &S::OriginalRouter).OmitEmpty(),
      Field("recovery_notes", &S::RecoveryNotes).OmitEmpty(),
      // The snapshot's JSON form belongs to the network package.
      base::RecordField("network_snapshot", &S::NetworkSnapshot, &macosnetwork::ToJson,
                        &macosnetwork::SnapshotFromJson)
          .OmitEmpty(),
      Field("client_validation_skipped", &S::ClientValidationSkipped).OmitEmpty(),
      Field("required", &S::Required),
      Field("updated_at", &S::UpdatedAt));
}

Json ToJson(const RecoveryState& s) { return base::WriteRecord(s); }

base::Status FromJson(const Json& j, RecoveryState& s) { return base::ReadRecord(j, s, detail::kStoredRecord); }

}  // namespace nimbrel::controlapi
