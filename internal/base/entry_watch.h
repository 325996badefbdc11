// Whether one entry of a folder may have changed since the last look, told without looking the path
// up again: a reader that keeps what it last read of a file answers from memory while nothing has
// touched the entry, and only otherwise compares the file's identity or reads it.
//
// On Linux the folder carries an inotify watch; each look drains its events without blocking. Where
// no watch can be set (another system, a folder that is not there yet, no watches left) Open gives
// null, and the reader looks at the file every time as before.
#pragma once

#include <memory>
#include <string>

namespace nimbrel::base {

class EntryWatch {
 public:
  // Watches the entry `name` of the folder `dir`; null when no watch can be set.
  static std::unique_ptr<EntryWatch> Open(const std::string& dir, const std::string& name);
  virtual ~EntryWatch() = default;

  // False only when nothing can have touched the entry since the previous call (or since Open):
  // no creation, removal, rename into or out of the folder, write or attribute change under that
  // name. Once the folder itself is removed, moved or unmounted, or events were lost, every later
  // call gives true. Threads may call at once; each change is then told to one of them.
  virtual bool MaybeChanged() = 0;
};

}  // namespace nimbrel::base
