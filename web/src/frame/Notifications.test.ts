import { beforeEach, expect, it } from 'vitest';
import { applyLanguage, loadLanguageTable, resetLanguageStateForTest } from '../i18n';
import { OperationStatusUnknownError } from '../release/operations';
import { addNotification, type Notification } from './Notifications';

beforeEach(() => {
  resetLanguageStateForTest();
  applyLanguage('zh-Hans');
});

const note = (id: number, message?: string): Notification => ({ id, tone: 'error', title: `t${id}`, message });

it('keeps the three newest', () => {
  let list: Notification[] = [];
  for (let id = 1; id <= 4; id++) list = addNotification(list, note(id));
  expect(list.map((n) => n.id)).toEqual([2, 3, 4]);
});

it.each(['zh-Hans', 'en'] as const)('titles an unconfirmed outcome as such in %s', async (language) => {
  await loadLanguageTable(language);
  applyLanguage(language);
  const message = `启动失败：${new OperationStatusUnknownError().message}`;
  const [added] = addNotification([], note(1, message));
  expect(added.title).toBe(language === 'en' ? 'Result not confirmed' : '结果尚未确认');
  expect(addNotification([], note(2, 'mihomo exited'))[0].title).toBe('t2');
});

it('lets a notice replace the earlier one of its topic and no other', () => {
  let list: Notification[] = [];
  list = addNotification(list, { id: 1, tone: 'success', title: 'started', topic: 'gateway' });
  list = addNotification(list, note(2));
  list = addNotification(list, { id: 3, tone: 'success', title: 'saved' });
  list = addNotification(list, { id: 4, tone: 'error', title: 'stop failed', topic: 'gateway' });
  expect(list.map((n) => n.title)).toEqual(['t2', 'saved', 'stop failed']);
});
