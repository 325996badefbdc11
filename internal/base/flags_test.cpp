/*
 * Checks flag parsing, usage text, exit codes and durations through the public interface.
 * ParseArgs builds a fixed set of four flags and returns everything a parse produced, so most
 * parsing cases are a single comparison; the usage and exit-code tests build smaller sets because
 * they compare the printed text in full.
 */
#include "internal/base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace nimbrel::base {
namespace {

using namespace std::chrono_literals;

// The initial values here do not survive: defining the flags overwrites them, so an untouched
// count is 3 and wait is 2s.
struct Parsed {
  std::string config;
  bool json = false;
  int64_t count = 0;
  std::chrono::nanoseconds wait{};
  std::vector<std::string> rest;
  std::string error;
};

Parsed ParseArgs(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs("nimctl");
  fs.String("config", &p.config, "/etc/nimbrel/config.yaml", "configuration file");
  fs.Bool("json", &p.json, false, "JSON output");
  fs.Int("count", &p.count, 3, "how many");
  fs.Duration("wait", &p.wait, 2s, "how long");
  // An empty error means success. After a failure, flags handled before the bad one keep their new
  // values.
  if (Status st = fs.Parse(args); !st) p.error = st.error().Message();
  p.rest = fs.Args();
  return p;
}

TEST(Flags, GoFlagRules) {
  // Covers both dash forms and both value forms. "status" ends the flags, so the undefined "-x"
  // after it is kept as an argument and raises no error.
  auto p = ParseArgs({"-config", "a.yaml", "--json", "--count=7", "-wait=1m30s", "status", "-x"});
  EXPECT_EQ(p.error, "");
  EXPECT_EQ(p.config, "a.yaml");
  EXPECT_TRUE(p.json);
  EXPECT_EQ(p.count, 7);
  EXPECT_EQ(p.wait, 90s);
  EXPECT_EQ(p.rest, (std::vector<std::string>{"status", "-x"}));

  EXPECT_EQ(ParseArgs({"--", "-json"}).rest, (std::vector<std::string>{"-json"}));
  EXPECT_EQ(ParseArgs({"-json=false"}).json, false);
  EXPECT_EQ(ParseArgs({"-json", "false"}).rest, (std::vector<std::string>{"false"}))
      << "a boolean never takes the next argument";

  // Each command line fails at a different step: lookup, missing value, integer setter, boolean
  // setter and name syntax.
  struct Bad {
    std::vector<std::string> args;
    std::string want;
  } bad[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-count=x"}, "invalid value \"x\" for flag -count: parse error"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& b : bad) EXPECT_EQ(ParseArgs(b.args).error, b.want);
}

TEST(Flags, HelpAndUsage) {
  FlagSet fs("nimctl");
  std::string cfg;
  bool v = false;
  fs.String("config", &cfg, "c.yaml", "configuration file");
  fs.Bool("v", &v, false, "verbose");
  Status st = fs.Parse({"-h"});
  EXPECT_TRUE(FlagSet::IsHelp(st.error()));
  std::ostringstream out;
  fs.PrintUsage(out);
  // Pins the two layouts: config has a type name and so goes to a second line, while "-v" stays on
  // one. The false default is not printed.
  EXPECT_EQ(out.str(), "Usage of nimctl:\n  -config string\n    \tconfiguration file (default \"c.yaml\")\n  -v\tverbose\n");
}

TEST(Flags, ParseForMainGivesTheExitCode) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
    std::string err;
  };
  const std::string usage = "Usage of prog:\n  -v\tverbose\n";
  const Case cases[] = {
      {{"-v", "rest"}, std::nullopt, ""},
      {{"-h"}, 0, usage},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + usage},
  };
  // A new flag set for each case keeps one case's parsed state out of the next.
  for (const Case& c : cases) {
    FlagSet fs("prog");
    bool v = false;
    fs.Bool("v", &v, false, "verbose");
    std::ostringstream err;
    EXPECT_EQ(fs.ParseForMain(c.args, err), c.code);
    EXPECT_EQ(err.str(), c.err);
  }
}

// Comparisons are exact, so the fractional "1.5s" must round to precisely 1500ms. The refused
// texts lack a unit, name an unknown one, or are empty.
TEST(Flags, ParseDuration) {
  EXPECT_EQ(*ParseDuration("1.5s"), 1500ms);
  EXPECT_EQ(*ParseDuration("2h45m"), 2h + 45min);
  EXPECT_EQ(*ParseDuration("0"), 0ns);
  EXPECT_FALSE(ParseDuration("5"));
  EXPECT_FALSE(ParseDuration("1x"));
  EXPECT_FALSE(ParseDuration(""));
}

}  // namespace
}  // namespace nimbrel::base
