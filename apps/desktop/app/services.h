// The desktop host's services: the packages of the desktop seen through the host's seams, and the
// bridge's action table over the host.
//
// Here there is no installed uninstaller (the uninstaller is a preview) and no release feed; smoke
// mode replaces launchd and the login item by requests to the fixture service below
// "/api/v1/desktop-smoke/" through the control-service client.
#pragma once

#include <memory>

#include "apps/desktop/controlclient/client.h"
#include "apps/desktop/desktopactions/actions.h"
#include "apps/desktop/loginitem/login.h"
#include "apps/desktop/menustatus/status.h"
#include "apps/desktop/servicelife/service.h"
#include "apps/desktop/shell/host.h"
#include "apps/desktop/trayactivity/activity.h"

namespace nimbrel::desktop::app {

class ClientReader : public shell::ControlReader {
 public:
  explicit ClientReader(controlclient::Client* client) : client_(client) {}
  base::Result<base::Json> ReadJSON(const base::Context& ctx, const std::string& path) override {
    return client_->ReadJSON(ctx, path);
  }
  base::Result<std::string> Read(const base::Context& ctx, const std::string& path, size_t limit) override {
    return client_->Read(ctx, path, limit);
  }

 private:
  controlclient::Client* client_;
};

shell::StatusSnapshot FromMonitor(const menustatus::Snapshot& snap);

class MonitorSeam : public shell::StatusMonitor {
 public:
  explicit MonitorSeam(menustatus::Monitor* monitor) : monitor_(monitor) {}
  shell::StatusSnapshot Snapshot() override { return FromMonitor(monitor_->Snapshot()); }
  shell::StatusSnapshot Refresh(const base::Context& ctx) override { return FromMonitor(monitor_->Refresh(ctx)); }
  void SetRapid(bool rapid) override { monitor_->SetRapid(rapid); }

 private:
  menustatus::Monitor* monitor_;
};

class CoordinatorSeam : public shell::ServiceCoordinator {
 public:
  explicit CoordinatorSeam(servicelife::Coordinator* coordinator) : coordinator_(coordinator) {}
  bool Available() override { return coordinator_->Available(); }
  base::Status Wake(const base::Context& ctx) override { return coordinator_->Wake(ctx); }
  base::Status Stop(const base::Context& ctx) override { return coordinator_->Stop(ctx); }
  void ExitUI() override { coordinator_->ExitUI(); }
  bool CanStop(const std::optional<base::Json>& status) override;
  const base::Error& ErrQuitting() override { return servicelife::ErrQuitting(); }
  const base::Error& ErrUnsafe() override { return servicelife::ErrUnsafe(); }

 private:
  servicelife::Coordinator* coordinator_;
};

class SamplerSeam : public shell::TrafficSampler {
 public:
  explicit SamplerSeam(trayactivity::Monitor* sampler) : sampler_(sampler) {}
  void SetRunning(bool running) override { sampler_->SetRunning(running); }

 private:
  trayactivity::Monitor* sampler_;
};

// No installed uninstaller on this platform; in smoke mode the fixture's run stands in.
class Uninstall : public shell::Uninstaller {
 public:
  Uninstall(controlclient::Client* client, loginitem::Manager* login, bool smoke)
      : client_(client), login_(login), smoke_(smoke) {}
  std::string Availability() override { return smoke_ ? "available" : "preview"; }
  base::Status Check(const base::Context& ctx) override;
  base::Status Run(const base::Context& ctx, const std::string& mode) override;
  shell::UninstallFailure Classify(const base::Error& err) override;

 private:
  controlclient::Client* client_;
  loginitem::Manager* login_;
  bool smoke_;
};

class UtilitiesSeam : public shell::Utilities {
 public:
  explicit UtilitiesSeam(loginitem::Manager* login) : login_(login) {}
  base::Json LoginSnapshot() override { return loginitem::ToJson(login_->Snapshot()); }
  base::Json UpdateSnapshot() override { return base::Json(nullptr); }
  void CheckForUpdates() override {}

 private:
  loginitem::Manager* login_;
};

// The login item of smoke mode: the fixture's state, and its changes.
class SmokeLogin : public loginitem::Provider {
 public:
  explicit SmokeLogin(controlclient::Client* client) : client_(client) {}
  std::string Status() override;
  base::Status SetEnabled(bool enabled) override;

 private:
  controlclient::Client* client_;
};

// launchctl in smoke mode: the command goes to the fixture instead of running.
servicelife::Runner SmokeRunner(controlclient::Client* client);

struct BridgeParts {
  shell::DesktopHost* host;
  controlclient::Client* client;
  menustatus::Monitor* status;
  trayactivity::Monitor* activity;
  loginitem::Manager* login;
};

// The bridge's actions over the host; a host error becomes the failure code the pages expect.
desktopactions::Actions BridgeActions(BridgeParts parts);

}  // namespace nimbrel::desktop::app
