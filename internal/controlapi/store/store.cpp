#include "internal/controlapi/store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <set>

#include "internal/base/files.h"
#include "internal/base/nofollow_files.h"

namespace nimbrel::controlapi {

using base::Error;
using base::Json;
using base::PathError;
using base::Result;
using base::Status;
using base::SyncDir;
using base::WriteAll;

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;

constexpr std::string_view kTokenFile = "control-token";
constexpr std::string_view kPreferencesFile = "preferences.json";
constexpr std::string_view kTailscaleDiscoveryFile = "tailscale-discovery.json";
constexpr std::string_view kRecoveryFile = "recovery.json";
constexpr std::string_view kRecoveryCardFile = "WIFI-DHCP-RECOVERY-CARD.txt";
constexpr std::string_view kOperationsDir = "operations";
constexpr std::string_view kSourcesFile = "sources.json";
constexpr std::string_view kProfileOverlayFile = "global-profile-overlay.yaml";

const Error& invalidOperationID() {
  static const Error e = base::New("invalid operation id");
  return e;
}

// A new ".nimbrel-*.tmp" file in `dir` holding `data` with exactly `mode`, flushed and closed. O_EXCL
// with O_NOFOLLOW: whatever already sits at a name, a link included, makes us pick another name rather
// than write through it. The mode is set on the descriptor before any byte is written, so the data is
// never readable under a wider mode (the umask cannot widen it, only narrow the create mode).
Result<std::string> WriteTemp(const std::string& dir, std::string_view data, mode_t mode) {
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto suffix = base::RandomHex(8);
    if (!suffix) return suffix.error();
    name = base::JoinPath({dir, ".nimbrel-" + *suffix + ".tmp"});
    fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return PathError("open", name, errno);
  }
  if (fd < 0) return PathError("open", base::JoinPath({dir, ".nimbrel-*.tmp"}), EEXIST);
  auto fail = [&](Error err) -> Result<std::string> {
    ::close(fd);
    ::unlink(name.c_str());
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail(PathError("chmod", name, errno));
  if (Status st = WriteAll(fd, data, name); !st) return fail(st.error());
  if (::fsync(fd) != 0) return fail(PathError("sync", name, errno));
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return PathError("close", name, e);
  }
  return name;
}

// The token admits whoever presents it, so whoever may write it (or swap it in its folder) could plant
// one of their own: the folder and the file must be the service user's alone to write.
Status RequireOwnUnshared(std::string_view what, const std::string& path, const struct stat& st) {
  uid_t self = ::geteuid();
  if (st.st_uid != self || (st.st_mode & 022) != 0)
    return base::Errorf("{} {} must be owned by the service's user (uid {}) and not writable by group or other",
                        what, path, self);
  return {};
}

Status RequireOwnFolder(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return PathError("stat", dir, errno);
  return RequireOwnUnshared("store folder", dir, st);
}

// The whole token file, refusing a link at the last path element ("too many levels of symbolic
// links"), a file others may write and a file that holds no token.
Result<std::string> ReadToken(const std::string& path) {
  auto fd = base::OpenNoFollow(path, O_RDONLY, 0);
  if (!fd) return fd.error();
  struct stat st{};
  if (::fstat(*fd, &st) != 0) {
    int e = errno;
    ::close(*fd);
    return PathError("stat", path, e);
  }
  if (Status own = RequireOwnUnshared("control token", path, st); !own) {
    ::close(*fd);
    return own.error();
  }
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(*fd);
      return PathError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(*fd);
  // An empty file would give a service that refuses everyone without a word; one with no letter or
  // digit ("[]", a line end) is some other writer's leftover, and a secret nobody needs to guess.
  if (std::none_of(out.begin(), out.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
    return base::Errorf("control token {} holds no token; remove it and a new one is made at the next start", path);
  return out;
}

// Creates `path` with `data` only when nothing is there yet. The bytes are complete on disk before the
// name appears (hard link of a flushed temporary), so a reader never sees a partial file; EEXIST
// comes back as the error's errno for the caller to tell apart.
Status CreateExclusive(const std::string& path, std::string_view data, mode_t mode, int& errnum) {
  errnum = 0;
  std::string dir = base::DirName(path);
  if (Status st = base::MkdirAll(dir, kDirMode); !st) return st;
  auto tmp = WriteTemp(dir, data, mode);
  if (!tmp) return tmp.error();
  if (::link(tmp->c_str(), path.c_str()) != 0) {
    errnum = errno;
    ::unlink(tmp->c_str());
    return PathError("link", *tmp + " " + path, errnum);
  }
  ::unlink(tmp->c_str());
  return SyncDir(dir);
}

}  // namespace

const Error& errOperationExists() {
  static const Error e = base::New("operation id is already in use");
  return e;
}

Status writeAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = base::DirName(path);
  if (Status st = base::MkdirAll(dir, kDirMode); !st) return st;
  auto tmp = WriteTemp(dir, data, mode);
  if (!tmp) return tmp.error();
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp->c_str());
    return PathError("rename", *tmp + " " + path, e);
  }
  return SyncDir(dir);
}

