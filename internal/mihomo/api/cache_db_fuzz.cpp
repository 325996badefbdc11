// The cache file reader over arbitrary bytes: it must return an error or entries, never read out of
// bounds or loop, and the entries of a well-formed bucket must read back the same from the image the
// writer makes of them. Mutations rarely keep the meta pages' checksums, so each input is read as it
// is and again with both checksums made to fit: that way the trees behind the meta pages are
// explored, not only the checksum test.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/mihomo/api/cache_db.h"

namespace {

using nimbrel::mihomo::CacheEntry;

constexpr size_t kPageHeader = 16;
constexpr size_t kChecksumAt = 56;  // within the meta record, which follows the page header

void SealMeta(std::string& image, size_t page) {
  if (page > image.size() || image.size() - page < kPageHeader + kChecksumAt + 8) return;
  uint64_t sum = nimbrel::mihomo::Fnv1a64(std::string_view(image).substr(page + kPageHeader, kChecksumAt));
  std::memcpy(image.data() + page + kPageHeader + kChecksumAt, &sum, sizeof sum);
}

// The second meta page sits one page in, at the page size the first one states.
void SealMetaPages(std::string& image) {
  SealMeta(image, 0);
  uint32_t page_size = 4096;
  if (image.size() >= kPageHeader + 12) std::memcpy(&page_size, image.data() + kPageHeader + 8, sizeof page_size);
  SealMeta(image, page_size);
}

void Read(std::string_view image) {
  auto read = nimbrel::mihomo::ReadCacheImageBucket(image, "selected");
  if (!read.ok() || !read->has_value()) return;
  const std::vector<CacheEntry>& entries = **read;
  // The writer sorts keys, and a bucket keeps each key once; only such a bucket has one image.
  bool ordered = std::adjacent_find(entries.begin(), entries.end(),
                                    [](const CacheEntry& a, const CacheEntry& b) { return a.key >= b.key; }) ==
                 entries.end();
  if (!ordered) return;
  std::string rebuilt = nimbrel::mihomo::BuildCacheImage({{"selected", entries}});
  auto again = nimbrel::mihomo::ReadCacheImageBucket(rebuilt, "selected");
  if (!again.ok() || !again->has_value() || **again != entries) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string image(reinterpret_cast<const char*>(data), size);
  Read(image);
  SealMetaPages(image);
  Read(image);
  return 0;
}
