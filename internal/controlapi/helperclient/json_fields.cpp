/*
 * Decodes into a temporary and moves it to `out` at the end, so a wrong JSON type or malformed
 * base64 reaches the caller through the record reader while the old value stays.
 */
#include "internal/controlapi/helperclient/json_fields.h"

#include "internal/controlapi/helperclient/runners.h"

namespace nimbrel::controlapi::detail {

void ReadBase64(base::RecordReader& record, std::string_view key, std::string& out) {
  const base::Json* v = record.Find(key);
  if (!v) return;
  if (!v->is_string()) return record.Fail(*v, key, "[]uint8");
  auto bytes = DecodeBase64(v->get_ref<const std::string&>());
  if (!bytes) return record.KeepError(bytes.error());
  out = std::move(*bytes);
}

}  // namespace nimbrel::controlapi::detail
