// The read-only views: the status snapshot, the lease snapshot and the log tails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>

#include "cmd/nimctl/nimctl.h"
#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/runtime/logs.h"

namespace nimbrel::nimctl {

namespace {

constexpr size_t kMaxLogLine = 64 * 1024;

std::string errorText(const base::Error& e) { return e ? e.Message() : std::string(); }

base::Json linesJSON(const std::vector<std::string>& lines) {
  base::Json list = base::Json::array();
  for (const auto& l : lines) list.push_back(l);
  return list;
}

}  // namespace

tailResult tailFile(const std::string& path, int64_t limit) {
  tailResult r;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    if (e != ENOENT) r.err = base::PathError("stat", path, e);
    return r;
  }
  r.exists = true;
  if (S_ISDIR(st.st_mode)) {
    r.err = base::New("is a directory");
    return r;
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.err = base::PathError("open", path, errno);
    return r;
  }
  std::deque<std::string> kept;
  auto keep = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    kept.push_back(std::move(line));
    if (static_cast<int64_t>(kept.size()) > limit) kept.pop_front();
  };
  std::string current;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      r.err = base::PathError("read", path, errno);
      break;
    }
    if (n == 0) {
      if (!current.empty()) keep(std::move(current));
      break;
    }
    bool too_long = false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        keep(std::move(current));
        current.clear();
        continue;
      }
      current.push_back(buf[i]);
      if (current.size() > kMaxLogLine) {
        too_long = true;
        break;
      }
    }
    if (too_long) {
      r.err = base::New("bufio.Scanner: token too long");
      break;
    }
  }
  ::close(fd);
  r.lines.assign(kept.begin(), kept.end());
  return r;
}

std::vector<logFile> recentLogFiles(int64_t tail, const runtime::Paths& paths) {
  std::vector<logFile> files;
  if (tail <= 0) return files;
  for (auto [name, path] : {std::pair{"dnsmasq", paths.DNSMasqLog}, std::pair{"mihomo", paths.MihomoLog}}) {
    tailResult t = tailFile(path, tail);
    // Just after a rotation the log holds few lines; the earlier ones are in its rotated generation.
    if (t.err.IsNil() && static_cast<int64_t>(t.lines.size()) < tail) {
      tailResult earlier = tailFile(runtime::RotatedLogPath(path), tail - static_cast<int64_t>(t.lines.size()));
      if (earlier.err.IsNil() && earlier.exists) t.lines.insert(t.lines.begin(), earlier.lines.begin(), earlier.lines.end());
    }
    files.push_back(logFile{name, path, t.exists, std::move(t.lines), errorText(t.err)});
  }
  return files;
}

std::string formatRecentLogs(const std::vector<logFile>& files) {
  std::string out;
  for (const auto& f : files) {
    out += "== " + f.name + " (" + f.path + ") ==\n";
    if (!f.error.empty()) {
      out += "error: " + base::QuoteUnprintable(f.error) + "\n";
    } else if (f.exists) {
      if (f.lines.empty()) out += "empty\n";
      // Log lines carry what LAN devices asked for (DNS names, DHCP host names).
      for (const auto& l : f.lines) out += base::QuoteUnprintable(l) + "\n";
    } else {
      out += "missing\n";
    }
  }
  return out;
}

base::Json logsJSON(const runtime::Paths& paths, const std::vector<logFile>& recent) {
  base::Json j = {{"logs_dir", paths.LogDir},
                  {"dnsmasq_log", paths.DNSMasqLog},
                  {"mihomo_log", paths.MihomoLog},
                  {"state_file", paths.StateFile},
                  {"mihomo_config", paths.MihomoConfig}};
  if (!recent.empty()) {
    base::Json list = base::Json::array();
    for (const auto& f : recent) {
      list.push_back(
          {{"name", f.name}, {"path", f.path}, {"exists", f.exists}, {"lines", linesJSON(f.lines)}, {"error", f.error}});
    }
    j["recent"] = std::move(list);
  }
  return j;
}

leasesSnapshotRecord leasesSnapshot(const std::string& leaseFile) {
  device::Leases leases = device::LoadLeases(leaseFile);
  return leasesSnapshotRecord{std::vector<device::Client>(leases.clients.begin(), leases.clients.end()),
                              errorText(leases.error)};
}

