// The request records of the room's endpoints, decoded strictly (unknown keys refused, Go's
// messages for wrong types).
#pragma once

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::controlapi {

struct ConnectivityTestRequest {
  std::vector<std::string> TargetIDs;
};
struct ProxyHealthTestRequest {
  std::vector<std::string> Names;
};
struct SelectionRequest {
  std::string Policy;
};
struct LocalRoutingRequest {
  std::string Mode;
  std::string GlobalPolicy;
};

base::Status DecodeRecord(const base::Json& j, ConnectivityTestRequest& r);
base::Status DecodeRecord(const base::Json& j, ProxyHealthTestRequest& r);
base::Status DecodeRecord(const base::Json& j, SelectionRequest& r);
base::Status DecodeRecord(const base::Json& j, LocalRoutingRequest& r);

}  // namespace nimbrel::controlapi
