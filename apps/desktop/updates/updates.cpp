/*
 * Asks a release feed over HTTPS for the latest release and decides whether it is newer than the
 * running version. Checker::Run repeats Check with a wait between rounds. Check calls the injected
 * fetch function without holding its mutex, then validates tag, flags and page address before it
 * publishes the result in the shared snapshot_. FetchLatest, which has the shape of such a
 * function, downloads a limited body through libcurl and passes it to DecodeRelease. The version
 * functions rest on parse, which returns nothing for text outside its grammar.
 */
#include "apps/desktop/updates/updates.h"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

namespace nimbrel::desktop::updates {
namespace {

using base::Json;
using namespace std::chrono_literals;

// 1 MiB, for both the download and the JSON decoder; a body of exactly this size is still
// accepted.
constexpr size_t kBodyLimit = 1u << 20;

// ---- Semantic versions ---------------------------------------------------------------------------

struct Parsed {
  // Numbers stay decimal text, so a long one cannot overflow. Missing minor and patch parts count
  // as 0: "v1" compares equal to "v1.0.0".
  std::string major, minor = "0", patch = "0";
  std::string prerelease;  // without the "-"
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

// Takes the leading digits off `v`. "0" is accepted and "01" is not; on failure `v` and `out` are
// unchanged.
bool takeNumber(std::string_view& v, std::string& out) {
  size_t i = 0;
  while (i < v.size() && isDigit(v[i])) ++i;
  if (i == 0 || (i > 1 && v[0] == '0')) return false;
  out = std::string(v.substr(0, i));
  v.remove_prefix(i);
  return true;
}

// Dot-separated identifiers up to the end or `stop`; numeric ones without leading zeros when
// `numericRule` (pre-release) is set.
bool takeIdentifiers(std::string_view& v, char stop, bool numericRule, std::string& out) {
  // A `stop` of 0 means there is no end mark and the rest of the text is taken. With '+',
  // "rc.1+b7" yields "rc.1" and leaves "+b7" in `v`.
  size_t end = stop ? v.find(stop) : std::string_view::npos;
  std::string_view part = v.substr(0, end);
  if (part.empty()) return false;
  size_t start = 0;
  // The `<=` lets a trailing dot be seen: in "rc." the second identifier starts at 3, the length
  // of the text, and is refused as empty.
  while (start <= part.size()) {
    size_t dot = part.find('.', start);
    std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    bool numeric = true;
    for (char c : id) {
      if (!isIdentChar(c)) return false;
      if (!isDigit(c)) numeric = false;
    }
    if (numericRule && numeric && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  out = std::string(part);
  v.remove_prefix(part.size());
  return true;
}

// A shortened version must end where it stops: "v1.2" is valid, but "v1.2-rc" is not, because a
// suffix is allowed only after all three numbers.
std::optional<Parsed> parse(std::string_view v) {
  if (!v.starts_with('v')) return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  if (!takeNumber(v, p.major)) return std::nullopt;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!takeNumber(v, p.minor)) return std::nullopt;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!takeNumber(v, p.patch)) return std::nullopt;
  if (!v.empty() && v[0] == '-') {
    v.remove_prefix(1);
    if (!takeIdentifiers(v, '+', true, p.prerelease)) return std::nullopt;
  }
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    // The build part is checked and then dropped, so versions that differ only in it compare
    // equal.
    std::string build;
    if (!takeIdentifiers(v, 0, false, build)) return std::nullopt;
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

// Without leading zeros the longer number is the larger one, so "10" beats "9" by length; text
// order decides only between equal lengths.
int compareNumbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// Orders pre-release texts by their first differing identifier: "rc.2" comes before "rc.10",
// because 2 and 10 compare as numbers.
int comparePrerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  // A release without a pre-release part ranks above its own pre-releases.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  while (true) {
    size_t da = a.find('.'), db = b.find('.');
    std::string ia(a.substr(0, da)), ib(b.substr(0, db));
    if (ia != ib) {
      bool na = allDigits(ia), nb = allDigits(ib);
      if (na && nb) return compareNumbers(ia, ib);
      // A numeric identifier ranks below one that contains a letter or hyphen.
      if (na != nb) return na ? -1 : 1;
      return ia < ib ? -1 : 1;
    }
    if (da == std::string_view::npos || db == std::string_view::npos) {
      if (da == db) return 0;
      // With all earlier identifiers equal, the shorter list is the lower one: "alpha" comes
      // before "alpha.1".
      return da == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// ---- The feed ------------------------------------------------------------------------------------

void globalInit() {
  // curl_global_init has to finish before other libcurl calls; call_once makes concurrent first
  // downloads wait for it.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Download {
  std::string body;
  bool tooLong = false;
};

// Receives the body in pieces. Returning fewer bytes than were offered makes libcurl abort with a
// write error, and tooLong lets fetchLatest tell that case from other failures.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  size_t total = size * n;
  if (d->body.size() + total > kBodyLimit) {
    d->tooLong = true;
    return 0;
  }
  d->body.append(data, total);
  return total;
}

// A non-zero result aborts the transfer, which is how a cancelled context ends a download that is
// under way.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(user)->Done() ? 1 : 0;
}

}  // namespace

bool ValidVersion(std::string_view v) { return parse(v).has_value(); }

bool HasPrerelease(std::string_view v) {
  auto p = parse(v);
  return p && !p->prerelease.empty();
}

// Returns 0 for equal versions and also when either one is invalid, so callers that need to tell
// these apart must use ValidVersion first.
int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) return 0;
  if (int c = compareNumbers(pa->major, pb->major)) return c;
  if (int c = compareNumbers(pa->minor, pb->minor)) return c;
  if (int c = compareNumbers(pa->patch, pb->patch)) return c;
  return comparePrerelease(pa->prerelease, pb->prerelease);
}

