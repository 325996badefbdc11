// The English texts of the first screens, carried by the entry chunk so that the common start needs
// nothing more; the full table is always loaded before the first English render anyway.
export const startupMessages: Record<string, string> = {
  '总览': 'Overview',
  '网络设置': 'Network',
  '代理与规则源': 'Sources',
  '设备': 'Devices',
  '连接': 'Connections',
  '策略': 'Policies',
  '连通性': 'Connectivity',
  '诊断': 'Diagnostics',
  '正在运行': 'Running',
  '已停止': 'Stopped',
  '运行异常': 'Degraded',
  '正在连接…': 'Connecting…',
  '无法连接后台服务': 'Service unreachable',
  '局域网管理': 'LAN management',
  '正在连接管理服务…': 'Connecting to the management service…',
  '管理密码': 'Management password',
  '登录': 'Sign in',
  '重试': 'Retry',
};
