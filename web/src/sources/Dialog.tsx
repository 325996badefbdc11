// A modal dialog of the sources page: focus moves into it, Tab stays inside, Escape closes it
// unless the caller says it may not close now (a request is under way).
import { useEffect, useRef, type ReactNode } from 'react';

interface DialogProps {
  title: string;
  onClose: () => void;
  closable?: boolean;
  wide?: boolean;
  children: ReactNode;
  // Selector of the element to focus first; the first focusable one otherwise.
  initialFocus?: string;
}

const focusableSelector = 'button:not(:disabled), a[href], input:not(:disabled), textarea:not(:disabled), select:not(:disabled), [tabindex="0"]';

export function Dialog({ title, onClose, closable = true, wide = false, children, initialFocus }: DialogProps) {
  const box = useRef<HTMLDivElement>(null);
  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  const closableRef = useRef(closable);
  closableRef.current = closable;

  useEffect(() => {
    const previous = document.activeElement as HTMLElement | null;
    const first = (initialFocus && box.current?.querySelector<HTMLElement>(initialFocus)) || box.current?.querySelector<HTMLElement>(focusableSelector);
    first?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.stopPropagation();
        if (closableRef.current) closeRef.current();
        return;
      }
      if (event.key !== 'Tab') return;
      const list = Array.from(box.current?.querySelectorAll<HTMLElement>(focusableSelector) ?? []);
      if (list.length === 0) return;
      const [head, tail] = [list[0], list[list.length - 1]];
      if (event.shiftKey && document.activeElement === head) {
        event.preventDefault();
        tail.focus();
      } else if (!event.shiftKey && document.activeElement === tail) {
        event.preventDefault();
        head.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      previous?.focus?.();
    };
  }, [initialFocus]);

  return (
    <div className="src-dialog-backdrop">
      <div ref={box} className={`src-dialog${wide ? ' wide' : ''}`} role="dialog" aria-modal="true" aria-label={title}>
        <h2>{title}</h2>
        {children}
      </div>
    </div>
  );
}