// An empty version or url is left out of the object instead of being written as an empty string.
Json ToJson(const Snapshot& s) {
  Json j = {{"current", s.current}};
  if (!s.version.empty()) j["version"] = s.version;
  if (!s.url.empty()) j["url"] = s.url;
  j["checking"] = s.checking;
  j["checked"] = s.checked;
  j["failed"] = s.failed;
  j["sequence"] = s.sequence;
  return j;
}

const std::string& ReleaseFeed() {
  static const std::string feed = NIMBREL_RELEASE_FEED;
  return feed;
}

const std::string& ReleasePagePrefix() {
  static const std::string prefix = NIMBREL_RELEASE_PAGE_PREFIX;
  return prefix;
}

base::Result<Release> DecodeRelease(std::string_view body) {
  auto doc = base::DecodeStrict(body, kBodyLimit);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Errorf("json: cannot unmarshal {} into Go value of type Release", base::JsonKind(*doc));
  Release r;
  // A missing or null field keeps its default; a value of another type fails the whole decode. The
  // boolean loop below follows the same rule.
  for (auto [key, out] : {std::pair{"tag_name", &r.tag_name}, {"html_url", &r.html_url}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return base::Errorf("json: cannot unmarshal {} into Go struct field Release.{} of type string", base::JsonKind(*it), key);
    *out = it->get<std::string>();
  }
  for (auto [key, out] : {std::pair{"draft", &r.draft}, {"prerelease", &r.prerelease}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_boolean()) return base::Errorf("json: cannot unmarshal {} into Go struct field Release.{} of type bool", base::JsonKind(*it), key);
    *out = it->get<bool>();
  }
  return r;
}

base::Result<Release> fetchLatest(const base::Context& ctx, const Transport& transport) {
  globalInit();
  CURL* h = curl_easy_init();
  if (h == nullptr) return base::New("release request failed");
  Download d;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/vnd.github+json");
  headers = curl_slist_append(headers, "X-GitHub-Api-Version: 2022-11-28");
  curl_slist* resolve = nullptr;
  // libcurl does not copy these lists, so both must live until the transfer is over; they are
  // freed after the handle.
  for (const std::string& r : transport.resolve) resolve = curl_slist_append(resolve, r.c_str());

  curl_easy_setopt(h, CURLOPT_URL, transport.feed.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Nimbrel-Desktop");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are not followed, so a 3xx status stays visible and can be refused below.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 8000L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &d);
  // The progress callback is called only when NOPROGRESS is off.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  if (!transport.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, transport.ca_file.c_str());
  if (resolve != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);

  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string why = curl_easy_strerror(rc);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);

  // Looked at before the transfer result, so a redirect is reported as such even if its body was
  // too long or broke off.
  if (status >= 300 && status < 400) return base::Errorf("Get \"{}\": release redirects are not allowed", transport.feed);
  if (d.tooLong) return base::New("release response exceeds limit");
  if (rc != CURLE_OK) {
    // An abort from onProgress would otherwise appear as a generic libcurl error, so the context's
    // own error is returned.
    if (ctx.Done()) return ctx.Err();
    return base::Errorf("Get \"{}\": {}", transport.feed, why);
  }
  if (status != 200) return base::New("release request failed");
  return DecodeRelease(d.body);
}

base::Result<Release> FetchLatest(const base::Context& ctx) { return fetchLatest(ctx, Transport{ReleaseFeed(), {}, {}}); }

Checker::Checker(std::string current, Fetch fetch, std::string pagePrefix, pacing::WaitFunc wait)
    : fetch_(std::move(fetch)), prefix_(std::move(pagePrefix)), wait_(std::move(wait)) {
  snapshot_.current = std::move(current);
}

Snapshot Checker::Snapshot() const {
  std::lock_guard lock(mu_);
  return snapshot_;
}

Snapshot Checker::Check(const base::Context& ctx) {
  std::string current;
  {
    std::lock_guard lock(mu_);
    // Another check is under way: the caller gets the present state at once and does not start a
    // second fetch.
    if (snapshot_.checking) return snapshot_;
    snapshot_.checking = true;
    snapshot_.failed = false;
    // Goes up at the start and again at the end, so a check that begins at 4 shows 5 while running
    // and 6 when finished.
    ++snapshot_.sequence;
    current = snapshot_.current.starts_with('v') ? snapshot_.current : "v" + snapshot_.current;
  }
  base::Result<Release> release = [&] {
    // The lock is not held here, so Snapshot can report "checking" during a slow fetch.
    auto [limited, cancel] = base::WithTimeout(ctx, 8s);
    auto r = fetch_(limited);
    cancel();
    return r;
  }();
  bool ok = release.ok();
  std::string candidate;
  if (ok) {
    // The "v" is added for parsing only. A tag "1.2.3" is compared as "v1.2.3", while its page
    // address must end in the tag as the feed gave it.
    candidate = release->tag_name.starts_with('v') ? release->tag_name : "v" + release->tag_name;
    ok = ValidVersion(current) && ValidVersion(candidate) && !HasPrerelease(candidate) && !release->draft &&
         !release->prerelease && release->html_url == prefix_ + release->tag_name;
  }
  std::lock_guard lock(mu_);
  snapshot_.checking = false;
  snapshot_.checked = true;
  snapshot_.failed = !ok;
  ++snapshot_.sequence;
  // Clearing first means that a failed check, or one that finds nothing newer, also removes an
  // update reported earlier.
  snapshot_.version.clear();
  snapshot_.url.clear();
  if (ok && CompareVersions(candidate, current) > 0) {
    snapshot_.version = release->tag_name;
    snapshot_.url = release->html_url;
  }
  return snapshot_;
}

void Checker::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    // Inside the class the bare name Snapshot means the method, so the type needs its namespace.
    updates::Snapshot s = Check(ctx);
    // A failed check is repeated after 15 minutes, a successful one after a day.
    base::Clock::duration delay = s.failed ? base::Clock::duration(15min) : base::Clock::duration(24h);
    // Nothing but the timer or the end of the context ends the wait.
    while (true) {
      pacing::WaitEnd end = wait_(ctx, delay, wake_);
      if (end == pacing::WaitEnd::kDone) return;
      if (end == pacing::WaitEnd::kTimer) break;
    }
  }
}

}  // namespace nimbrel::desktop::updates
