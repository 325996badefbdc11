// The desktop's own native texts, each a Chinese and English pair (English exactly when the
// desktop language is "en"), and the tables that name pages and gateway indicators.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace nimbrel::desktop::shell {

// Both members are views and own nothing. The constants here point at string literals, which live
// as long as the program; a Text built from a temporary string would be left dangling.
struct Text {
  std::string_view zh;
  std::string_view en;
  // Returns a view of the stored text without copying, so In(true) on kCancel gives "Cancel" and
  // In(false) gives "取消".
  std::string_view In(bool english) const { return english ? en : zh; }
};

// The indicator is a lookup key compared exactly, case included; only the label depends on the
// language.
struct IndicatorLabel {
  std::string_view indicator;
  Text label;
};
// The status item's tooltip label per indicator; an indicator not listed has an empty label.
std::string_view IndicatorText(std::string_view indicator, bool english);

struct PageEntry {
  std::string_view page;
  Text label;
};
// The View menu's pages, in menu order (the row number is the accelerator's digit).
extern const std::array<PageEntry, 8> kViewPages;

namespace texts {
// Initialisers are positional, Chinese first and English second. Both halves have the same type,
// so swapping them would still compile.
inline constexpr Text kSettingsTitle{"Nimbrel 设置", "Nimbrel Settings"};
inline constexpr Text kOpenDashboard{"打开 Nimbrel 面板", "Open Nimbrel Dashboard"};
inline constexpr Text kNetworkSettings{"网络设置", "Network Settings"};
inline constexpr Text kQuitFull{"退出 Nimbrel…", "Quit Nimbrel…"};
inline constexpr Text kQuitDesktop{"只退出桌面 App…", "Quit Desktop App Only…"};
inline constexpr Text kCancel{"取消", "Cancel"};
inline constexpr Text kOK{"好", "OK"};
inline constexpr Text kQuitAccept{"确认退出", "Quit"};

// Adjacent literals are joined with nothing between them, so each English piece that continues
// needs its own trailing space.
inline constexpr Text kQuitFailed{"未能退出。请重新连接后台服务，并确认已在网络设置中停止网关、完成恢复。",
                                  "Could not quit. Reconnect to the service, stop the gateway and complete recovery "
                                  "in Network Settings."};
inline constexpr Text kQuitDesktopTitle{"只退出桌面 App？", "Quit Desktop App Only?"};
// This message and the next two answer the same question for three situations: gateway status
// unknown, gateway running, and neither of these. Each one says that the Control Service keeps
// running.
inline constexpr Text kQuitDesktopNoStatus{
    "当前无法确认网关状态。只关闭主窗口和菜单栏，不会停止后台控制服务或网关。",
    "Gateway status is unavailable. Only the main window and menu bar will close; the Control Service and gateway "
    "will not be stopped."};
inline constexpr Text kQuitDesktopRunning{
    "网关仍在运行。只关闭主窗口和菜单栏，DHCP/DNS、mihomo、PF/转发和后台控制服务都会继续运行；此操作也不会完成网络恢复。",
    "The gateway is running. Only the main window and menu bar will close. DHCP/DNS, mihomo, PF/forwarding and the "
    "Control Service will keep running; this does not complete network recovery."};
inline constexpr Text kQuitDesktopIdle{"只关闭主窗口和菜单栏，后台控制服务会继续运行。",
                                       "Close the main window and menu bar. The background Control Service will "
                                       "continue running."};
inline constexpr Text kQuitFullTitle{"退出 Nimbrel？", "Quit Nimbrel?"};
// The text states as fact that the data plane has stopped, so it is true only when shown after the
// gateway is down.
inline constexpr Text kQuitFullMessage{
    "网关数据面已经停止。将停止用户级 Control Service 并退出桌面 App；root Helper 保持空闲加载，下次打开时可重新连接。",
    "The gateway data plane has stopped. Stop the user Control Service and quit the desktop App. The root Helper "
    "remains loaded and idle; reconnect when you next open the App."};

inline constexpr Text kUninstallTitle{"卸载 Nimbrel？", "Uninstall Nimbrel?"};
// The middle paragraph explains the two choices offered by kUninstallKeep and kUninstallRemove, so
// a change to either button's meaning has to be made here as well. The \n\n pairs separate the
// paragraphs.
inline constexpr Text kUninstallMessage{
    "将移除 Nimbrel App、用户级 Control Service 与 root Helper。\n\n"
    "保留数据会保留配置、订阅、凭据、策略、运行记录和日志；彻底卸载会一并删除这些数据。\n\n"
    "系统 IPv4 forwarding 状态不会被修改。尚未完成的路由器 DHCP 与 Mac 网络恢复步骤仍需手动完成。",
    "Remove the Nimbrel App, user Control Service and root Helper.\n\n"
    "Keeping data preserves configuration, subscriptions, credentials, policies, runtime records and logs. Removing "
    "all data deletes them.\n\n"
    "System IPv4 forwarding is unchanged. Any remaining router DHCP and Mac network recovery steps must still be "
    "completed manually."};
inline constexpr Text kUninstallKeep{"保留数据并卸载", "Uninstall and Keep Data"};
inline constexpr Text kUninstallRemove{"彻底卸载", "Remove All Data"};
}  // namespace texts

}  // namespace nimbrel::desktop::shell
