/*
 * Reads managed snapshots back through a chain of checks and offers display paths, editable copies
 * and a Finder call for them. The expected path is derived from id and digest first, then the
 * opened file is compared with what lstat saw, and last its bytes are hashed; content is returned
 * only when all of this agrees. Exporting works on a snapshot path and copies bytes as it reads
 * them; the digest comparison belongs to the reading function. A copy that fails halfway is
 * unlinked before the error is returned.
 */
#include "internal/controlapi/sources/source_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <cstdlib>
#include <ctime>

#include "internal/base/files.h"
#include "internal/base/text.h"
#include "internal/controlapi/sources/fetch.h"
#include "internal/process/command.h"

namespace nimbrel::controlapi {

using base::Result;
using base::Status;

namespace {

// True for an empty string, so callers check the length as well. Both letter cases pass.
bool isHex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A relative path is resolved against the current folder: "store" under "/srv" becomes
// "/srv/store". The file need not exist.
Result<std::string> absolute(const std::string& p) {
  if (base::IsAbsPath(p)) return base::CleanPath(p);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::PathError("getwd", ".", errno);
  return base::JoinPath({buf, p});
}

// The path relative to `root` when it lies inside it.
std::optional<std::string> relativeInside(const std::string& root, const std::string& path) {
  std::string r = base::CleanPath(root), p = base::CleanPath(path);
  if (p == r) return ".";
  // The slash keeps "/srv/store2" from counting as inside "/srv/store". A root of "/" already ends
  // in one, and "//" would match no cleaned path.
  std::string prefix = r == "/" ? r : r + "/";
  if (!p.starts_with(prefix)) return std::nullopt;
  return p.substr(prefix.size());
}

// Letters and digits of every script, as Unicode classifies them.
bool unicodeAlnum(int32_t rune) {
  // Built once and kept for the life of the process. A fixed UTF-8 locale makes the answer
  // independent of the locale the process runs in.
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (rune < 128) return std::isalnum(rune) != 0;
  // Undecodable bytes are not letters, and without the locale only ASCII letters and digits are
  // recognised.
  if (rune == 0xFFFD || utf8 == static_cast<locale_t>(0)) return false;
  return ::iswalnum_l(static_cast<wint_t>(rune), utf8) != 0;
}

// Closes its descriptor at the end of the scope; -1 means it owns none. Do not copy it, or two
// holders would close the same number.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// Accepts the recorded path only if it equals the one built from id and digest,
// <store>/sources/<id>/<digest>.yaml, and returns it absolute. The digest goes into the name as
// recorded, so its letter case matters here.
Result<std::string> managedSourceSnapshotPath(const std::string& storeDir, const Source& source) {
  if (source.ID.size() != 16 || !isHex(source.ID)) return base::New("source id is invalid");
  if (source.Digest.size() != 64 || !isHex(source.Digest)) return base::New("source digest is invalid");
  std::string root = NIMBREL_TRY(absolute(base::JoinPath({storeDir, "sources"})));
  std::string expected = base::JoinPath({root, source.ID, source.Digest + ".yaml"});
  std::string recorded = NIMBREL_TRY(absolute(source.SnapshotPath));
  if (recorded != expected) return base::New("source snapshot path does not match its managed id and digest");
  auto rel = relativeInside(root, recorded);
  if (!rel || *rel == "..") return base::New("source snapshot path is outside the managed source store");
  return recorded;
}

Result<validatedSnapshot> readValidatedSourceSnapshot(const std::string& storeDir, const Source& source) {
  std::string path = NIMBREL_TRY(managedSourceSnapshotPath(storeDir, source));
  struct stat before {};
  // lstat describes the name itself, so a link is seen as a link and fails the regular file test.
  if (::lstat(path.c_str(), &before) != 0)
    return base::Wrap(base::PathError("lstat", path, errno), "read managed source snapshot");
  if (!S_ISREG(before.st_mode)) return base::New("managed source snapshot is not a regular file");
  FD f;
  // O_NOFOLLOW fails if the name has become a link since lstat, and O_NONBLOCK keeps the open from
  // hanging on a pipe put there meanwhile.
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (f.fd < 0) return base::Wrap(base::PathError("open", path, errno), "open managed source snapshot");
  struct stat opened {};
  if (::fstat(f.fd, &opened) != 0) return base::Wrap(base::PathError("stat", path, errno), "stat managed source snapshot");
  // An equal device and inode show that the descriptor refers to the very file lstat looked at.
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino)
    return base::New("managed source snapshot changed while it was being opened");
  // 0600 & 077 is 0 and passes; 0644 & 077 is 044 and is refused.
  if ((opened.st_mode & 077) != 0) return base::New("managed source snapshot must not grant group or other access");
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Wrap(base::PathError("read", path, errno), "read managed source snapshot");
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Checked after each block, so at most one 64 KiB buffer beyond the limit is held in memory.
    // Exactly the limit is still accepted.
    if (content.size() > kSourceMaxBytes) return base::Errorf("managed source snapshot exceeds {} bytes", kSourceMaxBytes);
  }
  // The recorded digest may hold uppercase letters, so it is lowered before the comparison.
  if (base::Sha256Hex(content) != base::ToLowerASCII(source.Digest))
    return base::New("managed source snapshot content no longer matches its recorded digest; refresh or re-import the source");
  return validatedSnapshot{std::move(content), std::move(path)};
}

