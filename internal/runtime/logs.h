// The runtime logs' size bound. dnsmasq and the proxy core write their logs through descriptors
// opened for appending that they never reopen, so a log over its cap is copied whole to one rotated
// generation ("<log>.1", replacing the previous one) and then emptied in place: both writers go on
// at the new end without being told anything. Lines written between the copy and the emptying are
// lost; at most a log's cap plus its rotated copy stays on disk. Readers that show a log's latest
// lines read the rotated generation too.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/result.h"
#include "internal/runtime/paths.h"

namespace nimbrel::runtime {

inline constexpr int64_t kRuntimeLogCap = 8 << 20;
// Proxy-core logs kept aside at a core restart, beyond the rotated generation.
inline constexpr size_t kKeptRestartArchives = 3;

std::string RotatedLogPath(const std::string& path);

// Rotates `path` when it holds more than `cap` bytes; true when it did. A missing log is no error; a
// link or anything but a regular file at either path is refused, never followed.
base::Result<bool> RotateLogIfOver(const std::string& path, int64_t cap);

// Rotates the dnsmasq and proxy-core logs and keeps only the newest kKeptRestartArchives core logs
// set aside at restarts; the first failure, after trying all.
base::Status KeepRuntimeLogsBounded(const Paths& paths, int64_t cap = kRuntimeLogCap);

// The last `maxBytes` of the log across its rotation: the rotated generation's tail followed by the
// current file (either may be missing).
std::string ReadLogAcrossRotation(const std::string& path, size_t maxBytes);

}  // namespace nimbrel::runtime
