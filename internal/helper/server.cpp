#include "internal/helper/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/mihomo/core/prepared.h"

namespace nimbrel::helper {

namespace {

using controlapi::UnixConn;

Result<gid_t> lookupGroup(const std::string& name) {
  std::vector<char> buf(16384);
  struct group grp{};
  struct group* found = nullptr;
  int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Wrap(base::Errorf("group: lookup groupname {}: {}", name, std::strerror(rc)),
                                 "lookup helper socket group");
  if (!found) return base::Wrap(base::Errorf("group: unknown group {}", name), "lookup helper socket group");
  return found->gr_gid;
}

Status bindListen(int fd, const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return base::Errorf("listen unix {}: bind: invalid argument", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
    return base::Errorf("listen unix {}: bind: {}", path, std::strerror(errno));
  if (::listen(fd, 128) != 0) return base::Errorf("listen unix {}: listen: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

Result<int> listenHelperSocket(const std::string& path, const std::string& socketGroup) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return base::Errorf("listen unix {}: refusing to replace a file that is not a socket", path);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  }
  std::optional<gid_t> gid;
  if (!socketGroup.empty()) {
    auto g = lookupGroup(socketGroup);
    if (!g) return g.error();
    gid = *g;
  }
  // A root-only folder beside the final path: the socket is reachable by nobody until it has its
  // group and final mode, and rename(2) then puts it in place in one step.
  std::string tmpl = base::JoinPath({base::DirName(path), ".nimbrel-helper-XXXXXX"});
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return base::PathError("mkdtemp", tmpl, errno);
  std::string dir(buf.data());
  std::string staged = dir + "/s";
  auto cleanupDir = [&] {
    ::unlink(staged.c_str());
    ::rmdir(dir.c_str());
  };
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    cleanupDir();
    return base::Errorf("listen unix {}: socket: {}", path, std::strerror(errno));
  }
  auto fail = [&](Error err) -> Result<int> {
    ::close(fd);
    cleanupDir();
    return err;
  };
  if (auto s = bindListen(fd, staged); !s) return fail(s.error());
  if (gid && ::chown(staged.c_str(), 0, *gid) != 0)
    return fail(base::Wrap(base::PathError("chown", path, errno), "set helper socket group"));
  if (::chmod(staged.c_str(), 0660) != 0) return fail(base::PathError("chmod", path, errno));
  if (::rename(staged.c_str(), path.c_str()) != 0) return fail(base::PathError("rename", path, errno));
  ::rmdir(dir.c_str());
  return fd;
}

helperServerDeps defaultHelperServerDeps() {
  helperServerDeps d;
  d.geteuid = [] { return int(::geteuid()); };
  d.handler = defaultHelperHandlerDeps();
  d.pmset = controlapi::defaultPmset();
  d.stopPrepared = mihomo::StopPrepared;
  return d;
}

Status reconcilePreparedPolicyEngine(const std::string& allowedRoot, const helperHandlerDeps& deps,
                                     const std::function<Status(const config::Config&)>& stopPrepared) {
  std::string path = base::JoinPath({allowedRoot, "config.yaml"});
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return base::PathError("stat", path, errno);
  }
  if (auto s = requireRootOwnedConfig(path); !s) return s;
  auto cfg = deps.loadRecovery(path);
  if (!cfg) return cfg.error();
  if (auto s = requireTrustedRuntime(allowedRoot, *cfg); !s) return s;
  return stopPrepared(*cfg);
}

Status serveHelper(const Context& ctx, const std::string& socketPath, const std::string& allowedRoot,
                   const std::string& socketGroup, systemSleepLeaseManager* sleepManager,
                   helperPolicyLeases* policyManager, const std::function<Status(const std::string&)>& reconcilePrepared,
                   const helperServerDeps& deps) {
  if (auto s = reconcilePrepared(allowedRoot); !s)
    logf("Nimbrel prepared policy engine cleanup pending; helper remains available: " + s.error().Message());

  auto listened = listenHelperSocket(socketPath, socketGroup);
  if (!listened) return listened.error();
  int lfd = *listened;
  struct stat ours{};
  ::lstat(socketPath.c_str(), &ours);
  if (deps.ready) deps.ready();

  // Connections: one thread each; the list lets the shutdown wait for them.
  std::mutex connsMu;
  std::list<std::thread> threads;
  Error acceptErr;
  for (;;) {
    if (ctx.Done()) break;
    pollfd p{lfd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      acceptErr = base::Errorf("accept unix {}: {}", socketPath, std::strerror(errno));
      break;
    }
    if (n == 0) continue;
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      acceptErr = base::Errorf("accept unix {}: {}", socketPath, std::strerror(errno));
      break;
    }
    auto conn = std::make_shared<UnixConn>(cfd, socketPath);
    std::lock_guard lock(connsMu);
    threads.emplace_back([ctx, conn, allowedRoot, sleepManager, policyManager, &deps] {
      handleHelperConnWithManagers(ctx, conn, allowedRoot, sleepManager, policyManager, deps.handler);
    });
  }
  // Remove the socket only while it is still the one we made.
  struct stat now{};
  if (::lstat(socketPath.c_str(), &now) == 0 && now.st_ino == ours.st_ino && now.st_dev == ours.st_dev)
    ::unlink(socketPath.c_str());
  ::close(lfd);
  for (auto& t : threads) t.join();
  if (ctx.Done()) return {};
  return acceptErr;
}

Status ServeHelper(const Context& ctx, const std::string& socketPath, const std::string& allowedRoot,
                   const std::string& socketGroup, const helperServerDeps& deps) {
  if (deps.geteuid() != 0) return base::New("nimbrel-helper must run as root");
  if (auto s = base::MkdirAll(base::DirName(socketPath), 0755); !s) return s;
  auto pmset = deps.pmset;
  systemSleepLeaseManager sleepManager(
      base::JoinPath({allowedRoot, "runtime", std::string(kSleepPreventionMarker)}),
      [pmset](const Context& c) { return controlapi::systemSleepDisabled(c, pmset); },
      [pmset](const Context& c, bool disabled) { return controlapi::setSystemSleepDisabled(c, disabled, pmset); });
  helperPolicyLeases policyManager(deps.stopPrepared);
  {
    auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
    if (auto s = sleepManager.Reconcile(rctx); !s) retrySystemSleepRelease(ctx, sleepManager, s.error());
    cancel();
  }
  return serveHelper(
      ctx, socketPath, allowedRoot, socketGroup, &sleepManager, &policyManager,
      [&](const std::string& root) { return reconcilePreparedPolicyEngine(root, deps.handler, deps.stopPrepared); },
      deps);
}

}  // namespace nimbrel::helper
