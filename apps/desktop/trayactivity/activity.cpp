/*
 * Polls for traffic samples and keeps the latest usable one with a short rate history. Run calls
 * refresh, which reads an answer, checks it with decodeSample and stores the result; Snapshot
 * hands out a copy and EncodeSnapshot turns that into JSON. SetRunning resets the state and wakes
 * the loop. op_ is taken before mu_ and held for a whole poll, while mu_ covers only the short
 * steps before and after the read.
 */
#include "apps/desktop/trayactivity/activity.h"

#include <algorithm>

#include "internal/base/json.h"

namespace nimbrel::desktop::trayactivity {
namespace {

using base::Json;
using namespace std::chrono_literals;

// Serves as the greatest age of a sample, both when polled and when shown, and as the greatest gap
// between two neighbouring history points.
constexpr auto kStale = 15s;
constexpr size_t kMaxPoints = 30;
constexpr auto kWindow = 60s;

struct Sample {
  base::Time sampledAt = base::kZeroTime;
  int64_t upload = 0;
  int64_t download = 0;
};

// The fields the sampler needs; anything that does not decode, or says the answer is unusable,
// fails the poll.
base::Result<Sample> decodeSample(const std::string& body) {
  auto doc = base::DecodeStrict(body, kReadLimit);
  if (!doc.ok()) return doc.error();
  const Json& j = *doc;
  if (!j.is_object()) return base::New("device traffic is not an object");
  auto version = j.find("schema_version");
  // The type is tested before the value, so 1.0 or "1" is refused as well as 2.
  if (version == j.end() || !version->is_number_integer() || *version != 1)
    return base::New("unsupported device traffic schema");
  // Absent, null and empty text all mean no error.
  if (auto e = j.find("connection_error"); e != j.end() && !e->is_null()) {
    if (!e->is_string()) return base::New("connection_error is not text");
    if (!e->get<std::string>().empty()) return base::New("device traffic has a connection error");
  }
  Sample s;
  if (auto at = j.find("sampled_at"); at != j.end() && !at->is_null()) {
    if (!at->is_string()) return base::New("sampled_at is not a timestamp");
    s.sampledAt = NIMBREL_TRY(base::ParseRFC3339(at->get<std::string>()));
  }
  if (auto rates = j.find("gateway_rates"); rates != j.end() && !rates->is_null()) {
    if (!rates->is_object()) return base::New("gateway_rates is not an object");
    // A missing or null rate stays 0, but one of another type, such as 1.5, fails the whole
    // sample.
    for (auto [key, out] : {std::pair{"upload", &s.upload}, std::pair{"download", &s.download}}) {
      auto v = rates->find(key);
      if (v == rates->end() || v->is_null()) continue;
      if (!v->is_number_integer()) return base::New("gateway rate is not an integer");
      *out = v->get<int64_t>();
    }
  }
  return s;
}

int64_t unixMillis(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A time at the Unix epoch counts as unset too, not only kZeroTime.
bool zero(base::Time t) { return base::IsZeroTime(t) || t.time_since_epoch().count() == 0; }

}  // namespace

std::string EncodeSnapshot(const Snapshot& s) {
  Json history = nullptr;
  if (!s.history.empty()) {
    history = Json::array();
    for (const Point& p : s.history) history.push_back({{"time", p.time}, {"upload", p.upload}, {"download", p.download}});
  }
  // The stored answer is spliced in unparsed, so its bytes stay as sent. The result is still valid
  // JSON because refresh stores only bodies that decodeSample has accepted.
  return "{\"traffic\":" + (s.traffic ? *s.traffic : std::string("null")) + ",\"history\":" + base::Marshal(history) +
         ",\"failed\":" + (s.failed ? "true" : "false") + "}";
}

Monitor::Monitor(Read read, Now now, pacing::WaitFunc wait)
    : read_(std::move(read)), now_(std::move(now)), wait_(std::move(wait)) {}

void Monitor::SetRunning(bool running) {
  std::optional<base::CancelFunc> inFlight;
  {
    std::lock_guard lock(mu_);
    // Repeating the current value changes nothing, so a caller may do so without losing the
    // history.
    if (running_ == running) return;
    running_ = running;
    ++generation_;
    snapshot_ = {};
    sampledAt_ = base::kZeroTime;
    failures_ = 0;
    inFlight = cancel_;
  }
  // Called after mu_ is released, on a copy, so that whatever the cancellation sets off can take
  // the lock.
  if (inFlight) (*inFlight)();
  // A stopped loop waits without a timer, so without this signal a start would go unnoticed.
  wake_.Signal();
}

Snapshot Monitor::Snapshot() const {
  base::Time now = now_();
  std::lock_guard lock(mu_);
  // Age is judged again at display time because polls may have slowed or hung since. Exactly 15 s
  // still passes.
  if (!base::IsZeroTime(sampledAt_) && (now - sampledAt_ > kStale || sampledAt_ > now)) {
    trayactivity::Snapshot failed;
    failed.failed = true;
    return failed;
  }
  return snapshot_;
}

int Monitor::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

void Monitor::refresh(const base::Context& ctx) {
  std::lock_guard op(op_);
  uint64_t generation = 0;
  base::Context limited;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    if (!running_ || ctx.Done()) return;
    generation = generation_;
    std::tie(limited, cancel) = base::WithTimeout(ctx, 6s);
    // Published under the lock so that SetRunning can cancel the read that starts next.
    cancel_ = cancel;
  }
  auto body = read_(limited);
  base::Result<Sample> sample = body.ok() ? decodeSample(*body) : base::Result<Sample>(body.error());

