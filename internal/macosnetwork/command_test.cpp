#include "internal/macosnetwork/command.h"

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/base/files.h"

namespace nimbrel::macosnetwork {
namespace {

class Script {
 public:
  explicit Script(const std::string& body) {
    char tmpl[] = "/tmp/macnet-cmd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/tool";
    std::ofstream(path_) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path_.c_str(), 0755);
  }
  ~Script() {
    std::remove(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string dir_, path_;
};

TEST(Command, RunKeepsOutputOrderAndArguments) {
  Script s("echo out; echo err >&2; for a in \"$@\"; do echo \"[$a]\"; done");
  auto out = run(base::Background(), s.path(), {"Wi Fi", "\"q\"", "ü"});
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "out\nerr\n[Wi Fi]\n[\"q\"]\n[ü]\n");
}

TEST(Command, RunFailureForms) {
  Script s("echo '  bad thing  '; exit 3");
  EXPECT_EQ(run(base::Background(), s.path(), {"-a", "b"}).error().Message(),
            s.path() + " -a b: exit status 3: bad thing");
  EXPECT_EQ(run(base::Background(), "/nonexistent/tool", {"x"}).error().Message(),
            "/nonexistent/tool x: fork/exec /nonexistent/tool: no such file or directory: ");
  // A second leaves a loaded machine time to start the shell and print before the kill.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
  Script slow("echo started; exec sleep 30");
  EXPECT_EQ(run(ctx, slow.path(), {}).error().Message(), slow.path() + " : signal: killed: started");
  cancel();

  // A background grandchild keeps the output pipe open; the kill still ends the wait.
  auto [ctx2, cancel2] = base::WithTimeout(base::Background(), std::chrono::seconds(1));
  Script holder("sleep 2 & echo bg; exec sleep 30");
  EXPECT_EQ(run(ctx2, holder.path(), {}).error().Message(), holder.path() + " : signal: killed: bg");
  cancel2();
}

TEST(Command, ExecFeedsStandardInput) {
  Script s("cat; echo done");
  auto r = ExecCombined(base::Background(), s.path(), {}, "show X\nquit\n");
  EXPECT_FALSE(r.cause);
  EXPECT_EQ(r.output, "show X\nquit\ndone\n");
  Script deaf("exit 0");  // never reads its input
  std::string big(1 << 20, 'x');
  EXPECT_FALSE(ExecCombined(base::Background(), deaf.path(), {}, big).cause);
}

// Commands run side by side (a status read, the doctor's checks): each child must get only its own
// three descriptors, or a child reading its input to the end waits for whichever other child kept the
// write end of that input.
TEST(Command, ChildrenGetOnlyTheirOwnDescriptors) {
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // not close-on-exec, as some other part of a process might leave one
  auto fds = run(base::Background(), "/bin/ls", {"/proc/self/fd"});
  ::close(leaky[0]);
  ::close(leaky[1]);
  ASSERT_TRUE(fds) << fds.error().Message();
  EXPECT_EQ(*fds, "0\n1\n2\n3\n") << "3 is ls's own handle on the folder it lists";
}

}  // namespace
}  // namespace nimbrel::macosnetwork
