/*
 * Converts the gateway presentation to JSON and back. Empty texts are left out on writing and an
 * absent key keeps its default on reading, so a value survives the round trip unchanged.
 */
#include "internal/gatewayview/status.h"

namespace nimbrel::gatewayview {

base::Json ToJson(const Status& s) {
  base::Json j = base::Json::object();
  j["state"] = s.State;
  if (!s.Reason.empty()) j["reason"] = s.Reason;
  if (!s.Phase.empty()) j["phase"] = s.Phase;
  if (!s.OperationID.empty()) j["operation_id"] = s.OperationID;
  j["busy"] = s.Busy;
  j["config_pending"] = s.ConfigPending;
  j["diagnosis_warning"] = s.DiagnosisWarning;
  return j;
}

base::Result<Status> StatusFromJson(const base::Json& j) {
  if (!j.is_object()) return base::New("gateway presentation must be a JSON object");
  Status s;
  // Absent and null both count as not given: {"state":null} succeeds and leaves State empty, while
  // {"state":5} fails with the key's name in the message.
  auto text = [&](const char* key, std::string& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_string()) return base::Errorf("gateway presentation {} must be a string", key);
    out = it->get<std::string>();
    return {};
  };
  auto flag = [&](const char* key, bool& out) -> base::Status {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return {};
    if (!it->is_boolean()) return base::Errorf("gateway presentation {} must be true or false", key);
    out = it->get<bool>();
    return {};
  };
  // The first failing key ends the read, so a caller gets either a complete Status or an error.
  NIMBREL_TRY(text("state", s.State));
  NIMBREL_TRY(text("reason", s.Reason));
  NIMBREL_TRY(text("phase", s.Phase));
  NIMBREL_TRY(text("operation_id", s.OperationID));
  NIMBREL_TRY(flag("busy", s.Busy));
  NIMBREL_TRY(flag("config_pending", s.ConfigPending));
  NIMBREL_TRY(flag("diagnosis_warning", s.DiagnosisWarning));
  return s;
}

}  // namespace nimbrel::gatewayview