  base::Time now = now_();
  std::lock_guard lock(mu_);
  cancel_.reset();
  // Must be read before cancel(), which would itself leave the context ended and make every good
  // answer look cancelled.
  base::Error ended = limited.Err();
  cancel();
  // Cancelled or outdated polls leave no trace, not even a failure count. Running into the 6 s
  // deadline goes on to be counted as a failure.
  if (generation != generation_ || !running_ || (ended && !base::Is(ended, base::DeadlineExceeded()))) return;

  // The order matters: sample is dereferenced only once ok() has held.
  bool failed = !sample.ok() || ended || zero(sample->sampledAt) || now - sample->sampledAt > kStale ||
                sample->sampledAt > now;
  if (failed) {
    snapshot_ = {};
    snapshot_.failed = true;
    sampledAt_ = base::kZeroTime;
    ++failures_;
    return;
  }
  failures_ = 0;
  std::vector<Point> history = std::move(snapshot_.history);
  // A sample that goes back in time or follows a gap of more than 15 s would draw a false line, so
  // the history starts afresh.
  if (!base::IsZeroTime(sampledAt_) && (sample->sampledAt < sampledAt_ || sample->sampledAt - sampledAt_ > kStale))
    history.clear();
  int64_t at = unixMillis(sample->sampledAt);
  if (sample->sampledAt != sampledAt_) history.push_back({at, sample->upload, sample->download});
  // Times are in milliseconds. With at = 100000, a point at 40000 is dropped and one at 40001
  // stays.
  while (!history.empty() &&
         (history.size() > kMaxPoints || history.front().time <= at - std::chrono::milliseconds(kWindow).count()))
    history.erase(history.begin());
  sampledAt_ = sample->sampledAt;
  snapshot_.traffic = *body;
  snapshot_.history = std::move(history);
  snapshot_.failed = false;
}

void Monitor::Run(const base::Context& ctx) {
  while (!ctx.Done()) {
    refresh(ctx);
    base::Clock::duration delay = pacing::kNoTimer;
    {
      std::lock_guard lock(mu_);
      if (running_) {
        delay = 2s;
        // One failure gives 4 s, two 8 s, three 16 s; from the fourth on the result is 32 s, cut
        // to 30 s below. Capping the count at 4 keeps the multiplication small.
        for (int i = 0; i < std::min(failures_, 4); ++i) delay *= 2;
        delay = std::min<base::Clock::duration>(delay, 30s);
      }
    }
    if (wait_(ctx, delay, wake_) == pacing::WaitEnd::kDone) return;
  }
}

}  // namespace nimbrel::desktop::trayactivity
