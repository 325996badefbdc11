// Files a privileged process creates or truncates in a folder that others might be able to write
// to (the runtime folder): opened without following a symbolic link in the last path element, so a
// planted link cannot redirect the write onto another file. A link there fails the open with
// "too many levels of symbolic links".
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace nimbrel::base {

// open(2) with O_NOFOLLOW and O_CLOEXEC added; the descriptor belongs to the caller.
Result<int> OpenNoFollow(const std::string& path, int flags, mode_t mode);

// Creates the file empty with `mode` (before the umask), or truncates an existing one.
Status TruncateFileNoFollow(const std::string& path, mode_t mode);

// Creates or truncates the file, then writes `data` (os.WriteFile, without following a link).
Status WriteFileNoFollow(const std::string& path, std::string_view data, mode_t mode);

// A sub-folder the privileged process keeps inside a folder it was configured with: created with
// `mode` (before the umask) when missing (mkdirat), then opened without following a link in its last
// element (openat with O_DIRECTORY | O_NOFOLLOW), so a planted link fails with "too many levels of
// symbolic links" and a planted file with "not a directory" instead of redirecting what is written
// or chmod'ed there. The parent itself is opened as configured. The descriptor belongs to the caller.
Result<int> MakeDirNoFollow(const std::string& path, mode_t mode);

}  // namespace nimbrel::base
