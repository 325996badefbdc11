// The macOS side of entry_watch.h: no watch, so the reader looks at the file on every read.
#if defined(__APPLE__)

#include "internal/base/entry_watch.h"

namespace nimbrel::base {

std::unique_ptr<EntryWatch> EntryWatch::Open(const std::string&, const std::string&) { return nullptr; }

}  // namespace nimbrel::base

#endif  // __APPLE__
