#include "internal/installconfig/installconfig.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"
#include "internal/base/text.h"
#include "internal/config/file.h"
#include "internal/config/load.h"
#include "internal/device/policy.h"

namespace nimbrel::installconfig {

using base::Error;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kTempPrefix = ".nimbrel-install-";

// The temporary file in flight, for removeTemporaryOnSignal; one at a time, the tool has one thread.
char g_temporary[PATH_MAX];
volatile std::sig_atomic_t g_temporary_set = 0;

void trackTemporary(const std::string& path) {
  g_temporary_set = 0;
  if (path.size() >= sizeof g_temporary) return;
  std::memcpy(g_temporary, path.c_str(), path.size() + 1);
  std::atomic_signal_fence(std::memory_order_seq_cst);
  g_temporary_set = 1;
}

void untrackTemporary() { g_temporary_set = 0; }

Result<std::string> absPath(const std::string& path) {
  if (base::IsAbsPath(path)) return base::CleanPath(path);
  std::array<char, PATH_MAX> cwd{};
  if (::getcwd(cwd.data(), cwd.size()) == nullptr) return base::PathError("getwd", ".", errno);
  return base::JoinPath({cwd.data(), path});
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// A folder of the tree: made with 0700 when missing and opened without following a link in its last
// element, then set to 0700 through that descriptor, so a link planted there is refused and an
// existing folder is re-secured without a window in which a swapped-in link could take the chmod.
Status makePrivateDir(const std::string& path) {
  Fd fd(NIMBREL_TRY(base::MakeDirNoFollow(path, 0700)));
  if (::fchmod(fd.get(), 0700) != 0) return base::PathError("chmod", path, errno);
  return {};
}

Status makeTree(const std::string& root) {
  std::string parent = base::DirName(root);
  // The folders above the root are the system's (the installer names the root); only the tree
  // itself is held to links refused.
  if (parent != root) NIMBREL_TRY(base::MkdirAll(parent, 0700));
  NIMBREL_TRY(makePrivateDir(root));
  for (const char* name : {"bin", "data", "runtime"}) NIMBREL_TRY(makePrivateDir(base::JoinPath({root, name})));
  return {};
}

// An empty device policy file made by this run, known by its inode: only that very file is ever
// taken away again, never one that stood there before or one put in its place since.
struct CreatedPolicy {
  std::string path;
  bool created = false;
  dev_t dev = 0;
  ino_t ino = 0;

  void remove() {
    if (!created) return;
    created = false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev || st.st_ino != ino) return;
    ::unlink(path.c_str());
  }
};

Result<CreatedPolicy> createEmptyPolicy(const std::string& path) {
  CreatedPolicy out{path};
  bool created = NIMBREL_TRY(device::CreateEmptyPolicyFile(path));
  struct stat st {};
  if (created && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    out.created = true;
    out.dev = st.st_dev;
    out.ino = st.st_ino;
  }
  return out;
}

}  // namespace

void removeTemporaryOnSignal() {
  if (g_temporary_set) ::unlink(g_temporary);
}

// Brings a file into place at `destination` through a fresh temporary file in its folder: `fill`
// writes the bytes, the mode becomes 0600 before the file has a name anyone else would open, and a
// rename relative to the folder's descriptor puts it there whole. A link standing at the destination
// is refused. The temporary file is removed on every way out that does not rename it.
Status placePrivateFile(const std::string& destination, const std::function<Status(int, const std::string&)>& fill) {
  std::string dir = base::DirName(destination);
  std::string name = base::BaseName(destination);
  int raw = -1;
  do {
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::PathError("open", dir, errno);
  Fd dirfd(raw);

  struct stat st {};
  if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return base::PathError("open", destination, ELOOP);
  }

  std::string tmpName;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmpName = std::string(kTempPrefix) + NIMBREL_TRY(base::RandomHex(8));
    // Known before it exists, so a signal right after the open still finds it.
    trackTemporary(base::JoinPath({dir, tmpName}));
    fd = ::openat(dirfd.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EEXIST && errno != EINTR)) break;
  }
  std::string tmpPath = base::JoinPath({dir, tmpName});
  if (fd < 0) {
    int e = errno;
    untrackTemporary();
    return base::PathError("open", tmpPath, e);
  }

  struct TempFile {
    int dirfd;
    std::string name;
    bool placed = false;
    ~TempFile() {
      if (!placed) ::unlinkat(dirfd, name.c_str(), 0);
      untrackTemporary();
    }
  } temp{dirfd.get(), tmpName};

  Status st_fill = fill(fd, tmpPath);
  if (st_fill && ::fchmod(fd, 0600) != 0) st_fill = base::PathError("chmod", tmpPath, errno);
  if (st_fill && ::fsync(fd) != 0) st_fill = base::PathError("sync", tmpPath, errno);
  if (::close(fd) != 0 && st_fill) st_fill = base::PathError("close", tmpPath, errno);
  if (!st_fill) return st_fill;
  if (::renameat(dirfd.get(), tmpName.c_str(), dirfd.get(), name.c_str()) != 0) {
    return base::PathError("rename", tmpPath + " " + destination, errno);
  }
  temp.placed = true;
  // Make the rename durable; file systems that cannot flush a folder have nothing more to do.
  ::fsync(dirfd.get());
  return {};
}