Result<Json> readJSONDocument(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return data.error();
  return base::DecodeStrict(*data);
}

std::shared_ptr<Store> NewStore(std::string dir) { return std::make_shared<Store>(std::move(dir)); }

Store::Store(std::string dir) : dir_(std::move(dir)), prefsPath_(path(kPreferencesFile)) {}

std::string Store::path(std::string_view name) const { return base::JoinPath({dir_, name}); }
std::string Store::TokenPath() const { return path(kTokenFile); }
std::string Store::RecoveryCardPath() const { return path(kRecoveryCardFile); }
std::string Store::OperationsDir() const { return path(kOperationsDir); }

Status Store::Ensure() const {
  for (std::string_view sub : {std::string_view(), std::string_view("sources"), kOperationsDir,
                               std::string_view("exports")}) {
    if (Status st = base::MkdirAll(sub.empty() ? dir_ : path(sub), kDirMode); !st) return st;
  }
  return {};
}

Result<std::string> Store::Token() const {
  std::lock_guard lock(mu_);
  // Made as Ensure makes it when the caller did not, so that a new folder is checked as any other.
  NIMBREL_TRY(base::MkdirAll(dir_, kDirMode));
  NIMBREL_TRY(RequireOwnFolder(dir_));
  std::string file = TokenPath();
  auto existing = ReadToken(file);
  if (existing || !base::IsNotExist(existing.error())) return existing;
  auto token = base::RandomHex(32);
  if (!token) return token.error();
  int errnum = 0;
  Status st = CreateExclusive(file, *token, kFileMode, errnum);
  // Another start made the token first: theirs is the one every client will read.
  if (!st && errnum == EEXIST) return ReadToken(file);
  if (!st) return st.error();
  return *token;
}

Result<UIPreferences> Store::UIPreferences() const {
  const std::string& file = prefsPath_;
  if (base::EntryWatch* watch = prefsWatchLive_.load()) {
    prefsLooking_.fetch_add(1);
    bool changed = watch->MaybeChanged();
    if (changed) prefsChanges_.fetch_add(1);
    // Alone: no other reader holds a change it took from the watch and has not counted yet.
    bool alone = prefsLooking_.fetch_sub(1) == 1;
    uint64_t changes = prefsChanges_.load();
    if (!changed && alone) {
      std::lock_guard cached(prefsMu_);
      if (prefs_ && prefsVouched_ == changes) return prefs_->second;
    }
  }
  // The count and the watch are taken before the identity, so that no change falls between them.
  if (!prefsWatchLive_.load()) {
    std::lock_guard cached(prefsMu_);
    if (!prefsWatch_) {
      prefsWatch_ = base::EntryWatch::Open(dir_, std::string(kPreferencesFile));
      prefsWatchLive_.store(prefsWatch_.get());
    }
  }
  const uint64_t changes = prefsChanges_.load();
  const bool watched = prefsWatchLive_.load() != nullptr;
  // Taken before the read: a file replaced meanwhile has another identity by the next read.
  std::optional<fileIdentity> id;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    id = fileIdentity{true, st.st_dev, st.st_ino, static_cast<uint64_t>(st.st_size),
                      st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
                      st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
  } else if (errno == ENOENT) {
    id = fileIdentity{};
  }
  // The watch sees the folder's own entry, not a link's target.
  auto vouch = [&] {
    struct stat link {};
    if (watched && (!id->present || (::lstat(file.c_str(), &link) == 0 && S_ISREG(link.st_mode)))) prefsVouched_ = changes;
  };
  std::lock_guard cached(prefsMu_);
  if (id && prefs_ && prefs_->first == *id) {
    vouch();
    return prefs_->second;
  }
  prefs_.reset();
  prefsVouched_.reset();
  std::lock_guard lock(mu_);
  controlapi::UIPreferences prefs{1, "system"};
  Status read = readJSON(file, prefs);
  if (!read && !base::IsNotExist(read.error())) return read.error();
  if (!validUILanguage(prefs.Language)) return base::Errorf("unsupported UI language {}", base::Quote(prefs.Language));
  prefs.SchemaVersion = 1;
  if (id) {
    prefs_.emplace(*id, prefs);
    vouch();
  }
  return prefs;
}

