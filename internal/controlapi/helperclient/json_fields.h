// Byte fields of the helper socket records: padded base64 text, as Go's encoding/json writes []byte.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json_record.h"

namespace nimbrel::controlapi::detail {

// Reads `key` of the record into `out` as decoded bytes; a missing or null key leaves `out` alone, and
// text that is not canonical base64 is the reader's failure.
void ReadBase64(base::RecordReader& record, std::string_view key, std::string& out);

}  // namespace nimbrel::controlapi::detail
