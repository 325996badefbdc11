// Where the simulated Mac may touch the kernel's network state: only inside the rig's own gateway
// namespace (testing/rig --net), never in the host's or another test's.
#pragma once

namespace nimbrel::simmac {

// Whether this process runs in the network namespace the rig made for the simulated Mac.
bool InRigGatewayNetns();

}  // namespace nimbrel::simmac
