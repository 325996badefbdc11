// The desktop's menu status as the settings window and the menu-bar panel poll it, with the lid-
// closed switch and the two quits that act on it. A reply older than the held one is dropped; while
// a sleep change runs (or ran since the read began) the changed record wins over the reply's.
import { useCallback, useEffect, useRef, useState } from 'react';
import { pollWhileActive } from '../activity';
import { callDesktop } from '../desktop';
import type { SleepPrevention } from '../release/api';
import { acceptSnapshot, failedSnapshot, initialSnapshot, withSleep, type MenuSnapshot } from './menuStatus';

export interface MenuStatusOptions {
  interval: number;
  // Whether the periodic reads ask the desktop to read the service first.
  refresh: boolean;
  // Called with every accepted snapshot (the panel follows the main window's language from it).
  onSnapshot?: (snapshot: MenuSnapshot) => void;
}

const messageOf = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function useMenuStatus({ interval, refresh, onSnapshot }: MenuStatusOptions) {
  const [snapshot, setSnapshot] = useState<MenuSnapshot>(() => initialSnapshot());
  const [sleepBusy, setSleepBusy] = useState(false);
  const [lifecycleBusy, setLifecycleBusy] = useState(false);
  const [error, setError] = useState('');
  const held = useRef(snapshot);
  const sleepChanges = useRef(0);
  const heldSleep = useRef<SleepPrevention | null>(null);
  const lastSleep = useRef<SleepPrevention | null>(null);
  const lifecycle = useRef(false);
  const mounted = useRef(true);
  const listener = useRef(onSnapshot);
  listener.current = onSnapshot;

  const read = useCallback(async (withRefresh: boolean) => {
    const changesBefore = sleepChanges.current;
    try {
      const reply = await callDesktop('menubar-status', { refresh: withRefresh });
      if (!mounted.current) return;
      const sleep = heldSleep.current ?? (sleepChanges.current !== changesBefore ? lastSleep.current : null);
      const next = acceptSnapshot(held.current, reply, sleep);
      if (!next) return;
      held.current = next;
      setSnapshot(next);
      listener.current?.(next);
    } catch {
      if (!mounted.current) return;
      held.current = failedSnapshot(held.current);
      setSnapshot(held.current);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    const stop = pollWhileActive(() => read(refresh), interval);
    return () => {
      mounted.current = false;
      stop();
    };
  }, [interval, refresh, read]);

  const changeSleep = useCallback(
    async (enabled: boolean) => {
      if (heldSleep.current || sleepBusy) return;
      sleepChanges.current += 1;
      setSleepBusy(true);
      setError('');
      heldSleep.current = { ...(held.current.status?.sleep_prevention ?? {}), enabled };
      try {
        const record = await callDesktop<SleepPrevention>('sleep-prevention', { enabled });
        heldSleep.current = record;
        lastSleep.current = record;
        held.current = withSleep(held.current, record);
        if (mounted.current) setSnapshot(held.current);
      } catch (e) {
        lastSleep.current = null;
        if (mounted.current) setError(messageOf(e));
      } finally {
        heldSleep.current = null;
        if (mounted.current) setSleepBusy(false);
        await read(true);
      }
    },
    [read, sleepBusy],
  );

  // Quits and reconnects run one at a time and re-read the status afterwards.
  const lifecycleAction = useCallback(
    async (action: string, body: unknown = {}) => {
      if (lifecycle.current) return;
      lifecycle.current = true;
      setLifecycleBusy(true);
      setError('');
      try {
        await callDesktop(action, body);
      } catch (e) {
        if (mounted.current) setError(messageOf(e));
      } finally {
        lifecycle.current = false;
        if (mounted.current) setLifecycleBusy(false);
        await read(true);
      }
    },
    [read],
  );

  return {
    snapshot,
    sleepBusy,
    lifecycleBusy,
    error,
    setError,
    refresh: () => read(true),
    changeSleep,
    quit: (full: boolean) => lifecycleAction('quit', { full }),
    reconnect: () => lifecycleAction('reconnect'),
  };
}
