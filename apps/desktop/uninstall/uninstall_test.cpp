/*
 * Tests the uninstaller at two levels. The InstalledTree tests build a real script below a
 * temporary folder, spoil its ownership, modes or links, and run it through a simulated osascript;
 * they need root and are skipped otherwise. The Removal tests drive Manager with a fake login
 * item, a JSON status record and a runner that only notes its calls, so they can check the order
 * of steps and what is left unchanged after a refusal.
 */
#include "apps/desktop/uninstall/uninstall.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/base/files.h"
#include "internal/base/json.h"

namespace nimbrel::desktop::uninstall {
namespace {

namespace fs = std::filesystem;

// The installed path contains a space, so this pins the single quotes around the path as well as
// the "--" and the mode outside them.
TEST(Statement, RunsTheQuotedScriptWithTheMode) {
  EXPECT_EQ(AdministratorStatement(kScript, kKeepData),
            "do shell script \"'/Library/Application Support/Nimbrel/share/uninstall-gui.sh' -- keep-data\" with "
            "administrator privileges");
}

// An install tree below a private folder: <top>/Library/Application Support/Nimbrel/share/...
class InstalledTree : public ::testing::Test {
 protected:
  // The temporary folder serves as `top` in these tests. The walk stops before it, so /tmp, which
  // is writable by everyone, is not judged.
  void SetUp() override {
    // Skipping leaves SetUp at once with top_ still empty; TearDown runs all the same and relies
    // on that.
    if (::geteuid() != 0) GTEST_SKIP() << "the trust check needs root-owned files";
    char tmpl[] = "/tmp/nimbrel-uninstall-XXXXXX";
    top_ = ::mkdtemp(tmpl);
    share_ = top_ + "/Library/Application Support/Nimbrel/share";
    fs::create_directories(share_);
    // create_directories applies the umask, and a loose one would leave folders group-writable.
    // Setting 0755 on each folder below top_ makes the untouched tree pass the trust check under
    // any umask.
    for (std::string d = share_; d != top_; d = fs::path(d).parent_path().string()) ::chmod(d.c_str(), 0755);
    script_ = share_ + "/uninstall-gui.sh";
    // The script writes its arguments to "ran" one folder above its own. ran() reads that file,
    // which shows both that the script ran and what it was given.
    writeScript("#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/../ran\"\n");
    // The path goes to the simulated Mac through the environment, which the child process
    // inherits. The file itself exists only after answerDialog.
    state_ = top_ + "/simmac.json";
    ::setenv("SIMMAC_STATE", state_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SIMMAC_STATE");
    // A skipped test has no folder to remove.
    if (!top_.empty()) fs::remove_all(top_);
  }
  // The mode is set again after the write, so the umask cannot change it. A failed ASSERT leaves
  // only this helper, not the test that called it.
  void writeScript(const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(script_, body, 0755).ok());
    ::chmod(script_.c_str(), 0755);
  }
  // Gives an empty string when the file is missing, which the tests read as "the script did not
  // run".
  std::string ran() {
    auto r = base::ReadFile(top_ + "/Library/Application Support/Nimbrel/ran");
    return r.ok() ? *r : "";
  }

  // osascript answered by the simulated Mac.
  static base::Status simmac(const std::string& program, const std::vector<std::string>& args, std::string* err) {
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function that
    // returns void.
    EXPECT_EQ(program, "/usr/bin/osascript");
    // The simulator takes the name of the tool it stands in for as its first argument, before
    // osascript's own arguments "-e" and the statement.
    std::vector<std::string> full = {"osascript"};
    full.insert(full.end(), args.begin(), args.end());
    return RunCommand(SIMMAC_BIN, full, err);
  }
  // Sets how the simulated administrator dialog ends. The answer stays in the file for later runs,
  // so a test that goes on to another outcome has to write it again.
  void answerDialog(const char* answer) {
    ASSERT_TRUE(base::WriteFileAtomic(state_, base::EncodeFile({{"osascript", {{"administrator", answer}}}}), 0600).ok());
  }

