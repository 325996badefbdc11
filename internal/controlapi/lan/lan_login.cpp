// LAN login: the attempt windows and password slots, the LAN session cookie and table, and the
// wrapper that guards every protected route of the LAN listener.
#include <ctime>

#include "internal/controlapi/lan/lan_access.h"
#include "internal/controlapi/lan/password.h"
#include "internal/controlapi/server/jsonio.h"

namespace nimbrel::controlapi {
namespace {

using namespace std::chrono_literals;

// The cookie text in setLANSessionCookie spells the same span as Max-Age=43200 (12 × 3600
// seconds), so a change here needs that literal changed too.
constexpr auto kSessionLifetime = 12h;
constexpr auto kAttemptWindow = 60s;
constexpr int kPeerAttempts = 5;
constexpr int kGlobalAttempts = 60;
// Bounds the memory the attempt table can take. While it is full, beginPasswordCheck refuses every
// peer, including those already listed, until entries age out.
constexpr size_t kPeerTableCap = 1024;
constexpr size_t kSessionCap = 64;
constexpr size_t kLoginBodyLimit = 1024;
constexpr size_t kChangeBodyLimit = 2048;

// Formats a time as an HTTP cookie date in GMT. Flooring to whole seconds first means the printed
// moment is never later than t.
std::string cookieDate(base::Time t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::floor<std::chrono::seconds>(t)));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

struct loginRequest {
  std::string Password;
};
// A JSON null leaves the record as it was, so the password stays empty and fails later in
// verifyLANPassword, which wants at least 12 characters.
base::Status DecodeRecord(const base::Json& j, loginRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"password"}, "Go value of type controlapi.lanLoginRequest"));
  return stringField(j, "password", "lanLoginRequest", r.Password);
}

struct changePasswordRequest {
  std::string OldPassword;
  std::string Password;
};
base::Status DecodeRecord(const base::Json& j, changePasswordRequest& r) {
  if (j.is_null()) return {};
  NIMBREL_TRY(base::ObjectFields(j, {"old_password", "password"}, "Go value of type controlapi.lanPasswordChangeRequest"));
  NIMBREL_TRY(stringField(j, "old_password", "lanPasswordChangeRequest", r.OldPassword));
  return stringField(j, "password", "lanPasswordChangeRequest", r.Password);
}

void writeOK(ResponseWriter& w) {
  base::Json body = base::Json::object();
  body["ok"] = true;
  writeJSON(w, 200, body);
}

void writeSessionState(ResponseWriter& w, bool authenticated, bool local, std::string_view proof = {}) {
  base::Json body = base::Json::object();
  body["authenticated"] = authenticated;
  body["local_client"] = local;
  body["mode"] = "lan";
  if (!proof.empty()) body["session_proof"] = proof;
  writeJSON(w, 200, body);
}

// Empty when the request context carries no generation. The callers differ on that:
// authenticated() lets such a request go on, while handleLogin refuses it.
std::optional<uint64_t> requestGeneration(const Request& r) {
  if (const auto* g = r.Ctx.Value<lanGenerationKey>()) return g->value;
  return std::nullopt;
}

}  // namespace

// Every kind other than "login" is decoded as a password change, and only the new password is
// handed back. On a decode error `password` keeps its old value.
base::Status decodeLANLoginBody(std::string_view kind, std::string_view body, std::string& password) {
  if (kind == "login") {
    loginRequest r;
    NIMBREL_TRY(decodeJSONBytes(body, r, kLoginBodyLimit));
    password = r.Password;
    return {};
  }
  changePasswordRequest r;
  NIMBREL_TRY(decodeJSONBytes(body, r, kChangeBodyLimit));
  password = r.Password;
  return {};
}

void lanAccessController::setLANSessionCookie(ResponseWriter& w, std::string_view token, base::Time t) {
  w.Header().Add("Set-Cookie", fmt::format("nimbrel_lan_session={}; Path=/; Expires={}; Max-Age=43200; HttpOnly; "
                                           "SameSite=Strict",
                                           token, cookieDate(t + kSessionLifetime)));
}

