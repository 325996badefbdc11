// The proxy core's DNS readiness probe: a TXT query for a name the core answers with an empty success,
// over UDP or TCP, and the check that the core process itself owns both DNS listening sockets (so a
// stray resolver on the same port cannot pass for the core).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/mihomo/api/prepared_state.h"

namespace nimbrel::mihomo {

// Sends one TXT/IN query with recursion desired for `probe_name` to `addr` ("host:port") over
// `transport` ("udp" or "tcp") and accepts only a matching, untruncated NOERROR reply with the same
// single question and no answers. The whole exchange gets 500 ms or the context's earlier deadline.
base::Status queryPreparedDNS(const base::Context& ctx, std::string_view transport, std::string_view addr,
                              std::string_view probe_name);

// Runs lsof (found on PATH) for `pid`; the seam lets tests supply canned output. The runner returns the
// combined output or an error.
using LsofRunner = std::function<base::Result<std::string>(const base::Context&, const std::vector<std::string>& args)>;

// lsof from PATH with the given arguments; its standard output.
base::Result<std::string> runLsof(const base::Context& ctx, const std::vector<std::string>& args);

// Passes when the process owns a listening TCP socket and a UDP socket both named exactly `expected`
// ("*:1053", "127.0.0.1:40123") in lsof's field output.
base::Status verifyDNSSockets(const base::Context& ctx, int pid, std::string_view expected, const LsofRunner& lsof);

// The listener ownership check of a started core, the gateway's or the prepared one: of the record it
// reads only the process id and the expected listener name (DNSAddr).
base::Status verifyPreparedDNSSockets(const base::Context& ctx, const PreparedState& state);

// The lsof field-output judgement alone, for tests and fuzzing.
base::Status judgeLsofOutput(std::string_view output, std::string_view expected);

// Passes when the process owns a listening TCP socket named exactly `expected` ("127.0.0.1:40123"):
// proof that an answer on that address comes from this process and not from whoever bound it first.
base::Status verifyTCPListener(const base::Context& ctx, int pid, std::string_view expected, const LsofRunner& lsof);
base::Status judgeTCPListener(std::string_view output, std::string_view expected);

// Wire helpers shared with tests and the fuzz target.
base::Result<std::string> buildDNSProbeQuery(std::string_view probe_name, uint16_t id);
base::Status checkDNSProbeReply(std::string_view reply, std::string_view probe_name, uint16_t id);

}  // namespace nimbrel::mihomo
