// simmac: one program standing in for the macOS commands; see simmac.h and testing/README.md.
#include <limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

// Writes by length, so NUL bytes inside the text get through, and flushes at once to keep the
// order of stdout and stderr.
void Print(FILE* f, const std::string& s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// For the simulator's own troubles, as opposed to what a simulated command answers.
int Fail(const std::string& message) {
  Print(stderr, "simmac: " + message + "\n");
  return 70;
}

// On Debian /sbin and /bin are links into /usr; the rig overlays the /usr folders.
std::string InstalledPath(const std::string& mac_path) {
  if (mac_path.starts_with("/sbin/") || mac_path.starts_with("/bin/")) return "/usr" + mac_path;
  return mac_path;
}

int InstallTree(const std::string& root) {
  std::error_code ec;
  // The links must name the real binary, even when this process was itself started through a link.
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("cannot find own executable: " + ec.message());
  for (const auto& c : Commands()) {
    // The leading slash has to go: joining an absolute path would discard root. With root /rig,
    // /sbin/ifconfig becomes /rig/usr/sbin/ifconfig.
    std::filesystem::path target = std::filesystem::path(root) / InstalledPath(c.mac_path).substr(1);
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return Fail("create " + target.parent_path().string() + ": " + ec.message());
    // A link cannot be created over an existing entry. Removing a missing one is no error, and a
    // failed removal surfaces as the link error just below, since ec is overwritten.
    std::filesystem::remove(target, ec);
    std::filesystem::create_symlink(self, target, ec);
    if (ec) return Fail("link " + target.string() + ": " + ec.message());
  }
  return 0;
}

int RunCommand(const CommandInfo& cmd, std::vector<std::string> args) {
  const char* path = std::getenv(kStateEnv);
  if (!path || !*path) return Fail(std::string(kStateEnv) + " is not set");

  // The call is recorded and the fault taken and saved before anything else happens, so both
  // persist even if this process then hangs and is killed. The block closes the first StateFile
  // before any wait.
  std::optional<Fault> fault;
  {
    auto state = StateFile::Open(path);
    if (!state.ok()) return Fail(state.error().Message());
    if (auto s = state->RecordCall(cmd.name, args); !s.ok()) return Fail(s.error().Message());
    fault = TakeFault(state->doc(), cmd.name, args);
    if (auto s = state->SaveIfChanged(); !s.ok()) return Fail(s.error().Message());
  }
  if (fault) {
    // A fault that only sleeps falls through, and the command then runs normally, just late.
    if (fault->sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault->sleep_ms));
    // pause returns after a handled signal, hence the loop.
    if (fault->hang) {
      while (true) ::pause();
    }
    // The scripted answer replaces the command, which never runs and changes no state.
    if (fault->fails) {
      Print(stdout, fault->stdout_text);
      Print(stderr, fault->stderr_text);
      return fault->exit;
    }
  }

  // Opened afresh, so the command sees what other processes saved during the sleep.
  auto state = StateFile::Open(path);
  if (!state.ok()) return Fail(state.error().Message());
  Invocation inv{cmd.name, std::move(args), state->doc(), {}, {}};
  int rc = cmd.run(inv);
  // Saving precedes printing, so a caller never reads output for a change that was not stored. On
  // a read-only state the command's own output is dropped and the error appears under its name
  // with status 1.
  if (auto s = state->SaveIfChanged(); !s.ok()) {
    if (!state->read_only()) return Fail(s.error().Message());
    Print(stderr, cmd.name + ": " + s.error().Message() + "\n");
    return 1;
  }
  if (inv.err_first) Print(stderr, inv.err);
  Print(stdout, inv.out);
  if (!inv.err_first) Print(stderr, inv.err);
  return rc;
}

int Main(int argc, char** argv) {
  // A link's name picks the command: /usr/sbin/arp runs arp.
  std::string name = base::BaseName(argc > 0 ? argv[0] : "simmac");
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (name == "simmac") {
    if (args.empty() || args[0] == "--help") {
      Print(stderr,
            "usage: simmac --list | --defaults | --install-tree DIR | COMMAND [ARGS...]\n"
            "Installed under a command's name (a link), it runs that command.\n");
      return args.empty() ? 2 : 0;
    }
    if (args[0] == "--list") {
      for (const auto& c : Commands()) Print(stdout, c.name + " " + c.mac_path + "\n");
      return 0;
    }
    if (args[0] == "--defaults") {
      Json doc = Json::object();
      ApplyDefaults(doc);
      Print(stdout, base::EncodeFile(doc));
      return 0;
    }
    if (args[0] == "--install-tree") {
      if (args.size() != 2) return Fail("--install-tree needs one folder");
      return InstallTree(args[1]);
    }
    // "simmac arp -an" becomes name arp with the one argument -an, just as through a link.
    name = args[0];
    args.erase(args.begin());
  }
  const CommandInfo* cmd = FindCommand(name);
  if (!cmd) {
    Print(stderr, "simmac: " + name + ": command not simulated\n");
    // 127 is the shell's status for a command it cannot find.
    return 127;
  }
  return RunCommand(*cmd, std::move(args));
}

}  // namespace
}  // namespace nimbrel::simmac

// A command lives for milliseconds and a test runs thousands of them; under the sanitizers the leak
// scan at exit was a third of each command's time, enough to push a loaded machine's commands past the
// product's 5 s limit. ASAN_OPTIONS still overrides this.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) { return nimbrel::simmac::Main(argc, argv); }
