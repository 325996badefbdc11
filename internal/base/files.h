// Files, digests and random tokens.
//
// WriteFileAtomic is the one way the system replaces a file: a temporary file in the same folder,
// write, fsync, chmod, rename over the target, fsync of the folder; the temporary is removed on any
// failure, so a crash leaves either the old or the new bytes, never a torn file.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace nimbrel::base {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// WriteFileAtomic for a file that others read through its owner and group (root's rewrite of a file
// installed for a user-level reader): the new bytes keep the owner and group of the file they
// replace; a new file gets the owner and group the folder gives it.
Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// The permission bits of the file at `path`, or `fallback` when there is none.
Result<mode_t> FileModeOr(const std::string& path, mode_t fallback);

// The whole file. Errors read as Go's: "open <path>: no such file or directory".
Result<std::string> ReadFile(const std::string& path, size_t limit = size_t{1} << 30);
// Like ReadFile, but a missing file reads as empty.
Result<std::string> ReadFileOptional(const std::string& path, size_t limit = size_t{1} << 30);

bool FileExists(const std::string& path);
bool IsNotExist(const Error& err);

// Writes all of `data` to `fd`, retrying short writes and EINTR; errors name `path`.
Status WriteAll(int fd, std::string_view data, const std::string& path);

// Makes a rename or link inside `dir` durable. File systems that cannot flush a folder say EINVAL;
// there is nothing more to do on them.
Status SyncDir(const std::string& dir);

// mkdir -p with `mode` for the folders it creates.
Status MkdirAll(const std::string& path, mode_t mode);

// An error naming the failed system call, as Go's *PathError prints: "<op> <path>: <strerror>".
Error PathError(std::string_view op, std::string_view path, int errnum);
// The symbolic name of an errno value ("ENOENT"), for messages that must not depend on the platform.
std::string_view ErrnoName(int errnum);

// Lowercase hexadecimal SHA-256.
std::string Sha256Hex(std::string_view data);
Result<std::string> Sha256FileHex(const std::string& path);

// `n` random bytes from the system's cryptographic source, as lowercase hexadecimal (2n characters).
Result<std::string> RandomHex(size_t n);

}  // namespace nimbrel::base
