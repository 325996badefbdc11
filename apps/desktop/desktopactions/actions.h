// The desktop bridge: the web GUI asks the native side for what a page cannot do by POSTing a small
// JSON object to "/desktop/v1/<action>". Actions is the router: it checks the method, reads the body
// within its limit, decodes exactly one object with no unknown keys, validates the action's own
// keys, calls the host's callback and turns its result into the reply. Nothing is called for a
// refused request.
//
// It is reached only through the desktop request server, which has already checked the per-launch
// secret and the origin. One call per request, on the request's own thread; callbacks that touch
// windows hop to the main thread themselves.
#pragma once

#include <functional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/controlapi/server/http.h"

namespace nimbrel::desktop::desktopactions {

using controlapi::Request;
using controlapi::ResponseWriter;

// A snapshot answer: one JSON document, compactly encoded by the callback.
using JSONText = std::string;

// The payload of a Failure error: the reply's error code.
struct FailureCode {
  std::string code;
};

// An error whose text is `code`; a callback returns it (or wraps it) to choose the reply's code.
base::Error Failure(std::string code);
// "desktop action failed"
const base::Error& ErrFailed();

struct Actions {
  std::function<base::Status(const std::string& url)> OpenExternal;
  std::function<base::Status(const base::Context&)> OpenBrowser;
  std::function<base::Status(const std::string& text)> CopyText;
  std::function<base::Result<bool>(const base::Context&)> SaveRecovery;
  std::function<base::Result<bool>(const std::string& filename, const std::string& text)> SaveDNSFile;  // may be empty
  std::function<void(const std::string& language)> SetLanguage;
  std::function<void(const std::string& theme)> SetTrayAppearance;
  std::function<void()> ToggleTrayMenu;
  std::function<void(const std::string& theme)> SetSettingsAppearance;
  std::function<void()> ShowSettings;
  std::function<JSONText(const base::Context&, bool refresh)> MenuStatus;
  std::function<JSONText()> TrayActivity;
  std::function<void(const std::string& target)> ShowMain;
  std::function<base::Result<JSONText>(const base::Context&, bool enabled)> SetSleep;
  std::function<base::Status(const base::Context&)> Reconnect;
  std::function<base::Result<bool>(const base::Context&, bool full)> Quit;
  std::function<JSONText()> Utilities;
  std::function<base::Result<JSONText>(bool enabled)> SetLogin;
  std::function<base::Status()> LoginSettings;
  std::function<JSONText(const base::Context&)> CheckUpdates;
  std::function<base::Result<bool>(const base::Context&)> Uninstall;

  void ServeHTTP(ResponseWriter& w, Request& r) const;
};

// The target of "show-main": the page, "?owner=" for connections, "#<section>" when given.
std::string ShowMainTarget(const std::string& page, const std::string& owner, const std::string& section);

}  // namespace nimbrel::desktop::desktopactions
