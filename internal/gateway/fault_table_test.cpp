// Every step of start, reload, restart-mihomo and stop, on the fake machine: the step fails; the step
// succeeds but its undo fails once (in the action's own undo, and in the stop); the program is killed
// right after the step. Then stop runs (twice where the first must fail) and the Mac must be what it
// was before the start: at once, or after a first stop that named exactly what it left in place.
//
// The steps are not listed by hand: a clean run of each action on a probe machine logs its calls, and
// every system change, save of the record, child start and identity check in that log becomes a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "internal/base/files.h"
#include "internal/gateway/fake_world_test_util.h"
#include "internal/gateway/gateway.h"

namespace nimbrel::gateway {
namespace {

using testing::FakeManager;
using testing::FullConfig;
using testing::Killed;
using testing::MacSnapshot;
using testing::pidCall;
using testing::TestConfig;
using testing::World;

enum class Action { Start, Reload, RestartMihomo, Stop };
enum class Fault { StepFails, UndoFailsInAction, UndoFailsInStop, KilledAfterStep };

const char* Name(Action a) {
  switch (a) {
    case Action::Start: return "start";
    case Action::Reload: return "reload";
    case Action::RestartMihomo: return "restart-mihomo";
    case Action::Stop: return "stop";
  }
  return "";
}
const char* Name(Fault f) {
  switch (f) {
    case Fault::StepFails: return "the step fails";
    case Fault::UndoFailsInAction: return "its undo fails once in the action";
    case Fault::UndoFailsInStop: return "its undo fails once in the stop";
    case Fault::KilledAfterStep: return "killed after the step";
  }
  return "";
}

// Calls that change the machine or the record. A child's start is not among them for the kill: the
// system hands out the pid only as it starts the child, so the kill lands after the save that
// records it (a row of its own), never between the two.
const std::set<std::string> kChanges = {"sysctl.Enable", "sysctl.Restore", "mihomo.Stop",   "dhcp.Stop",
                                        "broker.Stop",   "host.AddGateway", "host.RemoveGateway",
                                        "host.Withdraw", "pf.Load",        "pf.Unload",     "dns.Enable",
                                        "dns.Restore",   "proxy.Enable",   "proxy.Restore", "stopPrepared",
                                        "saveState",     "removeState"};
const std::set<std::string> kSpawns = {"mihomo.StartContext", "dhcp.Start", "broker.Start"};
const std::set<std::string> kIdentity = {"fingerprint", "matches", "pf.Loaded"};
// The undo of each change that has one; a child's is the tracked stop of its pid.
const std::map<std::string, std::string> kUndo = {{"sysctl.Enable", "sysctl.Restore"},
                                                  {"host.AddGateway", "host.RemoveGateway"},
                                                  {"pf.Load", "pf.Unload"},
                                                  {"dns.Enable", "dns.Restore"},
                                                  {"proxy.Enable", "proxy.Restore"},
                                                  {"mihomo.StartContext", "mihomo.Stop"},
                                                  {"dhcp.Start", "dhcp.Stop"},
                                                  {"broker.Start", "broker.Stop"}};

std::string CallName(const std::string& call) { return call.substr(0, call.find(' ')); }

// A folder in memory where there is one: the record is fsynced at every save.
struct ShmFolder {
  std::string path;
  ShmFolder() {
    std::string base = base::FileExists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
    std::string pattern = base + "/gateway-faults-XXXXXX";
    path = ::mkdtemp(pattern.data());
  }
  ~ShmFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Keeps the actions' lines off the test's output, also when a kill unwinds through them.
struct Quiet {
  Quiet() {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
  }
  ~Quiet() {
    ::testing::internal::GetCapturedStdout();
    ::testing::internal::GetCapturedStderr();
  }
};

// What differs from `before`, named as a stop names what it leaves in place.
std::vector<std::string> Differences(const MacSnapshot& before, const MacSnapshot& now, const config::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& [pid, fp] : now.procs) {
    auto it = before.procs.find(pid);
    if (it == before.procs.end() || it->second != fp) out.push_back(fmt::format("{} pid {}", now.owners.at(pid), pid));
  }
  for (const auto& [pid, _] : before.procs) {
    if (!now.procs.contains(pid)) out.push_back(fmt::format("a stranger, pid {}, was stopped", pid));
  }
  if (now.anchorLoaded != before.anchorLoaded || now.pfEnabled != before.pfEnabled) {
    out.push_back("pf anchor " + cfg.PF.AnchorName);
  }
  if (now.forwarding != before.forwarding) out.push_back("IP forwarding");
  if (now.alias != before.alias) out.push_back("IPv6 gateway address");
  if (now.raPending != before.raPending) out.push_back("IPv6 router advertisements");
  if (now.dnsServers != before.dnsServers) out.push_back("Mac system DNS of service SERVICE-A");
  if (now.proxyOn != before.proxyOn) out.push_back("local system proxy of Wi-Fi");
  std::sort(out.begin(), out.end());
  return out;
}

// The items of the stop's "still in place: a, b; ..." line; none when it has no such line.
std::vector<std::string> NamedRemainder(const std::string& message) {
  std::vector<std::string> out;
  const std::string marker = "still in place: ";
  size_t at = message.rfind(marker);
  if (at == std::string::npos) return out;
  size_t end = message.find("; ", at);
  std::string list = message.substr(at + marker.size(), end - at - marker.size());
  for (size_t from = 0; from <= list.size();) {
    size_t comma = list.find(", ", from);
    out.push_back(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 2;
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Row {
  Action action;
  Fault fault;
  int64_t step;      // index of the step's call in the machine's log
  std::string call;  // as logged
  std::string undo;  // the undo call's prefix, for the undo rows
  int64_t trigger;   // a later step, failed to make the action undo what came before
};

class FaultTable {
 public:
  // The machine made ready for `action`: a running gateway for all but the start. Returns the index
  // of the action's first call.
  static int64_t Prepare(World& w, Manager& m, Action action) {
    if (action != Action::Start) testing::StartQuietly(w, m);
    return static_cast<int64_t>(w.calls.size());
  }

  static base::Status Run(const Manager& m, Action action) {
    Quiet q;
    switch (action) {
      case Action::Start: return m.StartLocked(base::Background());
      case Action::Reload: return m.ReloadLocked(base::Background());
      case Action::RestartMihomo: return m.restartMihomo(base::Background());
      case Action::Stop: return m.stop(base::Background());
    }
    return {};
  }

  // The rows of one action, from a clean run of it on a probe machine.
  static std::vector<Row> Rows(Action action) {
    ShmFolder tmp;
    World w;
    Manager m = FakeManager(&w, FullConfig(tmp.path));
    const int64_t first = Prepare(w, m, action);
    base::Status clean = Run(m, action);
    EXPECT_TRUE(clean.ok()) << Name(action) << ": " << clean.error().Message();
    const int64_t end = static_cast<int64_t>(w.calls.size());
    int64_t lastChange = -1;
    for (int64_t i = first; i < end; ++i) {
      if (kChanges.contains(CallName(w.calls[i]))) lastChange = i;
    }
    auto isStep = [](const std::string& name) {
      return kChanges.contains(name) || kSpawns.contains(name) || kIdentity.contains(name);
    };
    std::vector<Row> rows;
    for (int64_t i = first; i < end; ++i) {
      const std::string& call = w.calls[i];
      const std::string name = CallName(call);
      if (isStep(name)) rows.push_back({action, Fault::StepFails, i, call, "", -1});
      if (kChanges.contains(name)) rows.push_back({action, Fault::KilledAfterStep, i, call, "", -1});
      auto undo = kUndo.find(name);
      if (undo == kUndo.end() || action == Action::Stop) continue;
      std::string prefix = undo->second;
      if (kSpawns.contains(name)) {
        auto spawned = w.spawnedAt.find(i);
        if (spawned == w.spawnedAt.end()) continue;
        int pid = spawned->second;
        prefix = pidCall(undo->second, pid, "fp-" + std::to_string(pid));
      }
      // The action is made to undo by the failure of the very next step, and of its last change.
      int64_t next = i + 1;
      while (next < end && !isStep(CallName(w.calls[next]))) ++next;
      if (next < end) rows.push_back({action, Fault::UndoFailsInAction, i, call, prefix, next});
      if (i < lastChange && next != lastChange) {
        rows.push_back({action, Fault::UndoFailsInAction, i, call, prefix, lastChange});
      }
      rows.push_back({action, Fault::UndoFailsInStop, i, call, prefix, -1});
    }
    return rows;
  }

  static void Check(const Row& row) {
    SCOPED_TRACE(fmt::format("{}: step {} ({}): {}", Name(row.action), row.step, row.call, Name(row.fault)));
    ShmFolder tmp;
    World w;
    const config::Config cfg = FullConfig(tmp.path);
    const MacSnapshot before = w.mac();
    {
      Manager m = FakeManager(&w, cfg);
      const int64_t first = Prepare(w, m, row.action);
      ASSERT_EQ(first <= row.step, true);
      switch (row.fault) {
        case Fault::StepFails: w.failAt = row.step; break;
        case Fault::KilledAfterStep: w.killAfter = row.step; break;
        case Fault::UndoFailsInAction:
          w.failAt = row.trigger;
          [[fallthrough]];
        case Fault::UndoFailsInStop:
          w.failOncePrefix = row.undo;
          w.failOnceAfter = row.step;
          break;
      }
      bool killed = false;
      base::Status s;
      try {
        s = Run(m, row.action);
      } catch (const Killed&) {
        killed = true;
      }
      ASSERT_EQ(w.calls[row.step], row.call) << "the action took another path than the probe's";
      if (row.fault == Fault::KilledAfterStep) {
        // The last step of an action may be followed by no call at all: it then simply finished.
        EXPECT_TRUE(killed || row.step == static_cast<int64_t>(w.calls.size()) - 1) << "no kill";
      }
      // A failed action that left no record claims a clean undo: the Mac must be back already.
      if (!killed && !s.ok() && !base::FileExists(runtime::NewPaths(cfg).StateFile)) {
        EXPECT_EQ(Differences(before, w.mac(), cfg), std::vector<std::string>{}) << s.error().Message();
      }
    }
    w.killAfter = -1;
    w.failAt = -1;

    // A fresh program stops what the record (or the DNS backups) says is left.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(fmt::format("stop #{}", attempt));
      Manager m = FakeManager(&w, cfg);
      w.preparedFailed = false;
      base::Status s = Run(m, Action::Stop);
      std::vector<std::string> left = Differences(before, w.mac(), cfg);
      if (s.ok()) {
        EXPECT_EQ(left, std::vector<std::string>{});
        EXPECT_FALSE(base::FileExists(m.paths.StateFile));
        return;
      }
      ASSERT_EQ(attempt, 1) << s.error().Message();
      // What it could not release itself is named too, though the Mac shows nothing of it.
      if (w.preparedFailed) {
        left.push_back("prepared proxy core");
        std::sort(left.begin(), left.end());
      }
      EXPECT_EQ(NamedRemainder(s.error().Message()), left) << s.error().Message();
      EXPECT_EQ(s.error().Message().find("Gateway stopped"), std::string::npos);
    }
  }
};

TEST(FaultTableTest, EveryStepFailingUndoFailingOrKilledEndsWithTheMacGivenBack) {
  std::map<Fault, int> counts;
  int total = 0;
  for (Action action : {Action::Start, Action::Reload, Action::RestartMihomo, Action::Stop}) {
    std::vector<Row> rows = FaultTable::Rows(action);
    ASSERT_FALSE(rows.empty()) << Name(action);
    for (const Row& row : rows) {
      FaultTable::Check(row);
      ++counts[row.fault];
      ++total;
    }
    std::cout << fmt::format("{}: {} cases\n", Name(action), rows.size());
  }
  std::cout << fmt::format("fault table: {} cases ({} failing steps, {} undos failing in the action, {} in the stop, "
                           "{} kills)\n",
                           total, counts[Fault::StepFails], counts[Fault::UndoFailsInAction],
                           counts[Fault::UndoFailsInStop], counts[Fault::KilledAfterStep]);
}

}  // namespace
}  // namespace nimbrel::gateway