Status Store::SaveUIPreferences(controlapi::UIPreferences prefs) const {
  if (!validUILanguage(prefs.Language)) return base::Errorf("unsupported UI language {}", base::Quote(prefs.Language));
  prefs.SchemaVersion = 1;
  std::lock_guard lock(mu_);
  return writeAtomic(path(kPreferencesFile), base::EncodeFile(ToJson(prefs)), kFileMode);
}

Result<tailscaleDiscoveryCache> Store::TailscaleDiscovery() const {
  std::lock_guard lock(mu_);
  tailscaleDiscoveryCache cache;
  if (Status st = readJSON(path(kTailscaleDiscoveryFile), cache); !st) return st.error();
  return cache;
}

Status Store::SaveTailscaleDiscovery(base::Time savedAt, TailscaleDiscoveryResponse discovery) const {
  // The cache holds the live answer as it was; whether it is served as cached is decided on reading.
  discovery.SchemaVersion = 1;
  discovery.Cached = false;
  discovery.CachedAt.reset();
  discovery.Error.clear();
  discovery.SubnetRouteConflicts.clear();
  tailscaleDiscoveryCache cache{savedAt, std::move(discovery)};
  std::lock_guard lock(mu_);
  return writeAtomic(path(kTailscaleDiscoveryFile), base::EncodeFile(ToJson(cache)), kFileMode);
}

Result<RecoveryState> Store::readRecoveryLocked() const {
  RecoveryState state;
  if (Status st = readJSON(path(kRecoveryFile), state); !st) return st.error();
  return state;
}

Status Store::saveRecoveryLocked(RecoveryState state) const {
  state.SchemaVersion = 1;
  state.UpdatedAt = base::Now();
  return writeAtomic(path(kRecoveryFile), base::EncodeFile(ToJson(state)), kFileMode);
}

Result<RecoveryState> Store::Recovery() const {
  std::lock_guard lock(mu_);
  auto state = readRecoveryLocked();
  if (!state && base::IsNotExist(state.error())) {
    RecoveryState idle;
    idle.SchemaVersion = 1;
    idle.Stage = "idle";
    return idle;
  }
  return state;
}

Status Store::SaveRecovery(RecoveryState state) const {
  std::lock_guard lock(mu_);
  return saveRecoveryLocked(std::move(state));
}