Status copyPrivateFile(const std::string& source, const std::string& destination) {
  int raw = -1;
  // Non-blocking, so that a FIFO named as the source is refused below instead of waiting for a writer.
  do {
    raw = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return base::PathError("open", source, errno);
  Fd src(raw);
  struct stat st {};
  if (::fstat(src.get(), &st) != 0) return base::PathError("stat", source, errno);
  if (!S_ISREG(st.st_mode)) return base::New(std::string(kMessageNotRegular));
  return placePrivateFile(destination, [&](int fd, const std::string& tmpPath) -> Status {
    std::array<char, 65536> buf{};
    while (true) {
      ssize_t n = ::read(src.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("read", source, errno);
      if (n == 0) return {};
      NIMBREL_TRY(base::WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), tmpPath));
    }
  });
}

Status writePrivateFile(const std::string& destination, std::string_view data) {
  NIMBREL_TRY(base::MkdirAll(base::DirName(destination), 0700));
  return placePrivateFile(destination,
                          [&](int fd, const std::string& tmpPath) { return base::WriteAll(fd, data, tmpPath); });
}

Result<config::Config> Prepare(const std::string& seedPath, const std::string& root) {
  config::Config cfg = NIMBREL_TRY(config::Load(seedPath));
  std::string abs = NIMBREL_TRY(absPath(root));
  NIMBREL_TRY(makeTree(abs));
  std::string bin = base::JoinPath({abs, "bin"});
  std::string data = base::JoinPath({abs, "data"});
  std::string runtime = base::JoinPath({abs, "runtime"});

  cfg.DHCP.Binary = base::JoinPath({bin, "dnsmasq"});
  cfg.Mihomo.Binary = base::JoinPath({bin, "mihomo"});
  cfg.Mihomo.Config = base::JoinPath({runtime, "mihomo.yaml"});
  cfg.Transparent.IPv6PacketBrokerBinary = base::JoinPath({bin, "nimbrel-network"});
  cfg.Runtime.Dir = runtime;

  if (cfg.Mihomo.ProfileMode == "imported") {
    std::string profile = base::JoinPath({data, "imported-profile.yaml"});
    NIMBREL_TRY_WRAP(copyPrivateFile(cfg.Mihomo.Profile, profile), "copy imported profile");
    cfg.Mihomo.Profile = profile;
  }

  std::string policy = base::JoinPath({data, "device-policy.json"});
  CreatedPolicy created;
  if (!base::IsBlank(cfg.DevicePolicy.File)) {
    NIMBREL_TRY_WRAP(copyPrivateFile(cfg.DevicePolicy.File, policy), "copy device policy");
    cfg.DevicePolicy.File = policy;
    // The attached policy was compiled from the seed's file; the copy is what counts from here on.
    cfg.DevicePolicy.Bundle.reset();
    cfg.DevicePolicy.SelectionCachePath.clear();
  } else {
    cfg.DevicePolicy.File = policy;
    created = NIMBREL_TRY_WRAP(createEmptyPolicy(policy), "initialize device policy");
  }

  if (Status st = config::Validate(cfg); !st) {
    created.remove();
    return st.error();
  }
  return cfg;
}

Status Write(const config::Config& cfg, const std::string& destination) {
  return writePrivateFile(destination, NIMBREL_TRY(config::Render(cfg)));
}

Status EnableDevicePolicy(const std::string& configPath) {
  config::Config cfg = NIMBREL_TRY(config::LoadRuntime(configPath));
  if (!base::IsBlank(cfg.DevicePolicy.File)) return {};
  std::string abs = NIMBREL_TRY(absPath(configPath));
  std::string data = base::JoinPath({base::DirName(abs), "data"});
  // The data folder is the tree's: a link there would put the policy wherever it points.
  struct stat st {};
  if (::lstat(data.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return base::PathError("open", data, ELOOP);
  std::string policy = base::JoinPath({data, "device-policy.json"});
  CreatedPolicy created = NIMBREL_TRY(createEmptyPolicy(policy));
  cfg.DevicePolicy.File = policy;
  if (Status st = config::Validate(cfg); !st) {
    created.remove();
    return st;
  }
  if (Status st = Write(cfg, configPath); !st) {
    created.remove();
    return st;
  }
  return {};
}

Status ValidatePackageSource(const std::string& seedPath) {
  config::Config cfg = NIMBREL_TRY(config::Load(seedPath));
  if (cfg.Mihomo.ProfileMode == "managed" && cfg.Mihomo.Profile.empty()) {
    if (cfg.DevicePolicy.File.empty()) return {};
    return base::New(std::string(kMessageSeedPolicyFile));
  }
  return base::New(std::string(kMessageSeedNotManaged));
}

}  // namespace nimbrel::installconfig
