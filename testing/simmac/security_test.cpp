// security of the simulated Mac: a keychain item read back with -w, the attribute form, and the
// Mac's refusal for a missing item.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/process/command.h"

namespace nimbrel::simmac {
namespace {

struct Ran {
  bool ok;
  // Stays 0 when the error carries no exit status, so a 0 here proves success only together with
  // `ok`.
  int code = 0;
  std::string out;
};

// Runs one `security` command through the simmac binary, with both streams in one buffer. The
// refusal text and a printed secret therefore both arrive in `out`, and the status tells them
// apart.
Ran Security(std::vector<std::string> args) {
  args.insert(args.begin(), "security");
  Ran r;
  process::Exec exec;
  exec.name = SIMMAC_BIN;
  exec.args = args;
  exec.stdout_buffer = &r.out;
  exec.stderr_buffer = &r.out;
  base::Status st = process::RunExec(base::Background(), exec);
  r.ok = st.ok();
  if (const auto* exit = base::As<process::ExitStatus>(st.error())) r.code = exit->code;
  return r;
}

TEST(Security, GenericPasswordItems) {
  char tmpl[] = "/tmp/simmac-security-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  ::setenv("SIMMAC_STATE", (dir + "/state.json").c_str(), 1);

  Ran missing = Security({"find-generic-password", "-a", "0123456789abcdef", "-s", "com.nimbrel.sources", "-w"});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.code, 44);
  EXPECT_EQ(missing.out, "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.\n");

  ASSERT_TRUE(Security({"add-generic-password", "-a", "0123456789abcdef", "-s", "com.nimbrel.sources", "-w",
                        "https://u:p@example.com/sub?token=1"}).ok);
  // Adding the same account and service again is refused with 45 and does not overwrite. The
  // lookup below proves it by still finding the first secret, not "x".
  EXPECT_EQ(Security({"add-generic-password", "-a", "0123456789abcdef", "-s", "com.nimbrel.sources", "-w", "x"}).code, 45);

  Ran found = Security({"find-generic-password", "-a", "0123456789abcdef", "-s", "com.nimbrel.sources", "-w"});
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.out, "https://u:p@example.com/sub?token=1\n");
  // Another service's item with the same account is not the source's.
  EXPECT_FALSE(Security({"find-generic-password", "-a", "0123456789abcdef", "-s", "other", "-w"}).ok);

  // Without -w the item's attributes are printed instead of its secret. The stored secret contains
  // "token", so the search for that word below shows that the secret stays out of this form.
  Ran attrs = Security({"find-generic-password", "-a", "0123456789abcdef", "-s", "com.nimbrel.sources"});
  EXPECT_TRUE(attrs.ok);
  EXPECT_NE(attrs.out.find("\"acct\"<blob>=\"0123456789abcdef\""), std::string::npos);
  EXPECT_EQ(attrs.out.find("token"), std::string::npos);

  // The option -x ends with status 2, distinct from the 44 of a missing item.
  EXPECT_EQ(Security({"find-generic-password", "-x"}).code, 2);
  ::unsetenv("SIMMAC_STATE");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace nimbrel::simmac
