/*
 * Pairs each gateway indicator and each View menu page with its Chinese and English text.
 * IndicatorText scans the small label table from the top and returns the half the caller's
 * language flag picks.
 */
#include "apps/desktop/shell/texts.h"

namespace nimbrel::desktop::shell {

namespace {
constexpr std::array<IndicatorLabel, 14> kIndicatorLabels{{
    {"connecting", {"正在连接后台服务", "Connecting to service"}},
    {"stopped", {"网关已停止", "Gateway stopped"}},
    {"running", {"网关正在运行", "Gateway running"}},
    {"degraded", {"网关运行异常", "Gateway needs attention"}},
    {"recovery", {"网络恢复尚未完成", "Network recovery incomplete"}},
    {"unreachable", {"无法连接后台服务", "Service unreachable"}},
    {"starting", {"正在启动网关", "Starting gateway"}},
    {"reloading", {"正在应用配置", "Applying configuration"}},
    {"stopping", {"正在停止网关", "Stopping gateway"}},
    {"recovering", {"正在恢复代理引擎", "Recovering proxy engine"}},
    {"rolling_back", {"正在回滚网络改动", "Rolling back network changes"}},
    {"changing", {"正在更新网关", "Updating gateway"}},
    {"interrupted", {"重启后待清理", "Cleanup required after reboot"}},
    {"unknown", {"状态暂不可用", "Status temporarily unavailable"}},
}};
}  // namespace

// Moving a row changes its accelerator digit. A ninth row needs the size raised here and in the
// header's extern declaration.
const std::array<PageEntry, 8> kViewPages{{
    {"dashboard", {"总览", "Overview"}},
    {"network", {"网络设置", "Network Settings"}},
    {"sources", {"代理与规则源", "Sources"}},
    {"devices", {"设备", "Devices"}},
    {"connections", {"连接", "Connections"}},
    {"policies", {"策略", "Policies"}},
    {"connectivity", {"连通性", "Connectivity"}},
    {"diagnostics", {"诊断", "Diagnostics"}},
}};

std::string_view IndicatorText(std::string_view indicator, bool english) {
  for (const auto& entry : kIndicatorLabels) {
    if (entry.indicator == indicator) return entry.label.In(english);
  }
  // An unlisted name ends here with an empty view. It does not fall back to the "unknown" row,
  // which answers only to that exact name.
  return {};
}

}  // namespace nimbrel::desktop::shell