Status Store::SaveRecoveryCard(const RecoveryState& state) const {
  if (!state.NetworkSnapshot) return base::New("recovery card requires a network snapshot");
  const macosnetwork::Snapshot& snap = *state.NetworkSnapshot;
  std::string dns;
  for (const std::string& server : snap.DNS) {
    if (!dns.empty()) dns += ", ";
    dns += server;
  }
  std::string service = base::Quote(snap.NetworkService);
  std::string card = fmt::format(
    "Nimbrel for Mac - 同一 LAN DHCP 恢复卡\n"
    "\n"
    "创建时间：{}\n"
    "网络服务：{}\n"
    "接口：{}\n"
    "原始 IPv4：{}\n"
    "子网掩码：{}\n"
    "原始路由器：{}\n"
    "原始 DNS：{}\n"
    "\n"
    "推荐恢复顺序：\n"
    "1. 在浏览器打开原始路由器地址，登录路由器管理后台。\n"
    "2. 进入 LAN / 网络设置 / DHCP 服务器，重新开启路由器 DHCP 并保存；保留路由器 LAN IP 不变。\n"
    "3. 确认另一台设备能够从路由器自动获得 IPv4、网关和 DNS。\n"
    "4. 回到 Nimbrel 执行 OFFER 探测，再将 Mac 网络服务恢复为自动 DHCP；也可在终端运行：\n"
    "   networksetup -setdhcp {}\n"
    "   networksetup -setdnsservers {} Empty\n"
    "5. 让客户端重新连接该 LAN（Wi-Fi 设备重连 Wi-Fi；有线设备重新获取地址），确认自动获取地址并能访问互联网。\n"
    "\n"
    "重要：恢复自动获取的路径必须先确认路由器 DHCP 已恢复并通过 OFFER 探测，再把 Mac 切回自动 DHCP。\n"
    "如果主动 OFFER 探测不可用，只能在人工确认路由器 DHCP 已恢复后，使用 Web GUI 中明确标注的\n"
    "“跳过 OFFER 探测并恢复 Mac 自动 DHCP”兜底；该动作仍会真实恢复 Mac DHCP，不会只改状态标记。\n"
    "\n"
    "如果你明确要让 Mac 长期保持当前静态 IPv4，可在 Nimbrel 网关停止后使用 Web GUI 的\n"
    "“保留静态 IP 并结束”跳过路由器 DHCP 探测和 Mac 自动 DHCP 恢复。此选择不会验证或恢复\n"
    "其他客户端的自动获取能力；其他设备必须使用有效静态配置，或由另一个 DHCP 服务器提供地址。\n",
      base::FormatRFC3339(base::Now()), snap.NetworkService, snap.Interface, snap.IPv4, snap.SubnetMask, snap.Router,
      dns, service, service);
  std::lock_guard lock(mu_);
  return writeAtomic(RecoveryCardPath(), card, kFileMode);
}

Result<std::string> Store::RecoveryCard() const {
  std::lock_guard lock(mu_);
  return base::ReadFile(RecoveryCardPath());
}

Status Store::DiscardPreparedRecovery(std::string_view topology) const {
  std::lock_guard lock(mu_);
  auto previous = readRecoveryLocked();
  if (!previous) return previous.error();
  if (previous->Stage != "prepared") return base::New("only prepared recovery data can be discarded");
  RecoveryState idle;
  idle.Stage = "idle";
  idle.Topology = std::string(topology);
  if (Status st = saveRecoveryLocked(idle); !st) return st;
  std::string card = RecoveryCardPath();
  if (::unlink(card.c_str()) != 0 && errno != ENOENT) {
    Error removeErr = PathError("remove", card, errno);
    // Keep record and card together: a prepared record without its card would be served as missing.
    (void)saveRecoveryLocked(*previous);
    return removeErr;
  }
  return {};
}

Status Store::CreateOperation(const controlapi::Operation& op) const {
  if (!validOperationID(op.ID)) return invalidOperationID();
  std::string file = base::JoinPath({OperationsDir(), op.ID + ".json"});
  std::lock_guard lock(mu_);
  struct stat st;
  if (::lstat(file.c_str(), &st) == 0) return errOperationExists();
  if (errno != ENOENT) return PathError("stat", file, errno);
  int errnum = 0;
  // Exclusive even against a writer outside this process: the id is taken by exactly one creator.
  Status created = CreateExclusive(file, base::EncodeFile(ToJson(op)), kFileMode, errnum);
  if (!created && errnum == EEXIST) return errOperationExists();
  if (created) {
    rememberOperation(op);
    pruneOperationsLocked();
  }
  return created;
}

Status Store::SaveOperation(const controlapi::Operation& op) const {
  if (!validOperationID(op.ID)) return invalidOperationID();
  std::string file = base::JoinPath({OperationsDir(), op.ID + ".json"});
  std::lock_guard lock(mu_);
  Status saved = writeAtomic(file, base::EncodeFile(ToJson(op)), kFileMode);
  if (saved) rememberOperation(op);
  return saved;
}

namespace {
constexpr size_t kRecentOperations = 64;
}  // namespace

