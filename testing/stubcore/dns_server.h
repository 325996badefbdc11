// The stand-in core's DNS listener: UDP and TCP on one address, answering the names that the
// configuration maps to "rcode://success" with an empty success and every other name with NXDOMAIN.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <optional>

#include "internal/base/result.h"

namespace nimbrel::stubcore {

// The reply to one DNS query message; nullopt when the message is not a query the server answers.
// `mode` is the "dns" switch ("nxdomain", "answer" change the reply to a success name).
std::optional<std::string> DnsReply(std::string_view query, const std::set<std::string>& success_names,
                                    std::string_view mode);

// Binds the listener ("host:port"; port 0 picks one free for both transports) and serves it on
// background threads for the life of the process. Returns the bound address. `mode` "udp-only" or
// "tcp-only" binds one transport only; "silent" never replies.
base::Result<std::string> StartDnsServer(const std::string& listen, std::set<std::string> success_names,
                                         std::string mode);

// Splits "host:port" (IPv6 hosts in brackets; an empty host means all IPv4 addresses).
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view addr);

}  // namespace nimbrel::stubcore