  // All four paths lie in the temporary folder, and all stay empty when the test is skipped.
  std::string top_, share_, script_, state_;
};

// Starts from a tree that passes, then spoils one property at a time, so each refusal has a single
// cause.
TEST_F(InstalledTree, TrustsOnlyARootControlledScript) {
  EXPECT_TRUE(ValidateScript(script_, top_).ok());
  const std::string product = top_ + "/Library/Application Support/Nimbrel";
  // The two functions work on the fixture's files when they are called, not when the table is
  // built; `mend` must undo exactly what `spoil` did, because the cases share one tree.
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
  };
  const Case cases[] = {
      {"script writable by the admin group", [&] { ::chmod(script_.c_str(), 0775); },
       [&] { ::chmod(script_.c_str(), 0755); }},
      {"script writable by anyone", [&] { ::chmod(script_.c_str(), 0757); }, [&] { ::chmod(script_.c_str(), 0755); }},
      {"script not executable", [&] { ::chmod(script_.c_str(), 0644); }, [&] { ::chmod(script_.c_str(), 0755); }},
      {"script of another owner", [&] { (void)::chown(script_.c_str(), 1, 0); }, [&] { (void)::chown(script_.c_str(), 0, 0); }},
      {"folder writable by the group", [&] { ::chmod(share_.c_str(), 0775); }, [&] { ::chmod(share_.c_str(), 0755); }},
      {"Library writable by others", [&] { ::chmod((top_ + "/Library").c_str(), 0757); },
       [&] { ::chmod((top_ + "/Library").c_str(), 0755); }},
      {"folder of another owner", [&] { (void)::chown(product.c_str(), 1, 0); }, [&] { (void)::chown(product.c_str(), 0, 0); }},
      {"folder replaced by a link",
       [&] {
         // The moved folder keeps its owner and modes, so the link alone is at fault. The script
         // and share still pass, as lstat follows links in the leading folders; the walk fails
         // when it reaches the product folder itself.
         fs::rename(product, top_ + "/elsewhere");
         fs::create_directory_symlink(top_ + "/elsewhere", product);
       },
       [&] {
         fs::remove(product);
         fs::rename(top_ + "/elsewhere", product);
       }},
      {"script replaced by a link",
       [&] {
         // The target is still a root-owned regular file with mode 0755 and would pass if the link
         // were followed.
         fs::rename(script_, top_ + "/real.sh");
         fs::create_symlink(top_ + "/real.sh", script_);
       },
       [&] {
         fs::remove(script_);
         fs::rename(top_ + "/real.sh", script_);
       }},
      {"script missing", [&] { fs::rename(script_, top_ + "/gone.sh"); }, [&] { fs::rename(top_ + "/gone.sh", script_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    base::Status st = ValidateScript(script_, top_);
    EXPECT_TRUE(base::Is(st.error(), ErrUnavailable())) << st.error().Message();
    // RunScript has to refuse by itself, without relying on the caller to have validated first.
    EXPECT_TRUE(base::Is(RunScript(script_, top_, kKeepData, simmac).error(), ErrUnavailable()));
    c.mend();
    // Without this check an incomplete repair would make the following cases fail for the wrong
    // reason.
    EXPECT_TRUE(ValidateScript(script_, top_).ok());
  }
  // The script notes every run, so no note after all the cases means that none of the refused
  // calls started it.
  EXPECT_EQ(ran(), "");
}

TEST_F(InstalledTree, RunsTheScriptAsAdministratorInEitherMode) {
  ASSERT_TRUE(RunScript(script_, top_, kRemoveAll, simmac).ok());
  // The "--" reaches the script as its first argument. Each run overwrites the note, so the second
  // expectation below cannot be met by the first run.
  EXPECT_EQ(ran(), "-- remove-all\n");
  ASSERT_TRUE(RunScript(script_, top_, kKeepData, simmac).ok());
  EXPECT_EQ(ran(), "-- keep-data\n");
  // The tree is intact here, so only the unknown mode can cause the refusal.
  EXPECT_TRUE(base::Is(RunScript(script_, top_, "everything", simmac).error(), ErrUnavailable()));
}

TEST_F(InstalledTree, TellsACancelledDialogFromAFailedScript) {
  // A cancelled dialog must be told apart by its message and must leave the script unstarted.
  answerDialog("cancel");
  EXPECT_EQ(RunScript(script_, top_, kKeepData, simmac).error().Message(), "uninstall authorization cancelled");
  EXPECT_EQ(ran(), "");
  answerDialog("approve");
  // This script fails after approval: its error text has no "(-128)", so RunScript reports a
  // failed removal rather than a cancelled one.
  writeScript("#!/bin/sh\necho 'pkgutil failed' >&2\nexit 3\n");
  EXPECT_EQ(RunScript(script_, top_, kKeepData, simmac).error().Message(), "uninstall failed");
}

// ---- The guarded removal ------------------------------------------------------------------------

constexpr const char* kStopped =
    R"({"schema_version":1,"gateway":"stopped","dhcp":"disabled","mihomo":"stopped","pf_anchor":"unloaded"})";

// Holds what a Manager works with, open to change by a test. The functions made in manager()
// capture `this`, so the object must stay in place and outlive the manager.
struct Removal {
  std::shared_ptr<loginitem::FakeProvider> provider;
  std::shared_ptr<loginitem::Manager> login;
  // The default record has no presentation part and a "disabled" DHCP service, and still counts as
  // fully stopped.
  std::string record = kStopped;
  std::vector<std::string> runs;
  // An empty error makes the runner succeed.
  base::Error runError;
  bool valid = true;

  explicit Removal(std::string loginState) {
    // The provider is shared with the login manager, so a test can change or read the item's state
    // behind the manager's back.
    provider = std::make_shared<loginitem::FakeProvider>(std::move(loginState));
    login = std::make_shared<loginitem::Manager>(provider);
  }
  std::unique_ptr<Manager> manager(std::string state = "available") {
    return std::make_unique<Manager>(
        std::move(state), [this]() -> base::Status { return valid ? base::Status() : base::Status(ErrUnavailable()); },
        [this](const base::Context&) -> base::Result<menustatus::Status> {
          // The record goes through the JSON and status decoders, so a malformed one reaches
          // Manager as a failed read, not as a made-up status.
          auto j = base::DecodeStrict(record);
          if (!j.ok()) return j.error();
          return menustatus::DecodeStatus(*j);
        },
        [this](const std::string& mode) -> base::Status {
          // The call is noted before the outcome is chosen, so failed runs are counted too.
          runs.push_back(mode);
          return runError ? base::Status(runError) : base::Status();
        },
        LoginItem{[this] { return login->Snapshot(); }, [this](bool e) { return login->SetEnabled(e); }});
  }
};

// Runs the removal from different login states and compares the state afterwards with what the
// outcome requires.
TEST(Removal, TurnsTheLoginItemOffAndBackOnWhenTheRemovalFails) {
  struct Case {
    const char* name;
    std::string loginBefore;
    base::Error runError;
    std::string wantError;
    std::string loginAfter;
  };
  // In the approval case the item ends up enabled: Manager switches it on again and does not bring
  // back the exact earlier state. The cases that began with the item off show that a failure does
  // not turn it on.
  const Case cases[] = {
      {"removed", loginitem::kEnabled, {}, "", loginitem::kDisabled},
      {"removed, item was off", loginitem::kDisabled, {}, "", loginitem::kDisabled},
      {"dialog cancelled", loginitem::kEnabled, ErrCancelled(), "uninstall authorization cancelled", loginitem::kEnabled},
      {"script failed", loginitem::kApproval, ErrFailed(), "uninstall failed", loginitem::kEnabled},
      {"script failed, item was off", loginitem::kDisabled, ErrFailed(), "uninstall failed", loginitem::kDisabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Removal r(c.loginBefore);
    r.runError = c.runError;
    auto m = r.manager();
    base::Status st = m->Run(base::Background(), kRemoveAll);
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.wantError);
    // Exactly one call, with the mode unchanged, is expected even when the removal fails.
    EXPECT_EQ(r.runs, std::vector<std::string>{kRemoveAll});
    EXPECT_EQ(r.provider->Status(), c.loginAfter);
  }
}

// Each case upsets one precondition of an otherwise valid removal and expects the matching error,
// no run, and a login item left as it was.
TEST(Removal, RefusesBeforeTouchingAnything) {
  struct Case {
    const char* name;
    std::function<void(Removal&)> arrange;
    std::string state;
    std::string mode;
    std::string wantError;
  };
  const Case cases[] = {
      {"busy gateway",
       [](Removal& r) {
         // The gateway and its services all read as stopped; the busy flag alone is enough to
         // refuse.
         r.record = R"({"schema_version":1,"presentation":{"state":"stopping","busy":true},"gateway":"stopped",
           "dhcp":"stopped","mihomo":"stopped","pf_anchor":"unloaded"})";
       },
       "available", kKeepData, "gateway must be stopped before uninstall"},
      {"core running",
       [](Removal& r) {
         // The gateway field says stopped, but one running service makes ServicesStopped false.
         r.record = R"({"schema_version":1,"gateway":"stopped","dhcp":"stopped","mihomo":"running","pf_anchor":"unloaded"})";
       },
       "available", kKeepData, "gateway must be stopped before uninstall"},
      {"status unreadable", [](Removal& r) { r.record = "{"; }, "available", kKeepData,
       "gateway must be stopped before uninstall"},
      {"recovery state is allowed but not a loaded anchor",
       [](Removal& r) {
         // "recovery" passes the state check, so the refusal comes from the anchor that is still
         // loaded.
         r.record = R"({"schema_version":1,"presentation":{"state":"recovery"},"gateway":"stopped","dhcp":"stopped","mihomo":"stopped","pf_anchor":"loaded"})";
       },
       "available", kKeepData, "gateway must be stopped before uninstall"},
      {"script untrusted", [](Removal& r) { r.valid = false; }, "available", kKeepData, "installed uninstaller unavailable"},
      {"preview copy", [](Removal&) {}, "preview", kKeepData, "installed uninstaller unavailable"},
      {"missing script", [](Removal&) {}, "missing", kKeepData, "installed uninstaller unavailable"},
      {"unknown mode", [](Removal&) {}, "available", "wipe", "installed uninstaller unavailable"},
      {"login item not found", [](Removal& r) { r.provider->set_state(loginitem::kNotFound); }, "available", kKeepData,
       "login item could not be disabled"},
      {"login item unavailable", [](Removal& r) { r.provider->set_state(loginitem::kUnavailable); }, "available",
       kKeepData, "login item could not be disabled"},
      {"login item refuses", [](Removal& r) { r.provider->fail_with = "not permitted"; }, "available", kKeepData,
       "login item could not be disabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Removal r(loginitem::kEnabled);
    c.arrange(r);
    // Read after arrange, because some cases change the login state themselves.
    std::string loginBefore = r.provider->Status();
    auto m = r.manager(c.state);
    EXPECT_EQ(m->Run(base::Background(), c.mode).error().Message(), c.wantError);
    EXPECT_TRUE(r.runs.empty());
    EXPECT_EQ(r.provider->Status(), loginBefore);
  }
}

// Covers the one outcome in which a failed removal also leaves the login item changed.
TEST(Removal, ALoginItemThatCannotComeBackIsReported) {
  Removal r(loginitem::kEnabled);
  // Turning off works; turning on again is refused by the system.
  Manager wrapped(
      "available", [] { return base::Status(); },
      [&](const base::Context&) { return menustatus::DecodeStatus(*base::DecodeStrict(kStopped)); },
      [&](const std::string&) -> base::Status {
        // The refusal is set inside the runner, after the item was turned off and before it is
        // turned on again. Set any earlier, it would stop the removal with the login error
        // instead.
        r.provider->fail_with = "Operation not permitted";
        return ErrFailed();
      },
      LoginItem{[&] { return r.login->Snapshot(); }, [&](bool e) { return r.login->SetEnabled(e); }});
  EXPECT_EQ(wrapped.Run(base::Background(), kKeepData).error().Message(),
            "uninstall failed and login item could not be restored");
}

// A successful removal uses the manager up, while a cancelled context stops a fresh one before its
// runner is called.
TEST(Removal, HappensOnlyOnce) {
  Removal r(loginitem::kDisabled);
  auto m = r.manager();
  // Check leaves the single permitted run unused.
  ASSERT_TRUE(m->Check(base::Background()).ok());
  ASSERT_TRUE(m->Run(base::Background(), kKeepData).ok());
  // The second call is refused by the finished flag; the record and the script would still pass.
  EXPECT_EQ(m->Run(base::Background(), kKeepData).error().Message(), "installed uninstaller unavailable");
  EXPECT_EQ(r.runs.size(), 1u);

  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  Removal late(loginitem::kDisabled);
  // The fake reader ignores the context, so Check succeeds and the refusal comes from Run's own
  // look at the context.
  EXPECT_TRUE(base::Is(late.manager()->Run(ctx, kKeepData).error(), base::Canceled()));
  EXPECT_TRUE(late.runs.empty());
}

}  // namespace
}  // namespace nimbrel::desktop::uninstall
