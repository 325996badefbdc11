/*
 * Binds named flags to caller-owned variables and fills them from a command line. Each definition
 * writes the default to its target at once and stores a setter closure in a map; Parse looks the
 * name up there and hands the text to the setter. Flags must therefore be defined before Parse
 * runs, and their targets must outlive it. ParseForMain turns the outcome into an exit code, and
 * the usage printer walks the same map.
 */
#include "internal/base/flags.h"

#include <cmath>

#include "internal/base/text.h"

namespace nimbrel::base {
namespace {
// Parse returns this one static error and IsHelp matches against it, so help is told from a bad
// command line without comparing message texts.
const Error& HelpSentinel() {
  static const Error e = New("flag: help requested");
  return e;
}
}  // namespace

bool FlagSet::IsHelp(const Error& err) { return Is(err, HelpSentinel()); }

void FlagSet::String(const std::string& name, std::string* target, std::string def, std::string usage) {
  *target = def;
  // The closure keeps the raw target pointer. Defining the same name again replaces the entry, so
  // the later target is the one Parse writes.
  flags_[name] = Flag{Kind::kString, std::move(usage), def, [target](const std::string& v) -> Status {
                        *target = v;
                        return {};
                      }};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kBool, std::move(usage), def ? "true" : "false", [target](const std::string& v) -> Status {
                        auto b = ParseBool(v);
                        // The target is written only after the text parses, so a refused value
                        // leaves the default or the last accepted value in place.
                        if (!b) return New("parse error");
                        *target = *b;
                        return {};
                      }};
}

void FlagSet::Int(const std::string& name, int64_t* target, int64_t def, std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kInt, std::move(usage), std::to_string(def), [target](const std::string& v) -> Status {
                        auto n = ParseInt(v, "ParseInt");
                        // The parser's own message is reduced to one of two short texts, which
                        // Parse puts at the end of its error. The choice rests on the word "range"
                        // in that message.
                        if (!n) return New(n.error().Message().find("range") != std::string::npos ? "value out of range"
                                                                                                     : "parse error");
                        *target = *n;
                        return {};
                      }};
}

void FlagSet::Duration(const std::string& name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                       std::string usage) {
  *target = def;
  flags_[name] = Flag{Kind::kDuration, std::move(usage), FormatDuration(def), [target](const std::string& v) -> Status {
                        auto d = ParseDuration(v);
                        if (!d) return New("parse error");
                        *target = *d;
                        return {};
                      }};
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is shorter than two characters, so it counts as an ordinary argument and ends the
    // flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", a);
    std::string value;
    // Tells "-name=" from "-name": the first carries an empty value and takes nothing from the
    // next argument.
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Help is recognised only after the lookup fails, so a program can define "h" or "help" as a
      // flag of its own.
      if (name == "help" || name == "h") return HelpSentinel();
      return Errorf("flag provided but not defined: -{}", name);
    }
    Flag& f = it->second;
    if (f.kind == Kind::kBool) {
      if (!has_value) value = "true";
      if (!f.set(value)) return Errorf("invalid boolean value {} for -{}: parse error", Quote(value), name);
    } else {
      if (!has_value) {
        if (i + 1 >= args.size()) return Errorf("flag needs an argument: -{}", name);
        // The next argument is taken whatever it looks like: "-config --json" stores "--json" in
        // config and leaves the json flag unset.
        value = args[++i];
      }
      if (Status st = f.set(value); !st) {
        return Errorf("invalid value {} for flag -{}: {}", Quote(value), name, st.error().Message());
      }
    }
    set_[name] = true;
  }
  // Here i is at the first non-flag argument or just past "--"; if the flags used up everything it
  // equals the size and the rest is empty. Error returns skip this, leaving the list cleared.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return {};
}

std::optional<int> FlagSet::ParseForMain(const std::vector<std::string>& args, std::ostream& err) {
  Status st = Parse(args);
  if (st) return std::nullopt;
  if (IsHelp(st.error())) {
    PrintUsage(err);
    return 0;
  }
  err << st.error().Message() << "\n";
  PrintUsage(err);
  return 2;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  if (name_.empty()) {
    out << "Usage:\n";
  } else {
    out << "Usage of " << name_ << ":\n";
  }
  PrintDefaults(out);
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  // The map is ordered, so flags print by name and not in the order of definition.
  for (const auto& [name, f] : flags_) {
    // Indent, dash and a one-letter name make 4 characters, the limit tested below; a type name
    // passes it, as "  -n int" has 8.
    std::string line = "  -" + name;
    switch (f.kind) {
      case Kind::kString: line += " string"; break;
      case Kind::kInt: line += " int"; break;
      case Kind::kDuration: line += " duration"; break;
      case Kind::kBool: break;
    }
    // Go puts a one-letter boolean's usage on the same line.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    line += f.usage;
    // A default equal to its kind's zero value is not shown. The test compares text, so it depends
    // on how each definition formatted its default.
    bool zero = f.def_text.empty() || (f.kind == Kind::kBool && f.def_text == "false") ||
                (f.kind == Kind::kInt && f.def_text == "0") || (f.kind == Kind::kDuration && f.def_text == "0s");
    if (!zero) {
      line += f.kind == Kind::kString ? " (default " + Quote(f.def_text) + ")" : " (default " + f.def_text + ")";
    }
    out << line << "\n";
  }
}

// Sums number-and-unit pairs. "2m30s" first gives 2 * 60e9, leaving "30s", which adds 30e9 for
// 150e9 nanoseconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  std::string orig(s);
  auto bad = [&] { return Errorf("time: invalid duration {}", Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" passes too.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double v = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        v += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // Digits on either side of the point are enough: ".5s" and "5.s" pass, ".s" does not.
    if (!digits) return bad();
    // The unit runs to the next digit or point, so a sign inside is taken as part of it: "1h-5m"
    // fails with unit "h-".
    size_t u = i;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return Errorf("time: missing unit in duration {}", Quote(orig));
    else return Errorf("time: unknown unit {} in duration {}", Quote(unit), Quote(orig));
    total += v * mult;
    s.remove_prefix(u);
  }
  // Checked before rounding, because llround has no meaningful result for a value outside its
  // range.
  if (total > 9.223372036854775807e18L) return bad();
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace nimbrel::base
