/*
 * Decodes and encodes images of a paged B+tree database. A read picks a meta page, walks the
 * top-level tree from its root to find the named bucket, then walks that bucket's own tree with
 * the same TreeReader. A write goes bottom up: ImageWriter places a bucket's leaves and branch
 * before the page that refers to them, because page ids are known once a node is placed, and
 * Finish fills in the three reserved pages at the end. The file functions put locking, mapping and
 * in-place replacement around this.
 */
#include "internal/mihomo/api/cache_db.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>
#include <unordered_set>

#include "internal/base/error.h"
#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrel::mihomo {
namespace {

using base::Errorf;
using base::Error;
using base::Result;
using base::Status;

constexpr uint32_t kMagic = 0xED0CDAED;
constexpr uint32_t kVersion = 2;
constexpr uint16_t kBranchPage = 0x01;
constexpr uint16_t kLeafPage = 0x02;
constexpr uint16_t kMetaPage = 0x04;
constexpr uint16_t kFreelistPage = 0x10;
// Set in a leaf element's flags, not in a page's: the element's value is itself a bucket. It has
// the same number as kBranchPage but belongs to a different field.
constexpr uint32_t kBucketFlag = 0x01;
constexpr size_t kPageHeader = 16;
constexpr size_t kElement = 16;
constexpr size_t kMetaChecksumOffset = 56;  // the checksum covers the meta fields before it
constexpr size_t kMetaSize = 64;
constexpr size_t kBucketHeader = 16;
// Bounds the recursion between WalkPage and WalkNode. The top-level root is at depth 0 and a
// bucket's tree starts at 1.
constexpr int kMaxDepth = 64;

// Copies the bytes instead of casting the pointer, since an inline page can start at any address
// and T may need alignment. The caller must have checked that off + sizeof(T) lies within s.
template <class T>
T Load(std::string_view s, size_t off) {
  T v;
  std::memcpy(&v, s.data() + off, sizeof v);
  return v;
}

// Overwrites bytes that already exist and does not grow the string, so callers resize it first.
template <class T>
void Store(std::string& s, size_t off, T v) {
  std::memcpy(s.data() + off, &v, sizeof v);
}

}  // namespace

uint64_t Fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  // The unsigned type matters: a signed char would sign-extend bytes from 0x80 upwards and give a
  // different sum.
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

struct Meta {
  uint32_t page_size = 0;
  uint64_t root = 0;
  uint64_t pgid = 0;
  uint64_t txid = 0;
};

Result<Meta> ParseMeta(std::string_view image, uint64_t offset) {
  // A meta page needs 16 + 64 = 80 bytes. The first comparison keeps the subtraction from wrapping
  // when the offset lies past the end, and together they cover all the loads below.
  if (offset > image.size() || image.size() - offset < kPageHeader + kMetaSize) {
    return base::New("invalid database: file too small for a meta page");
  }
  std::string_view m = image.substr(offset + kPageHeader, kMetaSize);
  if ((Load<uint16_t>(image, offset + 8) & kMetaPage) == 0) {
    return base::New("invalid database: meta page has the wrong type");
  }
  if (Load<uint32_t>(m, 0) != kMagic) return base::New("invalid database: bad magic");
  if (Load<uint32_t>(m, 4) != kVersion) return base::New("invalid database: version mismatch");
  if (Load<uint64_t>(m, kMetaChecksumOffset) != Fnv1a64(m.substr(0, kMetaChecksumOffset))) {
    return base::New("invalid database: meta checksum mismatch");
  }
  Meta meta;
  meta.page_size = Load<uint32_t>(m, 8);
  meta.root = Load<uint64_t>(m, 16);
  meta.pgid = Load<uint64_t>(m, 40);
  meta.txid = Load<uint64_t>(m, 48);
  // The page size must be a power of two from 512 to 1 MiB: 4096 & 4095 is 0, while 3000 & 2999 is
  // not. The lower limit also rules out zero, by which WalkPage divides.
  if (meta.page_size < 512 || meta.page_size > (1u << 20) || (meta.page_size & (meta.page_size - 1)) != 0) {
    return Errorf("invalid database: page size {}", meta.page_size);
  }
  return meta;
}

