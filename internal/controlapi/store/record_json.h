// Reading and writing the control service's stored JSON records.
//
// Each record lists its fields once (base/json_fields.h). Stored records are read the way Go's
// encoding/json fills a struct, because the files may have been written by an older or newer service:
// keys match without regard to letter case and unknown keys are skipped. Times are RFC 3339 with
// fractional seconds, in UTC.
#pragma once

#include "internal/base/json_fields.h"
#include "internal/base/json_record.h"

namespace nimbrel::controlapi::detail {

using base::NotA;

// How stored records are read.
inline constexpr base::ReadOptions kStoredRecord{.keys = base::RecordReader::Keys::FoldCase};

}  // namespace nimbrel::controlapi::detail
