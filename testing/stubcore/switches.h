// The failure switches of the stand-in core.
//
// Each switch is read from the environment variable STUBCORE_<NAME> and may be overridden by the key
// <name> (lower case) of the JSON control file named by STUBCORE_CONTROL. The control file is read
// again on every REST request, so a test can change the core's behaviour while it runs; the start-up
// switches take effect when the core starts. Durations are Go duration texts ("250ms").
//
//   test_fail        text: the configuration test fails with this message
//   test_delay       duration: the configuration test waits this long first
//   ignore_sigterm   bool: termination and interrupt signals are logged and ignored
//   exit_after       duration: the core exits with status 1 after a "level=fatal" line
//   exit_message     text: the fatal line's message
//   refuse_run       text: run mode refuses a configuration file that contains this text with a
//                    "level=fatal" line and exit status 1 right after reading it, while the test mode
//                    still passes it (a core whose listener cannot bind at start fails just so)
//   dns              "", "none", "udp-only", "tcp-only", "nxdomain", "answer", "silent"
//   tun_error        text: the TUN start fails, logged as "Start TUN listening error: <text>"
//   tun_delay        duration: the TUN reports enabled only after this long
//   listener_error   text: the packet listener fails, "Listener <name> listen err: <text>"
//   listener_delay   duration: the packet listener reports ready only after this long
//   api_late         duration: the REST controller starts listening only after this long
//   api_delay        duration: every REST answer is delayed this long (control file: live)
//   api_refuse       bool: the REST controller stops listening, so connections are refused, while
//                    the process runs on; cleared, it listens again on the same port (control file: live)
//   empty_version    bool: GET /version answers an empty version
//   configs_without_tun  bool: GET /configs leaves out "tun"
//   serve_mixed      bool: the mixed port is served: CONNECT tunnels, each logged (mixed_port.h)
// Control file only (live):
//   delays           object: proxy name -> delay in ms; -1 time-out (504) at the test's limit, -2 failure
//                    (503), -3 no answer, -4 time-out (504) at once, so that its result is not the
//                    last of a batch
//   delay_log        text: a file to which every delay test appends its proxy name and a newline
//                    as it begins, so a test can tell which nodes were measured after the core ends
//   select_fail      list of group names whose selection answers 500
//   select_ignore    list of group names whose selection answers 204 and changes nothing
//   connections      list of connection records as the core sends them; a record's "grow"
//                    ({"upload", "download"} bytes per second, not sent) makes its counters grow
//                    from the first listing on; a record without "chains" is routed by the
//                    configuration's rules on its metadata (host, sourceIP, destinationIP,
//                    destinationPort, network), which fill in "chains", "rule" and "rulePayload"
//   upload_total, download_total  integers
//   provider_proxies object: provider name -> list of {"name","type","udp"}
//   rule_counts      object: rule provider name -> rule count
//   mixed_hosts      object: host name -> "127.0.0.1:port", where the mixed port's tunnels to that
//                    host really go; a host not listed fails as an unknown name does. Only
//                    loopback addresses are ever dialled.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include "internal/base/json.h"

namespace nimbrel::stubcore {

struct Switches {
  std::string test_fail;
  std::chrono::milliseconds test_delay{0};
  bool ignore_sigterm = false;
  std::chrono::milliseconds exit_after{-1};
  std::string exit_message = "stand-in core asked to exit";
  std::string refuse_run;
  std::string dns;
  std::string tun_error;
  std::chrono::milliseconds tun_delay{0};
  std::string listener_error;
  std::chrono::milliseconds listener_delay{0};
  std::chrono::milliseconds api_late{0};
  std::chrono::milliseconds api_delay{0};
  bool api_refuse = false;
  bool empty_version = false;
  bool configs_without_tun = false;
  bool serve_mixed = false;
  base::Json delays = base::Json::object();
  std::string delay_log;
  std::set<std::string> select_fail;
  std::set<std::string> select_ignore;
  base::Json connections = base::Json::array();
  int64_t upload_total = -1;
  int64_t download_total = -1;
  base::Json provider_proxies = base::Json::object();
  base::Json rule_counts = base::Json::object();
  base::Json mixed_hosts = base::Json::object();
  // Which reading of the control file these are (CurrentSwitches counts them from 1; 0: read alone).
  uint64_t generation = 0;
};

// The switches as they stand now (environment, then the control file). A control file that cannot be
// read or parsed is ignored, so a test rewriting it never breaks the core.
Switches LoadSwitches();
// The same switches, parsed again only when the control file's bytes changed: a control file listing
// tens of thousands of connections is not parsed again for every request.
std::shared_ptr<const Switches> CurrentSwitches();

}  // namespace nimbrel::stubcore
