// Notifications of page actions: success closes itself after 6 s (paused while pointed at,
// focused or hidden); errors stay until closed.
import { useEffect, useRef, useState } from 'react';
import { translate } from '../i18n';
import { unknownOutcomeMessage } from '../release/operations';
import type { NotificationTone } from './types';

export interface Notification {
  id: number;
  tone: NotificationTone;
  title: string;
  message?: string;
  // Notifications of one topic tell the latest outcome of the same thing: a new one replaces the
  // earlier, so "started" never stands beside the "stopped" that followed it.
  topic?: string;
}

const successLifetime = 6000;
export const notificationLimit = 3;

// The list after one more notification: the newest three stay, and an earlier one of the same topic
// leaves. A message that carries the unknown-outcome text is titled as unconfirmed, whatever the
// page called it.
export function addNotification(list: readonly Notification[], next: Notification): Notification[] {
  const unknown = [unknownOutcomeMessage, translate(unknownOutcomeMessage)];
  const title = next.message && unknown.some((t) => next.message!.includes(t)) ? translate('结果尚未确认') : next.title;
  const kept = next.topic ? list.filter((n) => n.topic !== next.topic) : list;
  return [...kept, { ...next, title }].slice(-notificationLimit);
}

function NotificationItem({ item, onClose }: { item: Notification; onClose: (id: number) => void }) {
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [hidden, setHidden] = useState(() => document.hidden);
  const left = useRef(successLifetime);

  useEffect(() => {
    const onVisibility = () => setHidden(document.hidden);
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, []);

  const paused = hovered || focused || hidden;
  useEffect(() => {
    if (item.tone !== 'success' || paused) return;
    const started = Date.now();
    const timer = window.setTimeout(() => onClose(item.id), left.current);
    return () => {
      window.clearTimeout(timer);
      left.current = Math.max(0, left.current - (Date.now() - started));
    };
  }, [item.id, item.tone, paused, onClose]);

  return (
    <div
      className={`notification ${item.tone}`}
      role={item.tone === 'error' ? 'alert' : 'status'}
      onPointerEnter={() => setHovered(true)}
      onPointerLeave={() => setHovered(false)}
      onFocus={() => setFocused(true)}
      onBlur={() => setFocused(false)}
    >
      <div>
        <strong>{item.title}</strong>
        {item.message && <p>{item.message}</p>}
      </div>
      <button type="button" className="icon-button" aria-label={translate('关闭')} onClick={() => onClose(item.id)}>
        ×
      </button>
    </div>
  );
}

export function Notifications({ items, onClose }: { items: readonly Notification[]; onClose: (id: number) => void }) {
  if (items.length === 0) return null;
  return (
    <div className="notifications">
      {items.map((item) => (
        <NotificationItem key={item.id} item={item} onClose={onClose} />
      ))}
    </div>
  );
}
