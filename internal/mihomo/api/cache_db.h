// Read-only access to the proxy core's cache file, and a writer of the same format for tests and the
// stand-in core.
//
// The file is a B+tree key/value database in the bbolt layout: two meta pages (the valid one with the
// higher transaction id wins), branch and leaf pages, overflow pages, and named buckets that are
// nested trees, small ones stored inline in their parent's leaf. The reader never writes, takes a
// shared advisory lock on the file (the core holds an exclusive one while it runs) and gives up when
// the lock is not granted in time. Every offset read from the file is bounds-checked, so a damaged
// or hostile file yields an error, never a crash. Functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace nimbrel::mihomo {

// One entry of a bucket, copied out of the file. `bucket` marks a nested bucket (no value).
struct CacheEntry {
  std::string key;
  std::string value;
  bool bucket = false;

  bool operator==(const CacheEntry&) const = default;
};

// The entries of the top-level bucket `bucket` of a database image, in key order; nullopt when the
// bucket does not exist.
base::Result<std::optional<std::vector<CacheEntry>>> ReadCacheImageBucket(std::string_view image,
                                                                          std::string_view bucket);

// The same for a file: opened read-only (never created), shared lock waited for at most `lock_wait`,
// mapped into memory for the read and unmapped and closed on every path.
base::Result<std::optional<std::vector<CacheEntry>>> ReadCacheFileBucket(
    const std::string& path, std::string_view bucket, std::chrono::milliseconds lock_wait);

// Layout choices of the writer, so tests can produce the shapes a long-lived database takes.
struct CacheImageOptions {
  uint32_t page_size = 4096;
  // At most this many entries per leaf page (0: no limit); more entries give a branch page above.
  size_t max_leaf_entries = 0;
  // Store small buckets inline in the root leaf, as the core does for buckets under a quarter page.
  bool inline_small_buckets = true;
  uint64_t txid = 1;
};

// A database image holding the given top-level buckets (keys sorted by the writer).
std::string BuildCacheImage(const std::map<std::string, std::vector<CacheEntry>>& buckets,
                            const CacheImageOptions& options = {});

// The checksum a meta page keeps over its fields (FNV-1a, 64 bits); the fuzz target reseals mutated
// images with it.
uint64_t Fnv1a64(std::string_view data);

// Writes an image to a new or existing file (mode 0600 when created), replacing its contents in place
// so that a lock held on the file stays valid.
base::Status WriteCacheFile(const std::string& path, std::string_view image);
base::Status WriteCacheFd(int fd, std::string_view image);

}  // namespace nimbrel::mihomo
