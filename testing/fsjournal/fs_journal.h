// A journal of the file calls that decide what a privileged writer leaves behind: chmod by path,
// fsync and rename. While a FileCallJournal is alive, every such call on a path below its folder is
// recorded in order (an fsync by the path its descriptor has open); outside the folder, and with no
// journal alive, the calls pass straight through.
//
// PlantLinkOnChmod acts out the race a chmod by path opens: just before the chmod, the path is
// swapped for a link to a victim file, as anyone with write access to the folder could do between
// the writer's close and its chmod; the chmod then lands on the victim.
//
// For tests on Linux only. One journal at a time; the calls may come from any thread.
#pragma once

#include <string>
#include <vector>

namespace nimbrel::fsjournal {

struct FileCall {
  std::string op;    // "chmod", "fsync" or "rename"
  std::string path;  // the path (rename: its source)
  std::string to;    // rename: its target
};

class FileCallJournal {
 public:
  explicit FileCallJournal(std::string folder);
  ~FileCallJournal();
  FileCallJournal(const FileCallJournal&) = delete;
  FileCallJournal& operator=(const FileCallJournal&) = delete;

  void PlantLinkOnChmod(std::string victim);
  std::vector<FileCall> Calls() const;
  // The calls as "op path[ to]" lines, the folder written as "DIR".
  std::vector<std::string> Lines() const;
};

}  // namespace nimbrel::fsjournal
