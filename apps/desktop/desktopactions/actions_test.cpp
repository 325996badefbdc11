/*
 * Sends in-memory requests to the bridge's ServeHTTP and checks the status, body, headers and
 * which callback ran with what. The fixture fills the callbacks with stubs that write to calls_
 * and give back fixed answers; post clears calls_, builds a record and runs it through
 * desktophttp::Serve, so calls_ describes only the latest request. One table covers validation and
 * replies, and smaller tests cover methods, size limits, unset callbacks and the page target.
 */
#include "apps/desktop/desktopactions/actions.h"

#include <gtest/gtest.h>

#include "apps/desktop/desktophttp/records.h"

namespace nimbrel::desktop::desktopactions {
namespace {

using desktophttp::RequestRecord;
using desktophttp::Response;

// Every callback records its call as one line of text.
class Bridge : public ::testing::Test {
 protected:
  // The answers are fixed, and one contradicts its request: sleep-prevention asked for false still
  // answers enabled true, which shows that the reply is taken from the callback and not echoed
  // from the body.
  void SetUp() override {
    a_.OpenExternal = [this](const std::string& u) { return note("OpenExternal " + u); };
    a_.OpenBrowser = [this](const base::Context&) { return note("OpenBrowser"); };
    a_.CopyText = [this](const std::string& t) { return note("CopyText " + t); };
    // False is a successful result here, not an error: the reply is 200 with saved set to false.
    a_.SaveRecovery = [this](const base::Context&) -> base::Result<bool> {
      (void)note("SaveRecovery");
      return false;
    };
    // Notes the text's size, not the text, which keeps a 2 MiB export out of the trace; "dns: {}"
    // is noted as 7.
    a_.SaveDNSFile = [this](const std::string& f, const std::string& t) -> base::Result<bool> {
      (void)note("SaveDNSFile " + f + " " + std::to_string(t.size()));
      return true;
    };
    a_.SetLanguage = [this](const std::string& l) { (void)note("SetLanguage " + l); };
    a_.SetTrayAppearance = [this](const std::string& t) { (void)note("SetTrayAppearance " + t); };
    a_.ToggleTrayMenu = [this] { (void)note("ToggleTrayMenu"); };
    a_.SetSettingsAppearance = [this](const std::string& t) { (void)note("SetSettingsAppearance " + t); };
    a_.ShowSettings = [this] { (void)note("ShowSettings"); };
    a_.MenuStatus = [this](const base::Context&, bool refresh) {
      (void)note(std::string("MenuStatus ") + (refresh ? "refresh" : "cached"));
      return JSONText(R"({"indicator":"stopped"})");
    };
    a_.TrayActivity = [this] {
      (void)note("TrayActivity");
      return JSONText(R"({"traffic":null,"history":null,"failed":false})");
    };
    a_.ShowMain = [this](const std::string& t) { (void)note("ShowMain " + t); };
    a_.SetSleep = [this](const base::Context&, bool e) -> base::Result<JSONText> {
      (void)note(std::string("SetSleep ") + (e ? "on" : "off"));
      return JSONText(R"({"enabled":true,"active":true})");
    };
    a_.Reconnect = [this](const base::Context&) { return note("Reconnect"); };
    // A full quit fails with a coded failure inside a wrapping error. The reply must still carry
    // desktop_exit_unsafe, so the code has to survive the wrap.
    a_.Quit = [this](const base::Context&, bool full) -> base::Result<bool> {
      (void)note(std::string("Quit ") + (full ? "full" : "desktop"));
      if (full) return base::Wrap(Failure("desktop_exit_unsafe"), "quit");
      return true;
    };
    a_.Utilities = [this] {
      (void)note("Utilities");
      return JSONText(R"({"login":{},"update":{},"uninstall":"preview"})");
    };
    a_.SetLogin = [this](bool e) -> base::Result<JSONText> {
      (void)note(std::string("SetLogin ") + (e ? "on" : "off"));
      return JSONText(R"({"state":"disabled","sequence":2,"failed":false})");
    };
    a_.LoginSettings = [this] { return note("LoginSettings"); };
    a_.CheckUpdates = [this](const base::Context&) {
      (void)note("CheckUpdates");
      return JSONText(R"({"current":"v0.3.3"})");
    };
    // A plain error, unlike Quit's coded one: the reply falls back to desktop_action_failed, and
    // the text given here does not appear in it.
    a_.Uninstall = [this](const base::Context&) -> base::Result<bool> {
      (void)note("Uninstall");
      return base::Status(base::New("desktop is quitting")).error();
    };
  }

