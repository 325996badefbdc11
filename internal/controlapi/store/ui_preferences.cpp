#include "internal/controlapi/store/ui_preferences.h"

#include "internal/controlapi/store/record_json.h"

namespace nimbrel::controlapi {

bool validUILanguage(std::string_view language) {
  return language == "system" || language == "zh-Hans" || language == "en";
}

base::Json ToJson(const UIPreferences& prefs) {
  base::Json j = base::Json::object();
  j["schema_version"] = prefs.SchemaVersion;
  j["language"] = prefs.Language;
  return j;
}

base::Status FromJson(const base::Json& j, UIPreferences& prefs) {
  if (j.is_null()) return {};
  if (!j.is_object()) return detail::NotA(j, "controlapi.UIPreferences");
  detail::RecordReader r(j, "controlapi.UIPreferences");
  r.Int("schema_version", prefs.SchemaVersion);
  r.Text("language", prefs.Language);
  return r.status();
}

}  // namespace nimbrel::controlapi
