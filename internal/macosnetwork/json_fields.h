// Lenient readers of the package's JSON records: unknown keys skipped, null read as empty, a value of
// the wrong kind refused with encoding/json's wording.
#pragma once

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::macosnetwork::detail {

base::Result<std::string> StringField(const base::Json& j, const char* key);
base::Result<bool> BoolField(const base::Json& j, const char* key);
base::Result<std::vector<std::string>> StringListField(const base::Json& j, const char* key);
base::Status RequireObject(const base::Json& j, const char* type);

}  // namespace nimbrel::macosnetwork::detail

#define NIMBREL_JSON_FIELD(dst, expr) \
  {                                   \
    auto v_ = (expr);                 \
    if (!v_) return v_.error();       \
    dst = std::move(*v_);             \
  }
