#include "internal/helper/server.h"
#include "internal/base/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/base/files.h"
#include "internal/base/peer_uid.h"
#include "internal/base/text.h"
#include "internal/helper/trusted.h"
#include "internal/mihomo/core/prepared.h"
#include "internal/runtime/logs.h"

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

// The connection tasks. A finished thread keeps its stack mapped until it is joined, so each task
// reports its end and the accept loop joins it at its next turn; the shutdown joins the rest, which
// lets running actions write their replies.
class connectionTasks {
 public:
  ~connectionTasks() { joinAll(); }

  size_t live() {
    std::lock_guard lock(mu_);
    return running_.size() - finished_.size();
  }
  // Connections of one peer user still being served.
  size_t liveOf(uid_t user) {
    std::lock_guard lock(mu_);
    auto it = perUser_.find(user);
    return it == perUser_.end() ? 0 : it->second;
  }

  // Starts `task` on a thread of its own, counted for `user` when known; a failure to make the
  // thread (a thread limit, no memory for a stack) drops the task, whose captures then close its
  // connection.
  Status spawn(std::function<void()> task, std::optional<uid_t> user = std::nullopt) {
    std::lock_guard lock(mu_);
    uint64_t id = next_++;
    try {
      // The new thread reports its end under mu_, so it cannot do so before it is in running_.
      running_.emplace(id, std::thread([this, id, user, task = std::move(task)]() mutable {
        task();
        task = nullptr;  // release the connection before the end is reported
        std::lock_guard l(mu_);
        finished_.push_back(id);
        if (user) {
          if (auto it = perUser_.find(*user); it != perUser_.end() && --it->second == 0) perUser_.erase(it);
        }
      }));
    } catch (const std::system_error& e) {
      return base::Errorf("cannot start a connection thread: {}", e.what());
    }
    if (user) ++perUser_[*user];
    return {};
  }

  void reap() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu_);
      for (uint64_t id : finished_) {
        auto it = running_.find(id);
        done.push_back(std::move(it->second));
        running_.erase(it);
      }
      finished_.clear();
    }
    for (auto& t : done) t.join();
  }

  void joinAll() {
    std::map<uint64_t, std::thread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(running_);
      finished_.clear();
    }
    for (auto& [id, t] : all) t.join();
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::thread> running_;
  std::vector<uint64_t> finished_;
  std::map<uid_t, size_t> perUser_;
  uint64_t next_ = 0;
};

}  // namespace

Status requireTrustedSocketFolder(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return base::PathError("stat", dir, errno);
  // Whoever may write the folder may move our socket aside and put an impostor in its place.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0)
    return base::Errorf("helper socket folder {} must be a folder owned by root and not writable by group or other",
                        dir);
  // So may whoever may write any folder above it: they rename the folder away and put one of their
  // own, with an impostor socket, at its name. The folders are checked where they really are (the
  // system's own links, such as /var on a Mac, are root's).
  char resolved[PATH_MAX];
  if (::realpath(dir.c_str(), resolved) == nullptr) return base::PathError("lstat", dir, errno);
  if (auto above = requireRootOwnedAncestors(resolved); !above)
    return base::Wrap(above.error(), "helper socket folder " + dir);
  return {};
}

