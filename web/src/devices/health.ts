// How an exit's measured health reads: its text, its colour tone and how old the measurement is.
// Shared by the exit selectors of the devices page and the policies page.
import { translate } from '../i18n';
import type { HealthProxy } from './model';

export type Tone = 'excellent' | 'good' | 'slow' | 'very-slow' | 'testing' | string;

export function healthText(proxy: Pick<HealthProxy, 'status' | 'delay_ms'> | undefined, testing = false): string {
  if (testing) return translate('检测中…');
  switch (proxy?.status) {
    case 'available_on_demand': return translate('按需连接');
    case 'reachable': return proxy.delay_ms ? `${proxy.delay_ms} ms` : translate('可达');
    case 'timeout': return translate('超时');
    case 'unreachable': return translate('不可达');
    case 'error': return translate('失败');
    case 'not_applicable': return translate('不适用');
    default: return translate('未检测');
  }
}

export function healthTone(proxy: Pick<HealthProxy, 'status' | 'delay_ms'> | undefined, testing = false): Tone {
  if (testing) return 'testing';
  const status = proxy?.status || 'untested';
  if (status !== 'reachable') return status.replace(/_/g, '-');
  const delay = proxy?.delay_ms ?? 0;
  if (delay <= 250) return 'excellent';
  if (delay <= 650) return 'good';
  if (delay <= 1500) return 'slow';
  return 'very-slow';
}

export function testAge(testedAt: string | undefined, now = Date.now()): string {
  const at = testedAt ? Date.parse(testedAt) : Number.NaN;
  if (!Number.isFinite(at)) return translate('尚未检测');
  const minutes = Math.floor((now - at) / 60000);
  if (minutes < 1) return translate('刚刚检测');
  if (minutes < 60) return translate('{{count}} 分钟前', { count: minutes });
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return translate('{{count}} 小时前', { count: hours });
  return translate('{{count}} 天前', { count: Math.floor(hours / 24) });
}

export const testBatchSize = 120;

export function batches<T>(items: readonly T[], size = testBatchSize): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}

export const uniqueNames = (names: readonly string[]) => [...new Set(names.filter((n) => n && n.trim()))];