  // Returns an empty Status, which means success, so stubs whose callback returns a Status can
  // return this call directly while the others discard it.
  base::Status note(std::string call) {
    calls_.push_back(std::move(call));
    return {};
  }

  // Clears the trace first, so an empty calls_ afterwards means this request called nothing. The
  // action is joined to the path as is, so an empty one asks for "/desktop/v1/". The body is set
  // even when empty, which makes it a present body of length 0.
  Response post(const std::string& action, std::string body, std::string method = "POST") {
    calls_.clear();
    RequestRecord rec;
    rec.method = std::move(method);
    rec.target = "/desktop/v1/" + action;
    rec.body = std::move(body);
    return desktophttp::Serve([this](ResponseWriter& w, Request& r) { a_.ServeHTTP(w, r); }, std::move(rec));
  }

  Actions a_;
  std::vector<std::string> calls_;
};

struct Case {
  std::string action;
  std::string body;
  int status;
  std::string reply;  // the whole body, trailing newline included
  std::string call;   // empty: nothing called
};

// Refusals must come before the callback: a 400 or 404 row expects no call, while a 503 row
// expects one, since there the callback ran and failed.
TEST_F(Bridge, ValidatesEachActionAndAnswersItsReply) {
  const std::string ok = "{\"ok\":true}\n";
  const std::string unavailable =
      "{\"error\":{\"code\":\"desktop_action_failed\",\"message\":\"The desktop action could not be completed. "
      "Please try again.\"}}\n";
  const std::vector<Case> cases = {
      {"open-external", R"({"url":"https://example.com/docs?a=1"})", 200, ok, "OpenExternal https://example.com/docs?a=1"},
      {"open-external", R"({"url":"HTTP://example.com"})", 200, ok, "OpenExternal HTTP://example.com"},
      {"open-external", R"({"url":"mailto:someone@example.com"})", 400, "unsupported link\n", ""},
      {"open-external", R"({"url":"https://user:pw@example.com/"})", 400, "unsupported link\n", ""},
      {"open-external", R"({"url":"https:///path"})", 400, "unsupported link\n", ""},
      {"open-external", R"({"url":"https:example.com"})", 400, "unsupported link\n", ""},
      {"open-external", R"({"url":"https://example.com/\u0000"})", 400, "unsupported link\n", ""},
      {"open-external", R"({"url":"https://example.com/\r\nX: y"})", 400, "unsupported link\n", ""},
      {"open-external", R"({"url":"https://example.com/\n"})", 400, "unsupported link\n", ""},
      {"open-external", R"({"url":"javascript:alert-1"})", 400, "unsupported link\n", ""},
      {"open-browser", R"({"url":""})", 200, ok, "OpenBrowser"},
      {"open-browser", R"({"text":"x"})", 400, "browser action takes no arguments\n", ""},
      {"open-browser", R"({"enabled":false})", 400, "browser action takes no arguments\n", ""},
      {"copy-text", R"({"text":"hello"})", 200, ok, "CopyText hello"},
      {"save-recovery-card", R"({"page":"ignored"})", 200, "{\"saved\":false}\n", "SaveRecovery"},
      {"save-dns-file", R"({"filename":"custom-dns.yaml","text":"dns: {}"})", 200, "{\"saved\":true}\n",
       "SaveDNSFile custom-dns.yaml 7"},
      {"save-dns-file", R"({"filename":"other.yaml","text":"dns: {}"})", 400, "invalid DNS file export\n", ""},
      {"save-dns-file", R"({"filename":"custom-dns.yaml","text":""})", 400, "invalid DNS file export\n", ""},
      {"save-dns-file", R"({"filename":"custom-dns.yaml","text":"a\u0000b"})", 400, "invalid DNS file export\n", ""},
      {"save-dns-file", R"({"filename":"custom-dns.yaml","text":"a","theme":"dark"})", 400,
       "invalid DNS file export\n", ""},
      {"language", R"({"language":"zh-Hans"})", 200, ok, "SetLanguage zh-Hans"},
      {"language", R"({"language":"fr"})", 400, "unsupported language\n", ""},
      {"tray-appearance", R"({"theme":"dark"})", 200, ok, "SetTrayAppearance dark"},
      {"tray-appearance", R"({"theme":"blue"})", 400, "unsupported appearance\n", ""},
      {"settings-appearance", R"({"theme":"system"})", 200, ok, "SetSettingsAppearance system"},
      {"settings-appearance", R"({})", 400, "unsupported appearance\n", ""},
      {"toggle-tray-menu", R"({})", 200, ok, "ToggleTrayMenu"},
      {"toggle-tray-menu", R"({"full":true})", 400, "tray menu action takes no arguments\n", ""},
      {"show-settings", R"({})", 200, ok, "ShowSettings"},
      {"show-settings", R"({"page":"dashboard"})", 400, "settings action takes no arguments\n", ""},
      {"menubar-status", R"({"refresh":true})", 200, "{\"indicator\":\"stopped\"}\n", "MenuStatus refresh"},
      {"menubar-status", R"({})", 200, "{\"indicator\":\"stopped\"}\n", "MenuStatus cached"},
      {"tray-activity", R"({"theme":"ignored"})", 200, "{\"traffic\":null,\"history\":null,\"failed\":false}\n",
       "TrayActivity"},
      {"show-main", R"({"page":"connections"})", 200, ok, "ShowMain connections?owner=all"},
      {"show-main", R"({"page":"connections","owner":"192.168.1.20 & Co"})", 200, ok,
       "ShowMain connections?owner=192.168.1.20+%26+Co"},
      {"show-main", R"({"page":"dashboard","section":"active-devices"})", 200, ok, "ShowMain dashboard#active-devices"},
      {"show-main", R"({"page":"settings"})", 400, "unsupported page\n", ""},
      {"show-main", R"({"page":"devices","owner":"x"})", 400, "unsupported connection owner\n", ""},
      {"show-main", R"({"page":"connections","owner":"a\nb"})", 400, "unsupported connection owner\n", ""},
      {"show-main", R"({"page":"connections","owner":")" + std::string(257, 'o') + "\"}", 400,
       "unsupported connection owner\n", ""},
      {"show-main", R"({"page":"network","section":"active-devices"})", 400, "unsupported page section\n", ""},
      {"show-main", R"({"page":"dashboard","section":"other"})", 400, "unsupported page section\n", ""},
      {"sleep-prevention", R"({"enabled":false})", 200, "{\"enabled\":true,\"active\":true}\n", "SetSleep off"},
      {"sleep-prevention", R"({})", 400, "enabled is required\n", ""},
      {"reconnect", R"({})", 200, ok, "Reconnect"},
      {"quit", R"({})", 200, "{\"accepted\":true}\n", "Quit desktop"},
      {"quit", R"({"full":true})", 503,
       "{\"error\":{\"code\":\"desktop_exit_unsafe\",\"message\":\"The desktop action could not be completed. Please "
       "try again.\"}}\n",
       "Quit full"},
      {"utilities", R"({})", 200, "{\"login\":{},\"update\":{},\"uninstall\":\"preview\"}\n", "Utilities"},
      {"login-item", R"({"enabled":false})", 200, "{\"state\":\"disabled\",\"sequence\":2,\"failed\":false}\n",
       "SetLogin off"},
      {"login-item", R"({})", 400, "enabled is required\n", ""},
      {"login-item", R"({"enabled":null})", 400, "enabled is required\n", ""},
      {"login-settings", R"({})", 200, ok, "LoginSettings"},
      {"check-updates", R"({})", 200, "{\"current\":\"v0.3.3\"}\n", "CheckUpdates"},
      {"uninstall", R"({})", 503, unavailable, "Uninstall"},
      {"no-such-action", R"({})", 404, "404 page not found\n", ""},
      {"", R"({})", 404, "404 page not found\n", ""},
      // The body is checked before the path.
      {"no-such-action", R"({)", 400, "invalid desktop request\n", ""},
      {"quit", R"({"full":true,"extra":1})", 400, "invalid desktop request\n", ""},
      {"quit", R"({"full":"yes"})", 400, "invalid desktop request\n", ""},
      {"quit", R"({} {})", 400, "invalid desktop request\n", ""},
      {"quit", R"([])", 400, "invalid desktop request\n", ""},
      {"quit", "", 400, "invalid desktop request\n", ""},
  };
  for (const Case& c : cases) {
    // Bodies are cut to 80 characters in the trace because one row carries a 257-character owner.
    SCOPED_TRACE(c.action + " " + c.body.substr(0, 80));
    Response r = post(c.action, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.header.Get("Cache-Control"), "no-store");
    EXPECT_EQ(r.header.Get("Content-Type"), c.status == 200 || c.status == 503 ? "application/json"
                                                                               : "text/plain; charset=utf-8");
    // Comparing the whole vector also catches a callback that ran twice, or a second one that ran
    // beside the expected one.
    EXPECT_EQ(calls_, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
}

// The empty body would be a 400 under POST, so a 405 shows that the method is checked before the
// body is parsed.
TEST_F(Bridge, OnlyPostIsAccepted) {
  for (const char* method : {"GET", "PUT", "HEAD"}) {
    Response r = post("quit", "", method);
    EXPECT_EQ(r.status, 405) << method;
    EXPECT_EQ(r.body, "");
    EXPECT_TRUE(calls_.empty());
  }
}

// Two limits apply to an export, one on the whole body and one on the decoded text, and the error
// message tells which one refused.
TEST_F(Bridge, BodyLimitsDependOnTheAction) {
  // A DNS export may carry 2 MiB of text in a body of up to 14 MiB; anything else 256 KiB.
  std::string text(2u << 20, 'a');
  EXPECT_EQ(post("save-dns-file", R"({"filename":"custom-dns.yaml","text":")" + text + "\"}").status, 200);
  // One character more than 2097152 fails on the text rule: the body is still far below 14 MiB, so
  // the export's own message comes back.
  EXPECT_EQ(post("save-dns-file", R"({"filename":"custom-dns.yaml","text":")" + text + "a\"}").body,
            "invalid DNS file export\n");
  std::string padded = R"({"filename":"custom-dns.yaml","text":"a"})";
  // The object is 41 bytes; spaces fill it up to 14680065, one byte over the limit. Spaces after a
  // JSON value are legal, so only the size can be refused.
  padded += std::string((14u << 20) + 1 - padded.size(), ' ');
  ASSERT_EQ(padded.size(), (14u << 20) + 1);
  EXPECT_EQ(post("save-dns-file", padded).body, "invalid desktop request\n");
  EXPECT_TRUE(calls_.empty());

  // The limit is 262144 bytes and counts the whole body: 204800 characters fit, while 262144
  // characters plus 11 bytes of JSON around them make 262155 and do not.
  EXPECT_EQ(post("copy-text", R"({"text":")" + std::string(200 << 10, 'x') + "\"}").status, 200);
  EXPECT_EQ(post("copy-text", R"({"text":")" + std::string(256 << 10, 'x') + "\"}").body, "invalid desktop request\n");
}

// Assigning nullptr empties the callback. ServeHTTP must notice that before calling: an export
// then looks like an unknown action with 404, and login-settings answers 503 like a callback that
// failed.
TEST_F(Bridge, UnsetCallbacksAnswerNotFoundForDNSAndFailureOtherwise) {
  a_.SaveDNSFile = nullptr;
  EXPECT_EQ(post("save-dns-file", R"({"filename":"custom-dns.yaml","text":"x"})").status, 404);
  a_.LoginSettings = nullptr;
  EXPECT_EQ(post("login-settings", "{}").status, 503);
}

TEST(ShowMainTarget, BuildsThePageTarget) {
  // An empty owner becomes all for connections, while the last case shows that network gets
  // neither query nor fragment.
  EXPECT_EQ(ShowMainTarget("connections", "", ""), "connections?owner=all");
  EXPECT_EQ(ShowMainTarget("connections", "mac/local", ""), "connections?owner=mac%2Flocal");
  EXPECT_EQ(ShowMainTarget("dashboard", "", "active-devices"), "dashboard#active-devices");
  EXPECT_EQ(ShowMainTarget("network", "", ""), "network");
}

}  // namespace
}  // namespace nimbrel::desktop::desktopactions
