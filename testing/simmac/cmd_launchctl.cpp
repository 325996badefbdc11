// launchctl: the user's launchd agents. State section "launchd": {"services": {"gui/501/<label>":
// {"plist": path, "running": bool}}} holds the loaded services. "bootstrap <domain> <plist>" loads
// the property list's Label into the domain (the file must exist), "print <service>" succeeds only
// for a loaded service, "kickstart [-k] <service>" starts it, "bootout <service>" unloads it. The
// exit statuses and messages are those launchctl gives for a missing service or file.

#include "internal/base/files.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"
#include "testing/textmatch/text_match.h"

namespace nimbrel::simmac {
namespace {

void Defaults(Json& state) {
  if (!state.contains("launchd")) state["launchd"] = {{"services", Json::object()}};
}

Json& Services(Json& state) {
  Json& launchd = Section(state, "launchd");
  Json& services = launchd["services"];
  if (!services.is_object()) services = Json::object();
  return services;
}

std::string LabelOf(const std::string& service) {
  size_t slash = service.rfind('/');
  return slash == std::string::npos ? service : service.substr(slash + 1);
}

std::string DomainOf(const std::string& service) {
  size_t slash = service.rfind('/');
  return slash == std::string::npos ? "" : service.substr(0, slash);
}

int NotFound(Invocation& inv, const std::string& service) {
  std::string domain = DomainOf(service);
  std::string uid = domain.starts_with("gui/") ? domain.substr(4) : domain;
  inv.err = "Could not find service \"" + LabelOf(service) + "\" in domain for user gui: " + uid + "\n";
  return 113;
}

int Launchctl(Invocation& inv) {
  const auto& a = inv.args;
  Json& services = Services(inv.state);
  if (a.size() == 2 && a[0] == "print") {
    if (!services.contains(a[1])) return NotFound(inv, a[1]);
    const Json& s = services[a[1]];
    inv.out = a[1] + " = {\n\tactive count = " + (s.value("running", false) ? "1" : "0") + "\n\tpath = " +
              s.value("plist", "") + "\n\tstate = " + (s.value("running", false) ? "running" : "not running") +
              "\n}\n";
    return 0;
  }
  if (a.size() == 3 && a[0] == "bootstrap") {
    auto plist = base::ReadFile(a[2]);
    if (!plist.ok()) {
      inv.err = "Bootstrap failed: 5: Input/output error\n";
      return 5;
    }
    auto m = textmatch::Search(*plist, R"(<key>Label</key>\s*<string>([^<]+)</string>)");
    if (!m) {
      inv.err = "Bootstrap failed: 5: Input/output error\n";
      return 5;
    }
    std::string service = a[1] + "/" + (*m)[1];
    if (services.contains(service)) {
      inv.err = "Bootstrap failed: 37: Operation already in progress\n";
      return 37;
    }
    services[service] = {{"plist", a[2]}, {"running", false}};
    return 0;
  }
  if ((a.size() == 2 || (a.size() == 3 && a[1] == "-k")) && a[0] == "kickstart") {
    const std::string& service = a.back();
    if (!services.contains(service)) return NotFound(inv, service);
    services[service]["running"] = true;
    return 0;
  }
  if (a.size() == 2 && a[0] == "bootout") {
    if (!services.contains(a[1])) {
      inv.err = "Boot-out failed: 3: No such process\n";
      return 3;
    }
    services.erase(a[1]);
    return 0;
  }
  inv.err = "Unrecognized subcommand: " + (a.empty() ? std::string() : a[0]) + "\nUsage: launchctl <subcommand> ... | help [subcommand]\n";
  return 64;
}

}  // namespace
SIMMAC_COMMAND("launchctl", "/bin/launchctl", Launchctl);
SIMMAC_DEFAULTS(Defaults);
}  // namespace nimbrel::simmac
