// The web GUI's files as built into the program: a read-only tree rooted at the build's "dist"
// folder, the same bytes in the control service and in the desktop application.
//
// Paths are relative to the root and use "/" ("index.html", "assets/index-<hash>.js"). The tree is
// built once from a table and only read afterwards, so any thread may use it.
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

class FS {
 public:
  FS() = default;
  explicit FS(std::span<const EmbeddedFile> files);

  // The bytes of a file; nothing for a folder or a missing path.
  std::optional<std::string_view> ReadFile(std::string_view path) const;
  // True for the root ("" or ".") and every folder that holds a file.
  bool IsDir(std::string_view path) const;
  bool Exists(std::string_view path) const { return IsDir(path) || ReadFile(path).has_value(); }
  // The names directly inside a folder, sorted, folders ending in "/".
  std::vector<std::string> ReadDir(std::string_view path) const;
  // Every file path, sorted.
  std::vector<std::string_view> Files() const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

// The tree of this build's GUI (the generated table).
const FS& EmbeddedFS();

}  // namespace nimbrel::webui
