/*
 * Checks the reported user on a Unix socket pair and, when run as root, on a loopback TCP
 * connection from a forked child that has switched to another user.
 */
#include "internal/base/peer_uid.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

TEST(PeerUID, TellsTheUserAtTheOtherEnd) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  EXPECT_EQ(PeerUID(pair[0]), ::geteuid());
  ::close(pair[0]);
  ::close(pair[1]);

  // Over loopback TCP, the client's user: another one, where the test may make a client of its own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a client of another user";
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Binding to port 0 let the kernel choose; this stores the chosen port in sa, which the child
  // inherits through the fork.
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  constexpr uid_t kOther = 4344;
  pid_t child = ::fork();
  if (child == 0) {
    // Groups go first, because a process that has given up root can no longer change them.
    if (::setresgid(kOther, kOther, kOther) != 0 || ::setresuid(kOther, kOther, kOther) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ::_exit(3);
    char c;
    (void)::read(fd, &c, 1);  // until the test is done with it
    ::_exit(0);
  }
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  // The child is still blocked in read, so its socket exists during the lookup.
  EXPECT_EQ(PeerUID(conn), kOther);
  ::close(conn);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(listener);
}

}  // namespace
}  // namespace nimbrel::base
