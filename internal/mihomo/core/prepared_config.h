// The prepared proxy core's configuration: the gateway's rendered configuration cut down to what
// decides proxy selection and delay tests, with everything that could touch the network or the Mac
// forced off, a controller on 127.0.0.1 with a secret, and, when the profile resolves proxy servers
// through the core's own DNS, that DNS moved to a private loopback port with its own readiness probe.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/yaml/yaml_node.h"

namespace nimbrel::mihomo {

base::Result<std::string> renderPreparedConfig(std::string_view rendered, std::string_view controller_addr,
                                               std::string_view secret, std::string_view dns_addr,
                                               std::string_view probe_name);

// True when a DNS reference of the rendered text names the core's own DNS ("self").
base::Result<bool> preparedNeedsDNS(std::string_view rendered);

base::Status bindPreparedDNS(const yaml::YAMLNodePtr& top, std::string_view rendered, std::string_view dns_addr,
                             std::string_view probe_name);

}  // namespace nimbrel::mihomo
