// The corner stack (notices, refresh prompts, the progress card) lies over the bottom of the window.
// Two things keep it off what the user is working with: the page keeps as much room free below its
// content as the stack is tall (the CSS reads --corner-stack-height), and when the stack grows over
// the control the user last pressed or focused (or the page moves that control under it), the page
// moves up until that control shows above the stack. A control out of the window is left alone.
import { useEffect, type RefObject } from 'react';

const margin = 12;

export function useCornerClearance(stack: RefObject<HTMLElement | null>): void {
  useEffect(() => {
    const element = stack.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const root = document.documentElement;
    let last: Element | null = null;
    // Pointer and focus both count: a pressed button keeps no focus in every browser engine.
    const remember = (event: Event) => {
      const target = event.target instanceof Element ? event.target.closest('button, input, select, textarea, a, [tabindex]') : null;
      if (target && target.closest('.content') && !element.contains(target)) last = target;
    };
    const keepClear = () => {
      const height = Math.ceil(element.getBoundingClientRect().height);
      root.style.setProperty('--corner-stack-height', `${height}px`);
      if (height === 0 || !last?.isConnected) return;
      // The room below the content has just grown: lay the page out again before scrolling into it,
      // or the scroll stops at the old end of the page.
      void root.scrollHeight;
      const over = element.getBoundingClientRect();
      const box = last.getBoundingClientRect();
      const onScreen = box.bottom > 0 && box.top < window.innerHeight;
      const covered = box.bottom > over.top && box.top < over.bottom && box.right > over.left && box.left < over.right;
      if (onScreen && covered) window.scrollBy({ top: box.bottom - over.top + margin });
    };
    document.addEventListener('pointerdown', remember, true);
    document.addEventListener('focusin', remember, true);
    // The stack's size, and the page's: content that grows above the control can carry it under.
    const observer = new ResizeObserver(keepClear);
    observer.observe(element);
    observer.observe(document.body);
    return () => {
      observer.disconnect();
      document.removeEventListener('pointerdown', remember, true);
      document.removeEventListener('focusin', remember, true);
      root.style.removeProperty('--corner-stack-height');
    };
  }, [stack]);
}