mihomoSnapshotRecord mihomoSnapshot(const base::Context& ctx, const config::Config& cfg) {
  mihomoSnapshotRecord m;
  m.apiAddr = cfg.Mihomo.APIAddr;
  if (auto groups = fetchProxyGroups(ctx, cfg)) {
    m.policiesAvailable = true;
    m.groups = mihomo::VisibleProxyGroups(*groups);
  } else {
    m.policiesError = groups.error().Message();
  }
  if (auto conns = fetchConnections(ctx, cfg)) {
    m.connectionsAvailable = true;
    m.connections = std::move(*conns);
  } else {
    m.connectionsError = conns.error().Message();
  }
  if (auto providers = fetchProviders(ctx, cfg)) {
    m.providersAvailable = true;
    m.providers = mihomo::VisibleProviders(*providers);
  } else {
    m.providersError = providers.error().Message();
  }
  return m;
}

snapshotRecord buildSnapshot(const base::Context& ctx, gatewayManager& manager, int64_t tail,
                             const config::Config& cfg) {
  snapshotRecord s;
  if (auto status = manager.Status(ctx)) {
    s.status = std::move(*status);
  } else {
    // The status block keeps its shape, so a reader of the snapshot finds every key.
    s.status = emptyGatewayStatus();
    s.statusError = status.error().Message();
  }
  s.doctor = runDoctor(cfg);
  s.paths = runtime::NewPaths(cfg);
  s.leases = leasesSnapshot(s.paths.LeaseFile);
  s.recent = recentLogFiles(tail, s.paths);
  s.mihomo = mihomoSnapshot(ctx, cfg);
  return s;
}

base::Json snapshotJSON(const snapshotRecord& s) {
  base::Json status = s.status.record.is_object() ? s.status.record : base::Json::object();
  status["error"] = s.statusError;

  base::Json clients = base::Json::array();
  for (const auto& c : s.leases.clients) clients.push_back(device::ToJson(c));

  const mihomoSnapshotRecord& m = s.mihomo;
  base::Json groups = base::Json::array();
  for (const auto& g : m.groups) groups.push_back(mihomo::ToJson(g));
  base::Json connections = base::Json::array();
  for (const auto& c : m.connections.Connections) connections.push_back(mihomo::ToJson(c));
  base::Json proxyProviders = base::Json::array();
  for (const auto& p : m.providers.ProxyProviders) proxyProviders.push_back(mihomo::ToJson(p));
  base::Json ruleProviders = base::Json::array();
  for (const auto& p : m.providers.RuleProviders) ruleProviders.push_back(mihomo::ToJson(p));

  return base::Json{
      {"status", status},
      {"doctor", doctorJSON(s.doctor)},
      {"leases", {{"clients", clients}, {"error", s.leases.error}}},
      {"logs", logsJSON(s.paths, s.recent)},
      {"mihomo",
       {{"api_addr", m.apiAddr},
        {"policies", {{"available", m.policiesAvailable}, {"groups", groups}, {"error", m.policiesError}}},
        {"connections",
         {{"available", m.connectionsAvailable},
          {"upload_total", m.connections.UploadTotal},
          {"download_total", m.connections.DownloadTotal},
          {"connections", connections},
          {"error", m.connectionsError}}},
        {"providers",
         {{"available", m.providersAvailable},
          {"proxy_providers", proxyProviders},
          {"rule_providers", ruleProviders},
          {"error", m.providersError}}}}},
  };
}

std::string formatSnapshot(const snapshotRecord& s) {
  // One line each: an error text (which may quote the core or a file) is shown escaped.
  auto q = [](const std::string& e) { return base::QuoteUnprintable(e); };
  std::string out = s.status.text;
  if (!s.statusError.empty()) out += "Status error: " + q(s.statusError) + "\n";
  out += std::string("Doctor healthy: ") + (doctorHealthy(s.doctor) ? "true" : "false") + "\n";
  out += "Leases: " + std::to_string(s.leases.clients.size()) + "\n";
  if (!s.leases.error.empty()) out += "Leases error: " + q(s.leases.error) + "\n";
  const mihomoSnapshotRecord& m = s.mihomo;
  out += m.policiesAvailable ? "Policy groups: " + std::to_string(m.groups.size()) + "\n"
                             : "Policy groups unavailable: " + q(m.policiesError) + "\n";
  out += m.connectionsAvailable ? "Connections: " + std::to_string(m.connections.Connections.size()) + "\n"
                                : "Connections unavailable: " + q(m.connectionsError) + "\n";
  out += m.providersAvailable ? "Proxy providers: " + std::to_string(m.providers.ProxyProviders.size()) + "\n"
                              : "Providers unavailable: " + q(m.providersError) + "\n";
  return out;
}

}  // namespace nimbrel::nimctl
