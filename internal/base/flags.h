// Command-line flags with Go's flag package rules, which the programs' command lines follow:
// one or two dashes; "-name=value" or "-name value" (booleans only "-name" or "-name=value");
// parsing stops at the first non-flag argument or after "--"; "-h"/"-help" asks for usage.
// Parse returns the error text Go prints; the program prints it and the usage to standard error
// and exits 2 (or 0 for help).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(const std::string& name, std::string* target, std::string def, std::string usage);
  void Bool(const std::string& name, bool* target, bool def, std::string usage);
  void Int(const std::string& name, int64_t* target, int64_t def, std::string usage);
  void Duration(const std::string& name, std::chrono::nanoseconds* target, std::chrono::nanoseconds def,
                std::string usage);

  // Parses `args` (without the program name). On "-h"/"-help" returns an error that IsHelp() accepts.
  Status Parse(const std::vector<std::string>& args);

  // Parse for a program's main, as Go's flag.ExitOnError: help prints the usage to `err` and gives 0;
  // a bad command line prints its error and the usage and gives 2; nullopt when the program goes on.
  std::optional<int> ParseForMain(const std::vector<std::string>& args, std::ostream& err);

  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag appeared on the command line.
  bool IsSet(const std::string& name) const { return set_.count(name) > 0; }

  // Go's "Usage of <name>:" followed by PrintDefaults.
  void PrintUsage(std::ostream& out) const;
  void PrintDefaults(std::ostream& out) const;
  const std::string& Name() const { return name_; }

  static bool IsHelp(const Error& err);

 private:
  enum class Kind { kString, kBool, kInt, kDuration };
  struct Flag {
    Kind kind;
    std::string usage;
    std::string def_text;
    std::function<Status(const std::string&)> set;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> set_;
  std::vector<std::string> rest_;
};

// Go's time.ParseDuration ("1.5s", "2m30s", "250ms").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace nimbrel::base
