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

constexpr auto JsonFields(std::type_identity<RecoveryState>) {
  using base::Field;
  using S = RecoveryState;
  using Snapshot = std::optional<macosnetwork::Snapshot>;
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
      Field(
          "network_snapshot", &S::NetworkSnapshot,
          [](const Snapshot& snapshot) { return snapshot ? macosnetwork::ToJson(*snapshot) : Json(nullptr); },
          [](base::RecordReader& in, std::string_view key, Snapshot& snapshot) {
            in.Record(key, snapshot, &SnapshotFromJson);
          })
          .OmitEmpty(),
      Field("client_validation_skipped", &S::ClientValidationSkipped).OmitEmpty(),
      Field("required", &S::Required),
      Field("updated_at", &S::UpdatedAt));
}

Json ToJson(const RecoveryState& s) { return base::WriteRecord(s); }

base::Status FromJson(const Json& j, RecoveryState& s) { return base::ReadRecord(j, s, detail::kStoredRecord); }

}  // namespace nimbrel::controlapi
