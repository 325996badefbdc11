/*
 * Answers HTTP requests from one JSON file and logs the changing ones in it. A handler checks the
 * body first and only then calls the fixture, which reloads the file under its mutex, works on
 * that copy and, for a change, saves it before replying. No content is cached between requests, so
 * a test may rewrite the file while the server runs. The store check is separate and belongs
 * before the routes are added.
 */
#include "testing/desktopsmoke/desktopsmoke.h"

#include <filesystem>

#include "internal/base/files.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::desktopsmoke {

using controlapi::Request;
using controlapi::ResponseWriter;
using controlapi::writeError;
using controlapi::writeJSON;
namespace {

constexpr size_t kBodyLimit = 64 << 10;

// Reading, decoding and shape errors all come back as one error, which the handlers turn into a
// 400. The object check lets them look fields up by name.
base::Result<base::Json> readObject(Request& r) {
  auto body = r.ReadBody(kBodyLimit);
  if (!body.ok()) return body.error();
  auto doc = base::DecodeStrict(*body, kBodyLimit);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::New("expected a JSON object");
  return std::move(*doc);
}

void badRequest(ResponseWriter& w, const base::Error& err) { writeError(w, 400, "invalid_request", err.Message()); }

}  // namespace

// A read error, an empty file, text that does not decode and a top level that is not an object all
// give an empty object, so every answer falls back to its default.
base::Json DesktopSmokeFixture::load() {
  auto data = base::ReadFileOptional(path_, 1 << 20);
  if (data.ok() && !data->empty()) {
    auto doc = base::DecodeStrict(*data, 1 << 20);
    if (doc.ok() && doc->is_object()) return std::move(*doc);
  }
  return base::Json::object();
}

// Best effort: the write status is dropped, so the reply is the same whether or not the write
// succeeded. Callers hold mu_ from load to save, or two requests could each drop the other's
// entry.
void DesktopSmokeFixture::save(const base::Json& doc) { (void)base::WriteFileAtomic(path_, base::EncodeFile(doc), 0600); }

// Changes only the copy in memory; the caller has to save it. A missing or non-array "calls" is
// replaced by an empty array first.
void DesktopSmokeFixture::record(base::Json& doc, base::Json call) {
  if (!doc["calls"].is_array()) doc["calls"] = base::Json::array();
  doc["calls"].push_back(std::move(call));
}

// The call is recorded and saved even when "lifecycle_error" is true, so a test also sees the
// commands that were answered with a failure.
base::Json DesktopSmokeFixture::lifecycle(const std::string& executable, const base::Json& arguments, bool& failed) {
  std::lock_guard lock(mu_);
  base::Json doc = load();
  record(doc, {{"lifecycle", {{"executable", executable}, {"arguments", arguments}}}});
  failed = doc.value("lifecycle_error", false);
  save(doc);
  return {{"ok", !failed}};
}

base::Json DesktopSmokeFixture::login() {
  std::lock_guard lock(mu_);
  base::Json doc = load();
  return {{"state", doc.value("login", std::string("disabled"))}};
}

// Writes the key that login() reads, so the next GET reports the change. For true, "calls" gains
// {"login": true} while the top-level "login" becomes "enabled".
base::Json DesktopSmokeFixture::setLogin(bool enabled) {
  std::lock_guard lock(mu_);
  base::Json doc = load();
  record(doc, {{"login", enabled}});
  doc["login"] = enabled ? "enabled" : "disabled";
  save(doc);
  return {{"state", doc["login"]}};
}

base::Json DesktopSmokeFixture::release() {
  std::lock_guard lock(mu_);
  base::Json doc = load();
  auto it = doc.find("release");
  // A stored release is returned as it stands, without filling in missing fields; the defaults
  // apply only when there is no object at all.
  if (it != doc.end() && it->is_object()) return *it;
  return {{"tag_name", ""}, {"html_url", ""}, {"draft", false}, {"prerelease", false}};
}

// The mode is only recorded and does not affect the outcome: with "uninstall" set to "cancel", the
// mode "keep-data" still gets "cancel".
base::Json DesktopSmokeFixture::uninstall(const std::string& mode) {
  std::lock_guard lock(mu_);
  base::Json doc = load();
  record(doc, {{"uninstall", mode}});
  save(doc);
  return {{"outcome", doc.value("uninstall", std::string("success"))}};
}

