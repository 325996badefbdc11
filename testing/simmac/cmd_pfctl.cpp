// pfctl: the packet filter. State section "pf":
//   {"enabled": bool, "enabled_since": unix seconds,
//    "anchors": {"com.apple/velkor": {"rules": ["pass in all"], "nat": ["nat on en0 ..."]}}}
// Anchors are keyed by their full path; an anchor exists while it is a key.
// Inside the rig's gateway namespace the filter rules pf would evaluate are also enforced there
// (pf_filter.h), following every change of the section.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "testing/simmac/pf_filter.h"
#include "testing/simmac/simmac.h"
#include "testing/simmac/state.h"

namespace nimbrel::simmac {
namespace {

// Seeds the section only when it is absent; a section already in the state is left as it stands,
// with no missing keys filled in.
void Defaults(Json& state) {
  if (state.contains("pf")) return;
  state["pf"] = {
      {"enabled", false},
      {"enabled_since", 0},
      {"anchors",
       {{"com.apple", {{"rules", Json::array()}, {"nat", Json::array()}}},
        {"com.apple/250.ApplicationFirewall", {{"rules", Json::array()}, {"nat", Json::array()}}}}},
  };
}

constexpr const char* kNoALTQ = "No ALTQ support in kernel\nALTQ related functions disabled\n";

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Only the status line depends on the state; the counters are fixed text. The running time is
// worked out afresh from enabled_since on every call, so nothing has to tick in the state.
std::string InfoText(const Json& pf) {
  bool enabled = pf.value("enabled", false);
  long long since = pf.value("enabled_since", 0LL);
  // A disabled filter, a start time of 0 and a start time in the future all give zero seconds, so
  // the fields below are never negative.
  long long secs = enabled && since > 0 ? std::max<long long>(0, std::time(nullptr) - since) : 0;
  char status[128];
  // Splits the seconds into days, hours, minutes and seconds: 93784 is 1 day with 7384 left over,
  // which prints as "1 days 02:03:04".
  std::snprintf(status, sizeof status, "Status: %s for %lld days %02lld:%02lld:%02lld", enabled ? "Enabled" : "Disabled",
                secs / 86400, secs % 86400 / 3600, secs % 3600 / 60, secs % 60);
  std::string line = status;
  // Pads to 47 columns so that "Debug:" lines up, and adds at least one blank when a long day
  // count has already filled them.
  line.resize(std::max<size_t>(line.size() + 1, 47), ' ');
  return line + "Debug: Urgent\n\n"
         "State Table                          Total             Rate\n"
         "  current entries                        0               \n"
         "  searches                               0            0.0/s\n"
         "  inserts                                0            0.0/s\n"
         "  removals                               0            0.0/s\n";
}

// Parses an anchor file into rules and nat lists; "" on success, else the complaint.
std::string ParseRules(const std::string& file, const std::string& text, Json& rules, Json& nat) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Blank lines and comments count too, so the number in a complaint is the line's number in the
    // file.
    ++n;
    std::string t = Trimmed(line);
    if (t.empty() || t[0] == '#') continue;
    // The first word alone decides which list a line joins. The rest is kept as text and not
    // checked here, apart from the arrow that translation rules need.
    std::string word = t.substr(0, t.find_first_of(" \t"));
    if (word == "nat" || word == "rdr" || word == "binat") {
      if (t.find(" -> ") == std::string::npos) return file + ":" + std::to_string(n) + ": syntax error";
      nat.push_back(t);
    } else if (word == "pass" || word == "block" || word == "anchor" || word == "match") {
      rules.push_back(t);
    } else {
      return file + ":" + std::to_string(n) + ": syntax error";
    }
  }
  return "";
}