void lanAccessController::clearLANSessionCookie(ResponseWriter& w) {
  // The authentication wrapper may have renewed the cookie on this answer already: the clearing
  // replaces that, so the answer carries one instruction for the cookie, not two.
  std::vector<std::string> others;
  // The other cookies are copied into owned strings before Del, because the loop only has views of
  // the header values.
  for (std::string_view v : w.Header().Values("Set-Cookie"))
    if (!v.starts_with("nimbrel_lan_session=")) others.emplace_back(v);
  w.Header().Del("Set-Cookie");
  for (std::string& v : others) w.Header().Add("Set-Cookie", std::move(v));
  w.Header().Add("Set-Cookie",
                 "nimbrel_lan_session=; Path=/; Expires=Thu, 01 Jan 1970 00:00:01 GMT; Max-Age=0; HttpOnly; "
                 "SameSite=Strict");
}

// The caller must hold mu. Cancelling comes first because erase destroys the stored cancel
// function; `it` is invalid afterwards.
void lanAccessController::endSessionLocked(std::map<std::string, lanSession>::iterator it) {
  it->second.cancel();
  sessions.erase(it);
}

void lanAccessController::endAllSessionsLocked() {
  while (!sessions.empty()) endSessionLocked(sessions.begin());
}

// Session tokens are secrets a LAN client presents: every entry is compared in constant time rather
// than looked up by a keyed search whose timing depends on the presented text.
std::map<std::string, lanSession>::iterator lanAccessController::findSessionLocked(std::string_view token) {
  auto found = sessions.end();
  // The loop runs on after a match, so its length does not tell where in the table the token was
  // found. Keys are unique, so at most one entry matches.
  for (auto it = sessions.begin(); it != sessions.end(); ++it)
    if (secureEqual(it->first, token)) found = it;
  return found;
}

// The caller must hold mu. The successor is taken before the entry can be erased, since erasing
// from a map invalidates only the erased iterator. A session whose expiry equals t is already
// over.
void lanAccessController::pruneLocked(base::Time t) {
  for (auto it = sessions.begin(); it != sessions.end();) {
    auto next = std::next(it);
    if (it->second.expires <= t) endSessionLocked(it);
    it = next;
  }
}

void lanAccessController::expireSessions() {
  base::Time t = now();
  std::lock_guard lock(mu);
  pruneLocked(t);
}

// Tells whether the request comes from this machine, by comparing the peer's host text with the
// machine's own LAN addresses. An unreadable peer or address list counts as not local.
bool lanAccessController::isLocalClient(const Request& r) {
  auto peer = splitHostPort(r.RemoteAddr);
  if (!peer) return false;
  auto list = addresses();
  if (!list) return false;
  for (const lanAddress& a : *list)
    if (a.IPv4 == peer->first) return true;
  return false;
}

// Takes mu itself, so callers must not hold it. Expired sessions are pruned before the lookup, and
// the session is returned as a copy, which stays usable after the lock is released even if the
// table entry is erased.
lanAccessController::authResult lanAccessController::authenticated(Request& r, bool renew) {
  authResult out;
  auto cookie = r.Cookie("nimbrel_lan_session");
  if (!cookie) return out;
  base::Time t = now();
  std::lock_guard lock(mu);
  pruneLocked(t);
  if (closed || !config.Settings.Enabled || !problem.empty()) return out;
  // A request that arrived under an earlier generation is refused even if its cookie still matches
  // a session.
  if (auto gen = requestGeneration(r); gen && *gen != generation) return out;
  auto it = findSessionLocked(*cookie);
  if (it == sessions.end()) return out;
  // The cookie also reaches any other server on this address; only the page that logged in holds
  // the proof.
  if (!secureEqual(it->second.proof, sessionProof(r))) return out;
  // Each renewal counts the full 12 hours from now, so a session in use does not run out; handlers
  // that renew also send the cookie again to keep the browser's expiry in step.
  if (renew) it->second.expires = t + kSessionLifetime;
  out.session = it->second;
  out.token = it->first;
  return out;
}