// Compares the paths as text first, which works even if the folders do not exist yet, then asks
// the file system, which sees through links.
base::Status CheckDesktopSmokeStore(const std::string& storeDir) {
  if (storeDir.empty()) return base::New("desktop smoke fixtures require an isolated --store");
  auto def = controlapi::defaultStoreDir();
  // With no default folder to compare against, any non-empty path is accepted.
  if (!def.ok()) return {};
  std::error_code ec;
  std::filesystem::path given = std::filesystem::absolute(storeDir, ec).lexically_normal();
  std::filesystem::path real = std::filesystem::path(*def).lexically_normal();
  // lexically_normal keeps a trailing slash, so "/a/b/" and "/a/b" would differ without this. The
  // size test leaves the root "/" intact.
  auto trim = [](std::filesystem::path p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  if (trim(given) == trim(real)) return base::New("desktop smoke fixtures require an isolated --store");
  // The same folder through a link is the user's real folder too.
  if (std::filesystem::equivalent(given, real, ec) && !ec)
    return base::New("desktop smoke fixtures require an isolated --store");
  return {};
}

// The same five pairs of method and path appear in the list and in the bindings below; keep the
// two in step.
void AddDesktopSmokeRoutes(controlapi::Options& options) {
  using enum controlapi::Listener;
  options.ExtraRoutes.insert(options.ExtraRoutes.end(), {
                                                            {"POST", "/api/v1/desktop-smoke/lifecycle", kLoopback},
                                                            {"GET", "/api/v1/desktop-smoke/login", kLoopback},
                                                            {"PUT", "/api/v1/desktop-smoke/login", kLoopback},
                                                            {"GET", "/api/v1/desktop-smoke/release", kLoopback},
                                                            {"POST", "/api/v1/desktop-smoke/uninstall", kLoopback},
                                                        });
  options.Routes.push_back([](controlapi::Server& s, controlapi::RouteBinder& b) {
    // Each handler holds a copy of the pointer, so the fixture outlives this callback and all of
    // them share one mutex.
    auto fixture = std::make_shared<DesktopSmokeFixture>(s.store->Dir());
    b.Bind("POST", "/api/v1/desktop-smoke/lifecycle", [fixture](ResponseWriter& w, Request& r) {
      auto doc = readObject(r);
      if (!doc.ok()) return badRequest(w, doc.error());
      if (base::Status st = base::ObjectFields(*doc, {"executable", "arguments"}, "lifecycleRequest"); !st.ok())
        return badRequest(w, st.error());
      auto exe = doc->find("executable");
      auto args = doc->find("arguments");
      // The executable must be a string. Absent or null arguments pass and become an empty array
      // below; a number or an object is refused.
      if (exe == doc->end() || !exe->is_string() || (args != doc->end() && !args->is_array() && !args->is_null()))
        return badRequest(w, base::New("executable and arguments are required"));
      base::Json arguments = args != doc->end() && args->is_array() ? *args : base::Json::array();
      // Checked before the fixture is called, so a refused request leaves no entry in "calls".
      for (const base::Json& a : arguments)
        if (!a.is_string()) return badRequest(w, base::New("arguments must be texts"));
      bool failed = false;
      base::Json reply = fixture->lifecycle(exe->get<std::string>(), arguments, failed);
      // The reply is dropped here in favour of an error status; the call is already on file.
      if (failed) return writeError(w, 500, "smoke_lifecycle_failed", "fixture launchd command failed");
      writeJSON(w, 200, reply);
    });
    b.Bind("GET", "/api/v1/desktop-smoke/login",
           [fixture](ResponseWriter& w, Request&) { writeJSON(w, 200, fixture->login()); });
    b.Bind("PUT", "/api/v1/desktop-smoke/login", [fixture](ResponseWriter& w, Request& r) {
      auto doc = readObject(r);
      if (!doc.ok()) return badRequest(w, doc.error());
      if (base::Status st = base::ObjectFields(*doc, {"enabled"}, "loginRequest"); !st.ok()) return badRequest(w, st.error());
      auto enabled = doc->find("enabled");
      // No conversion is made: "yes" or 1 gets a 400.
      if (enabled == doc->end() || !enabled->is_boolean()) return badRequest(w, base::New("enabled is required"));
      writeJSON(w, 200, fixture->setLogin(enabled->get<bool>()));
    });
    b.Bind("GET", "/api/v1/desktop-smoke/release",
           [fixture](ResponseWriter& w, Request&) { writeJSON(w, 200, fixture->release()); });
    b.Bind("POST", "/api/v1/desktop-smoke/uninstall", [fixture](ResponseWriter& w, Request& r) {
      auto doc = readObject(r);
      if (!doc.ok()) return badRequest(w, doc.error());
      if (base::Status st = base::ObjectFields(*doc, {"mode"}, "uninstallRequest"); !st.ok()) return badRequest(w, st.error());
      auto mode = doc->find("mode");
      if (mode == doc->end() || !mode->is_string()) return badRequest(w, base::New("mode is required"));
      writeJSON(w, 200, fixture->uninstall(mode->get<std::string>()));
    });
  });
}

}  // namespace nimbrel::desktopsmoke
