/*
 * Decodes JSON bodies into the request records of the monitoring endpoints. Each DecodeRecord
 * accepts null and leaves the record as it was; otherwise it passes the keys it knows to
 * ObjectFields and then reads them one by one. The first error ends the decoding and is returned.
 */
#include "internal/controlapi/monitoring/requests.h"

#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi {
namespace {

base::Status stringListField(const base::Json& obj, std::string_view key, std::string_view record,
                             std::vector<std::string>& out) {
  auto it = obj.find(key);
  // A missing key and an explicit null both succeed and keep the old value of `out`.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return fieldTypeError(*it, record, key, "[]string");
  // Collected aside, so that ["a", 1] fails without leaving "a" in `out`. An empty array does
  // replace the old list.
  std::vector<std::string> list;
  for (const base::Json& v : *it) {
    if (!v.is_string()) return fieldTypeError(v, record, key, "string");
    list.push_back(v.get<std::string>());
  }
  out = std::move(list);
  return {};
}

}  // namespace

base::Status DecodeRecord(const base::Json& j, ConnectivityTestRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"target_ids"}, "Go value of type controlapi.ConnectivityTestRequest"));
  return stringListField(j, "target_ids", "ConnectivityTestRequest", r.TargetIDs);
}

base::Status DecodeRecord(const base::Json& j, ProxyHealthTestRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"names"}, "Go value of type controlapi.ProxyHealthTestRequest"));
  return stringListField(j, "names", "ProxyHealthTestRequest", r.Names);
}

base::Status DecodeRecord(const base::Json& j, SelectionRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"policy"}, "Go value of type controlapi.SelectionRequest"));
  return stringField(j, "policy", "SelectionRequest", r.Policy);
}

base::Status DecodeRecord(const base::Json& j, LocalRoutingRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"mode", "global_policy"}, "Go value of type controlapi.LocalRoutingRequest"));
  // Mode may already be set when global_policy fails, so the record is not to be used after an
  // error.
  NIMBREL_TRY(stringField(j, "mode", "LocalRoutingRequest", r.Mode));
  return stringField(j, "global_policy", "LocalRoutingRequest", r.GlobalPolicy);
}

}  // namespace nimbrel::controlapi
