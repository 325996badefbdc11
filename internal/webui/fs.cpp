/*
 * Builds an in-memory file tree from two tables and answers lookups in it. The constructor indexes
 * the files by path, derives the folders from those paths and attaches the compressed copies; the
 * query methods only read these indexes. File contents are kept and handed out as views, so the
 * bytes behind the tables must outlive the tree, while paths and digests are strings the tree
 * owns.
 */
#include "internal/webui/fs.h"

#include <algorithm>

#include "internal/base/files.h"

namespace nimbrel::webui {
namespace {

std::string_view Normal(std::string_view path) {
  if (path == ".") return {};
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace

FS::FS(std::span<const EmbeddedFile> files, std::span<const EncodedFile> encoded) {
  dirs_.insert("");
  for (const auto& f : files) {
    // Half a SHA-256 names the content well enough for a cache validator.
    files_.emplace(std::string(f.path), entry{f.data, base::Sha256Hex(f.data).substr(0, 32), {}});
    // Every slash ends one parent folder: "assets/odd/a.txt" adds "assets" and then "assets/odd".
    for (size_t slash = f.path.find('/'); slash != std::string_view::npos; slash = f.path.find('/', slash + 1)) {
      dirs_.insert(std::string(f.path.substr(0, slash)));
    }
  }
  // Has to run after the files are in the map, because a copy whose path has no file is dropped.
  for (const auto& e : encoded) {
    auto it = files_.find(e.path);
    if (it != files_.end()) it->second.encoded.emplace_back(e.encoding, e.data);
  }
}

std::optional<std::string_view> FS::ReadFile(std::string_view path) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  return it->second.data;
}

std::optional<std::string_view> FS::ReadEncoded(std::string_view path, std::string_view encoding) const {
  auto it = files_.find(path);
  if (it == files_.end()) return std::nullopt;
  for (const auto& [name, data] : it->second.encoded)
    if (name == encoding) return data;
  return std::nullopt;
}

bool FS::HasEncodings(std::string_view path) const {
  auto it = files_.find(path);
  return it != files_.end() && !it->second.encoded.empty();
}

std::string_view FS::Digest(std::string_view path) const {
  auto it = files_.find(path);
  return it == files_.end() ? std::string_view() : std::string_view(it->second.digest);
}

bool FS::IsDir(std::string_view path) const { return dirs_.contains(Normal(path)); }

std::vector<std::string> FS::ReadDir(std::string_view path) const {
  std::string_view dir = Normal(path);
  // The added slash keeps "assets" from matching a sibling such as "assets2/a.js".
  std::string prefix = dir.empty() ? std::string() : std::string(dir) + "/";
  std::set<std::string> names;
  for (const auto& [file, data] : files_) {
    std::string_view rest(file);
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    size_t slash = rest.find('/');
    // "odd/a.txt" is cut to "odd/", and the set merges the repeats from a folder with several
    // files.
    names.insert(slash == std::string_view::npos ? std::string(rest) : std::string(rest.substr(0, slash + 1)));
  }
  return {names.begin(), names.end()};
}

std::vector<std::string_view> FS::Files() const {
  std::vector<std::string_view> out;
  out.reserve(files_.size());
  for (const auto& [file, data] : files_) out.push_back(file);
  return out;
}

}  // namespace nimbrel::webui