// Reads all options first, then acts in a fixed order whatever their order on the command line:
// disable, show, flush, load, enable. So "-f x -F all" flushes before it loads and the new rules
// survive, and "-s" prints what stood before the flush. A step that fails returns at once but
// leaves the earlier steps in the state; Pfctl deals with that.
int RecordPfctl(Invocation& inv) {
  // /dev/pf is root's alone on a Mac: a user cannot even read the rules.
  if (::geteuid() != 0) {
    inv.err = "pfctl: /dev/pf: Permission denied\n";
    return 1;
  }
  std::string anchor, file, flush, show;
  bool enable = false, disable = false;
  const auto& a = inv.args;
  for (size_t i = 0; i < a.size(); ++i) {
    // Takes the next argument and moves i past it. When there is none, i stays on the option, so
    // the usage error below names the option itself.
    auto value = [&](std::string& into) {
      if (i + 1 >= a.size()) return false;
      into = a[++i];
      return true;
    };
    bool ok = true;
    if (a[i] == "-a") ok = value(anchor);
    else if (a[i] == "-f") ok = value(file);
    else if (a[i] == "-F") ok = value(flush);
    else if (a[i] == "-s") ok = value(show);
    else if (a[i] == "-e") enable = true;
    else if (a[i] == "-d") disable = true;
    else ok = false;
    if (!ok) {
      inv.err = "pfctl: illegal option -- " + a[i] + "\nusage: pfctl [-AdeghMmNnOPqRrvz] [-a anchor] [-F modifier] [-f file] [-s modifier]\n";
      return 1;
    }
  }
  Json& pf = Section(inv.state, "pf");
  Json& anchors = Section(pf, "anchors");
  // Outer slashes are dropped so that "/com.apple/velkor/" and "com.apple/velkor" reach the same
  // key. Without -a the path is empty, which stands for the main rule set.
  std::string path = Trimmed(anchor);
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  while (!path.empty() && path.back() == '/') path.pop_back();

  if (disable) {
    if (!pf.value("enabled", false)) {
      inv.err += "pfctl: pf not enabled\n";
      return 1;
    }
    pf["enabled"] = false;
    pf["enabled_since"] = 0;
    inv.err += "pf disabled\n";
  }
  if (!show.empty()) {
    if (show == "info") {
      // The kernel's ALTQ complaint comes before the table, on standard error.
      inv.err += kNoALTQ;
      inv.err_first = true;
      inv.out += InfoText(pf);
    } else if (show == "rules" || show == "nat") {
      if (anchors.contains(path)) {
        // The modifier doubles as the key of the list: "rules" or "nat". A list missing from the
        // anchor prints nothing.
        for (const auto& r : anchors[path].value(show, Json::array())) inv.out += r.get<std::string>() + "\n";
      } else if (path.empty()) {
        // The main rule set has a key only once a file was loaded without -a; until then these
        // fixed lines stand in for it.
        if (show == "rules") inv.out += "anchor \"com.apple/*\" all\n";
        else inv.out += "nat-anchor \"com.apple/*\" all\n";
      } else {
        // The Mac's pfctl warns about an anchor that does not exist and still exits 0.
        inv.err += "pfctl: DIOCGETRULES: Invalid argument\n";
      }
    } else if (show == "Anchors") {
      std::set<std::string> listed;
      std::string prefix = path.empty() ? "" : path + "/";
      for (const auto& [key, _] : anchors.items()) {
        // Skips keys outside the prefix and those with nothing after it, such as the main rule
        // set's empty key when no anchor is given.
        if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
        std::string rest = key.substr(prefix.size());
        // Cuts the key after one more level, and the set folds repeats: at the top, "com.apple"
        // and "com.apple/250.ApplicationFirewall" both give "com.apple", while under "com.apple"
        // the second is listed in full.
        listed.insert(prefix + rest.substr(0, rest.find('/')));
      }
      for (const auto& l : listed) inv.out += "  " + l + "\n";
    } else {
      inv.err += "pfctl: Unknown show modifier '" + show + "'\n";
      return 1;
    }
  }
  if (!flush.empty()) {
    if (flush != "all" && flush != "rules" && flush != "nat") {
      inv.err += "pfctl: Unknown flush modifier '" + flush + "'\n";
      return 1;
    }
    if (anchors.contains(path)) {
      // "all" passes both tests and empties both lists; "rules" or "nat" leaves the other list
      // alone.
      if (flush != "nat") anchors[path]["rules"] = Json::array();
      if (flush != "rules") anchors[path]["nat"] = Json::array();
      bool has_children = false;
      for (const auto& [key, _] : anchors.items()) has_children |= key.starts_with(path + "/");
      // An anchor lives on while it has rules, translations or children. With both lists filled,
      // "-F rules" keeps the key and a following "-F nat" removes it. "com.apple" stays even when
      // empty.
      if (anchors[path]["rules"].empty() && anchors[path]["nat"].empty() && !has_children &&
          path != "com.apple") {
        anchors.erase(path);
      }
    }
    // Reported even when the anchor does not exist: flushing nothing still succeeds.
    if (flush != "nat") inv.err += "rules cleared\n";
    if (flush != "rules") inv.err += "nat cleared\n";
  }
  if (!file.empty()) {
    auto text = base::ReadFile(file);
    if (!text.ok()) {
      inv.err += "pfctl: " + file + ": No such file or directory\n";
      return 1;
    }
    // Parsed into fresh lists, so a syntax error halfway through the file leaves the anchor's old
    // rules untouched.
    Json rules = Json::array(), nat = Json::array();
    std::string problem = ParseRules(file, *text, rules, nat);
    if (!problem.empty()) {
      inv.err += problem + "\npfctl: Syntax error in config file: pf rules not loaded\n";
      return 1;
    }
    inv.err += kNoALTQ;
    // Replaces both lists and creates the anchor if needed. A file with only nat lines therefore
    // clears the old filter rules, and an empty file leaves an anchor with two empty lists.
    anchors[path] = {{"rules", rules}, {"nat", nat}};
  }
  if (enable) {
    // Exit status 1 here does not undo a file loaded by the same command; the new anchor stays
    // recorded and Pfctl still applies it.
    if (pf.value("enabled", false)) {
      inv.err += "pfctl: pf already enabled\n";
      return 1;
    }
    pf["enabled"] = true;
    pf["enabled_since"] = static_cast<long long>(std::time(nullptr));
    inv.err += "pf enabled\n";
  }
  return 0;
}

