import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { mountPageRootEachTest } from '../testing/pageRoot';
import { Dialog } from './Dialog';

const page = mountPageRootEachTest();

describe('the confirming dialog', () => {
  it('puts cancel before the confirming button, as every dialog of the GUI does, and focuses the confirmation', async () => {
    const onConfirm = vi.fn();
    await act(async () => page.root.render(
      <Dialog title="删除模板" confirmLabel="确认删除" onConfirm={onConfirm} onCancel={() => undefined}>正文</Dialog>,
    ));
    const buttons = Array.from(page.container.querySelectorAll<HTMLButtonElement>('[role="dialog"] button'));
    expect(buttons.map((b) => b.textContent)).toEqual(['取消', '确认删除']);
    expect(document.activeElement).toBe(buttons[1]);
  });
});