// Gate before any password hashing: either returns a slot or has already written the 403 or 429
// answer, so the caller just returns. An attempt is counted before the password is looked at, so
// correct passwords count as well.
std::optional<lanAccessController::passwordSlot> lanAccessController::beginPasswordCheck(ResponseWriter& w,
                                                                                        Request& r) {
  auto peer = splitHostPort(r.RemoteAddr);
  if (!peer) {
    writeError(w, 403, "lan_peer_rejected", "invalid client address");
    return std::nullopt;
  }
  base::Time t = now();
  bool refused = false;
  {
    std::lock_guard lock(mu);
    std::erase_if(attempts, [&](const auto& e) { return t - e.second.start >= kAttemptWindow; });
    auto it = attempts.find(peer->first);
    bool current = it != attempts.end() && t - it->second.start < kAttemptWindow;
    if (t - globalAttempts.start >= kAttemptWindow) globalAttempts = {t, 0};
    // The counts are compared before they are raised: a peer's first five tries within 60 seconds
    // pass and leave its count at 5, and the sixth is refused. Refused tries are not counted, so
    // they do not lengthen the wait.
    refused = (current && it->second.count >= kPeerAttempts) || globalAttempts.count >= kGlobalAttempts ||
              attempts.size() >= kPeerTableCap;
    if (!refused) {
      if (current) {
        ++it->second.count;
      } else {
        attempts[peer->first] = {t, 1};
      }
      ++globalAttempts.count;
    }
  }
  // The slot is tried only when the limits allow it, and without waiting, so a busy moment gives
  // 429 rather than a queue. The attempt counted above stays counted in that case.
  if (!refused && passwordSlots.try_acquire()) return passwordSlot(&passwordSlots);
  w.Header().Set("Retry-After", "60");
  writeError(w, 429, "login_limited", "too many attempts; try again shortly");
  return std::nullopt;
}

HttpHandler lanAccessController::auth(HttpHandler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& r) {
    authResult a = authenticated(r, true);
    if (!a.session) {
      writeError(w, 401, "authentication_required", "enter the management password");
      return;
    }
    // Set before the handler runs, because headers added after the answer has started would come
    // too late.
    setLANSessionCookie(w, a.token, now());
    // Other methods keep their own context, so a session that ends midway does not cancel a change
    // in progress. A POST that accepts text/event-stream is still tied to the session.
    if (r.Method != "GET" && r.Header.Get("Accept") != "text/event-stream") {
      next(w, r);
      return;
    }
    // Reads and streams end with the session: a logout elsewhere also closes an open events stream.
    base::Context outer = r.Ctx;
    auto [ctx, cancel] = base::WithCancel(outer);
    uint64_t link = a.session->ctx.OnDone([cancel = cancel] { cancel(); });
    r.Ctx = ctx;
    next(w, r);
    // Without this, each finished request would leave a callback behind for as long as the session
    // lives. The outer context is put back because ctx is cancelled here.
    a.session->ctx.RemoveCallback(link);
    cancel();
    r.Ctx = outer;
  };
}

// Answers 200 with or without a session, so a page can ask for the state without treating it as an
// error. The proof is left out; only the login answer carries it.
void lanAccessController::handleSession(ResponseWriter& w, Request& r) {
  authResult a = authenticated(r, true);
  if (a.session) setLANSessionCookie(w, a.token, now());
  writeSessionState(w, a.session.has_value(), isLocalClient(r));
}

