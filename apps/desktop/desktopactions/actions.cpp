/*
 * Turns a POST from the web GUI into one call of a host callback and writes the JSON reply.
 * ServeHTTP reads and decodes the body into a request that all actions share, takes the action's
 * name from the path, and checks that its callback is set before it looks at the arguments. Small
 * helpers then map the callback's result to the reply: a plain success, a named boolean, ready
 * JSON text or a 503 with a code. Bad input gets a plain-text 400 and an unknown action a 404, in
 * both cases without a callback being run.
 */
#include "apps/desktop/desktopactions/actions.h"

#include <algorithm>
#include <array>
#include <optional>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace nimbrel::desktop::desktopactions {
namespace {

using base::Json;

constexpr size_t kBodyLimit = 256u << 10;
constexpr size_t kDNSBodyLimit = 14u << 20;
constexpr size_t kDNSTextLimit = 2u << 20;
constexpr size_t kOwnerLimit = 256;

// One shape for all actions, so each branch has to check the fields it cares about. enabled is
// optional because its actions must tell a missing value from false.
struct request {
  std::string url, filename, text, language, page, owner, section, theme;
  bool refresh = false;
  std::optional<bool> enabled;
  bool full = false;

  // Tells whether an action without arguments was given one. An empty string or a false refresh
  // counts as nothing, while enabled counts even when false. A new field has to be added here too,
  // or such actions would accept it unnoticed.
  bool empty() const {
    return url.empty() && filename.empty() && text.empty() && language.empty() && page.empty() && owner.empty() &&
           section.empty() && theme.empty() && !refresh && !enabled && !full;
  }
};

// Gives nothing for any defect: bad JSON, a document that is not an object, an unknown key or a
// value of the wrong type. The caller answers them all alike.
std::optional<request> decodeRequest(std::string_view body, size_t limit) {
  auto doc = base::DecodeStrict(body, limit);
  if (!doc.ok() || !doc->is_object()) return std::nullopt;
  if (!base::ObjectFields(*doc, {"url", "filename", "text", "language", "page", "owner", "section", "theme", "refresh",
                                 "enabled", "full"},
                          "request")
           .ok())
    return std::nullopt;
  request r;
  // Pairs each key with the member it fills. A null is treated like a missing key, while any other
  // type that is not a string refuses the whole request.
  for (auto [key, out] : {std::pair{"url", &r.url}, {"filename", &r.filename}, {"text", &r.text},
                          {"language", &r.language}, {"page", &r.page}, {"owner", &r.owner},
                          {"section", &r.section}, {"theme", &r.theme}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  for (auto [key, out] : {std::pair{"refresh", &r.refresh}, {"full", &r.full}}) {
    auto it = doc->find(key);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_boolean()) return std::nullopt;
    *out = it->get<bool>();
  }
  if (auto it = doc->find("enabled"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    r.enabled = it->get<bool>();
  }
  return r;
}

// The length 3 is needed because the set begins with a NUL; taken as a C string it would be empty
// and match nothing.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos; }

// An absolute http(s) link with a host and no user information, as a browser may be sent to it.
bool supportedLink(std::string_view url) {
  if (hasLineBreakOrNul(url)) return false;
  // The char must be unsigned: where char is signed, bytes from 0x80 up would be negative and any
  // non-ASCII link would be refused.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = base::ToLowerASCII(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;  // opaque or without authority
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  // An IPv6 address has colons of its own, so its end is found by the bracket. For "[::1]:8080"
  // the bracket closes at 4, the rest is ":8080" and the host is "::1".
  if (host.starts_with("[")) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return false;
    host = host.substr(1, close - 1);
  } else if (size_t portAt = host.rfind(':'); portAt != std::string_view::npos) {
    // An empty port passes, so "example.com:" is accepted with the host "example.com".
    std::string_view port = host.substr(portAt + 1);
    if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    host = host.substr(0, portAt);
  }
  if (host.empty() || host.find(' ') != std::string_view::npos) return false;
  return true;
}

bool theme(const std::string& t) { return t == "light" || t == "dark" || t == "system"; }

// Replaces the JSON content type that ServeHTTP set at the start. Headers have to be set before
// WriteHeader.
void refuse(ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(std::string(message) + "\n");
}

void reply(ResponseWriter& w, const Json& j) {
  w.WriteHeader(200);
  w.Write(base::EncodeLine(j));
}

// The text goes out as it is, without being parsed, so the callback must supply valid JSON.
void replyText(ResponseWriter& w, const JSONText& text) {
  w.WriteHeader(200);
  w.Write(text + "\n");
}

// The code comes from a FailureCode carried by the error, or is the general one if there is none.
// The message is fixed, so the error's own text does not reach the page.
void failed(ResponseWriter& w, const base::Error& err) {
  const FailureCode* f = base::As<FailureCode>(err);
  w.WriteHeader(503);
  w.Write(base::EncodeLine(Json{{"error",
                                 {{"code", f != nullptr ? f->code : "desktop_action_failed"},
                                  {"message", "The desktop action could not be completed. Please try again."}}}}));
}

void ok(ResponseWriter& w, const base::Status& st) {
  if (!st.ok()) return failed(w, st.error());
  reply(w, Json{{"ok", true}});
}

// A false result is still a 200, for example {"saved":false}; only an error becomes a 503.
void flag(ResponseWriter& w, const base::Result<bool>& r, const char* key) {
  if (!r.ok()) return failed(w, r.error());
  reply(w, Json{{key, *r}});
}

void value(ResponseWriter& w, const base::Result<JSONText>& r) {
  if (!r.ok()) return failed(w, r.error());
  replyText(w, *r);
}

}  // namespace

base::Error Failure(std::string code) {
  // Copied first because code is moved into the payload within the same call that takes the text.
  std::string text = code;
  return base::WithPayload(std::move(text), FailureCode{std::move(code)});
}

const base::Error& ErrFailed() {
  static const base::Error e = base::New("desktop action failed");
  return e;
}

// "connections" with no owner gives "connections?owner=all", and "dashboard" with a section gives
// "dashboard#active-devices". The section is not escaped, which suits the single value that
// ServeHTTP lets through.
std::string ShowMainTarget(const std::string& page, const std::string& owner, const std::string& section) {
  std::string target = page;
  if (page == "connections") target += "?owner=" + (owner.empty() ? std::string("all") : base::QueryEscape(owner));
  if (!section.empty()) target += "#" + section;
  return target;
}

void Actions::ServeHTTP(ResponseWriter& w, Request& r) const {
  // Set before any check so that early replies such as the 405 carry them too.
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  if (r.Method != "POST") {
    w.WriteHeader(405);
    return;
  }
  // The limit has to be chosen from the path, since it is needed before the body can be read.
  const size_t limit = r.Path == "/desktop/v1/save-dns-file" ? kDNSBodyLimit : kBodyLimit;
  auto body = r.ReadBody(limit);
  std::optional<request> q = body.ok() ? decodeRequest(*body, limit) : std::nullopt;
  if (!q) return refuse(w, 400, "invalid desktop request");

  constexpr std::string_view kPrefix = "/desktop/v1/";
  // A path without the prefix gives an empty name, which matches no action and ends in the final
  // 404. The body is decoded before that, so a bad one gets a 400 even on an unknown path.
  std::string_view action = std::string_view(r.Path).starts_with(kPrefix) ? std::string_view(r.Path).substr(kPrefix.size())
                                                                          : std::string_view();
  const base::Context& ctx = r.Ctx;

  // A host that leaves a callback unset (a platform without that facility) answers a failure
  // instead of ending the program.
  const std::pair<std::string_view, bool> wired[] = {
      {"open-external", bool(OpenExternal)},   {"open-browser", bool(OpenBrowser)},
      {"copy-text", bool(CopyText)},           {"save-recovery-card", bool(SaveRecovery)},
      {"language", bool(SetLanguage)},         {"tray-appearance", bool(SetTrayAppearance)},
      {"toggle-tray-menu", bool(ToggleTrayMenu)}, {"settings-appearance", bool(SetSettingsAppearance)},
      {"show-settings", bool(ShowSettings)},   {"menubar-status", bool(MenuStatus)},
      {"tray-activity", bool(TrayActivity)},   {"show-main", bool(ShowMain)},
      {"sleep-prevention", bool(SetSleep)},    {"reconnect", bool(Reconnect)},
      {"quit", bool(Quit)},                    {"utilities", bool(Utilities)},
      {"login-item", bool(SetLogin)},          {"login-settings", bool(LoginSettings)},
      {"check-updates", bool(CheckUpdates)},   {"uninstall", bool(Uninstall)},
  };
  // Runs ahead of the argument checks, so an unset callback gives a 503 whatever was sent.
  // save-dns-file is not in the table: left unset, it falls through to the 404.
  for (const auto& [name, set] : wired)
    if (name == action && !set) return failed(w, ErrFailed());

  if (action == "open-external") {
    if (!supportedLink(q->url)) return refuse(w, 400, "unsupported link");
    return ok(w, OpenExternal(q->url));
  }
  if (action == "open-browser") {
    if (!q->empty()) return refuse(w, 400, "browser action takes no arguments");
    return ok(w, OpenBrowser(ctx));
  }
  if (action == "copy-text") return ok(w, CopyText(q->text));
  if (action == "save-recovery-card") return flag(w, SaveRecovery(ctx), "saved");
  if (action == "save-dns-file" && SaveDNSFile) {
    // A copy with the two permitted fields cleared, so that empty() shows whether anything else
    // was sent along.
    request rest = *q;
    rest.filename.clear();
    rest.text.clear();
    bool valid = (q->filename == "custom-dns.yaml" || q->filename == "custom-dns-example.yaml") && !q->text.empty() &&
                 q->text.size() <= kDNSTextLimit && q->text.find('\0') == std::string::npos && rest.empty();
    if (!valid) return refuse(w, 400, "invalid DNS file export");
    return flag(w, SaveDNSFile(q->filename, q->text), "saved");
  }
  if (action == "language") {
    if (q->language != "en" && q->language != "zh-Hans") return refuse(w, 400, "unsupported language");
    SetLanguage(q->language);
    return ok(w, {});
  }
  if (action == "tray-appearance" || action == "settings-appearance") {
    // Both appearance actions take the same three themes and differ only in the callback chosen
    // below.
    if (!theme(q->theme)) return refuse(w, 400, "unsupported appearance");
    (action == "tray-appearance" ? SetTrayAppearance : SetSettingsAppearance)(q->theme);
    return ok(w, {});
  }
  if (action == "toggle-tray-menu") {
    if (!q->empty()) return refuse(w, 400, "tray menu action takes no arguments");
    ToggleTrayMenu();
    return ok(w, {});
  }
  if (action == "show-settings") {
    if (!q->empty()) return refuse(w, 400, "settings action takes no arguments");
    ShowSettings();
    return ok(w, {});
  }
  if (action == "menubar-status") return replyText(w, MenuStatus(ctx, q->refresh));
  if (action == "tray-activity") return replyText(w, TrayActivity());
  if (action == "show-main") {
    static constexpr std::array<std::string_view, 5> kPages = {"dashboard", "network", "diagnostics", "devices",
                                                               "connections"};
    if (std::find(kPages.begin(), kPages.end(), q->page) == kPages.end()) return refuse(w, 400, "unsupported page");
    // The length is counted in bytes before escaping. An owner is refused on any page but
    // "connections", because ShowMainTarget would silently leave it out.
    if (q->owner.size() > kOwnerLimit || hasLineBreakOrNul(q->owner) || (!q->owner.empty() && q->page != "connections"))
      return refuse(w, 400, "unsupported connection owner");
    // As a section goes only with "dashboard" and an owner only with "connections", a target never
    // has both a query and a fragment.
    if (!q->section.empty() && (q->section != "active-devices" || q->page != "dashboard"))
      return refuse(w, 400, "unsupported page section");
    ShowMain(ShowMainTarget(q->page, q->owner, q->section));
    return ok(w, {});
  }
  if (action == "sleep-prevention") {
    // Tests that the value is present, not that it is true: {"enabled":false} is a valid request
    // to switch off.
    if (!q->enabled) return refuse(w, 400, "enabled is required");
    return value(w, SetSleep(ctx, *q->enabled));
  }
  if (action == "reconnect") return ok(w, Reconnect(ctx));
  // full is false when the page leaves it out.
  if (action == "quit") return flag(w, Quit(ctx, q->full), "accepted");
  if (action == "utilities") return replyText(w, Utilities());
  if (action == "login-item") {
    if (!q->enabled) return refuse(w, 400, "enabled is required");
    return value(w, SetLogin(*q->enabled));
  }
  if (action == "login-settings") return ok(w, LoginSettings());
  if (action == "check-updates") return replyText(w, CheckUpdates(ctx));
  if (action == "uninstall") return flag(w, Uninstall(ctx), "accepted");
  refuse(w, 404, "404 page not found");
}

}  // namespace nimbrel::desktop::desktopactions
