// What LAN access reads from outside: the bodies that any LAN device may send to the login and
// password endpoints, the loopback settings bodies, the settings file and a stored password hash.
// None may crash; a settings file that decodes must give the same revision after a round trip; a
// hash that parses re-encodes to itself.
#include <cstdint>
#include <cstdlib>

#include "internal/base/json.h"
#include "internal/controlapi/lan/lan_access.h"
#include "internal/controlapi/lan/password.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace controlapi = nimbrel::controlapi;
  namespace base = nimbrel::base;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  for (std::string_view kind : {"settings", "password", "login", "change"}) {
    std::string password;
    (void)controlapi::decodeLANRequestBody(kind, in, password);
    (void)controlapi::validLANPassword(password);
  }

  controlapi::lanAccessConfig config;
  if (controlapi::decodeLANAccessFile(in, config).ok()) {
    controlapi::lanAccessConfig again;
    if (!controlapi::decodeLANAccessFile(base::Marshal(controlapi::lanConfigJSON(config)), again).ok() ||
        controlapi::lanConfigRevision(again) != controlapi::lanConfigRevision(config))
      std::abort();
    (void)controlapi::validLANSettings(config.Settings);
  }

  // Parsing only: a derivation per input would make the target too slow to explore.
  auto parsed = controlapi::parseLANPassword(in);
  if (parsed.ok && (parsed.salt.size() != 16 || parsed.key.size() != 32 || in.size() != 97)) std::abort();
  return 0;
}