// Records the change in the state first, then makes the rig's tables follow it, and puts the
// section back if they cannot.
int Pfctl(Invocation& inv) {
  // Has to be a copy, since RecordPfctl edits the section in place; it serves both to detect a
  // change and to roll back.
  const Json before = Section(inv.state, "pf");
  int rc = RecordPfctl(inv);
  Json& pf = Section(inv.state, "pf");
  // Plain queries stop here without touching the tables. A failed command stops only if it changed
  // nothing: "-d -f missing" returns 1 but has already disabled pf, so that change must still be
  // applied.
  bool writes = std::any_of(inv.args.begin(), inv.args.end(),
                            [](const std::string& a) { return a == "-e" || a == "-d" || a == "-f" || a == "-F"; });
  // Every change is applied in full, so the kernel also drops what another state file left there.
  if (!writes || (rc != 0 && pf == before)) return rc;
  if (std::string why = ApplyNftTables(WantedNftTables(pf)); !why.empty()) {
    // Restores the section so that the state does not claim rules that were refused, and drops the
    // output that reported them.
    pf = before;
    inv.out.clear();
    inv.err = "simmac: pfctl: the rig's netfilter refused the anchor: " + why + "\n";
    return 1;
  }
  return rc;
}

}  // namespace

SIMMAC_COMMAND("pfctl", "/sbin/pfctl", Pfctl);
SIMMAC_DEFAULTS(Defaults);

}  // namespace nimbrel::simmac