// Walks B+trees inside one image. A page is entered at most once, so a damaged file whose pages
// point at each other ends in an error instead of a loop.
class TreeReader {
 public:
  using Visit = std::function<Status(uint32_t flags, std::string_view key, std::string_view value)>;

  // Keeps a view, so the image must outlive the reader. The set of visited pages is not reset
  // between walks, so use a fresh reader for each lookup.
  TreeReader(std::string_view image, uint32_t page_size) : image_(image), page_size_(page_size) {}

  // Checks a page's id and extent, then hands its bytes, overflow pages included, to WalkNode. The
  // two call each other to go depth first in stored order, and an error from visit ends the whole
  // walk.
  Status WalkPage(uint64_t pgid, int depth, const Visit& visit) {
    if (depth > kMaxDepth) return base::New("invalid database: tree too deep");
    if (!visited_.insert(pgid).second) return Errorf("invalid database: page {} reached twice", pgid);
    uint64_t pages = image_.size() / page_size_;
    // Ids 0 to 2 are the meta and freelist pages, so a tree may not point there. The page count is
    // rounded down, which puts a cut-off last page out of range.
    if (pgid < 3 || pgid >= pages) return Errorf("invalid database: page {} out of range", pgid);
    uint64_t off = pgid * page_size_;
    if (Load<uint64_t>(image_, off) != pgid) return Errorf("invalid database: page {} has a foreign id", pgid);
    uint64_t overflow = Load<uint32_t>(image_, off + 12);
    // The page and its overflow must fit in the file. With 10 pages, page 8 may have 1 overflow
    // page (1 < 2) but not 2.
    if (overflow >= pages - pgid) return Errorf("invalid database: page {} overflows the file", pgid);
    std::string_view page = image_.substr(off, (overflow + 1) * page_size_);
    return WalkNode(page, pgid, depth, /*inline_page=*/false, visit);
  }

  // A node given as bytes: a page of the file or an inline bucket's page.
  Status WalkNode(std::string_view page, uint64_t pgid, int depth, bool inline_page, const Visit& visit) {
    if (page.size() < kPageHeader) return Errorf("invalid database: page {} truncated", pgid);
    uint16_t flags = Load<uint16_t>(page, 8);
    size_t count = Load<uint16_t>(page, 10);
    if (kPageHeader + count * kElement > page.size()) {
      return Errorf("invalid database: page {} element table out of bounds", pgid);
    }
    for (size_t i = 0; i < count; ++i) {
      size_t at = kPageHeader + i * kElement;
      if (flags & kLeafPage) {
        uint32_t eflags = Load<uint32_t>(page, at);
        // Positions are relative to the element itself, not to the page: an element at 16 with
        // position 32 has its key at 48.
        uint64_t start = uint64_t{at} + Load<uint32_t>(page, at + 4);
        uint64_t ksize = Load<uint32_t>(page, at + 8);
        uint64_t vsize = Load<uint32_t>(page, at + 12);
        // Both lengths were widened to 64 bits, so their sum cannot wrap, and the first test keeps
        // the subtraction from going below zero.
        if (start > page.size() || ksize + vsize > page.size() - start) {
          return Errorf("invalid database: page {} element {} out of bounds", pgid, i);
        }
        NIMBREL_TRY(visit(eflags, page.substr(start, ksize), page.substr(start + ksize, vsize)));
      } else if ((flags & kBranchPage) && !inline_page) {
        // A branch element holds position, key length and child page id. Its key is bounds-checked
        // but does not steer the walk, which enters every child.
        uint64_t start = uint64_t{at} + Load<uint32_t>(page, at);
        uint64_t ksize = Load<uint32_t>(page, at + 4);
        if (start > page.size() || ksize > page.size() - start) {
          return Errorf("invalid database: page {} element {} out of bounds", pgid, i);
        }
        NIMBREL_TRY(WalkPage(Load<uint64_t>(page, at + 8), depth + 1, visit));
      } else {
        return Errorf("invalid database: page {} is neither branch nor leaf", pgid);
      }
    }
    return base::Ok();
  }

