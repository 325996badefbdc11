import { expect, test } from 'vitest';
import { doctorButton, doctorSubtitle, operationLines, recoveryLine } from './diagnostics';

test.each([
  [null, '正在读取最近一次结果', '运行 Doctor'],
  [{ state: 'idle' }, '完整检查仅在你显式运行时执行，最长可能需要 90 秒', '运行 Doctor'],
  [{ state: 'running', current: false }, '正在后台执行完整检查，不阻塞总览与菜单栏刷新', '后台检查中…'],
  [{ state: 'succeeded', current: false, healthy: true }, '配置已变化；以下是旧版本结果，请重新运行', '重新运行 Doctor'],
  [{ state: 'failed', current: true }, '后台任务没有完成', '重新运行 Doctor'],
  [{ state: 'succeeded', current: true, healthy: true }, '当前配置的基础检查通过', '重新运行 Doctor'],
  [{ state: 'succeeded', current: true, healthy: false }, '当前配置存在需要处理的问题', '重新运行 Doctor'],
])('doctor %o: %s', (status, subtitle, button) => {
  expect(doctorSubtitle(status)).toBe(subtitle);
  expect(doctorButton(status)).toBe(button);
});

test('operations and the recovery stage read as lines', () => {
  process.env.TZ = 'Asia/Shanghai';
  expect(operationLines([
    { id: 'op-1', kind: 'start', state: 'failed', updated_at: '2026-01-01T00:00:00.123456789Z', error: 'boom' },
    { id: 'op-2', kind: 'stop', state: 'succeeded' },
    { id: 'op-3', kind: 'stop', state: 'succeeded', updated_at: 'later' },
  ])).toEqual([
    { title: 'start · failed', detail: 'op-1 · 2026/01/01 08:00:00 · boom' },
    { title: 'stop · succeeded', detail: 'op-2' },
    { title: 'stop · succeeded', detail: 'op-3 · later' },
  ]);
  expect(operationLines(null)).toEqual([]);
  expect(recoveryLine('', undefined)).toBe('Recovery: idle');
  expect(recoveryLine(undefined, 'gateway_active')).toBe('Recovery: gateway_active');
  expect(recoveryLine('prepared', 'gateway_active')).toBe('Recovery: prepared');
});
