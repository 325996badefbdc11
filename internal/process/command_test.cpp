#include "internal/process/command.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/process/fake_runner.h"

namespace nimbrel::process {
namespace {

using namespace std::chrono_literals;

TEST(CommandLineTest, JoinsWithoutQuoting) {
  EXPECT_EQ(CommandLine("pfctl", {}), "pfctl");
  EXPECT_EQ(CommandLine("pfctl", {"-a", "com.apple/x y", "-s", "info"}), "pfctl -a com.apple/x y -s info");
}

TEST(LookPathTest, FindsOnPathAndExplainsFailures) {
  auto sh = LookPath("sh");
  ASSERT_TRUE(sh.ok()) << sh.error().Message();
  EXPECT_EQ(sh->front(), '/');

  auto missing = LookPath("nimbrel-no-such-program");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(),
            "exec: \"nimbrel-no-such-program\": executable file not found in $PATH");

  auto bad_path = LookPath("/nonexistent/dnsmasq");
  ASSERT_FALSE(bad_path.ok());
  EXPECT_EQ(bad_path.error().Message(),
            "exec: \"/nonexistent/dnsmasq\": stat /nonexistent/dnsmasq: no such file or directory");
  EXPECT_FALSE(LookPath("/tmp").ok());  // a folder is not a program
}

TEST(OutputTimeoutTest, OutputExitFailureAndTimeout) {
  auto ok = Output("sh", {"-c", "printf 'Status: Enabled\\n'; echo noise >&2"});
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_EQ(*ok, "Status: Enabled\n");

  auto failed = Output("sh", {"-c", "echo partial; echo why >&2; exit 3"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "exit status 3");
  const ExitStatus* es = failed.error().Payload<ExitStatus>();
  ASSERT_NE(es, nullptr);
  EXPECT_EQ(es->code, 3);
  EXPECT_EQ(es->stderr_text, "why\n");

  auto slow = OutputTimeout(200ms, "sh", {"-c", "exec sleep 5"});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(), "sh -c exec sleep 5 timed out after 200ms");

  auto missing = Output("nimbrel-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Message().find("executable file not found"), std::string::npos);
}

TEST(RunTimeoutTest, AppendsTrimmedStandardError) {
  struct Case {
    const char* script;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {"exit 0", ""},
      {"echo 'pfctl: no such anchor' >&2; exit 1", "exit status 1: pfctl: no such anchor"},
      {"printf '  \\n' >&2; exit 2", "exit status 2: "},  // what was written, trimmed, even if nothing is left
      {"echo out; exit 4", "exit status 4"},
      {"kill -KILL $$", "signal: killed"},
  };
  for (const auto& c : cases) {
    Status s = process::Run("sh", {"-c", c.script});
    EXPECT_EQ(s.error().Message(), c.want) << c.script;
  }
  Status slow = RunTimeout(150ms, "sh", {"-c", "exec sleep 5"});
  EXPECT_EQ(slow.error().Message(), "sh -c exec sleep 5 timed out after 150ms");
}

TEST(RunBufferedContextTest, InterleavesStreamsAndReportsTheParentsEnd) {
  std::string buf = "before\n";
  Status s = RunBufferedContext(base::Background(), 5s, &buf, "sh",
                                {"-c", "echo one; echo two >&2; echo three"});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(buf, "before\none\ntwo\nthree\n");

  auto [parent, cancel] = base::WithCancel(base::Background());
  cancel();
  std::string ignored;
  Status cancelled = RunBufferedContext(parent, 5s, &ignored, "sh", {"-c", "exec sleep 5"});
  EXPECT_EQ(cancelled.error().Message(), "sh -c exec sleep 5: context canceled");
  EXPECT_TRUE(base::Is(cancelled.error(), base::Canceled()));

  auto [short_parent, cancel2] = base::WithTimeout(base::Background(), 100ms);
  Status parent_deadline =
      RunBufferedContext(short_parent, 5s, &ignored, "sh", {"-c", "exec sleep 5"});
  EXPECT_EQ(parent_deadline.error().Message(), "sh -c exec sleep 5: context deadline exceeded");
  cancel2();

  Status own = RunBufferedContext(base::Background(), 100ms, &ignored, "sh", {"-c", "exec sleep 5"});
  EXPECT_EQ(own.error().Message(), "sh -c exec sleep 5 timed out after 100ms");

  Status failed = RunBufferedContext(base::Background(), 5s, &ignored, "sh", {"-c", "exit 7"});
  EXPECT_EQ(failed.error().Message(), "exit status 7");
}

TEST(RunExecTest, ExtraEnvironmentReplacesTheCallersValue) {
  ::setenv("NIMBREL_PROCESS_TEST", "outer", 1);
  std::string out;
  Exec exec{"sh", {"-c", "echo $NIMBREL_PROCESS_TEST $LC_ALL"}, {"NIMBREL_PROCESS_TEST=inner", "LC_ALL=C"},
            &out, nullptr};
  ASSERT_TRUE(RunExec(base::Background(), exec).ok());
  EXPECT_EQ(out, "inner C\n");
  ::unsetenv("NIMBREL_PROCESS_TEST");
}

TEST(RunExecTest, OutputBeyondTheLimitKillsTheProgram) {
  // A writer that would go on for ever: only the limit and the kill end it.
  std::string out;
  Exec exec{"sh", {"-c", "while :; do echo 0123456789; done"}, {}, &out, nullptr, 100};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  Status st = RunExec(ctx, exec);
  EXPECT_FALSE(ctx.Done()) << "ended by the limit, not the deadline";
  cancel();
  EXPECT_TRUE(base::Is(st.error(), ErrOutputLimit())) << st.error().Message();
  EXPECT_EQ(out.size(), 101u);

  std::string exact;
  Exec fits{"sh", {"-c", "printf 0123456789"}, {}, &exact, nullptr, 10};
  EXPECT_TRUE(RunExec(base::Background(), fits).ok());
  EXPECT_EQ(exact, "0123456789");
}

TEST(FakeRunnerTest, RepliesAndRecords) {
  FakeRunner fake;
  fake.On("pfctl -s info", {"Status: Enabled\n", {}});
  fake.On("pfctl -e", {"", base::New("exit status 1: pf already enabled")});
  fake.Missing("sysctl");
  Runner& r = fake;
  EXPECT_EQ(*r.OutputTimeout(5s, "pfctl", {"-s", "info"}), "Status: Enabled\n");
  EXPECT_EQ(r.RunTimeout(5s, "pfctl", {"-e"}).error().Message(), "exit status 1: pf already enabled");
  EXPECT_TRUE(r.RunTimeout(5s, "pfctl", {"-d"}).ok());
  EXPECT_FALSE(r.LookPath("sysctl").ok());
  EXPECT_EQ(fake.Calls(), (std::vector<std::string>{"pfctl -s info", "pfctl -e", "pfctl -d"}));
}

}  // namespace
}  // namespace nimbrel::process