void Store::rememberOperation(const controlapi::Operation& op) const {
  // Kept as the file reads back, so that an answer is the same whether it came from here or the disk.
  controlapi::Operation stored;
  auto read_back = base::DecodeStrict(base::EncodeFile(ToJson(op)));
  bool same = read_back && FromJson(*read_back, stored).ok();
  std::string json = same ? base::EncodeLine(ToJson(stored)) : std::string();
  std::lock_guard lock(recentMu_);
  std::erase_if(recent_, [&](const recentOperation& r) { return r.op.ID == op.ID; });
  if (!same) return;
  keepRecentLocked({std::move(stored), std::move(json)});
}

void Store::keepRecentLocked(recentOperation record) const {
  if (recent_.size() >= kRecentOperations) recent_.erase(recent_.begin());
  recent_.push_back(std::move(record));
}

Status Store::withOperation(std::string_view id, const std::function<void(const recentOperation&)>& take) const {
  if (!validOperationID(id)) return invalidOperationID();
  auto known = [&] {
    std::lock_guard lock(recentMu_);
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
      if (it->op.ID == id) {
        take(*it);
        return true;
      }
    }
    return false;
  };
  if (known()) return {};
  // Read and kept under the write lock, so that a record saved meanwhile is not replaced in memory by
  // the older one read here; a record from an earlier run is then polled without a file read too.
  std::lock_guard lock(mu_);
  if (known()) return {};
  controlapi::Operation op;
  if (Status st = readJSON(base::JoinPath({OperationsDir(), std::string(id) + ".json"}), op); !st) return st;
  std::string json = base::EncodeLine(ToJson(op));
  std::lock_guard recent(recentMu_);
  keepRecentLocked({std::move(op), std::move(json)});
  take(recent_.back());
  return {};
}

Result<Operation> Store::Operation(std::string_view id) const {
  controlapi::Operation out;
  if (Status st = withOperation(id, [&](const recentOperation& r) { out = r.op; }); !st) return st.error();
  return out;
}

Result<std::string> Store::OperationJSON(std::string_view id) const {
  std::string out;
  if (Status st = withOperation(id, [&](const recentOperation& r) { out = r.json; }); !st) return st.error();
  return out;
}

namespace {

struct recordFile {
  std::string name;
  base::Time modified;
};

base::Time modTime(const struct stat& st) {
  return base::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

// The ".json" entries of the operations folder that are not folders, most recently written first.
Result<std::vector<recordFile>> listRecordFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return PathError("open", dir, errno);
  std::vector<recordFile> files;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    auto dot = name.rfind('.');
    if (name == "." || name == ".." || dot == std::string_view::npos || name.substr(dot) != ".json") {
      errno = 0;
      continue;
    }
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
      files.push_back({std::string(name), modTime(st)});
    errno = 0;
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) return PathError("readdirent", dir, readErr);
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.modified > b.modified; });
  return files;
}

// A record is written whenever its updated_at is set, so file times rank records without reading
// them; saves racing in the same instant may land out of their stamp order, which this much slack
// around a cut covers.
constexpr auto kStampSlack = std::chrono::seconds(1);

}  // namespace

Result<std::vector<Operation>> Store::Operations(int limit) const {
  std::string dir = OperationsDir();
  auto files = listRecordFiles(dir);
  if (!files) return files.error();
  std::vector<controlapi::Operation> out;
  std::optional<base::Time> cut;
  for (const recordFile& f : *files) {
    if (cut && f.modified < *cut) break;
    controlapi::Operation op;
    // A damaged or vanished record must not hide the others.
    if (readJSON(base::JoinPath({dir, f.name}), op)) out.push_back(std::move(op));
    if (limit > 0 && !cut && out.size() == static_cast<size_t>(limit)) cut = f.modified - kStampSlack;
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.UpdatedAt > b.UpdatedAt; });
  if (limit > 0 && static_cast<size_t>(limit) < out.size()) out.resize(static_cast<size_t>(limit));
  return out;
}

void Store::SetOperationRetention(OperationRetention retention) {
  std::lock_guard lock(mu_);
  retention_ = retention;
}

