// A small modal question: Escape and the backdrop cancel unless the confirmed action is running.
// Cancel stands before the confirming button, as in every dialog of the GUI.
import { useEffect, useId, useRef, type ReactNode } from 'react';
import { translate } from '../i18n';

interface Props {
  title: string;
  children: ReactNode;
  confirmLabel: string;
  busy?: boolean;
  onConfirm: () => void;
  onCancel: () => void;
}

export function Dialog({ title, children, confirmLabel, busy = false, onConfirm, onCancel }: Props) {
  const titleID = useId();
  const confirm = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    confirm.current?.focus();
  }, []);
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && !busy) onCancel();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [busy, onCancel]);
  return (
    <div className="dialog-backdrop" onClick={() => !busy && onCancel()}>
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby={titleID} onClick={(e) => e.stopPropagation()}>
        <h2 id={titleID}>{title}</h2>
        <div className="dialog-body">{children}</div>
        <div className="form-actions">
          <button type="button" className="nb-button" disabled={busy} onClick={onCancel}>{translate('取消')}</button>
          <button ref={confirm} type="button" className="nb-button primary" disabled={busy} onClick={onConfirm}>{confirmLabel}</button>
        </div>
      </div>
    </div>
  );
}
