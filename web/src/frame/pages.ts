// The pages of the main window, in sidebar order.
export const pages = [
  { id: 'dashboard', label: '总览', icon: '◈' },
  { id: 'network', label: '网络设置', icon: '⌁' },
  { id: 'sources', label: '代理与规则源', icon: '◎' },
  { id: 'devices', label: '设备', icon: '▣' },
  { id: 'connections', label: '连接', icon: '⇅' },
  { id: 'policies', label: '策略', icon: '⇄' },
  { id: 'connectivity', label: '连通性', icon: '◌' },
  { id: 'diagnostics', label: '诊断', icon: '⌘' },
] as const;

// Below this width the main window trades its sidebar for a top bar and a drawer.
export const narrowWindowQuery = '(max-width: 899.98px)';

export type PageId = (typeof pages)[number]['id'];

export function isPageId(value: unknown): value is PageId {
  return pages.some((p) => p.id === value);
}

export function pageFromPath(path: string): PageId {
  const first = path.split('/').filter(Boolean)[0];
  return isPageId(first) ? first : 'dashboard';
}

export type NavigationTarget = 'control' | 'bottom';

// "connections?owner=device:1#x" -> its parts; the page is not checked here.
export function parseNavigationDetail(detail: string): { page: string; query: URLSearchParams; section: string } {
  const hashAt = detail.indexOf('#');
  const section = hashAt >= 0 ? detail.slice(hashAt + 1) : '';
  const beforeHash = hashAt >= 0 ? detail.slice(0, hashAt) : detail;
  const queryAt = beforeHash.indexOf('?');
  const page = (queryAt >= 0 ? beforeHash.slice(0, queryAt) : beforeHash).replace(/^\/+/, '');
  const query = new URLSearchParams(queryAt >= 0 ? beforeHash.slice(queryAt + 1) : '');
  return { page, query, section };
}
