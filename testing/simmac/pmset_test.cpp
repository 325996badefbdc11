// pmset of the simulated Mac: the read-back form, the switch and its refusals.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/files.h"
#include "internal/base/json.h"
#include "internal/process/command.h"

namespace nimbrel::simmac {
namespace {

struct Ran {
  bool ok;
  std::string out;
};

// Puts "pmset" in front of the arguments, so the simmac binary picks the command from its first
// argument and no installed link is needed. Both streams go to one buffer, so `out` also holds any
// error text.
Ran Pmset(std::vector<std::string> args) {
  args.insert(args.begin(), "pmset");
  Ran r;
  process::Exec exec;
  exec.name = SIMMAC_BIN;
  exec.args = args;
  exec.stdout_buffer = &r.out;
  exec.stderr_buffer = &r.out;
  r.ok = process::RunExec(base::Background(), exec).ok();
  return r;
}

TEST(Pmset, DisablesSleepAndReadsItBack) {
  char tmpl[] = "/tmp/simmac-pmset-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("SIMMAC_STATE", (dir + "/state.json").c_str(), 1);
  EXPECT_EQ(Pmset({"-g"}).out.find("SleepDisabled"), std::string::npos);
  ASSERT_TRUE(Pmset({"-a", "disablesleep", "1"}).ok);
  // The 45 characters are the heading with its newline (28), the indented name (14), two tabs and
  // the digit. Whatever pmset prints after that is not compared.
  EXPECT_EQ(Pmset({"-g"}).out.substr(0, 45), "System-wide power settings:\n SleepDisabled\t\t1");
  ASSERT_TRUE(Pmset({"-a", "disablesleep", "0"}).ok);
  EXPECT_EQ(Pmset({"-g"}).out.find("SleepDisabled"), std::string::npos);
  Ran bad = Pmset({"-a", "disablesleep", "2"});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.out, "Error: unrecognized value 2 for disablesleep\n");
  EXPECT_FALSE(Pmset({"disablesleep"}).ok);
  // The refused value 2 and the call without a value have left the earlier 0 in place, stored as a
  // number.
  EXPECT_EQ(base::DecodeStrict(*base::ReadFile(dir + "/state.json"))->at("pmset")["disablesleep"], 0);
  ::unsetenv("SIMMAC_STATE");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::simmac
