/*
 * Checks the shell's decision functions against fixed inputs: which URLs stay inside the app,
 * where the tray panel and its menu sit, how windows fit a screen, what scripts a page receives
 * and which start-up options are accepted. Every test calls plain functions and compares return
 * values, so no window or page is needed. The loops stream a row's own text into the expectation,
 * which lets a failure name its row. The option tests work in two stages: ParseOptions has to
 * report -1 before CheckOptions judges the record it filled.
 */
#include "apps/desktop/shell/guard.h"

#include <gtest/gtest.h>

#include "apps/desktop/shell/options.h"

namespace nimbrel::desktop::shell {
namespace {

TEST(GuardTest, UrlClasses) {
  struct Case {
    const char* url;
    bool internal;
    bool external;
  };
  const Case cases[] = {
      {"nimbrel://localhost/dashboard", true, false},
      {"NIMBREL://LocalHost/desktop-tray?x=1#y", true, false},
      {"nimbrel://localhost:8080/dashboard", false, false},
      {"nimbrel://user@localhost/dashboard", false, false},
      {"nimbrel://:pw@localhost/dashboard", false, false},
      {"nimbrel://app/dashboard", false, false},
      {"https://example.com/docs", false, true},
      {"HTTP://example.com:8080/", false, true},
      {"https://user@example.com/", false, false},
      {"https://user:pw@example.com/", false, false},
      {"https://@example.com/", false, false},
      {"https:///path", false, false},
      {"mailto:someone@example.com", false, false},
      {"file:///etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"https://example.com:http/", false, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    // Both predicates are asserted for each row, so a row with two false values pins an address
    // that is refused on both sides.
    EXPECT_EQ(IsInternal(c.url), c.internal) << c.url;
    EXPECT_EQ(IsExternal(c.url), c.external) << c.url;
  }
}

// A decision has two separate answers: whether the window may navigate, and which address, if any,
// goes to the system browser. A web link is therefore denied and still opened, whereas an API
// path, a port or a sub-frame is denied with nothing opened.
TEST(GuardTest, NavigationPolicy) {
  // Serves as the source page of the rows. The foreign-page row changes only this value against
  // "web link", and that alone stops the address from reaching the browser.
  const std::string page = "nimbrel://localhost/dashboard";
  struct Case {
    const char* what;
    NavigationAction action;
    bool allow;
    std::string external;
  };
  const Case cases[] = {
      {"page to page", {"nimbrel://localhost/devices", true, true, true, page}, true, ""},
      {"reload of the shell page", {page, true, false, false, ""}, true, ""},
      {"api in the main frame", {"nimbrel://localhost/api/v1/overview", true, true, true, page}, false, ""},
      {"bridge in the main frame", {"nimbrel://localhost/desktop/v1/quit", true, false, true, page}, false, ""},
      {"internal with a port", {"nimbrel://localhost:1/devices", true, true, true, page}, false, ""},
      {"internal in a sub-frame", {"nimbrel://localhost/devices", false, false, false, page}, false, ""},
      {"web link", {"https://example.com/", true, true, true, page}, false, "https://example.com/"},
      {"web link asking for a new window", {"https://example.com/", false, true, true, page}, false,
       "https://example.com/"},
      {"web link in an embedded frame", {"https://example.com/", false, true, false, page}, false, ""},
      {"script navigation to the web", {"https://example.com/", true, false, true, page}, false, ""},
      {"link from a foreign page", {"https://example.com/", true, true, true, "https://evil.example/"}, false, ""},
      {"link with credentials", {"https://u:p@example.com/", true, true, true, page}, false, ""},
      {"link to a file", {"file:///etc/passwd", true, true, true, page}, false, ""},
  };
  for (const Case& c : cases) {
    NavigationDecision d = DecideNavigation(c.action);
    EXPECT_EQ(d.allow, c.allow) << c.what;
    // The empty string means nothing is handed to the browser, so this check separates a
    // redirected link from a plain block.
    EXPECT_EQ(d.open_externally, c.external) << c.what;
  }
}

TEST(GuardTest, PanelTextsFollowLanguage) {
  EXPECT_EQ(PagePanelTexts(true).proceed, "Continue");
  EXPECT_EQ(PagePanelTexts(true).cancel, "Cancel");
  EXPECT_EQ(PagePanelTexts(false).proceed, "继续");
  EXPECT_EQ(PagePanelTexts(false).ok, "好");
  // Both conditions are needed: the flag must be true and the address internal. The two refusals
  // below each break one of them.
  EXPECT_TRUE(TrustedFrame(true, "nimbrel://localhost/desktop-settings"));
  EXPECT_FALSE(TrustedFrame(false, "nimbrel://localhost/desktop-settings"));
  EXPECT_FALSE(TrustedFrame(true, "https://example.com/"));
}

// The accepted range is 100 to 2000 with both ends included. NaN has its own case because every
// ordered comparison with it is false, so a test such as "below 100 or above 2000" would let it
// through.
TEST(GuardTest, TraySizeMessages) {
  EXPECT_FALSE(TraySizeMessage(99.5));
  EXPECT_FALSE(TraySizeMessage(2000.5));
  EXPECT_FALSE(TraySizeMessage(std::nullopt));
  EXPECT_FALSE(TraySizeMessage(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(TraySizeMessage(std::numeric_limits<double>::infinity()));
  EXPECT_EQ(TraySizeMessage(100), 100);
  EXPECT_EQ(TraySizeMessage(2000), 2000);

  const Frame visible{0, 0, 1440, 875};
  // The origin is at the bottom, so the top edge is y plus height: 300 + 550 = 850.
  const Frame panel{1000, 300, 390, 550};  // top edge 850
  // The height is rounded up, 480.2 to 481, and the top edge is held at 850, so the panel grows or
  // shrinks at its bottom.
  Frame sized = TraySizedFrame(panel, visible, 480.2);
  EXPECT_EQ(sized.height, 481);
  EXPECT_EQ(sized.top(), 850);
  EXPECT_EQ(sized.x, 1000);
  EXPECT_EQ(sized.width, 390);
  // Taller than the screen allows: cut to the visible height minus 16, kept 8 points inside.
  sized = TraySizedFrame(panel, visible, 1999);
  // The limit is 875 - 16 = 859. With y at 8 the top edge lands on 867, so staying on the screen
  // wins over keeping the old top edge at 850.
  EXPECT_EQ(sized.height, 859);
  EXPECT_EQ(sized.y, 8);
}

TEST(GuardTest, TrayMenuHangsUnderThePanelInsideTheScreen) {
  const Frame visible{0, 0, 1440, 875};
  // A panel at the right edge: the menu stays 8 points inside the visible area.
  Frame menu = TrayMenuFrame(Frame{1100, 300, 390, 550}, Frame{0, 0, 310, 400}, visible);
  // Without the limit the right edge would be 1100 + 390 - 16 = 1474; the screen allows 1440 - 8 =
  // 1432.
  EXPECT_EQ(menu.right(), 1432);
  EXPECT_EQ(menu.top(), 850 - 48);
  EXPECT_EQ(menu.height, 400);
  // Away from the edge: its right edge 16 points inside the panel's.
  menu = TrayMenuFrame(Frame{500, 300, 390, 550}, Frame{0, 0, 310, 400}, visible);
  EXPECT_EQ(menu.right(), 890 - 16);
  // Taller than the visible area minus 16: cut to that.
  menu = TrayMenuFrame(Frame{500, 300, 390, 550}, Frame{0, 0, 310, 2000}, visible);
  EXPECT_EQ(menu.height, 859);
  EXPECT_EQ(menu.y, 8);
  // 200 - 16 would give 184, so this shows the lower bound of 240; the next line has room enough
  // for the plain subtraction.
  EXPECT_EQ(TrayAvailableHeight(Frame{0, 0, 800, 200}), 240);
  EXPECT_EQ(TrayAvailableHeight(Frame{0, 0, 800, 875}), 859);
}

// The order is width, height, minimum width, minimum height. Each side is cut by itself, and a
// minimum shrinks only when the area is smaller than it. An area of 0 by 0 leaves the request
// untouched instead of cutting it to nothing.
TEST(GuardTest, FirstWindowFitsTheWorkArea) {
  const WindowSize main{1440, 900, 1080, 640};
  struct Case {
    int area_width, area_height;
    WindowSize fitted;
  };
  const Case cases[] = {
      {1920, 1080, main},                        // room enough: as asked
      {1440, 900, main},                         // exactly the asked size
      {1280, 800, {1280, 800, 1080, 640}},       // the window is cut, its minimum still fits
      {1280, 773, {1280, 773, 1080, 640}},       // a panel takes part of the height
      {1024, 600, {1024, 600, 1024, 600}},       // smaller than the minimum: the minimum is cut too
      {0, 0, main},                              // no screen known
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FitWorkArea(main, c.area_width, c.area_height), c.fitted) << c.area_width << "x" << c.area_height;
  }
}

// An indicator without a row of its own gets the look of "running": no symbol and full opacity.
// Opacities can be compared exactly because nothing is computed from them here.
TEST(GuardTest, IndicatorLooks) {
  struct Case {
    const char* indicator;
    const char* symbol;
    double opacity;
  };
  const Case cases[] = {
      {"connecting", "", 0.75},         {"stopped", "", 0.55},
      {"unreachable", "", 0.35},        {"running", "", 1.0},
      {"degraded", "exclamationmark.circle", 1.0},
      {"interrupted", "exclamationmark.triangle.fill", 1.0},
      {"rolling_back", "arrow.uturn.backward", 1.0},
      {"changing", "arrow.triangle.2.circlepath", 1.0},
      {"something new", "", 1.0},
  };
  for (const Case& c : cases) {
    IndicatorLook look = LookForIndicator(c.indicator);
    EXPECT_EQ(look.symbol, c.symbol) << c.indicator;
    EXPECT_EQ(look.opacity, c.opacity) << c.indicator;
  }
}

TEST(GuardTest, Scripts) {
  EXPECT_EQ(VisibilityScript(false),
            "window.__nimbrelWindowVisible=false;document.dispatchEvent(new Event('visibilitychange'));");
  EXPECT_EQ(TrayMenuScript(true), "window.dispatchEvent(new CustomEvent('nimbrel:tray-menu',{detail:true}));");
  // A page name is passed as a JSON string, never spliced in raw.
  EXPECT_EQ(NavigateScript("a'\"</script>"),
            "window.dispatchEvent(new CustomEvent('nimbrel:navigate',{detail:\"a'\\\"</script>\"}));");
  // The fraction is dropped: 859.4 becomes 859px.
  EXPECT_NE(TraySizingScript(859.4).find("'--tray-available-height','859px'"), std::string::npos);
}

// The rows cover isolation and delay. A trailing slash or a "/./" still counts as the default
// folder, so paths are not compared as raw text. A delay of 15s is accepted, while 16s and -1s are
// refused, as is a delay without --smoke-actions.
TEST(OptionsTest, StartupRules) {
  const std::string def = "/home/u/Library/Application Support/Nimbrel";
  struct Case {
    std::vector<std::string> args;
    std::string fatal;  // empty: starts
  };
  const std::string smoke_msg = "Smoke actions require an isolated --control-dir";
  const std::string delay_msg = "Startup delay requires isolated smoke actions and must be between 0 and 15s";
  const std::vector<Case> cases = {
      {{}, ""},
      {{"--smoke-actions"}, smoke_msg},
      {{"--smoke-actions", "--control-dir", def + "/"}, smoke_msg},
      {{"--smoke-actions", "--control-dir", "/home/u/Library/./Application Support/Nimbrel"}, smoke_msg},
      {{"--smoke-actions", "--control-dir", "/tmp/fixture"}, ""},
      {{"--smoke-actions", "--control-dir", "/tmp/fixture", "--smoke-startup-delay", "15s"}, ""},
      {{"--smoke-actions", "--control-dir", "/tmp/fixture", "--smoke-startup-delay", "16s"}, delay_msg},
      {{"--smoke-actions", "--control-dir", "/tmp/fixture", "--smoke-startup-delay", "-1s"}, delay_msg},
      {{"--control-dir", "/tmp/fixture", "--smoke-startup-delay", "2s"}, delay_msg},
      {{"--control-dir", "relative", "--smoke-actions"}, ""},
  };
  for (const Case& c : cases) {
    // A fresh record per row keeps one row's flags from leaking into the next.
    Options options;
    std::ostringstream err;
    // -1 means that parsing asks for no exit and start-up goes on. The assertion ends the test
    // otherwise, since CheckOptions would be judging a half-filled record.
    ASSERT_EQ(ParseOptions(c.args, def, "/work", &options, err), -1) << err.str();
    auto st = CheckOptions(options);
    EXPECT_EQ(st.ok() ? "" : st.error().Message(), c.fatal) << ::testing::PrintToString(c.args);
  }
  Options options;
  std::ostringstream err;
  ASSERT_EQ(ParseOptions({"--control-dir", "relative"}, def, "/work", &options, err), -1);
  // A relative folder is resolved against the working directory passed in, here "/work".
  EXPECT_EQ(options.control_dir, "/work/relative");
  // Results other than -1 are exit codes: 2 for bad usage, including a delay that cannot be read,
  // and 0 for a help request.
  EXPECT_EQ(ParseOptions({"--bogus"}, def, "/work", &options, err), 2);
  EXPECT_NE(err.str().find("Control Service discovery directory"), std::string::npos);
  EXPECT_EQ(ParseOptions({"--smoke-startup-delay", "soon"}, def, "/work", &options, err), 2);
  EXPECT_EQ(ParseOptions({"-h"}, def, "/work", &options, err), 0);
}

// The identifier is a 20-character prefix plus 64 characters that depend on the folder, 84 in all.
// It must be repeatable, or a second start on the same folder would not find the same name.
TEST(OptionsTest, InstanceIdentifierIsPerFolder) {
  std::string id = InstanceIdentifier("/tmp/a");
  EXPECT_EQ(id.substr(0, 20), "com.nimbrel.menubar.");
  EXPECT_EQ(id.size(), 20u + 64u);
  EXPECT_NE(id, InstanceIdentifier("/tmp/b"));
  EXPECT_EQ(id, InstanceIdentifier("/tmp/a"));
}

}  // namespace
}  // namespace nimbrel::desktop::shell