  // The entries of a bucket whose value (header plus inline page) is given.
  Status WalkBucket(std::string_view value, int depth, const Visit& visit) {
    if (value.size() < kBucketHeader) return base::New("invalid database: bucket header truncated");
    uint64_t root = Load<uint64_t>(value, 0);
    // Root 0 marks an inline bucket, whose page follows the header directly. It has no page id of
    // its own, so the 0 passed here serves error messages and nothing is added to visited_.
    if (root == 0) return WalkNode(value.substr(kBucketHeader), 0, depth, /*inline_page=*/true, visit);
    return WalkPage(root, depth, visit);
  }

 private:
  std::string_view image_;
  uint32_t page_size_;
  std::unordered_set<uint64_t> visited_;
};

Result<Meta> ChooseMeta(std::string_view image) {
  // The first meta page tells the page size; when it is damaged the second is looked for at the
  // usual page size, as the core itself does.
  Result<Meta> a = ParseMeta(image, 0);
  Result<Meta> b = ParseMeta(image, a.ok() ? a->page_size : 4096);
  if (a.ok() && b.ok()) {
    // The second page was looked for at the size the first one states. If it states another size
    // itself, the first is taken whatever the transaction ids are.
    if (a->page_size != b->page_size) return *a;
    return b->txid > a->txid ? *b : *a;
  }
  if (a.ok()) return *a;
  if (b.ok()) return *b;
  return a.error();
}

// The page id at offset 0 and the overflow count at 12 stay zero until Place fills them in. The
// element count has 16 bits, so it must not exceed 65535.
std::string PageHeader(uint16_t flags, size_t count) {
  std::string h(kPageHeader, '\0');
  Store<uint16_t>(h, 8, flags);
  Store<uint16_t>(h, 10, static_cast<uint16_t>(count));
  return h;
}

// A leaf node's bytes (page id and overflow left zero).
std::string LeafBytes(const std::vector<std::tuple<uint32_t, std::string, std::string>>& items) {
  std::string page = PageHeader(kLeafPage, items.size());
  size_t data = kPageHeader + items.size() * kElement;
  page.resize(data);
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& [flags, key, value] = items[i];
    size_t at = kPageHeader + i * kElement;
    Store<uint32_t>(page, at, flags);
    // The key is about to be appended at page.size(), so this must be stored before the appends.
    // With two items the data starts at 48: the first element, at 16, stores 32. After a 1-byte
    // key and value the second, at 32, stores 50 - 32 = 18.
    Store<uint32_t>(page, at + 4, static_cast<uint32_t>(page.size() - at));
    Store<uint32_t>(page, at + 8, static_cast<uint32_t>(key.size()));
    Store<uint32_t>(page, at + 12, static_cast<uint32_t>(value.size()));
    page += key;
    page += value;
  }
  return page;
}

// Builds an image by appending nodes. Between calls to Place, next_ is the id of the next free
// page, and image_ ends where that page begins once the first node is in.
class ImageWriter {
 public:
  explicit ImageWriter(const CacheImageOptions& o) : o_(o) {}

  // Places a node at the next free page, with as many overflow pages as it needs.
  uint64_t Place(std::string node) {
    uint64_t id = next_;
    // Rounds up to whole pages: 5000 bytes at a page size of 1024 take 5 pages, so the overflow
    // count is 4. Even the smallest node takes one.
    size_t pages = std::max<size_t>(1, (node.size() + o_.page_size - 1) / o_.page_size);
    node.resize(pages * o_.page_size, '\0');
    Store<uint64_t>(node, 0, id);
    Store<uint32_t>(node, 12, static_cast<uint32_t>(pages - 1));
    // On the first call this makes room for the reserved pages 0 to 2, which Finish fills. Later
    // the image already has this length.
    image_.resize(id * o_.page_size);
    image_ += node;
    next_ += pages;
    return id;
  }

