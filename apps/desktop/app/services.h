// The desktop host's services: the packages of the desktop seen through the host's seams, and the
// bridge's action table over the host.
//
// No copy of the desktop here is the installed application, so outside smoke mode the uninstaller is
// a preview and there is no login item.
#pragma once

#include <memory>

#include "apps/desktop/controlclient/client.h"
#include "apps/desktop/desktopactions/actions.h"
#include "apps/desktop/loginitem/login.h"
#include "apps/desktop/menustatus/status.h"
#include "apps/desktop/servicelife/service.h"
#include "apps/desktop/shell/host.h"
#include "apps/desktop/trayactivity/activity.h"
#include "apps/desktop/uninstall/uninstall.h"
#include "apps/desktop/updates/updates.h"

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

class UninstallSeam : public shell::Uninstaller {
 public:
  explicit UninstallSeam(uninstall::Manager* manager) : manager_(manager) {}
  std::string Availability() override { return manager_->Availability(); }
  base::Status Check(const base::Context& ctx) override { return manager_->Check(ctx); }
  base::Status Run(const base::Context& ctx, const std::string& mode) override { return manager_->Run(ctx, mode); }
  shell::UninstallFailure Classify(const base::Error& err) override;

 private:
  uninstall::Manager* manager_;
};

class UtilitiesSeam : public shell::Utilities {
 public:
  UtilitiesSeam(loginitem::Manager* login, updates::Checker* updates) : login_(login), updates_(updates) {}
  base::Json LoginSnapshot() override { return loginitem::ToJson(login_->Snapshot()); }
  base::Json UpdateSnapshot() override { return updates::ToJson(updates_->Snapshot()); }
  // No limit of its own: only the checker's limits apply.
  void CheckForUpdates() override { (void)updates_->Check(base::Context()); }

 private:
  loginitem::Manager* login_;
  updates::Checker* updates_;
};

struct BridgeParts {
  shell::DesktopHost* host;
  controlclient::Client* client;
  menustatus::Monitor* status;
  trayactivity::Monitor* activity;
  loginitem::Manager* login;
  updates::Checker* updates;
};

// The bridge's actions over the host; a host error becomes the failure code the pages expect.
desktopactions::Actions BridgeActions(BridgeParts parts);

}  // namespace nimbrel::desktop::app
