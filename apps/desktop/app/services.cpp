#include "apps/desktop/app/services.h"

#include <chrono>

namespace nimbrel::desktop::app {

using namespace std::chrono_literals;

namespace {

const base::Error& ErrUninstallUnsafe() {
  static const base::Error err = base::New("gateway must be stopped before uninstall");
  return err;
}
const base::Error& ErrUninstallUnavailable() {
  static const base::Error err = base::New("installed uninstaller unavailable");
  return err;
}
const base::Error& ErrUninstallCancelled() {
  static const base::Error err = base::New("uninstall authorization cancelled");
  return err;
}
const base::Error& ErrUninstallFailed() {
  static const base::Error err = base::New("uninstall failed");
  return err;
}

// A fixture request with the smoke limit.
base::Result<base::Json> Fixture(controlclient::Client* client, const base::Context& parent, std::string_view method,
                                 std::string_view path, const base::Json& body) {
  auto [ctx, cancel] = base::WithTimeout(parent, 8s);
  auto reply = method == "GET" ? client->ReadJSON(ctx, path) : client->WriteJSON(ctx, method, path, body);
  cancel();
  return reply;
}

// A host error as the bridge reports it: the host's failure code, else the coordinator's unsafe
// refusal, else the bridge's generic failure.
base::Error BridgeError(const base::Error& err) {
  if (const auto* failure = base::As<shell::Failure>(err)) return desktopactions::Failure(failure->code);
  if (base::Is(err, servicelife::ErrUnsafe())) return desktopactions::Failure("desktop_exit_unsafe");
  return err;
}

}  // namespace

shell::StatusSnapshot FromMonitor(const menustatus::Snapshot& snap) {
  shell::StatusSnapshot out;
  if (snap.status) out.status = menustatus::ToJson(*snap.status);
  out.indicator = snap.indicator;
  out.sequence = snap.sequence;
  out.can_quit = snap.can_quit;
  return out;
}

bool CoordinatorSeam::CanStop(const std::optional<base::Json>& status) {
  if (!status) return servicelife::Coordinator::CanStop(nullptr);
  auto decoded = menustatus::DecodeStatus(*status);
  if (!decoded.ok()) return servicelife::Coordinator::CanStop(nullptr);
  return servicelife::Coordinator::CanStop(&*decoded);
}

base::Status Uninstall::Check(const base::Context& ctx) {
  if (!smoke_) return ErrUninstallUnavailable();
  auto [read_ctx, cancel] = base::WithTimeout(ctx, 8s);
  auto read = client_->ReadJSON(read_ctx, "/api/v1/menubar");
  cancel();
  if (!read.ok()) return base::Wrap(ErrUninstallUnsafe(), read.error().Message());
  auto status = menustatus::DecodeStatus(*read);
  if (!status.ok() || status->gateway != "stopped" || status->ServicesActive()) return ErrUninstallUnsafe();
  return {};
}

base::Status Uninstall::Run(const base::Context& ctx, const std::string& mode) {
  if (auto st = Check(ctx); !st) return st;
  auto reply = Fixture(client_, ctx, "POST", "/api/v1/desktop-smoke/uninstall", base::Json{{"mode", mode}});
  if (!reply.ok()) return base::Wrap(ErrUninstallFailed(), reply.error().Message());
  std::string outcome = reply->is_object() ? reply->value("outcome", "") : "";
  if (outcome == "success") return {};
  if (outcome == "cancel") return ErrUninstallCancelled();
  return ErrUninstallFailed();
}

shell::UninstallFailure Uninstall::Classify(const base::Error& err) {
  if (base::Is(err, ErrUninstallUnsafe())) return shell::UninstallFailure::kUnsafe;
  if (base::Is(err, ErrUninstallUnavailable())) return shell::UninstallFailure::kUnavailable;
  if (base::Is(err, ErrUninstallCancelled())) return shell::UninstallFailure::kCancelled;
  return shell::UninstallFailure::kOther;
}

std::string SmokeLogin::Status() {
  auto reply = Fixture(client_, base::Context(), "GET", "/api/v1/desktop-smoke/login", {});
  if (!reply.ok() || !reply->is_object()) return loginitem::kUnavailable;
  return reply->value("state", std::string(loginitem::kUnavailable));
}

base::Status SmokeLogin::SetEnabled(bool enabled) {
  auto reply = Fixture(client_, base::Context(), "PUT", "/api/v1/desktop-smoke/login", base::Json{{"enabled", enabled}});
  if (!reply.ok()) return reply.error();
  return {};
}

servicelife::Runner SmokeRunner(controlclient::Client* client) {
  return [client](const base::Context& ctx, const std::string& executable,
                  const std::vector<std::string>& arguments) -> base::Status {
    auto reply = client->WriteJSON(ctx, "POST", "/api/v1/desktop-smoke/lifecycle",
                                   base::Json{{"executable", executable}, {"arguments", arguments}});
    if (!reply.ok()) return reply.error();
    return {};
  };
}

desktopactions::Actions BridgeActions(BridgeParts p) {
  desktopactions::Actions a;
  shell::DesktopHost* host = p.host;
  a.OpenExternal = [host](const std::string& url) { return host->OpenExternal(url); };
  a.OpenBrowser = [host, client = p.client](const base::Context& ctx) {
    return client->OpenBrowser(ctx, [host](const std::string& url) { return host->OpenExternal(url); });
  };
  a.CopyText = [host](const std::string& text) {
    host->CopyText(text);
    return base::Status();
  };
  a.SaveRecovery = [host](const base::Context& ctx) { return host->SaveRecovery(ctx); };
  a.SaveDNSFile = [host](const std::string& name, const std::string& text) { return host->SaveDNSFile(name, text); };
  a.SetLanguage = [host](const std::string& language) { host->SetLanguage(language); };
  // Window themes are the desktop environment's here; the pages style themselves.
  a.SetTrayAppearance = [](const std::string&) {};
  a.SetSettingsAppearance = [](const std::string&) {};
  a.ToggleTrayMenu = [host] { host->ToggleTrayMenu(); };
  a.ShowSettings = [host] { host->ShowSettings(); };
  a.MenuStatus = [host](const base::Context& ctx, bool refresh) { return host->MenuSnapshot(ctx, refresh).dump(); };
  a.TrayActivity = [activity = p.activity] { return trayactivity::EncodeSnapshot(activity->Snapshot()); };
  a.ShowMain = [host](const std::string& target) { host->Show(target); };
  a.SetSleep = [host, status = p.status, client = p.client](const base::Context& ctx,
                                                              bool enabled) -> base::Result<desktopactions::JSONText> {
    if (host->ActionPending()) return servicelife::ErrQuitting();
    auto sleep = status->SetSleep(ctx, [client, enabled](const base::Context& c) -> base::Result<menustatus::SleepPrevention> {
      auto reply = client->WriteJSON(c, "PUT", "/api/v1/sleep-prevention", base::Json{{"enabled", enabled}});
      if (!reply.ok()) return reply.error();
      return menustatus::DecodeSleepPrevention(*reply);
    });
    if (!sleep.ok()) return sleep.error();
    return menustatus::ToJson(*sleep).dump();
  };
  a.Reconnect = [host](const base::Context& ctx) { return host->Reconnect(ctx); };
  a.Quit = [host](const base::Context& ctx, bool full) -> base::Result<bool> {
    auto result = host->Quit(ctx, full);
    if (!result.ok()) return BridgeError(result.error());
    return result;
  };
  a.Utilities = [host] { return host->UtilitySnapshot().dump(); };
  a.SetLogin = [host, login = p.login](bool enabled) -> base::Result<desktopactions::JSONText> {
    if (!host->TryBeginAction()) return servicelife::ErrQuitting();
    auto snapshot = login->SetEnabled(enabled);
    host->EndAction();
    return loginitem::ToJson(snapshot).dump();
  };
  a.LoginSettings = [] { return base::Status(); };
  a.Uninstall = [host](const base::Context& ctx) -> base::Result<bool> {
    auto result = host->Uninstall(ctx);
    if (!result.ok()) return BridgeError(result.error());
    return result;
  };
  return a;
}

}  // namespace nimbrel::desktop::app
