/*
 * Finds the broker program, runs it as a detached process and takes it down again. Start resolves
 * the binary, clears what an earlier run left, launches the process and reports its pid to a
 * callback, then polls until the ready file appears. The pid is returned only after that, and the
 * caller passes it back to Stop and Running. The ready file is the broker's only signal of success
 * here, and its log supplies the text when the wait runs out.
 */
#include "internal/ipv6packet/broker_service.h"
#include "internal/base/platform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"
#include "internal/process/child.h"

namespace nimbrel::ipv6packet {
namespace {

using namespace std::chrono_literals;

bool IsFileNotFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// The folder of the running program's executable; "" when the system cannot say.
std::string OwnFolder() {
  auto self = base::ExecutablePath();
  if (!self) return "";
  return std::filesystem::path(*self).parent_path();
}

}  // namespace

Manager NewManager(config::Config cfg, runtime::Paths paths) { return Manager(std::move(cfg), std::move(paths)); }

// A bare name is tried in PATH, then beside the running executable, then in the installed bin
// folder, and the first hit wins. A name with a slash is taken as a path and never searched for.
base::Result<std::string> resolveBrokerBinary(std::string_view path, std::string_view runtime_dir) {
  std::string name(path);
  if (name.find('/') == std::string::npos) {
    if (auto found = process::LookPath(name); found.ok()) return *found;
    if (std::string own = OwnFolder(); !own.empty()) {
      std::string beside = base::JoinPath({own, name});
      if (IsFileNotFolder(beside)) return beside;
    }
    if (!runtime_dir.empty()) {
      // The bin folder is a sibling of the runtime folder: /x/run leads to /x/bin.
      std::string installed = base::JoinPath({base::DirName(runtime_dir), "bin", name});
      if (IsFileNotFolder(installed)) return installed;
    }
    return base::Errorf("{} not found in PATH, beside the Nimbrel executable, or in the installed bin directory",
                        name);
  }
  struct stat st {};
  if (::stat(name.c_str(), &st) != 0) return base::PathError("stat", name, errno);
  if (S_ISDIR(st.st_mode)) return base::Errorf("{} is a directory", name);
  return name;
}

base::Result<std::string> Manager::ResolveBinary() const {
  return resolveBrokerBinary(cfg_.Transparent.IPv6PacketBrokerBinary, cfg_.Runtime.Dir);
}

base::Status Manager::Check() const {
  NIMBREL_TRY(ResolveBinary());
  return {};
}

base::Result<int> Manager::Start(const std::function<base::Status(int pid)>& started) const {
  std::string binary = NIMBREL_TRY(ResolveBinary());
  ::unlink(paths_.IPv6PacketReady.c_str());  // a ready file of an earlier run must not count
  // Emptied before the launch so that a timeout message quotes this run only.
  NIMBREL_TRY(base::TruncateFileNoFollow(paths_.IPv6PacketLog, 0640));
  int pid = NIMBREL_TRY(process::StartDetachedWithLog(
      paths_.IPv6PacketLog, binary,
      {"ipv6-packet", "--interface", cfg_.Gateway.Interface, "--socket", paths_.IPv6PacketSocket, "--ready-file",
       paths_.IPv6PacketReady, "--mtu", std::to_string(cfg_.Transparent.IPv6PacketMTU)}));
  // The callback runs before the wait, so the pid is on record while startup is still open. If
  // recording fails, the process is stopped rather than left running unrecorded.
  if (started) {
    if (base::Status recorded = started(pid); !recorded.ok()) {
      return base::Join({recorded.error(), process::StopPID(pid, 1s).error()});
    }
  }

  if (!process::RequireAlive(pid, 300ms).ok()) {
    (void)process::StopPID(pid, 1s);
    return base::Errorf("pid {} exited during startup", pid);
  }
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    // Checked on each round so that a crash is reported at once instead of after the full 5
    // seconds.
    if (!process::IsAlive(pid)) return base::Errorf("IPv6 packet broker pid {} exited during startup", pid);
    struct stat st {};
    // lstat: a link planted in the runtime folder is not the broker's word that it is ready.
    if (::lstat(paths_.IPv6PacketReady.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return pid;
    std::this_thread::sleep_for(50ms);
  }
  (void)process::StopPID(pid, 1s);
  std::string log = base::ReadFile(paths_.IPv6PacketLog).value_or("");
  return base::Errorf("IPv6 packet broker did not become ready after 5s: {}", base::TrimSpace(log));
}

base::Status Manager::Stop(int pid, std::string_view fingerprint) const {
  // Both files are removed whatever the result, as a killed broker cannot do it itself; the caller
  // still gets the outcome of the stop.
  base::Status stopped = process::StopPIDMatching(pid, fingerprint, 3s);
  ::unlink(paths_.IPv6PacketReady.c_str());
  ::unlink((paths_.IPv6PacketSocket + ".broker").c_str());
  return stopped;
}

bool Manager::Running(int pid) const { return process::IsAlive(pid); }

}  // namespace nimbrel::ipv6packet
