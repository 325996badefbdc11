/*
 * Holds the JSON field table of the user-interface preferences, the conversions built on it, and
 * the check for accepted language values. Decoding does not call that check, so validUILanguage
 * has to be called separately.
 */
#include "internal/controlapi/store/ui_preferences.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

bool validUILanguage(std::string_view language) {
  // The comparison is case-sensitive: "en" passes, "EN" and an empty string do not.
  return language == "system" || language == "zh-Hans" || language == "en";
}

constexpr auto JsonFields(std::type_identity<UIPreferences>) {
  return base::RecordFields("controlapi.UIPreferences",
                            base::Field("schema_version", &UIPreferences::SchemaVersion),
                            base::Field("language", &UIPreferences::Language));
}

base::Json ToJson(const UIPreferences& prefs) { return base::WriteRecord(prefs); }

base::Status FromJson(const base::Json& j, UIPreferences& prefs) {
  return base::ReadRecord(j, prefs, detail::kStoredRecord);
}

}  // namespace nimbrel::controlapi
