// The desktop host's services on Linux, over the control-service client.
//
// There is no launchd, login item, release feed or installed uninstaller here: the service
// coordinator does not manage the service (so a full quit is refused as unsafe and a wake does
// nothing), the uninstaller is a preview, and the login item is unavailable. The status poller
// reads "/api/v1/menubar" and reports each reading to the host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "apps/desktop/controlclient/client.h"
#include "apps/desktop/shell/host.h"

namespace nimbrel::desktop::app {

// The control-service client as the host's reader.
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

// The gateway indicator of a status record, and whether it allows stopping the service.
std::string StatusIndicator(const base::Json& status);
bool StatusAllowsStop(const base::Json& status);
// A record counts when it has schema version 1 and a gateway state or presentation state.
bool StatusValid(const base::Json& status);

class StatusPoller : public shell::StatusMonitor {
 public:
  using Reader = std::function<base::Result<base::Json>(const base::Context&)>;
  StatusPoller(Reader read, std::function<void(const shell::StatusSnapshot&)> changed)
      : read_(std::move(read)), changed_(std::move(changed)) {}

  shell::StatusSnapshot Snapshot() override;
  shell::StatusSnapshot Refresh(const base::Context& ctx) override;
  void SetRapid(bool rapid) override;
  // Polls until ctx ends: every second while busy, 2 s with the panel open, 15 s otherwise,
  // slowing down while the service cannot be read.
  void Run(const base::Context& ctx);

 private:
  std::chrono::seconds Interval();

  Reader read_;
  std::function<void(const shell::StatusSnapshot&)> changed_;
  std::mutex op_;
  std::mutex mu_;
  std::condition_variable wake_cv_;
  bool wake_ = false;
  shell::StatusSnapshot snapshot_{std::nullopt, "connecting", 0, false};
  int failures_ = 0;
  bool rapid_ = false;
};

class LocalCoordinator : public shell::ServiceCoordinator {
 public:
  bool Available() override { return false; }
  base::Status Wake(const base::Context&) override { return {}; }
  base::Status Stop(const base::Context&) override;
  void ExitUI() override {}
  bool CanStop(const std::optional<base::Json>& status) override {
    return status && StatusAllowsStop(*status);
  }
  const base::Error& ErrQuitting() override;
  const base::Error& ErrUnsafe() override;
};

class PreviewUninstaller : public shell::Uninstaller {
 public:
  std::string Availability() override { return "preview"; }
  base::Status Check(const base::Context&) override;
  base::Status Run(const base::Context&, const std::string&) override;
  shell::UninstallFailure Classify(const base::Error& err) override;
};

class NoSampler : public shell::TrafficSampler {
 public:
  void SetRunning(bool) override {}
};

class LocalUtilities : public shell::Utilities {
 public:
  base::Json LoginSnapshot() override;
  base::Json UpdateSnapshot() override;
  void CheckForUpdates() override {}
};

}  // namespace nimbrel::desktop::app
