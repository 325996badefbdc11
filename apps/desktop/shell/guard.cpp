/*
 * Classifies URLs, computes window geometry and builds the JavaScript that the desktop runs in its
 * pages. The navigation side rests on ParseUrl: IsInternal and IsExternal compare the parts it
 * returns, and DecideNavigation and TrustedFrame build on those two, so a URL that fails to parse
 * is neither internal nor external. The geometry functions clamp their results to the visible
 * area, and the script functions return text for the caller to run.
 */
#include "apps/desktop/shell/guard.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace nimbrel::desktop::shell {

std::optional<UrlParts> ParseUrl(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = base::ToLowerASCII(scheme);
  std::string_view rest = url.substr(colon + 1);
  size_t end_of_path = rest.find_first_of("?#");
  // Without "//" there is no authority and the host stays empty. "mailto:a@b" therefore parses,
  // yet is neither internal nor external.
  if (!rest.starts_with("//")) {
    parts.path = std::string(rest.substr(0, end_of_path));
    return parts;
  }
  rest.remove_prefix(2);
  size_t auth_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view after = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t pw = userinfo.find(':');
    parts.has_user = pw == std::string_view::npos ? true : pw > 0;
    parts.has_password = pw != std::string_view::npos;
    // "http://@host" names an empty user: still a user part, refused like any other.
    if (userinfo.empty()) parts.has_user = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // Colons inside brackets belong to an IPv6 address and must not be taken for the port separator:
  // "[::1]:80" gives host "[::1]", brackets kept, and port "80".
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail[0] != ':') return std::nullopt;
      port = tail.substr(1);
    }
  } else if (size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  // An empty port passes this test, so "host:" parses and counts as having no port; "host:8x" is
  // rejected.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  parts.has_port = !port.empty();
  parts.host = base::ToLowerASCII(host);
  size_t q = after.find_first_of("?#");
  parts.path = std::string(after.substr(0, q));
  return parts;
}

bool IsInternal(std::string_view url) {
  auto parts = ParseUrl(url);
  return parts && parts->scheme == kPageScheme && parts->host == kPageHost && !parts->has_user &&
         !parts->has_password && !parts->has_port;
}

bool IsExternal(std::string_view url) {
  auto parts = ParseUrl(url);
  return parts && (parts->scheme == "https" || parts->scheme == "http") && !parts->host.empty() &&
         !parts->has_user && !parts->has_password;
}

NavigationDecision DecideNavigation(const NavigationAction& action) {
  NavigationDecision decision;
  if (IsInternal(action.target_url) && action.target_is_main_frame) {
    // IsInternal has already parsed this same string, so the result holds a value. A path refused
    // here falls through to the external test, which it fails because of its scheme.
    auto parts = ParseUrl(action.target_url);
    if (!parts->path.starts_with("/api/") && !parts->path.starts_with("/desktop/")) {
      decision.allow = true;
      return decision;
    }
  }
  if (action.link_activation && action.source_is_main_frame && IsInternal(action.source_url) &&
      IsExternal(action.target_url)) {
    decision.open_externally = action.target_url;
  }
  return decision;
}

PanelTexts PagePanelTexts(bool english) {
  if (english) return {"OK", "Continue", "Cancel"};
  return {"好", "继续", "取消"};
}

bool TrustedFrame(bool main_frame, std::string_view frame_url) { return main_frame && IsInternal(frame_url); }

std::optional<double> TraySizeMessage(std::optional<double> body) {
  // The finite test is needed as well as the range: NaN compares false with both bounds and would
  // otherwise pass.
  if (!body || !std::isfinite(*body) || *body < 100 || *body > 2000) return std::nullopt;
  return body;
}

Frame TraySizedFrame(const Frame& current, const Frame& visible, double h) {
  double top = std::min(current.top(), visible.top() - 8);
  double height = std::min(std::ceil(h), visible.height - 16);
  double bottom = std::max(visible.y + 8, top - height);
  return Frame{current.x, bottom, current.width, height};
}

// The menu sits 16 in from the panel's right edge and 48 below its top, then is clamped to 8
// inside the visible area. With a panel right edge of 1360 and top of 792, and a 220 by 300 menu
// in a 1440 by 800 area, x is 1124 and y is 444.
Frame TrayMenuFrame(const Frame& panel, const Frame& menu, const Frame& visible) {
  double height = std::min(menu.height, visible.height - 16);
  double x = std::max(visible.x + 8,
                      std::min(panel.right() - 16 - menu.width, visible.right() - menu.width - 8));
  double top = std::min(panel.top() - 48, visible.top() - 8);
  double y = std::max(visible.y + 8, top - height);
  return Frame{x, y, menu.width, height};
}