  // The value stored under a bucket's name in its parent.
  std::string BucketValue(std::vector<CacheEntry> entries) {
    std::sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.key < y.key; });
    std::vector<std::tuple<uint32_t, std::string, std::string>> items;
    for (const auto& e : entries) {
      if (e.bucket) {
        // A nested bucket is written as an empty inline one, a zero header followed by a leaf with
        // no elements. The entry's value is not stored.
        items.emplace_back(kBucketFlag, e.key, std::string(kBucketHeader, '\0') + PageHeader(kLeafPage, 0));
      } else {
        items.emplace_back(0, e.key, e.value);
      }
    }
    std::string header(kBucketHeader, '\0');
    std::string whole = LeafBytes(items);
    // Three entries with 20-byte keys and 8-byte values make a leaf of 16 + 48 + 84 = 148 bytes.
    // With the header that is 164, below the 1024 allowed for 4096-byte pages, so the bucket goes
    // inline.
    bool small = kBucketHeader + whole.size() < o_.page_size / 4;
    if (o_.inline_small_buckets && small && (o_.max_leaf_entries == 0 || items.size() <= o_.max_leaf_entries)) {
      return header + whole;
    }
    // The step must be at least 1 or the loop below would not advance for an empty bucket.
    size_t per = o_.max_leaf_entries == 0 ? std::max<size_t>(items.size(), 1) : o_.max_leaf_entries;
    std::vector<std::pair<std::string, uint64_t>> leaves;
    // The second condition gives an empty bucket one empty leaf, so that it has a root page. With
    // 100 entries and a limit of 7 the loop makes 15 leaves, the last holding 2.
    for (size_t i = 0; i < items.size() || leaves.empty(); i += per) {
      std::vector<std::tuple<uint32_t, std::string, std::string>> chunk(
          items.begin() + std::min(i, items.size()), items.begin() + std::min(i + per, items.size()));
      std::string first = chunk.empty() ? "" : std::get<1>(chunk.front());
      leaves.emplace_back(first, Place(LeafBytes(chunk)));
    }
    uint64_t root = leaves.front().second;
    // A single leaf is the root itself. Several get one branch page that lists each leaf's first
    // key and id, and a wide branch takes overflow pages instead of a second level.
    if (leaves.size() > 1) {
      std::string page = PageHeader(kBranchPage, leaves.size());
      page.resize(kPageHeader + leaves.size() * kElement);
      for (size_t i = 0; i < leaves.size(); ++i) {
        size_t at = kPageHeader + i * kElement;
        Store<uint32_t>(page, at, static_cast<uint32_t>(page.size() - at));
        Store<uint32_t>(page, at + 4, static_cast<uint32_t>(leaves[i].first.size()));
        Store<uint64_t>(page, at + 8, leaves[i].second);
        page += leaves[i].first;
      }
      root = Place(page);
    }
    Store<uint64_t>(header, 0, root);
    return header;
  }

  // Must come last and once: it needs the final page count and moves the image out of the writer.
  std::string Finish(uint64_t root) {
    image_.resize(next_ * o_.page_size, '\0');
    std::string free = PageHeader(kFreelistPage, 0);
    Store<uint64_t>(free, 0, 2);
    std::memcpy(image_.data() + 2 * o_.page_size, free.data(), free.size());
    // At least 1, so that the older meta page's txid - 1 cannot wrap. For 5, page 1 gets 5 and
    // page 0 gets 4.
    uint64_t txid = std::max<uint64_t>(o_.txid, 1);
    for (uint64_t i = 0; i < 2; ++i) {
      std::string m(kPageHeader + kMetaSize, '\0');
      Store<uint64_t>(m, 0, i);
      Store<uint16_t>(m, 8, kMetaPage);
      size_t b = kPageHeader;
      Store<uint32_t>(m, b + 0, kMagic);
      Store<uint32_t>(m, b + 4, kVersion);
      Store<uint32_t>(m, b + 8, o_.page_size);
      Store<uint64_t>(m, b + 16, root);
      Store<uint64_t>(m, b + 32, 2);
      Store<uint64_t>(m, b + 40, next_);
      // The newer transaction lives on the meta page its id selects; the other holds the one before.
      Store<uint64_t>(m, b + 48, (txid % 2 == i) ? txid : txid - 1);
      // The checksum covers the fields before it, so it is computed after all of them are set.
      Store<uint64_t>(m, b + kMetaChecksumOffset,
                      Fnv1a64(std::string_view(m).substr(b, kMetaChecksumOffset)));
      std::memcpy(image_.data() + i * o_.page_size, m.data(), m.size());
    }
    return std::move(image_);
  }

 private:
  CacheImageOptions o_;
  std::string image_;
  // Pages 0 and 1 are for the metas and 2 for the freelist.
  uint64_t next_ = 3;
};

}  // namespace

