/*
 * Builds the switches from defaults, then the environment, then the JSON control file, so the file
 * wins where both set a key. Both sources go through Apply, which ignores keys it does not know.
 * Each load starts afresh, so a key taken out of the file falls back to its environment value or
 * default. CurrentSwitches keeps the last result behind a mutex and hands out shared read-only
 * snapshots, so a reload never changes one that a caller still holds.
 */
#include "testing/stubcore/switches.h"

#include <cstdlib>
#include <mutex>


#include "internal/base/files.h"
#include "internal/base/flags.h"
#include "internal/base/text.h"

namespace nimbrel::stubcore {
namespace {

using base::Json;

// Callers pass the present value as fallback, so unreadable text changes nothing. Fractions of a
// millisecond are cut off: 1500us gives 1 ms.
std::chrono::milliseconds Duration(const std::string& text, std::chrono::milliseconds fallback) {
  auto d = base::ParseDuration(text);
  if (!d.ok()) return fallback;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d);
}

// Unlike Duration, text that can't be parsed gives false and does not keep the earlier value.
bool Flag(const std::string& text) {
  auto b = base::ParseBool(text);
  return b.ok() && *b;
}

// Applies one setting given as text (environment) or JSON (control file).
void Apply(Switches& s, const std::string& key, const Json& v) {
  // Brings both sources to one text form. Null, arrays and objects become empty text, so a null in
  // the control file clears a text switch set by the environment.
  auto text = [&]() -> std::string {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    if (v.is_number()) return v.dump();
    return "";
  };
  // The result replaces the earlier set rather than adding to it; entries that are not strings are
  // skipped.
  auto names = [&]() {
    std::set<std::string> out;
    if (v.is_array()) {
      for (const auto& x : v) {
        if (x.is_string()) out.insert(x.get<std::string>());
      }
    } else if (v.is_string()) {
      // The environment has no lists, so there a value holds one group name per line.
      for (auto& part : base::SplitLines(v.get<std::string>())) out.insert(part);
    }
    return out;
  };
  // Where a branch also tests the JSON type, a value of the wrong type matches no branch and the
  // earlier value stays.
  if (key == "test_fail") s.test_fail = text();
  else if (key == "test_delay") s.test_delay = Duration(text(), s.test_delay);
  else if (key == "ignore_sigterm") s.ignore_sigterm = Flag(text());
  else if (key == "exit_after") s.exit_after = Duration(text(), s.exit_after);
  else if (key == "exit_message") s.exit_message = text();
  else if (key == "refuse_run") s.refuse_run = text();
  else if (key == "dns") s.dns = text();
  else if (key == "tun_error") s.tun_error = text();
  else if (key == "tun_delay") s.tun_delay = Duration(text(), s.tun_delay);
  else if (key == "listener_error") s.listener_error = text();
  else if (key == "listener_delay") s.listener_delay = Duration(text(), s.listener_delay);
  else if (key == "api_late") s.api_late = Duration(text(), s.api_late);
  else if (key == "api_delay") s.api_delay = Duration(text(), s.api_delay);
  else if (key == "api_refuse") s.api_refuse = Flag(text());
  else if (key == "empty_version") s.empty_version = Flag(text());
  else if (key == "configs_without_tun") s.configs_without_tun = Flag(text());
  else if (key == "serve_mixed") s.serve_mixed = Flag(text());
  else if (key == "select_fail") s.select_fail = names();
  else if (key == "select_ignore") s.select_ignore = names();
  else if (key == "upload_total" && v.is_number_integer()) s.upload_total = v.get<int64_t>();
  else if (key == "download_total" && v.is_number_integer()) s.download_total = v.get<int64_t>();
  else if (key == "delays" && v.is_object()) s.delays = v;
  else if (key == "delay_log") s.delay_log = text();
  else if (key == "connections" && v.is_array()) s.connections = v;
  else if (key == "provider_proxies" && v.is_object()) s.provider_proxies = v;
  else if (key == "rule_counts" && v.is_object()) s.rule_counts = v;
  else if (key == "mixed_hosts" && v.is_object()) s.mixed_hosts = v;
}

// Keys looked up in the environment; others that Apply knows, such as api_refuse, come from the
// control file alone. A new environment switch needs an entry here and a branch in Apply.
constexpr const char* kEnvKeys[] = {"test_fail",  "test_delay",     "ignore_sigterm", "exit_after",
                                    "exit_message", "refuse_run", "dns",          "tun_error",      "tun_delay",
                                    "listener_error", "listener_delay", "api_late",   "api_delay",
                                    "empty_version", "configs_without_tun", "select_fail", "select_ignore",
                                    "serve_mixed"};

}  // namespace

Switches LoadSwitches() {
  Switches s;
  for (const char* key : kEnvKeys) {
    std::string name = "STUBCORE_";
    // test_fail becomes STUBCORE_TEST_FAIL. The cast matters because toupper is undefined for
    // negative char values.
    for (const char* c = key; *c; ++c) name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    // A variable that is set but empty is applied too, so it can blank a default such as
    // exit_message.
    if (const char* v = std::getenv(name.c_str())) Apply(s, key, Json(v));
  }
  if (const char* path = std::getenv("STUBCORE_CONTROL"); path && *path) {
    auto data = base::ReadFile(path);
    if (data.ok()) {
      auto doc = base::DecodeStrict(*data);
      if (doc.ok() && doc->is_object()) {
        for (const auto& [k, v] : doc->items()) Apply(s, k, v);
      }
    }
  }
  return s;
}

std::shared_ptr<const Switches> CurrentSwitches() {
  static std::mutex mu;
  static std::shared_ptr<const Switches> cached;
  static std::string cachedControl;
  static uint64_t generations = 0;
  // Reading the file is cheap beside parsing it; its bytes, not its times, tell whether it changed.
  std::string control;
  bool readable = false;
  if (const char* path = std::getenv("STUBCORE_CONTROL"); path && *path) {
    if (auto data = base::ReadFile(path); data.ok()) {
      control = std::move(*data);
      readable = true;
    }
  }
  std::lock_guard lock(mu);
  // Only a readable, unchanged control file hits the cache; without one, each call loads again and
  // gets a new generation.
  if (cached && readable && control == cachedControl) return cached;
  Switches fresh = LoadSwitches();
  fresh.generation = ++generations;
  cached = std::make_shared<const Switches>(std::move(fresh));
  cachedControl = readable ? std::move(control) : std::string();
  return cached;
}

}  // namespace nimbrel::stubcore