Result<int> listenHelperSocket(const std::string& path, const std::string& socketGroup) {
  if (auto s = requireTrustedSocketFolder(base::DirName(path)); !s) return s.error();
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // Only root can have put anything here, so a leftover of a crash (or a link, removed itself and
    // never followed) goes; a folder may hold something else of root's and stops the start-up.
    if (S_ISDIR(st.st_mode))
      return base::Errorf("listen unix {}: refusing to replace a folder", path);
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
  int fd = base::OpenSocket(AF_UNIX, SOCK_STREAM, 0);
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

Status keepInstalledRuntimeLogsBounded(const std::string& allowedRoot, const helperHandlerDeps& deps) {
  std::string path = base::JoinPath({allowedRoot, "config.yaml"});
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};  // nothing installed, no logs of ours
  if (auto s = requireRootOwnedConfig(path); !s) return s;
  auto cfg = deps.loadRecovery(path);
  if (!cfg) return cfg.error();
  if (auto s = requireTrustedRuntime(allowedRoot, *cfg); !s) return s;
  return runtime::KeepRuntimeLogsBounded(runtime::NewPaths(*cfg));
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

  // The gateway's children write their logs for as long as it runs; the helper is the one process
  // that outlives them with the right to trim them.
  std::thread logKeeper([ctx, allowedRoot, &deps] {
    auto interval = deps.logCheckInterval.count() > 0 ? deps.logCheckInterval : std::chrono::milliseconds(60000);
    while (!ctx.Sleep(interval)) (void)keepInstalledRuntimeLogsBounded(allowedRoot, deps.handler);
  });
  connectionTasks tasks;
  const size_t cap = deps.maxConnections > 0 ? size_t(deps.maxConnections) : kMaxHelperConnections;
  bool refusing = false;
  std::set<uid_t> refusingUsers;
  Error acceptErr;
  for (;;) {
    tasks.reap();
    if (ctx.Done()) break;
    pollfd p{lfd, POLLIN, 0};
    int n = ::poll(&p, 1, 100);
    if (n < 0) {
      if (errno == EINTR) continue;
      acceptErr = base::Errorf("accept unix {}: {}", socketPath, std::strerror(errno));
      break;
    }
    if (n == 0) continue;
    int cfd = base::AcceptConnection(lfd);
    if (cfd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      // Out of descriptors is a passing state of an overloaded helper, not a reason to stop serving.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        ::poll(nullptr, 0, 50);
        continue;
      }
      acceptErr = base::Errorf("accept unix {}: {}", socketPath, std::strerror(errno));
      break;
    }
    auto conn = std::make_shared<UnixConn>(cfd, socketPath);
    if (tasks.live() >= cap) {
      if (!refusing) logf("Nimbrel helper has " + std::to_string(cap) + " connections open; closing new ones");
      refusing = true;
      continue;  // `conn` closes it
    }
    refusing = false;
    // Any member of the socket's group may connect: none of them may take more than half of the
    // places, so that the control service's requests always find one.
    std::optional<uid_t> user = base::PeerUID(cfd);
    if (user && tasks.liveOf(*user) >= (cap + 1) / 2) {
      if (refusingUsers.insert(*user).second)
        logf("Nimbrel helper has " + std::to_string((cap + 1) / 2) + " connections of user " + std::to_string(*user) +
             " open; closing that user's new ones");
      continue;
    }
    if (user) refusingUsers.erase(*user);
    auto spawned = tasks.spawn([ctx, conn, allowedRoot, sleepManager, policyManager, &deps] {
      handleHelperConnWithManagers(ctx, conn, allowedRoot, sleepManager, policyManager, deps.handler);
    }, user);
    if (!spawned) logf("Nimbrel helper closed a connection: " + spawned.error().Message());
  }
  // Remove the socket only while it is still the one we made.
  struct stat now{};
  if (::lstat(socketPath.c_str(), &now) == 0 && now.st_ino == ours.st_ino && now.st_dev == ours.st_dev)
    ::unlink(socketPath.c_str());
  ::close(lfd);
  tasks.joinAll();
  logKeeper.join();
  if (ctx.Done()) return {};
  return acceptErr;
}

Status ServeHelper(const Context& ctx, const std::string& socketPath, const std::string& allowedRoot,
                   const std::string& socketGroup, const helperServerDeps& deps) {
  if (deps.geteuid() != 0) return base::New("nimbrel-helper must run as root");
  if (auto s = base::MkdirAll(base::DirName(socketPath), 0755); !s) return s;
  if (auto s = requireTrustedSocketFolder(base::DirName(socketPath)); !s) return s;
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
