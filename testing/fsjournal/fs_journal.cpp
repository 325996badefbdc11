/*
 * Records the chmod, fsync and rename calls of the whole test program by defining those C
 * functions itself. A journal object only switches on, arms and reads one process-wide State, and
 * the hooks consult that State under its mutex. Each hook notes a matching call first and makes
 * the system call after dropping the lock, so a failing call is listed too and a slow fsync holds
 * up no other thread.
 */
#include "testing/fsjournal/fs_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

namespace nimbrel::fsjournal {
namespace {

struct State {
  std::mutex mu;
  bool active = false;
  std::string folder;  // with a trailing '/'
  std::string victim;
  std::vector<FileCall> calls;
};

State& state() {
  static State* s = new State;  // outlives every static destructor that might still call in
  return *s;
}

// The trailing '/' keeps siblings out: with folder "/run/a/", "/run/a/x" matches, while "/run/ab"
// and the folder itself do not. The caller must hold mu.
bool Below(const State& s, const std::string& path) {
  return s.active && path.size() > s.folder.size() && path.compare(0, s.folder.size(), s.folder) == 0;
}

std::string FdPath(int fd) {
  char buf[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// Joins without resolving "..", "." or links, so a path is compared with the folder as it is
// spelled.
std::string Absolute(const char* path) {
  if (!path) return {};
  if (path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return std::string(cwd) + "/" + path;
}

}  // namespace

FileCallJournal::FileCallJournal(std::string folder) {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!folder.empty() && folder.back() != '/') folder += '/';
  s.folder = std::move(folder);
  s.victim.clear();
  s.calls.clear();
  s.active = true;
}

FileCallJournal::~FileCallJournal() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.active = false;
}

void FileCallJournal::PlantLinkOnChmod(std::string victim) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.victim = std::move(victim);
}

std::vector<FileCall> FileCallJournal::Calls() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.calls;
}

std::vector<std::string> FileCallJournal::Lines() const {
  State& s = state();
  std::lock_guard lock(s.mu);
  // Cutting the '/' lets the folder itself be shown: with "/run/a/", an fsync of "/run/a" reads
  // "fsync DIR" and one of "/run/a/x" reads "fsync DIR/x".
  std::string dir = s.folder.substr(0, s.folder.size() - 1);
  auto shown = [&](const std::string& p) { return p.starts_with(dir) ? "DIR" + p.substr(dir.size()) : p; };
  std::vector<std::string> out;
  for (const auto& c : s.calls) out.push_back(c.op + " " + shown(c.path) + (c.to.empty() ? "" : " " + shown(c.to)));
  return out;
}

}  // namespace nimbrel::fsjournal

// The interposed calls. Defined in the test program, they take the place of the C library's for
// every caller in it; the real work is done by the system calls underneath.
extern "C" int chmod(const char* path, mode_t mode) noexcept {
  using namespace nimbrel::fsjournal;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    std::string p = Absolute(path);
    if (Below(s, p)) {
      s.calls.push_back({"chmod", p, ""});
      if (!s.victim.empty()) {
        ::unlink(path);
        (void)::symlink(s.victim.c_str(), path);
      }
    }
  }
  // This call follows links, so a link planted above sends the mode on to the victim.
  return static_cast<int>(::syscall(SYS_fchmodat, AT_FDCWD, path, mode));
}

extern "C" int fsync(int fd) {
  using namespace nimbrel::fsjournal;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.active) {
      std::string p = FdPath(fd);
      // Below leaves out the folder itself, but syncing the directory is what makes a rename in it
      // durable, so that case is matched apart.
      if (Below(s, p) || p + "/" == s.folder) s.calls.push_back({"fsync", p, ""});
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) noexcept {
  using namespace nimbrel::fsjournal;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    std::string f = Absolute(from), t = Absolute(to);
    if (Below(s, f) || Below(s, t)) s.calls.push_back({"rename", f, t});
  }
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
}
