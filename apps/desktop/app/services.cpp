/*
 * Translates between the desktop's own packages and the two interfaces around the shell host.
 * Monitor snapshots and JSON status records are converted on their way into the host, and
 * BridgeActions builds the table through which page requests reach it. Most entries go straight to
 * the host; sleep, login, traffic and update entries also use the client, monitors or managers
 * directly. Host errors from the browser, quit and uninstall entries pass through BridgeError, so
 * that the page gets a specific failure code where there is one.
 */
#include "apps/desktop/app/services.h"

#include <chrono>

namespace nimbrel::desktop::app {

using namespace std::chrono_literals;

namespace {

// A host error as the bridge reports it: the host's failure code, else the coordinator's unsafe
// refusal, else the bridge's generic failure.
base::Error BridgeError(const base::Error& err) {
  // The specific code is tried first. An error that matches neither test, such as ErrQuitting,
  // goes on unchanged, and the page then sees desktop_action_failed.
  if (const auto* failure = base::As<shell::Failure>(err)) return desktopactions::Failure(failure->code);
  if (base::Is(err, servicelife::ErrUnsafe())) return desktopactions::Failure("desktop_exit_unsafe");
  return err;
}

}  // namespace

shell::StatusSnapshot FromMonitor(const menustatus::Snapshot& snap) {
  shell::StatusSnapshot out;
  // With no record from the monitor, out.status stays empty, while the indicator, sequence and
  // quit flag are still carried over.
  if (snap.status) out.status = menustatus::ToJson(*snap.status);
  out.indicator = snap.indicator;
  out.sequence = snap.sequence;
  out.can_quit = snap.can_quit;
  return out;
}

bool CoordinatorSeam::CanStop(const std::optional<base::Json>& status) {
  // A missing record and one that does not decode take the same null path, so bad data never
  // counts as a stopped service. A record of {"gateway": 3} gives false, just as no record does.
  if (!status) return servicelife::Coordinator::CanStop(nullptr);
  auto decoded = menustatus::DecodeStatus(*status);
  if (!decoded.ok()) return servicelife::Coordinator::CanStop(nullptr);
  return servicelife::Coordinator::CanStop(&*decoded);
}

shell::UninstallFailure UninstallSeam::Classify(const base::Error& err) {
  // The first match wins, and an error of no known kind becomes kOther.
  if (base::Is(err, uninstall::ErrUnsafe())) return shell::UninstallFailure::kUnsafe;
  if (base::Is(err, uninstall::ErrUnavailable())) return shell::UninstallFailure::kUnavailable;
  if (base::Is(err, uninstall::ErrLogin())) return shell::UninstallFailure::kLogin;
  if (base::Is(err, uninstall::ErrRestore())) return shell::UninstallFailure::kRestore;
  if (base::Is(err, uninstall::ErrCancelled())) return shell::UninstallFailure::kCancelled;
  return shell::UninstallFailure::kOther;
}

desktopactions::Actions BridgeActions(BridgeParts p) {
  // The closures copy single pointers out of p, not p itself, so p may go away but the objects it
  // points to must outlive the returned table.
  desktopactions::Actions a;
  shell::DesktopHost* host = p.host;
  a.OpenExternal = [host](const std::string& url) { return host->OpenExternal(url); };
  a.OpenBrowser = [host, client = p.client](const base::Context& ctx) -> base::Status {
    // The host calls this with a context of its own choosing. The client then obtains the one-time
    // dashboard link under that context and hands it back to the host to open.
    auto opened = host->OpenBrowser(ctx, [host, client](const base::Context& limited) {
      return client->OpenBrowser(limited, [host](const std::string& url) { return host->OpenExternal(url); });
    });
    if (!opened.ok()) return BridgeError(opened.error());
    return opened;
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
    // This only looks at the pending flag and does not take it, unlike SetLogin below.
    if (host->ActionPending()) return servicelife::ErrQuitting();
    // The write runs inside the monitor's SetSleep, and the reply must decode before it counts as
    // a result; a transport or decoding error returns to the page as an error.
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
    // This takes the host's action flag, so every path after it must reach EndAction. A return in
    // between would leave the flag set and have later actions refused with ErrQuitting.
    if (!host->TryBeginAction()) return servicelife::ErrQuitting();
    auto snapshot = login->SetEnabled(enabled);
    host->EndAction();
    return loginitem::ToJson(snapshot).dump();
  };
  a.LoginSettings = [] { return base::Status(); };
  a.CheckUpdates = [updates = p.updates](const base::Context& ctx) { return updates::ToJson(updates->Check(ctx)).dump(); };
  a.Uninstall = [host](const base::Context& ctx) -> base::Result<bool> {
    auto result = host->Uninstall(ctx);
    if (!result.ok()) return BridgeError(result.error());
    return result;
  };
  return a;
}

}  // namespace nimbrel::desktop::app
