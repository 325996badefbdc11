// What the web views of the desktop may do, and the native panel geometry, decided apart from any
// platform: which navigations stay in a view and which go to the system browser, the texts of the
// page dialogs, the checks on script messages, the scripts the desktop runs in its pages and the
// status item's look per gateway indicator. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::desktop::shell {

// The application's page scheme and host: pages are "nimbrel://localhost/<page>".
inline constexpr std::string_view kPageScheme = "nimbrel";
inline constexpr std::string_view kPageHost = "localhost";
inline constexpr std::string_view kPageOrigin = "nimbrel://localhost";

// The parts of an absolute URL the guard looks at. Parsing is strict about the authority only.
struct UrlParts {
  std::string scheme;  // lower-cased
  bool has_user = false;
  bool has_password = false;
  std::string host;    // lower-cased
  bool has_port = false;
  std::string path;    // with query and fragment removed
};
std::optional<UrlParts> ParseUrl(std::string_view url);

// A page of the application itself: its scheme, host "localhost", no user, password or port.
bool IsInternal(std::string_view url);
// A web address the system browser may open: http or https, a host, no user or password.
bool IsExternal(std::string_view url);

struct NavigationAction {
  std::string target_url;
  bool target_is_main_frame = false;  // false also when there is no target frame (a new window)
  bool link_activation = false;
  bool source_is_main_frame = false;
  std::string source_url;
};

struct NavigationDecision {
  bool allow = false;
  std::string open_externally;  // a URL for the system browser; empty for none
};

NavigationDecision DecideNavigation(const NavigationAction& action);

// Page alert and confirm panels. The title line of both is "Nimbrel".
struct PanelTexts {
  std::string ok;        // alert
  std::string proceed;   // confirm, first button
  std::string cancel;    // confirm, second button
};
PanelTexts PagePanelTexts(bool english);
// Page dialogs and script messages count only from the main frame of an internal page.
bool TrustedFrame(bool main_frame, std::string_view frame_url);

// "nimbrelTraySize": a height in points, taken only when finite and within 100..2000.
std::optional<double> TraySizeMessage(std::optional<double> body);

struct Frame {  // y grows upwards, as on macOS; on other platforms the caller flips it
  double x = 0, y = 0, width = 0, height = 0;
  double top() const { return y + height; }
  double right() const { return x + width; }
  bool operator==(const Frame&) const = default;
};
// The panel's frame for a content height h inside the visible area: top edge kept, at most the
// visible height minus 16, never below 8 points over the visible area's bottom.
Frame TraySizedFrame(const Frame& current, const Frame& visible, double h);
// The more-actions window hung under its panel.
Frame TrayMenuFrame(const Frame& panel, const Frame& menu, const Frame& visible);
// The height published to the menu-bar pages as "--tray-available-height".
double TrayAvailableHeight(const Frame& visible);

// A window's first size and its minimum on a screen whose work area is `area` wide and high: each
// cut to the work area, so that the controls at the window's edges are on the screen. An empty
// area (the screen is not known) cuts nothing.
struct WindowSize {
  int width = 0, height = 0, min_width = 0, min_height = 0;
  bool operator==(const WindowSize&) const = default;
};
WindowSize FitWorkArea(const WindowSize& wanted, int area_width, int area_height);

// Scripts the desktop runs in its pages.
std::string VisibilityScript(bool visible);
std::string TrayMenuScript(bool open);
std::string NavigateScript(std::string_view page);
std::string TraySizingScript(double available_height);
inline constexpr std::string_view kRefreshScript = "window.dispatchEvent(new Event('nimbrel:refresh'));";
inline constexpr std::string_view kReadyProbe = "document.documentElement.dataset.uiReady === 'true'";

// The status item's look for a gateway indicator: a symbol (empty for the application's own
// icon) and the opacity it is drawn with.
struct IndicatorLook {
  std::string symbol;
  double opacity = 1.0;
};
IndicatorLook LookForIndicator(std::string_view indicator);

// Whether the application shows in the Dock / task switcher: some main or settings window is
// visible or minimised and the application is not hidden.
bool DockVisible(bool main_shown_or_minimised, bool settings_shown_or_minimised, bool app_hidden);

}  // namespace nimbrel::desktop::shell
