// How the package reaches the Mac: macOS tools run by absolute path (never through a shell) and the
// system's interface table, each behind a replaceable seam.
//
// `runCommand` runs every tool except scutil (5 s limit, output of standard output and standard error
// as written; failures read "<program> <args>: <cause>: <output>"); `runSCQuery` feeds one query to
// scutil on its standard input; `interfaceTable` looks interfaces up. They are set once at program
// start (tests replace them) and only read afterwards. Every argument reaches the tool as one argv
// entry, whatever spaces, quotes or non-ASCII it holds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/netif.h"
#include "internal/base/result.h"

namespace nimbrel::macosnetwork {

inline constexpr std::chrono::seconds kCommandLimit{5};

// A finished child: all it wrote (standard output and standard error interleaved) and why it failed
// (nil on exit status 0). The child is killed when `ctx` ends.
struct ExecResult {
  std::string output;
  base::Error cause;
};
ExecResult ExecCombined(const base::Context& ctx, const std::string& program,
                        const std::vector<std::string>& args, std::string_view input);

using RunFunc = std::function<base::Result<std::string>(
    const base::Context& ctx, const std::string& program, const std::vector<std::string>& args)>;
using SCQueryFunc = std::function<base::Result<std::string>(const base::Context& ctx, const std::string& query)>;

struct InterfaceTable {
  std::function<base::Result<base::NetInterface>(std::string_view name)> byName;
  std::function<base::Result<std::vector<std::string>>(const base::NetInterface& iface)> addrs;
};

// The default runners and table.
base::Result<std::string> run(const base::Context& ctx, const std::string& program,
                              const std::vector<std::string>& args);
base::Result<std::string> scQuery(const base::Context& ctx, const std::string& query);
InterfaceTable SystemInterfaceTable();

extern RunFunc runCommand;
extern SCQueryFunc runSCQuery;
extern InterfaceTable interfaceTable;

// Arguments joined by single spaces, as failure texts show them.
std::string JoinArgs(const std::vector<std::string>& args);

// Tool paths.
inline constexpr const char* kNetworksetup = "/usr/sbin/networksetup";
inline constexpr const char* kScutil = "/usr/sbin/scutil";
inline constexpr const char* kNetstat = "/usr/sbin/netstat";
inline constexpr const char* kArp = "/usr/sbin/arp";
inline constexpr const char* kRoute = "/sbin/route";
inline constexpr const char* kPing = "/sbin/ping";

}  // namespace nimbrel::macosnetwork
