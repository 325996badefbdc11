// Reading and writing the control service's stored JSON records.
//
// Stored records are read the way Go's encoding/json fills a struct (base::RecordReader), because the
// files may have been written by an older or newer service: keys match without regard to letter case
// and unknown keys are skipped. Times are RFC 3339 with fractional seconds, in UTC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/json_record.h"
#include "internal/base/result.h"
#include "internal/base/text.h"

namespace nimbrel::controlapi::detail {

base::Json TimeJson(base::Time t);
using base::NotA;
base::Json TextsJson(const std::vector<std::string>& texts);

// How stored records with a field list (base/json_fields.h) are read: keys matched without regard to
// letter case, unknown ones skipped.
inline constexpr base::ReadOptions kStoredRecord{.keys = base::RecordReader::Keys::FoldCase};

// Stored records match keys as Go does, without regard to letter case, and skip unknown ones.
class RecordReader : public base::RecordReader {
 public:
  RecordReader(const base::Json& obj, std::string_view type)
      : base::RecordReader(obj, type, base::RecordReader::Keys::FoldCase) {}
};

}  // namespace nimbrel::controlapi::detail
