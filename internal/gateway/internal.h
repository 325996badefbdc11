// Small helpers shared by the lifecycle actions of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/gateway/gateway.h"

namespace nimbrel::gateway {

// One line (or more) on standard output / standard error, flushed at once so the order against a
// child's output and the caller's own lines stays as written.
void printOut(std::string_view text);
void printErr(std::string_view text);

// A clean-up context: the request's own while it is live; once it has ended, a fresh one that keeps
// its values (the progress reporter) under a 30 s limit. Release with the returned cancel function.
std::pair<Context, base::CancelFunc> cleanupContext(const Context& ctx);

// What an undo left in place on the Mac, each named as the user would look for it ("mihomo pid 1002",
// "pf anchor com.apple/velkor", "Mac system DNS of service X"), in the order the undo ran.
class Remainder {
 public:
  void Add(std::string item) { items_.push_back(std::move(item)); }
  bool Empty() const { return items_.empty(); }
  std::string Text() const;  // the items joined with ", "

 private:
  std::vector<std::string> items_;
};

// The item names of the holdings a record describes.
std::string processItem(std::string_view name, int64_t pid);
std::string pfAnchorItem(const config::Config& cfg);
inline constexpr std::string_view kForwardingItem = "IP forwarding";
inline constexpr std::string_view kIPv6AliasItem = "IPv6 gateway address";
inline constexpr std::string_view kIPv6RAItem = "IPv6 router advertisements";
inline constexpr std::string_view kPreparedCoreItem = "prepared proxy core";
std::string systemProxyItem(const runtime::SystemProxySnapshot& s);
std::string systemDNSItem(std::string_view serviceID);

// Whether the record's LAN IPv6 gateway has router advertisements to withdraw when it goes.
bool withdrawalDue(const config::Config& cfg, const runtime::State& state);

// Every holding the record describes, as a stop that undid nothing would leave them.
void addRecordedHoldings(const config::Config& cfg, const runtime::State& state, Remainder& left);

// The stop's failure: its errors, then one line saying plainly what is still in place and that a
// later stop finishes the job (from the kept record, or from the DNS backups when there is none).
Error incompleteStop(const Error& errs, const Remainder& left, bool recordKept = true);

// stopTrackedProcess that, when the process could not be stopped and still runs under its id (or
// cannot be told apart from a stranger), names it in `left`.
base::Status stopRecordedProcess(const gatewayDeps& d, std::string_view name, int64_t pid, std::string_view fingerprint,
                                 const StopFunc& stop, Remainder& left);

}  // namespace nimbrel::gateway