Result<std::optional<std::vector<CacheEntry>>> ReadCacheImageBucket(std::string_view image,
                                                                    std::string_view bucket) {
  Meta meta = NIMBREL_TRY(ChooseMeta(image));
  TreeReader reader(image, meta.page_size);
  std::optional<std::string> found;
  bool seen = false;
  // The walk goes on after a match, so damage anywhere in the top-level tree fails the lookup even
  // when the bucket was found. The first match is kept.
  NIMBREL_TRY(reader.WalkPage(meta.root, 0, [&](uint32_t flags, std::string_view key, std::string_view value) {
    if (!seen && (flags & kBucketFlag) && key == bucket) {
      seen = true;
      found.emplace(value);
    }
    return base::Ok();
  }));
  if (!found) return std::optional<std::vector<CacheEntry>>();
  std::vector<CacheEntry> entries;
  // Sharing the reader means a bucket that points to a page of the top-level tree is reported as
  // reached twice.
  NIMBREL_TRY(reader.WalkBucket(*found, 1, [&](uint32_t flags, std::string_view key, std::string_view value) {
    CacheEntry e{std::string(key), "", (flags & kBucketFlag) != 0};
    if (!e.bucket) e.value.assign(value);
    entries.push_back(std::move(e));
    return base::Ok();
  }));
  return std::optional<std::vector<CacheEntry>>(std::move(entries));
}

Result<std::optional<std::vector<CacheEntry>>> ReadCacheFileBucket(const std::string& path,
                                                                   std::string_view bucket,
                                                                   std::chrono::milliseconds lock_wait) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::PathError("open", path, errno);
  // Closes the descriptor on every return below, which also releases the lock.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  auto deadline = std::chrono::steady_clock::now() + lock_wait;
  // A blocking flock has no time limit, so the lock is tried without blocking every 5 ms until the
  // deadline. A zero wait still makes one attempt.
  while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::PathError("flock", path, errno);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Errorf("lock {}: timeout after {}", path, base::FormatDuration(lock_wait));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The size is taken under the lock, so a writer that honours the lock cannot change it before
  // the mapping is read.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::PathError("stat", path, errno);
  if (st.st_size <= 0) return base::New("invalid database: file is empty");
  size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return base::PathError("mmap", path, errno);
  // The entries are copies, so the result stays valid after the mapping is gone.
  auto result = ReadCacheImageBucket(std::string_view(static_cast<const char*>(map), size), bucket);
  ::munmap(map, size);
  return result;
}

std::string BuildCacheImage(const std::map<std::string, std::vector<CacheEntry>>& buckets,
                            const CacheImageOptions& options) {
  ImageWriter w(options);
  std::vector<std::tuple<uint32_t, std::string, std::string>> top;
  // The map iterates in name order, which gives the top-level leaf its sorted keys. Buckets are
  // placed first because their values hold root page ids. The top level is one leaf whatever
  // max_leaf_entries says.
  for (const auto& [name, entries] : buckets) top.emplace_back(kBucketFlag, name, w.BucketValue(entries));
  uint64_t root = w.Place(LeafBytes(top));
  return w.Finish(root);
}

Status WriteCacheFd(int fd, std::string_view image) {
  size_t done = 0;
  while (done < image.size()) {
    // Writes at explicit offsets, so the descriptor's own position neither matters nor moves. A
    // short write continues from where it stopped.
    ssize_t n = ::pwrite(fd, image.data() + done, image.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write cache file: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  // Cuts off what remains of a longer previous file. It follows the writes, so the file is not
  // emptied first.
  if (::ftruncate(fd, static_cast<off_t>(image.size())) != 0) {
    return Errorf("truncate cache file: {}", std::strerror(errno));
  }
  if (::fsync(fd) != 0) return Errorf("sync cache file: {}", std::strerror(errno));
  return base::Ok();
}

Status WriteCacheFile(const std::string& path, std::string_view image) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::PathError("open", path, errno);
  Status st = WriteCacheFd(fd, image);
  ::close(fd);
  return st;
}

}  // namespace nimbrel::mihomo
