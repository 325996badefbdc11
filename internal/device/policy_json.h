// Reading of the policy records from parsed JSON, shared by the policy file and the applied snapshot
// (which reads leniently). Used only inside package device.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/device/policy.h"

namespace nimbrel::device {

// Exactly one JSON document: a second complete document is "expected one JSON document", trailing text
// that is no JSON gets the parser's own message.
base::Result<base::Json> ParseOneDocument(std::string_view data);

namespace jsonread {
base::Status ReadRuleMatch(const base::Json& v, RuleMatch& m, const std::string& path, bool strict);
base::Status ReadPolicySet(const base::Json& v, PolicySet& set, const std::string& path, bool strict);
}  // namespace jsonread

}  // namespace nimbrel::device
