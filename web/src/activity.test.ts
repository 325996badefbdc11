import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { isPageActive, pollWhileActive, subscribeStateEvents } from './activity';
import { FakeEventSource } from './testing/fakeEventSource';

let hidden = false;
function setHidden(value: boolean) {
  hidden = value;
  document.dispatchEvent(new Event('visibilitychange'));
}

beforeEach(() => {
  vi.useFakeTimers();
  hidden = false;
  vi.spyOn(document, 'hidden', 'get').mockImplementation(() => hidden);
  delete window.__nimbrelWindowVisible;
  document.head.innerHTML = '';
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

it('a page is active unless hidden or its desktop window is not visible', () => {
  expect(isPageActive()).toBe(true);
  window.__nimbrelWindowVisible = false;
  expect(isPageActive()).toBe(false);
  window.__nimbrelWindowVisible = true;
  hidden = true;
  expect(isPageActive()).toBe(false);
});

describe('pollWhileActive', () => {
  it('never overlaps a slow run and skips the ticks meanwhile', async () => {
    const finishers: Array<() => void> = [];
    const task = vi.fn(() => new Promise<void>((resolve) => finishers.push(resolve)));
    const stop = pollWhileActive(task, 1000);
    expect(task).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(3500);
    window.dispatchEvent(new Event('nimbrel:refresh'));
    expect(task).toHaveBeenCalledTimes(1);
    finishers[0]();
    await vi.advanceTimersByTimeAsync(500);
    expect(task).toHaveBeenCalledTimes(2);
    stop();
    finishers[1]();
    await vi.advanceTimersByTimeAsync(5000);
    window.dispatchEvent(new Event('nimbrel:refresh'));
    expect(task).toHaveBeenCalledTimes(2);
  });

  it('pauses while hidden, runs on showing and on refresh, and survives a failing task', async () => {
    const task = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValue(undefined);
    const stop = pollWhileActive(task, 1000, false);
    expect(task).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(task).toHaveBeenCalledTimes(1);
    setHidden(true);
    await vi.advanceTimersByTimeAsync(5000);
    window.dispatchEvent(new Event('nimbrel:refresh'));
    expect(task).toHaveBeenCalledTimes(1);
    setHidden(false);
    expect(task).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(0);
    window.dispatchEvent(new Event('nimbrel:refresh'));
    expect(task).toHaveBeenCalledTimes(3);
    stop();
  });
});

describe('subscribeStateEvents', () => {
  beforeEach(() => {
    FakeEventSource.all = [];
    vi.stubGlobal('EventSource', FakeEventSource);
  });
  const open = () => FakeEventSource.all.filter((s) => !s.closed);

  it('does nothing without event-source support', () => {
    vi.stubGlobal('EventSource', undefined);
    const stop = subscribeStateEvents(() => undefined);
    stop();
  });

  it('in a browser relies on the source\'s own reconnection and counts only its state events', () => {
    const onState = vi.fn();
    const stop = subscribeStateEvents(onState);
    const [source] = FakeEventSource.all;
    expect(source.url).toBe('/api/v1/events');
    source.emit('state');
    source.emit('heartbeat');
    source.emit('error');
    expect(open()).toHaveLength(1);
    expect(onState).toHaveBeenCalledTimes(1);
    setHidden(true);
    expect(source.closed).toBe(true);
    source.emit('state');
    expect(onState).toHaveBeenCalledTimes(1);
    setHidden(false);
    expect(open()).toHaveLength(1);
    stop();
    expect(open()).toHaveLength(0);
  });

  it('in the desktop reconnects after 1, 2, 4 ... at most 30 s, and an open resets the wait', async () => {
    document.head.innerHTML = '<meta name="nimbrel-desktop-session" content="a b&c">';
    const stop = subscribeStateEvents(() => undefined);
    expect(FakeEventSource.all[0].url).toBe('/api/v1/events?desktop_session=a%20b%26c');
    const waits: number[] = [];
    for (let i = 0; i < 7; i++) {
      const current = FakeEventSource.all[FakeEventSource.all.length - 1];
      current.emit('error');
      const count = FakeEventSource.all.length;
      let waited = 0;
      while (FakeEventSource.all.length === count) {
        await vi.advanceTimersByTimeAsync(500);
        waited += 500;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([1000, 2000, 4000, 8000, 16000, 30000, 30000]);
    const latest = FakeEventSource.all[FakeEventSource.all.length - 1];
    latest.emit('open');
    latest.emit('error');
    await vi.advanceTimersByTimeAsync(1000);
    expect(open()).toHaveLength(1);
    stop();
  });

  it('in the desktop closes while the window is hidden and reconnects at once when shown', async () => {
    document.head.innerHTML = '<meta name="nimbrel-desktop-session" content="k">';
    const stop = subscribeStateEvents(() => undefined);
    FakeEventSource.all[0].emit('error');
    window.__nimbrelWindowVisible = false;
    document.dispatchEvent(new Event('visibilitychange'));
    await vi.advanceTimersByTimeAsync(5000);
    expect(FakeEventSource.all).toHaveLength(1);
    window.__nimbrelWindowVisible = true;
    document.dispatchEvent(new Event('visibilitychange'));
    expect(open()).toHaveLength(1);
    expect(FakeEventSource.all).toHaveLength(2);
    stop();
  });
});