void Store::pruneOperationsLocked() const {
  std::string dir = OperationsDir();
  auto files = listRecordFiles(dir);
  if (!files) return;  // the next creation tries again
  base::Time oldest = base::Time(std::chrono::system_clock::now()) - retention_.maxAge;
  for (size_t i = retention_.alwaysKept; i < files->size(); ++i) {
    const recordFile& f = (*files)[i];
    if (i < retention_.count && f.modified >= oldest) continue;
    std::string file = base::JoinPath({dir, f.name});
    controlapi::Operation op;
    if (!readJSON(file, op)) continue;
    // Only a finished record goes; a running one is still being followed by someone.
    if (op.State != "succeeded" && op.State != "failed") continue;
    if (i < retention_.count && op.UpdatedAt >= oldest) continue;
    if (::unlink(file.c_str()) == 0) {
      std::lock_guard recent(recentMu_);
      std::erase_if(recent_, [&](const recentOperation& r) { return r.op.ID == op.ID; });
    }
  }
}

Result<std::vector<Source>> Store::Sources() const {
  std::vector<Source> sources;
  std::string file = path(kSourcesFile);
  Status st = readJSON(file, sources);
  if (!st && !base::IsNotExist(st.error())) return base::Wrap(st.error(), "read source list " + file);
  return sources;
}

