#include "apps/desktop/app/services.h"

#include <algorithm>

namespace nimbrel::desktop::app {

using namespace std::chrono_literals;

namespace {

std::string Str(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string{};
}

bool Flag(const base::Json& obj, const char* key) {
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

const base::Json& Presentation(const base::Json& status) {
  static const base::Json kEmpty = base::Json::object();
  auto it = status.find("presentation");
  return it != status.end() && it->is_object() ? *it : kEmpty;
}

bool RecoveryNeedsAttention(const base::Json& s) {
  if (!Flag(s, "recovery_required")) return false;
  std::string stage = Str(s, "recovery_stage");
  return stage != "prepared" && stage != "gateway_active" && stage != "client_validated" &&
         stage != "client_validation_skipped";
}

bool ServicesActive(const base::Json& s) {
  std::string gateway = Str(s, "gateway");
  return gateway == "running" || gateway == "degraded" || Str(s, "dhcp") == "running" ||
         Str(s, "mihomo").starts_with("running") || Str(s, "pf_anchor") == "loaded";
}

}  // namespace

bool StatusValid(const base::Json& status) {
  if (!status.is_object()) return false;
  auto version = status.find("schema_version");
  if (version == status.end() || !version->is_number_integer() || version->get<int64_t>() != 1) return false;
  return !Str(status, "gateway").empty() || !Str(Presentation(status), "state").empty();
}

std::string StatusIndicator(const base::Json& s) {
  std::string state = Str(Presentation(s), "state");
  if (!state.empty()) {
    static const char* kKnown[] = {"running",  "stopped",   "unknown",    "recovery",    "starting",    "stopping",
                                   "changing", "degraded", "reloading", "recovering", "interrupted", "rolling_back"};
    for (const char* known : kKnown) {
      if (state == known) return state;
    }
    return "unknown";
  }
  if (RecoveryNeedsAttention(s)) return "recovery";
  std::string gateway = Str(s, "gateway");
  if (gateway == "stopped") return "stopped";
  if (gateway == "degraded" || Str(s, "ipv4_takeover") == "failed" || Str(s, "ipv6_takeover") == "failed") {
    return "degraded";
  }
  if (gateway == "running") return "running";
  return "unreachable";
}

bool StatusAllowsStop(const base::Json& s) {
  const base::Json& p = Presentation(s);
  std::string state = Str(p, "state");
  return !Flag(p, "busy") && (state.empty() || state == "stopped") && Str(s, "gateway") == "stopped" &&
         !ServicesActive(s) && !RecoveryNeedsAttention(s);
}

shell::StatusSnapshot StatusPoller::Snapshot() {
  std::lock_guard lock(mu_);
  return snapshot_;
}

shell::StatusSnapshot StatusPoller::Refresh(const base::Context& ctx) {
  std::lock_guard op(op_);
  auto [read_ctx, cancel] = base::WithTimeout(ctx, 8s);
  auto read = read_(read_ctx);
  cancel();
  shell::StatusSnapshot snap;
  {
    std::lock_guard lock(mu_);
    bool was_busy = snapshot_.status && Flag(Presentation(*snapshot_.status), "busy");
    ++snapshot_.sequence;
    snapshot_.status.reset();
    snapshot_.can_quit = false;
    if (read.ok() && StatusValid(*read)) {
      failures_ = 0;
      snapshot_.status = *read;
      snapshot_.indicator = StatusIndicator(*read);
      snapshot_.can_quit = StatusAllowsStop(*read);
      if (!was_busy && Flag(Presentation(*read), "busy")) {
        wake_ = true;
        wake_cv_.notify_all();
      }
    } else {
      ++failures_;
      snapshot_.indicator = "unreachable";
    }
    snap = snapshot_;
  }
  if (changed_) changed_(snap);
  return snap;
}

void StatusPoller::SetRapid(bool rapid) {
  std::lock_guard lock(mu_);
  rapid_ = rapid;
  wake_ = true;
  wake_cv_.notify_all();
}

std::chrono::seconds StatusPoller::Interval() {
  std::lock_guard lock(mu_);
  if (snapshot_.status && Flag(Presentation(*snapshot_.status), "busy")) return 1s;
  std::chrono::seconds interval =
      snapshot_.indicator == "unknown" || snapshot_.indicator == "degraded" || rapid_ ? 2s : 15s;
  for (int i = 0; i < std::min(failures_, 4); ++i) interval *= 2;
  return std::min(interval, std::chrono::seconds(60));
}

void StatusPoller::Run(const base::Context& ctx) {
  uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    wake_cv_.notify_all();
  });
  while (!ctx.Done()) {
    (void)Refresh(ctx);
    auto interval = Interval();
    std::unique_lock lock(mu_);
    wake_cv_.wait_for(lock, interval, [&] { return wake_ || ctx.Done(); });
    wake_ = false;
  }
  ctx.RemoveCallback(id);
}

base::Status LocalCoordinator::Stop(const base::Context&) { return ErrUnsafe(); }

const base::Error& LocalCoordinator::ErrQuitting() {
  static const base::Error err = base::New("desktop is quitting");
  return err;
}

const base::Error& LocalCoordinator::ErrUnsafe() {
  static const base::Error err = base::New("gateway or network recovery is not stopped");
  return err;
}

namespace {
const base::Error& ErrUninstallUnavailable() {
  static const base::Error err = base::New("installed uninstaller unavailable");
  return err;
}
}  // namespace

base::Status PreviewUninstaller::Check(const base::Context&) { return ErrUninstallUnavailable(); }
base::Status PreviewUninstaller::Run(const base::Context&, const std::string&) { return ErrUninstallUnavailable(); }
shell::UninstallFailure PreviewUninstaller::Classify(const base::Error& err) {
  return base::Is(err, ErrUninstallUnavailable()) ? shell::UninstallFailure::kUnavailable
                                                  : shell::UninstallFailure::kOther;
}

base::Json LocalUtilities::LoginSnapshot() {
  return base::Json{{"state", "unavailable"}, {"sequence", 0}, {"failed", false}};
}

base::Json LocalUtilities::UpdateSnapshot() { return base::Json(nullptr); }

}  // namespace nimbrel::desktop::app
