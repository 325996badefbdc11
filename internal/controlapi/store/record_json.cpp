/*
 * Turns times and text lists into JSON values for the stored records.
 */
#include "internal/controlapi/store/record_json.h"


namespace nimbrel::controlapi::detail {

using base::Json;

Json TimeJson(base::Time t) { return base::FormatRFC3339Nano(t); }

Json TextsJson(const std::vector<std::string>& texts) {
  // Starting from an array keeps an empty list as [] instead of null.
  Json out = Json::array();
  for (const std::string& t : texts) out.push_back(t);
  return out;
}

}  // namespace nimbrel::controlapi::detail
