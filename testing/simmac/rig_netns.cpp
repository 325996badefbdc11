/*
 * Tells whether this process is in the network namespace named by an environment variable; an
 * unset or empty name, or a failed stat, counts as no.
 */
#include "testing/simmac/rig_netns.h"

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace nimbrel::simmac {

bool InRigGatewayNetns() {
  const char* ns = std::getenv("NIMBREL_RIG_GATEWAY_NETNS");
  if (ns == nullptr || *ns == '\0') return false;
  struct stat own {}, rig {};
  if (::stat("/proc/self/ns/net", &own) != 0 || ::stat(("/run/netns/" + std::string(ns)).c_str(), &rig) != 0) {
    return false;
  }
  // An inode number is unique only within its device, so both must agree.
  return own.st_dev == rig.st_dev && own.st_ino == rig.st_ino;
}

}  // namespace nimbrel::simmac