// Uses the same margin of 16 as the height cap in TraySizedFrame, so the page and its window agree
// on the limit. Below a visible height of 256 the floor of 240 takes over.
double TrayAvailableHeight(const Frame& visible) { return std::max(240.0, visible.height - 16); }

// The minimum is cut along with the size, so it cannot exceed the work area: on 1024 by 700, a
// wanted 1200 by 800 with minimum 1100 by 600 becomes 1024 by 700 with minimum 1024 by 600.
WindowSize FitWorkArea(const WindowSize& wanted, int area_width, int area_height) {
  if (area_width <= 0 || area_height <= 0) return wanted;
  return {std::min(wanted.width, area_width), std::min(wanted.height, area_height),
          std::min(wanted.min_width, area_width), std::min(wanted.min_height, area_height)};
}

// The variable is set before the event is dispatched, so listeners that read it see the new value.
std::string VisibilityScript(bool visible) {
  return fmt::format("window.__nimbrelWindowVisible={};document.dispatchEvent(new Event('visibilitychange'));",
                     visible ? "true" : "false");
}

std::string TrayMenuScript(bool open) {
  // Doubled braces are fmt's escape for single ones; the text ends up with {detail:true} or
  // {detail:false}.
  return fmt::format("window.dispatchEvent(new CustomEvent('nimbrel:tray-menu',{{detail:{}}}));",
                     open ? "true" : "false");
}

// The page name goes in as a JSON string, so quotes and backslashes in it cannot end the literal
// early. dump throws if the name is not valid UTF-8.
std::string NavigateScript(std::string_view page) {
  return "window.dispatchEvent(new CustomEvent('nimbrel:navigate',{detail:" + nlohmann::json(std::string(page)).dump() +
         "}));";
}

// Every run updates the height variable, but the flag on window lets the observer part run once
// per page. If the panel is not in the document yet, a MutationObserver waits for it and then
// disconnects. Heights are rounded up and sent only when they differ from the last one, so
// repeated layouts of equal height stay quiet.
std::string TraySizingScript(double available_height) {
  // The observer is attached once per page; it reports the panel content's height whenever it
  // changes so the native window can follow it.
  return fmt::format(
      "document.documentElement.style.setProperty('--tray-available-height','{:.0f}px');"
      "if(!window.__nimbrelTraySizing){{window.__nimbrelTraySizing=true;"
      "(function(){{var last=-1;"
      "function post(el){{var h=Math.ceil(el.getBoundingClientRect().height);if(h!==last){{last=h;"
      "try{{window.webkit.messageHandlers.nimbrelTraySize.postMessage(h);}}catch(e){{}}}}}}"
      "function attach(el){{new ResizeObserver(function(){{post(el);}}).observe(el);post(el);}}"
      "var el=document.querySelector('.tray-app,.tray-panel');"
      "if(el){{attach(el);return;}}"
      "var mo=new MutationObserver(function(){{var found=document.querySelector('.tray-app,.tray-panel');"
      "if(found){{mo.disconnect();attach(found);}}}});"
      "mo.observe(document.body||document.documentElement,{{childList:true,subtree:true}});"
      "}})();}}",
      available_height);
}

// Dimming and symbols are not combined: an indicator drawn below full opacity has no symbol. An
// unlisted one gets the same look as "running".
IndicatorLook LookForIndicator(std::string_view indicator) {
  if (indicator == "connecting") return {"", 0.75};
  if (indicator == "stopped") return {"", 0.55};
  if (indicator == "unreachable") return {"", 0.35};
  if (indicator == "running") return {"", 1.0};
  if (indicator == "degraded") return {"exclamationmark.circle", 1.0};
  if (indicator == "recovery" || indicator == "interrupted") return {"exclamationmark.triangle.fill", 1.0};
  if (indicator == "unknown") return {"questionmark.circle", 1.0};
  if (indicator == "rolling_back") return {"arrow.uturn.backward", 1.0};
  if (indicator == "starting" || indicator == "reloading" || indicator == "stopping" || indicator == "recovering" ||
      indicator == "changing") {
    return {"arrow.triangle.2.circlepath", 1.0};
  }
  return {"", 1.0};
}

// Being hidden overrides both windows, even when one of them is minimised.
bool DockVisible(bool main_shown_or_minimised, bool settings_shown_or_minimised, bool app_hidden) {
  return (main_shown_or_minimised || settings_shown_or_minimised) && !app_hidden;
}

}  // namespace nimbrel::desktop::shell
