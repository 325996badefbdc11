// The web GUI's files as built into the program: a read-only tree rooted at the build's "dist"
// folder, the same bytes in the control service and in the desktop application.
//
// Paths are relative to the root and use "/" ("index.html", "assets/index-<hash>.js"). Beside the
// files the tree keeps the compressed copies the build made of some of them (gzip, brotli); they are
// no files of the tree, only other encodings of one. The tree is built once from its tables and only
// read afterwards, so any thread may use it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::webui {

struct EmbeddedFile {
  std::string_view path;  // relative, "/"-separated, no "." or ".." segments
  std::string_view data;
};

// A compressed copy of the file at `path`; `encoding` is its Content-Encoding token ("gzip", "br").
struct EncodedFile {
  std::string_view path;
  std::string_view encoding;
  std::string_view data;
};

class FS {
 public:
  FS() = default;
  explicit FS(std::span<const EmbeddedFile> files, std::span<const EncodedFile> encoded = {});

  // The bytes of a file; nothing for a folder or a missing path.
  std::optional<std::string_view> ReadFile(std::string_view path) const;
  // True for the root ("" or ".") and every folder that holds a file.
  bool IsDir(std::string_view path) const;
  bool Exists(std::string_view path) const { return IsDir(path) || ReadFile(path).has_value(); }
  // The names directly inside a folder, sorted, folders ending in "/".
  std::vector<std::string> ReadDir(std::string_view path) const;
  // Every file path, sorted.
  std::vector<std::string_view> Files() const;
  // The build's copy of a file in `encoding`; nothing when it made none.
  std::optional<std::string_view> ReadEncoded(std::string_view path, std::string_view encoding) const;
  // Whether the build made any compressed copy of the file.
  bool HasEncodings(std::string_view path) const;
  // A digest of the file's bytes (hexadecimal, unquoted); empty for a missing path.
  std::string_view Digest(std::string_view path) const;

 private:
  struct entry {
    std::string_view data;
    std::string digest;
    std::vector<std::pair<std::string_view, std::string_view>> encoded;  // encoding, bytes
  };
  std::map<std::string, entry, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

// The tree of this build's GUI (the generated table).
const FS& EmbeddedFS();

}  // namespace nimbrel::webui
