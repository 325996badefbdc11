/*
 * Loads the JSON state under a file lock, lets a command change it in memory, and writes it back
 * only if it differs. Open takes the lock before it reads, and the StateFile keeps it until
 * destruction, so a whole read, change and save by root excludes other commands. TakeFault changes
 * the same document, so a used-up fault is remembered only once SaveIfChanged has run.
 */
#include "testing/simmac/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/files.h"
#include "internal/base/text.h"

namespace nimbrel::simmac {
namespace {
// Built on first use, so defaults can register from any file's static initialiser.
std::vector<DefaultsFn>& DefaultsTable() {
  static std::vector<DefaultsFn> table;
  return table;
}

// All conditions present must hold. "args" compares position by position from the start: ["-w"]
// matches "-w a=1" but not "-n a". "args_contain" ignores position, and an empty list matches any
// call.
bool Matches(const Json& fault, const std::string& name, const std::vector<std::string>& args) {
  if (fault.value("command", "") != name) return false;
  if (fault.contains("args")) {
    const Json& prefix = fault["args"];
    if (!prefix.is_array() || prefix.size() > args.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
      if (!prefix[i].is_string() || prefix[i].get<std::string>() != args[i]) return false;
    }
  }
  if (fault.contains("args_contain")) {
    for (const Json& want : fault["args_contain"]) {
      if (!want.is_string() || std::find(args.begin(), args.end(), want.get<std::string>()) == args.end()) {
        return false;
      }
    }
  }
  return true;
}
}  // namespace

bool RegisterDefaults(DefaultsFn fn) {
  DefaultsTable().push_back(fn);
  return true;
}

void ApplyDefaults(Json& state) {
  if (!state.is_object()) state = Json::object();
  for (DefaultsFn fn : DefaultsTable()) fn(state);
}

base::Result<StateFile> StateFile::Open(const std::string& path) {
  std::string lock_path = path + ".lock";
  // A user's reading waits for root's writing but changes nothing; before root's first command there
  // is no lock file yet, and nothing to wait for.
  const bool read_only = ::geteuid() != 0;
  // Readers share the lock with each other and wait only for a writer. They open without O_CREAT,
  // so they never create the lock file.
  int fd = read_only ? ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC)
                     : ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 && !(read_only && errno == ENOENT)) return base::PathError("open", lock_path, errno);
  while (fd >= 0 && ::flock(fd, read_only ? LOCK_SH : LOCK_EX) != 0) {
    if (errno != EINTR) {
      // Saved first because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return base::PathError("flock", lock_path, e);
    }
  }
  auto text = base::ReadFileOptional(path);
  if (!text.ok()) {
    ::close(fd);
    return text.error();
  }
  Json doc = Json::object();
  if (!base::TrimSpace(*text).empty()) {
    auto parsed = base::DecodeStrict(*text);
    if (!parsed.ok()) {
      ::close(fd);
      return base::Wrap(parsed.error(), "parse " + path);
    }
    doc = std::move(*parsed);
  }
  // Taken before the defaults are filled in, so root's first command counts as a change and saves
  // them. Encoding the parsed document, not the raw text, keeps mere formatting from counting as
  // one.
  std::string original = base::EncodeFile(doc);
  ApplyDefaults(doc);
  return StateFile(path, fd, std::move(doc), std::move(original), read_only);
}

StateFile::StateFile(StateFile&& other) noexcept
    : path_(std::move(other.path_)),
      lock_fd_(std::exchange(other.lock_fd_, -1)),
      doc_(std::move(other.doc_)),
      original_(std::move(other.original_)),
      read_only_(other.read_only_) {}

StateFile::~StateFile() {
  if (lock_fd_ >= 0) ::close(lock_fd_);  // releases the lock
}

base::Status StateFile::SaveIfChanged() {
  std::string now = base::EncodeFile(doc_);
  if (now == original_) return {};
  if (read_only_) {
    // Both sides get the defaults and lose their faults before the comparison, so filling in a
    // section or using up a fault is not refused as a change to the Mac. Neither is written.
    auto mac = [](Json doc) {
      ApplyDefaults(doc);
      doc.erase("calls");  // kept in the state by an earlier version of the simulation
      doc.erase("faults");
      return doc;
    };
    if (mac(doc_) == mac(*base::DecodeStrict(original_))) return {};
    return base::New("Operation not permitted");
  }
  NIMBREL_TRY(base::WriteFileAtomic(path_, now, 0644));
  original_ = std::move(now);
  return {};
}

base::Status StateFile::RecordCall(const std::string& name, const std::vector<std::string>& args) {
  if (read_only_) return {};
  Json call = Json::array({name});
  for (const auto& a : args) call.push_back(a);
  std::string line = call.dump() + "\n";
  // Appended under the state's lock, so lines never interleave and stay in the order of the calls.
  int fd = ::open(CallsPath(path_).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::PathError("open", CallsPath(path_), errno);
  ssize_t n = ::write(fd, line.data(), line.size());
  int e = errno;
  ::close(fd);
  // A short write sets no errno, so it is reported as EIO.
  if (n != static_cast<ssize_t>(line.size())) return base::PathError("write", CallsPath(path_), n < 0 ? e : EIO);
  return {};
}

std::optional<Fault> TakeFault(Json& state, const std::string& name, const std::vector<std::string>& args) {
  // Indexing adds a null entry when the key is missing; that is not an array, so the search ends
  // there.
  Json& faults = state["faults"];
  if (!faults.is_array()) return std::nullopt;
  for (size_t i = 0; i < faults.size(); ++i) {
    Json& f = faults[i];
    if (!f.is_object() || !Matches(f, name, args)) continue;
    Fault out;
    out.hang = f.value("hang", false);
    out.sleep_ms = f.value("sleep_ms", 0);
    out.fails = f.contains("exit");
    out.exit = f.value("exit", 0);
    out.stdout_text = f.value("stdout", "");
    out.stderr_text = f.value("stderr", "");
    if (f.contains("times")) {
      // With "times" 3 the first match leaves 2; with 1 it leaves 0 and the fault is erased.
      // Without "times" it applies without end. The fields are copied out beforehand because
      // erasing invalidates `f`.
      int left = f.value("times", 1) - 1;
      if (left <= 0) {
        faults.erase(i);
      } else {
        f["times"] = left;
      }
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace nimbrel::simmac
