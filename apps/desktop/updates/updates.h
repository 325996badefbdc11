// The update checker: asks the product repository's public release feed for its latest release,
// accepts only a published, stable release whose page lies in the product repository, compares its
// version with the application's own and keeps the outcome in a snapshot for the settings and tray
// views. It checks at start, every 24 h, 15 min after a failed check, and whenever the user asks.
//
// Failures never surface as errors: the snapshot says "failed". One check runs at a time; a second
// request during one answers the snapshot with "checking" set. The lock is not held during the
// network request.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/pacing/pacing.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nimbrel::desktop::updates {

struct Release {
  std::string tag_name;
  std::string html_url;
  bool draft = false;
  bool prerelease = false;
};

struct Snapshot {
  std::string current;
  std::string version;  // a newer release's tag, or empty
  std::string url;      // its page, or empty
  bool checking = false;
  bool checked = false;
  bool failed = false;
  uint64_t sequence = 0;
};
base::Json ToJson(const Snapshot& s);

using Fetch = std::function<base::Result<Release>(const base::Context&)>;

// The build's settings.
const std::string& ReleaseFeed();
const std::string& ReleasePagePrefix();

// How the feed is reached: the build's address and the system's trust, or what a test gives.
struct Transport {
  std::string feed;                  // HTTPS URL
  std::string ca_file;               // empty: the system's certificate authorities
  std::vector<std::string> resolve;  // "host:port:address" pins
};

// One request to the feed within 8 s, no redirects, at most 1 MiB of answer.
base::Result<Release> fetchLatest(const base::Context& ctx, const Transport& transport);
base::Result<Release> FetchLatest(const base::Context& ctx);
// Decodes the feed's release record; other members are ignored.
base::Result<Release> DecodeRelease(std::string_view body);

// Semantic versions with a leading "v" ("v1" and "v1.2" read as v1.0.0 and v1.2.0).
bool ValidVersion(std::string_view v);
bool HasPrerelease(std::string_view v);
// Precedence of two valid versions: <0, 0, >0.
int CompareVersions(std::string_view a, std::string_view b);

class Checker {
 public:
  Checker(std::string current, Fetch fetch, std::string pagePrefix = ReleasePagePrefix(),
          pacing::WaitFunc wait = pacing::RealWait);
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  updates::Snapshot Snapshot() const;
  updates::Snapshot Check(const base::Context& ctx);
  // Checks now and then on schedule until `ctx` ends.
  void Run(const base::Context& ctx);

 private:
  mutable std::mutex mu_;
  Fetch fetch_;
  std::string prefix_;
  pacing::WaitFunc wait_;
  pacing::Wake wake_;
  updates::Snapshot snapshot_;
};

}  // namespace nimbrel::desktop::updates
