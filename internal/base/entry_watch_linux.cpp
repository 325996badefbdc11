// The Linux side of entry_watch.h: an inotify watch of the folder.
#if defined(__linux__)

#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "internal/base/entry_watch.h"

namespace nimbrel::base {
namespace {

constexpr uint32_t kEntryEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO;
// After any of these the watch no longer speaks for the path.
constexpr uint32_t kWatchLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED | IN_Q_OVERFLOW;

class InotifyWatch : public EntryWatch {
 public:
  InotifyWatch(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~InotifyWatch() override { ::close(fd_); }

  bool MaybeChanged() override {
    // lost_ is never cleared: no later event could make the watch speak for the path again.
    if (lost_.load()) return true;
    bool changed = false;
    alignas(inotify_event) char buf[4096];
    // Reads until the queue is empty, so a burst of events counts as one change and the next call
    // starts afresh.
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      // After any other failure events may be missing, so the watch counts as lost.
      if (n <= 0) {
        lost_ = true;
        break;
      }
      // One read may return several events, each a header and ev.len bytes of name.
      for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        inotify_event ev;
        std::memcpy(&ev, buf + at, sizeof ev);
        if (ev.mask & kWatchLost) lost_ = true;
        // An entry's name, padded with NULs to the event's length.
        const char* name = buf + at + sizeof ev;
        // The length stops at the padding: "prefs.json" compares as 10 characters, and
        // "prefs.json.bak" does not match it.
        if (ev.len > 0 && std::string_view(name, ::strnlen(name, ev.len)) == name_) changed = true;
        at += static_cast<ssize_t>(sizeof ev + ev.len);
      }
    }
    return changed || lost_.load();
  }

 private:
  int fd_;
  std::string name_;
  std::atomic<bool> lost_{false};
};

}  // namespace

std::unique_ptr<EntryWatch> EntryWatch::Open(const std::string& dir, const std::string& name) {
  // Without IN_NONBLOCK the draining loop would hang on an empty queue instead of ending with
  // EAGAIN.
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return nullptr;
  // The kernel reports IN_UNMOUNT, IN_IGNORED and IN_Q_OVERFLOW unasked; IN_ONLYDIR refuses a path
  // that is a plain file.
  if (::inotify_add_watch(fd, dir.c_str(), kEntryEvents | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR) < 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<InotifyWatch>(fd, name);
}

}  // namespace nimbrel::base

#endif  // __linux__
