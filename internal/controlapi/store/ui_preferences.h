// UIPreferences: the user-interface preferences, stored as "preferences.json" and carried in API records.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::controlapi {

struct UIPreferences {
  int64_t SchemaVersion = 0;  // 1 whenever written or returned by the store
  std::string Language;       // "system", "zh-Hans" or "en"

  friend bool operator==(const UIPreferences&, const UIPreferences&) = default;
};

// One of "system", "zh-Hans", "en" (exact spelling).
bool validUILanguage(std::string_view language);

base::Json ToJson(const UIPreferences& prefs);
// Decodes over `prefs`: keys absent from the document keep their values.
base::Status FromJson(const base::Json& j, UIPreferences& prefs);

}  // namespace nimbrel::controlapi