std::string displayLocalPath(const std::string& path, const std::string& storeDir) {
  const char* home = std::getenv("HOME");
  // Home is tried before the store, so a store inside the home folder shows as "~/...". An unset
  // or empty HOME goes straight to the store test.
  if (home != nullptr && *home != '\0') {
    if (auto rel = relativeInside(home, path)) return *rel == "." ? "~" : base::JoinPath({"~", *rel});
  }
  if (auto rel = relativeInside(storeDir, path)) return *rel == "." ? "Nimbrel" : base::JoinPath({"Nimbrel", *rel});
  return base::BaseName(path);
}

// Turns a free-form name into a file name stem. Each run of unwanted characters becomes one dash:
// in "a  &&  b" the first space adds it and the rest are skipped, giving "a-b".
std::string sourceExportStem(std::string_view raw) {
  std::string name(base::TrimSpace(raw));
  // The lowered copy serves only the ending test, so "My Profile.YAML" loses five characters and
  // keeps its capitals. One ending is removed at most.
  std::string lower = base::ToLowerASCII(name);
  if (lower.ends_with(".yaml")) {
    name.resize(name.size() - 5);
  } else if (lower.ends_with(".yml")) {
    name.resize(name.size() - 4);
  }
  std::string out;
  // Counts characters, not bytes: 64 Chinese characters usually take 192 bytes.
  int written = 0;
  bool lastReplacement = false;
  for (size_t i = 0; i < name.size() && written < 64;) {
    auto [rune, width] = base::DecodeRune(name, i);
    std::string_view raw_char(name.data() + i, static_cast<size_t>(width));
    i += static_cast<size_t>(width);
    bool keep = rune == '-' || rune == '.' || rune == '_' || unicodeAlnum(rune);
    if (keep) {
      out.append(raw_char);
      lastReplacement = false;
      ++written;
    } else if (written > 0 && !lastReplacement) {
      out.push_back('-');
      lastReplacement = true;
      ++written;
    }
  }
  // Trimming the ends turns "--a__b.." into "a__b" and keeps the export from becoming a hidden dot
  // file.
  size_t b = out.find_first_not_of(".-_");
  size_t e = out.find_last_not_of(".-_");
  out = b == std::string::npos ? "" : out.substr(b, e - b + 1);
  return out.empty() ? "mihomo-profile" : out;
}

Result<std::string> exportSourceSnapshot(const std::string& storeDir, const Source& source, const std::string& snapshotPath) {
  FD in;
  in.fd = ::open(snapshotPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in.fd < 0) return base::Wrap(base::PathError("open", snapshotPath, errno), "open managed source snapshot");
  std::string dir = base::JoinPath({storeDir, "exports"});
  if (Status st = base::MkdirAll(dir, 0700); !st) return base::Wrap(st.error(), "create source export directory");
  // An "exports" folder that already exists may have a wider mode, so it is set again each time.
  if (::chmod(dir.c_str(), 0700) != 0)
    return base::Wrap(base::PathError("chmod", dir, errno), "secure source export directory");
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string base = fmt::format("{}-{}-{}", sourceExportStem(source.Name), source.Digest.substr(0, 8), stamp);
  // The first try has no counter, later ones end in "-2" up to "-100", which separates exports
  // made within the same second.
  for (int n = 1; n <= 100; ++n) {
    std::string name = n == 1 ? base + ".yaml" : fmt::format("{}-{}.yaml", base, n);
    std::string path = base::JoinPath({dir, name});
    FD out;
    // O_EXCL makes the creation fail if the name exists, so an earlier copy the user may have
    // edited is never overwritten.
    out.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out.fd < 0) {
      // Only a taken name leads to another try. Nothing has been read from the input yet, so the
      // next try still copies from its start.
      if (errno == EEXIST) continue;
      return base::Wrap(base::PathError("open", path, errno), "create editable source copy");
    }
    char buf[65536];
    for (;;) {
      ssize_t r = ::read(in.fd, buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        ::unlink(path.c_str());
        return base::Wrap(base::PathError("read", snapshotPath, errno), "write editable source copy");
      }
      if (r == 0) break;
      if (Status st = base::WriteAll(out.fd, std::string_view(buf, static_cast<size_t>(r)), path); !st) {
        ::unlink(path.c_str());
        return base::Wrap(st.error(), "write editable source copy");
      }
    }
    int fd = out.fd;
    // Ownership leaves the holder before the explicit close, or its destructor would close the
    // number again. The result is checked because a write error may surface only at close.
    out.fd = -1;
    if (::close(fd) != 0) {
      int e = errno;
      ::unlink(path.c_str());
      return base::Wrap(base::PathError("close", path, e), "close editable source copy");
    }
    auto abs = absolute(path);
    // The copy exists by now, so a failed lookup of the current folder returns the path as built
    // instead of an error.
    return abs ? *abs : path;
  }
  return base::New("could not allocate a unique editable source filename");
}

Status revealPathInFinder(const base::Context& ctx, const std::string& path) {
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(5));
  std::string output;
  process::Exec exec;
  exec.name = "/usr/bin/open";
  exec.args = {"-R", path};
  exec.stdout_buffer = &output;
  exec.stderr_buffer = &output;
  Status st = process::RunExec(limited, exec);
  if (st.ok()) return {};
  // Reports the 5 s limit only when the caller's own context is still live; a cancelled caller
  // gets the general failure below.
  if (limited.Done() && base::Is(limited.Err(), base::DeadlineExceeded()) && !ctx.Done())
    return base::New("open -R timed out after 5s");
  std::string_view trimmed = base::TrimSpace(output);
  if (trimmed.empty()) return base::Wrap(st.error(), "open -R failed");
  return base::WrapWithMessage(st.error(), fmt::format("open -R failed: {}: {}", st.error().Message(), trimmed));
}

}  // namespace nimbrel::controlapi
