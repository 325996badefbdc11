// The stand-in core's run-time state and its REST API, kept apart from the HTTP server so tests can
// drive it directly: proxies and groups with their selections and delay history, connections,
// providers, the TUN state, and the selection cache file in the core's home folder.
//
// Thread-safe: the HTTP server calls Handle from one thread per connection.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "testing/stubcore/core_config.h"
#include "testing/stubcore/switches.h"

namespace nimbrel::stubcore {

struct Reply {
  int status = 200;
  std::string body;  // JSON, empty for 204
};

class CoreState {
 public:
  CoreState(CoreConfig config, std::string home_dir);
  ~CoreState();
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  // Opens (or creates) "cache.db" in the home folder, holds its lock and restores the selections
  // stored there. A file that is locked elsewhere or damaged is logged and left alone, as the real
  // core does; selections then live in memory only.
  void OpenCache();

  void SetTUNRunning(bool running);

  // The way the rules send a connection: the rule and its payload as the core names them, and the
  // chain (the proxy first, the outermost group last) as it lists it on a connection.
  struct RuleRoute {
    std::vector<std::string> chains;
    std::string rule;
    std::string payload;
  };
  // What the rules look at. Empty fields match no rule on them (a rule on the source address never
  // matches a flow without one).
  struct Flow {
    std::string host;
    std::string source_ip;
    std::string destination_ip;
    std::string destination_port;
    std::string network;  // "tcp" or "udp"
  };
  RuleRoute RouteFor(const Flow& flow) const;
  RuleRoute RouteFor(const std::string& host) const { return RouteFor(Flow{host, "", "", "", ""}); }

  // Connections of the mixed port while they are open, listed after the control file's ones.
  // `close` ends the tunnel (DELETE of the connection); it must not call back into the state.
  void AddLiveConnection(const std::string& id, base::Json record, std::function<void()> close);
  void CountLiveTraffic(const std::string& id, int64_t up, int64_t down);
  void RemoveLiveConnection(const std::string& id);

  // One REST request: method, raw target (path and query as sent), Authorization header, body.
  Reply Handle(std::string_view method, std::string_view target, std::string_view authorization,
               std::string_view body);

 private:
  struct Proxy {
    std::string name;
    std::string type;  // display type ("Shadowsocks", "Selector", ...)
    bool udp = false;
    std::string provider;
    bool group = false;
    bool selector = false;
    std::vector<std::string> all;
    std::string now;
    std::vector<std::pair<std::string, int>> history;  // time, delay
  };

  Reply Route(std::string_view method, const std::vector<std::string>& segs, const std::map<std::string, std::string>& query,
              std::string_view body, const Switches& sw);
  Reply Delay(const std::string& name, const std::map<std::string, std::string>& query, const Switches& sw);
  Reply Select(const std::string& name, std::string_view body, const Switches& sw);
  bool RuleMatches(const std::string& type, const std::string& payload, const Flow& flow, int depth) const;
  RuleRoute RouteLocked(const Flow& flow) const;
  base::Json ProxyJson(const Proxy& p) const;
  base::Json Configs(const Switches& sw) const;
  base::Json ProxyProviders(const Switches& sw) const;
  base::Json RuleProviders(const Switches& sw) const;
  base::Json Rules() const;
  void PersistLocked();

  CoreConfig config_;
  std::string home_dir_;
  mutable std::mutex mu_;
  std::vector<std::string> order_;  // proxy names in the order the core lists them
  std::map<std::string, Proxy> proxies_;
  std::map<std::string, std::string> stored_;  // the cache file's "selected" bucket
  std::map<std::string, std::string> provider_updated_;
  std::set<std::string> closed_;
  // The connections answer of a control file whose list does not change by itself (no counters that
  // grow, every chain given), for the generation of switches it was made from.
  uint64_t fixedConnectionsGeneration_ = 0;
  std::string fixedConnectionsBody_;
  std::map<std::string, std::chrono::steady_clock::time_point> first_listed_;  // connections with "grow"
  bool tun_running_ = false;
  int cache_fd_ = -1;
  struct Live {
    base::Json record;
    std::function<void()> close;
  };
  std::vector<std::pair<std::string, Live>> live_;  // in the order they opened
};

// The display type the core reports for a configured proxy or group type.
std::string DisplayType(std::string_view type);

}  // namespace nimbrel::stubcore