void lanAccessController::handleLogin(ResponseWriter& w, Request& r) {
  loginRequest req;
  if (!decodeJSON(r, req, kLoginBodyLimit).ok()) {
    writeError(w, 400, "invalid_request", "invalid login request");
    return;
  }
  auto slot = beginPasswordCheck(w, r);
  if (!slot) return;
  std::string hash;
  std::optional<uint64_t> gen = requestGeneration(r);
  {
    // The hash is copied so that the slow verification below runs without mu and other requests
    // are not held up.
    std::lock_guard lock(mu);
    hash = config.PasswordHash;
  }
  bool verified = verifyLANPassword(hash, req.Password);
  bool local = isLocalClient(r);
  auto token = randomToken(32);
  auto proof = randomToken(32);

  base::Time t = now();
  std::lock_guard lock(mu);
  // The state may have changed while the password was being verified, so it is checked again under
  // the lock. If the hash was replaced meanwhile, a match with the old one no longer counts. All
  // these cases share one answer.
  if (!verified || !gen || config.PasswordHash != hash || *gen != generation || !config.Settings.Enabled || closed ||
      !problem.empty()) {
    writeError(w, 401, "password_incorrect", "incorrect management password");
    return;
  }
  if (!token || !proof) {
    writeError(w, 500, "session_failed", (!token ? token : proof).error().Message());
    return;
  }
  // Expired sessions go first, so that they do not cost a live one its place under the cap.
  pruneLocked(t);
  if (auto cookie = r.Cookie("nimbrel_lan_session")) {
    if (auto it = findSessionLocked(*cookie); it != sessions.end()) endSessionLocked(it);
  }
  // With 64 sessions the one created first is ended, leaving 63 before the new one is added. Age
  // goes by login time, so renewals do not protect a session.
  if (sessions.size() >= kSessionCap) {
    auto oldest = std::min_element(sessions.begin(), sessions.end(),
                                   [](const auto& x, const auto& y) { return x.second.created < y.second.created; });
    endSessionLocked(oldest);
  }
  // Built on the background context because the session must outlive the login request.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  sessions[*token] = lanSession{t + kSessionLifetime, t, ctx, cancel, *proof};
  setLANSessionCookie(w, *token, t);
  writeSessionState(w, true, local, *proof);
}

// Answers ok and clears the cookie even when no session matched, so repeating a logout does no
// harm.
void lanAccessController::handleLogout(ResponseWriter& w, Request& r) {
  if (auto cookie = r.Cookie("nimbrel_lan_session")) {
    std::lock_guard lock(mu);
    // A replayed cookie without the proof must not end the user's session either.
    if (auto it = findSessionLocked(*cookie); it != sessions.end() && secureEqual(it->second.proof, sessionProof(r)))
      endSessionLocked(it);
  }
  clearLANSessionCookie(w);
  writeOK(w);
}

void lanAccessController::handleChangePassword(ResponseWriter& w, Request& r) {
  changePasswordRequest req;
  if (!decodeJSON(r, req, kChangeBodyLimit).ok()) {
    writeError(w, 400, "invalid_request", "invalid password request");
    return;
  }
  // Checked before beginPasswordCheck, so an unacceptable new password uses up no attempt.
  if (!validLANPassword(req.Password)) {
    writeError(w, 400, "password_invalid", kLANPasswordRule);
    return;
  }
  auto slot = beginPasswordCheck(w, r);
  if (!slot) return;
  // Held until the end, so changes that take opMu run one after another and the copy of the config
  // cannot go stale between reading and saving. Lock order is opMu, then mu.
  std::lock_guard op(opMu);
  // Checked after opMu is acquired, since the session may have ended during the wait.
  if (!authenticated(r, false).session) {
    writeError(w, 401, "authentication_required", "enter the management password");
    return;
  }
  lanAccessConfig c;
  {
    std::lock_guard lock(mu);
    c = config;
  }
  if (!verifyLANPassword(c.PasswordHash, req.OldPassword)) {
    writeError(w, 400, "password_incorrect", "incorrect management password");
    return;
  }
  auto hash = hashLANPassword(req.Password);
  if (!hash) {
    writeError(w, 500, "lan_save_failed", "could not change password");
    return;
  }
  c.PasswordHash = std::move(*hash);
  if (!save(false, std::move(c)).ok()) {
    writeError(w, 500, "lan_save_failed", "could not save password");
    return;
  }
  clearLANSessionCookie(w);
  writeOK(w);
}

}  // namespace nimbrel::controlapi