namespace {

// The records of a damaged list that still read whole: those of a JSON array whose every field
// decodes and that carry a source id.
std::vector<Source> readableSources(std::string_view data) {
  std::vector<Source> out;
  auto doc = base::DecodeStrict(data);
  if (!doc || !doc->is_array()) return out;
  for (const Json& e : *doc) {
    Source s;
    if (FromJson(e, s) && !s.ID.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

namespace {

struct FD {
  int fd = -1;
  explicit FD(int f) : fd(f) {}
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
};

// Removes `name` inside the folder `dirfd` and everything below it. Links are removed, never
// followed; every step is relative to an open folder, so a folder swapped for a link halfway
// through cannot lead the removal elsewhere.
Status removeAllAt(int dirfd, const std::string& name, const std::string& shown, int depth) {
  if (depth > 256) return base::New("remove " + shown + ": too deeply nested");
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return PathError("unlinkat", shown, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return PathError("unlinkat", shown, errno);
    return {};
  }
  int sub = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return PathError("openat", shown, errno);
  DIR* dir = ::fdopendir(sub);
  if (dir == nullptr) {
    int e = errno;
    ::close(sub);
    return PathError("fdopendir", shown, e);
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  Status result;
  for (const std::string& n : names) {
    if (Status st2 = removeAllAt(::dirfd(dir), n, shown + "/" + n, depth + 1); !st2 && result.ok()) result = st2;
  }
  ::closedir(dir);
  if (!result.ok()) return result;
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return PathError("unlinkat", shown, errno);
  return {};
}

// The "sources" folder of the store, opened as a confined root; -1 with an empty error when missing.
Result<int> openSourcesFolder(const std::string& storeDir) {
  int rootfd = ::open(storeDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rootfd < 0) return PathError("open", storeDir, errno);
  FD root(rootfd);
  struct stat st {};
  if (::fstatat(root.fd, "sources", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return -1;
    return PathError("lstat", base::JoinPath({storeDir, "sources"}), errno);
  }
  if (!S_ISDIR(st.st_mode)) return base::New("managed source directory is not a regular directory");
  int sourcesfd = ::openat(root.fd, "sources", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sourcesfd < 0) {
    if (errno == ELOOP || errno == ENOTDIR) return base::New("managed source directory is not a regular directory");
    return PathError("openat", base::JoinPath({storeDir, "sources"}), errno);
  }
  return sourcesfd;
}

std::vector<std::string> folderNames(int dirfd) {
  std::vector<std::string> names;
  int copy = ::dup(dirfd);
  if (copy < 0) return names;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return names;
  }
  while (dirent* e = ::readdir(dir)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(dir);
  return names;
}

}  // namespace

Status checkSourcesFolder(const std::string& storeDir) {
  int fd = NIMBREL_TRY(openSourcesFolder(storeDir));
  if (fd >= 0) ::close(fd);
  return {};
}

Status removeInSourcesFolder(const std::string& storeDir, std::string_view name) {
  int fd = NIMBREL_TRY(openSourcesFolder(storeDir));
  if (fd < 0) return {};
  FD sources(fd);
  return removeAllAt(sources.fd, std::string(name), base::JoinPath({storeDir, "sources", name}), 0);
}

Result<size_t> Store::CollectUnlistedSnapshots(const std::string& keep) const {
  std::vector<Source> list = NIMBREL_TRY(Sources());
  // What the records name: their folders, and in each the snapshot files of every version with what
  // is kept beside them.
  std::map<std::string, std::set<std::string>> named;
  auto name = [&](const Source& s, const std::string& snapshot) {
    std::set<std::string>& files = named[s.ID];
    if (snapshot.empty()) return;
    std::string file = base::BaseName(snapshot);
    files.insert(file);
    if (file.ends_with(".yaml")) files.insert(file.substr(0, file.size() - 5) + std::string(kInspectionSuffix));
  };
  for (const Source& s : list) {
    name(s, s.SnapshotPath);
    for (const SourceVersion& v : s.Versions) name(s, v.SnapshotPath);
  }
  std::string root = path("sources");
  std::string kept = keep.empty() ? std::string() : base::CleanPath(keep);
  int fd = NIMBREL_TRY(openSourcesFolder(dir_));
  if (fd < 0) return size_t{0};
  FD sources(fd);
  size_t removed = 0;
  for (const std::string& id : folderNames(sources.fd)) {
    std::string folder = base::JoinPath({root, id});
    if (!kept.empty() && (kept == folder || kept.starts_with(folder + "/"))) continue;
    auto it = named.find(id);
    if (it == named.end()) {
      if (removeAllAt(sources.fd, id, folder, 0)) ++removed;
      continue;
    }
    int sub = ::openat(sources.fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    FD inner(sub);
    for (const std::string& file : folderNames(inner.fd)) {
      if (it->second.count(file)) continue;
      if (removeAllAt(inner.fd, file, base::JoinPath({folder, file}), 0)) ++removed;
    }
  }
  return removed;
}

Result<std::string> Store::RecoverSources() const {
  std::string file = path(kSourcesFile);
  std::lock_guard lock(mu_);
  auto data = base::ReadFile(file);
  if (!data) {
    if (base::IsNotExist(data.error())) return std::string();
    return data.error();
  }
  std::vector<Source> sources;
  auto doc = base::DecodeStrict(*data);
  Status st = doc ? FromJson(*doc, sources) : Status(doc.error());
  if (st) return std::string();
  // Set the damaged file aside byte for byte, then keep every record that still reads.
  std::string stamp = base::FormatRFC3339Nano(base::Now());
  std::erase_if(stamp, [](char c) { return c == ':' || c == '-' || c == '.'; });
  std::string aside = file + ".unreadable-" + stamp;
  NIMBREL_TRY(writeAtomic(aside, *data, kFileMode));
  std::vector<Source> kept = readableSources(*data);
  NIMBREL_TRY(writeAtomic(file, base::EncodeFile(ToJson(kept)), kFileMode));
  return fmt::format("source list {} could not be read ({}); it was kept as {} and {} readable {} kept",
                     file, st.error().Message(), aside, kept.size(), kept.size() == 1 ? "source was" : "sources were");
}

Status Store::SaveSources(const std::vector<Source>& sources) const {
  std::string data = base::EncodeFile(ToJson(sources));
  std::lock_guard lock(mu_);
  return writeAtomic(path(kSourcesFile), data, kFileMode);
}

Result<std::string> Store::ProfileOverlay() const {
  std::lock_guard lock(mu_);
  return base::ReadFile(path(kProfileOverlayFile));
}

Status Store::SaveProfileOverlay(std::string_view data) const {
  std::lock_guard lock(mu_);
  return writeAtomic(path(kProfileOverlayFile), data, kFileMode);
}

Status Store::SaveProfileOverlayIf(const std::function<Status(const Result<std::string>&)>& check,
                                   std::string_view data) const {
  std::lock_guard lock(mu_);
  if (auto st = check(base::ReadFile(path(kProfileOverlayFile))); !st) return st;
  return writeAtomic(path(kProfileOverlayFile), data, kFileMode);
}

}  // namespace nimbrel::controlapi
