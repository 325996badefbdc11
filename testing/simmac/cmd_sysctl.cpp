// sysctl: kernel values. State section "sysctl": {"net.inet.ip.forwarding": "0", ...}, every
// value as the text sysctl prints. Values that read as integers take only integers; "kern." values
// are read-only, as on the Mac.
#include <cctype>

#include "internal/base/text.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

void Defaults(Json& state) {
  if (state.contains("sysctl")) return;
  state["sysctl"] = {
      {"net.inet.ip.forwarding", "0"},
      {"net.inet6.ip6.forwarding", "0"},
      {"kern.bootsessionuuid", "5B1C0C9E-4D6A-4E8B-9A57-3C2D1E0F4A61"},
      {"kern.boottime", "{ sec = 1765000000, usec = 0 } Sat Dec  6 05:46:40 2025"},
  };
}

// Accepts one optional sign and then digits only; an empty text or a lone sign is not an integer.
bool IsInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters because isdigit is undefined for negative char values.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int Sysctl(Invocation& inv) {
  bool bare = false;
  std::vector<std::string> names;
  for (const auto& a : inv.args) {
    if (a == "-n") bare = true;
    else if (a == "-w") continue;  // implied by name=value
    else if (!a.empty() && a[0] == '-') {
      inv.err = "sysctl: illegal option -- " + a.substr(1) + "\nusage: sysctl [-bdehiNnoqx] name[=value] ...\n";
      return 1;
    } else names.push_back(a);
  }
  if (names.empty()) {
    inv.err = "usage: sysctl [-bdehiNnoqx] name[=value] ...\n";
    return 1;
  }
  Json& values = Section(inv.state, "sysctl");
  // A failing name sets the status to 1 but does not stop the others, so one call can change some
  // values and refuse the rest.
  int rc = 0;
  for (const auto& n : names) {
    size_t eq = n.find('=');
    // Splits at the first '=', so later ones belong to the value. Without any, eq is npos and the
    // whole argument is the key.
    std::string key = n.substr(0, eq);
    if (!values.contains(key)) {
      inv.err += "sysctl: unknown oid '" + key + "'\n";
      rc = 1;
      continue;
    }
    std::string old = values[key].get<std::string>();
    if (eq == std::string::npos) {
      inv.out += bare ? old + "\n" : key + ": " + old + "\n";
      continue;
    }
    std::string value = n.substr(eq + 1);
    // Comes after the read branch, so "kern." values can still be printed.
    if (key.starts_with("kern.")) {
      inv.err += "sysctl: oid '" + key + "' is read only\n";
      rc = 1;
      continue;
    }
    // The current value sets the type: where "0" is stored, "yes" is refused, while a value stored
    // as text accepts anything.
    if (IsInteger(old) && !IsInteger(value)) {
      inv.err += "sysctl: invalid integer '" + value + "'\n";
      rc = 1;
      continue;
    }
    // Brings integers to one spelling, so "+1" and "01" are both stored as "1".
    if (IsInteger(value)) value = std::to_string(std::stoll(value));
    values[key] = value;
    // A write reports old and new, as in "net.inet.ip.forwarding: 0 -> 1"; with -n only the new
    // value is printed.
    inv.out += bare ? value + "\n" : key + ": " + old + " -> " + value + "\n";
  }
  return rc;
}

}  // namespace

SIMMAC_COMMAND("sysctl", "/usr/sbin/sysctl", Sysctl);
SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
