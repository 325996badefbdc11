// A fresh React root in the document for each test, over the Chinese labels the tests read, with the
// fetch stub and the operation tracker left behind by one test cleared before the next.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, vi } from 'vitest';
import { applyLanguage, resetLanguageStateForTest } from '../i18n';
import { clearOperations } from '../release/operations';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface PageRootOptions {
  // The frame reads the language back from local storage at start-up, so pages mounted through
  // it need the choice stored as well as applied.
  storeLanguage?: boolean;
  // For pages that start or follow operations.
  clearOperations?: boolean;
  // The address each test starts at.
  path?: string;
}

export interface PageRoot {
  readonly container: HTMLDivElement;
  readonly root: Root;
  // Unmounts what the test rendered and starts over in the same container, as a reload would.
  remount(): void;
}

// Registers the hooks of the calling file. Call it after the file's own beforeEach/afterEach: the
// after-hooks run in reverse order, so the page is unmounted while the file's fakes are still there.
export function mountPageRootEachTest(options: PageRootOptions = {}): PageRoot {
  let container: HTMLDivElement | undefined;
  let root: Root | undefined;
  beforeEach(() => {
    resetLanguageStateForTest();
    applyLanguage('zh-Hans');
    if (options.storeLanguage) {
      window.localStorage.clear();
      window.localStorage.setItem('nimbrel-ui-language', 'zh-Hans');
    }
    if (options.path !== undefined) window.history.replaceState(null, '', options.path);
    if (options.clearOperations) clearOperations();
    container = document.createElement('div');
    document.body.appendChild(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root?.unmount());
    container?.remove();
    if (options.clearOperations) clearOperations();
    vi.unstubAllGlobals();
  });
  const inTest = <T>(value: T | undefined): T => {
    if (value === undefined) throw new Error('the page root exists only while a test runs');
    return value;
  };
  return {
    get container() {
      return inTest(container);
    },
    get root() {
      return inTest(root);
    },
    remount() {
      act(() => inTest(root).unmount());
      root = createRoot(inTest(container));
    },
  };
}

// Lets pending promises and zero-delay timers run, inside act so React applies what they set.
export async function settle(rounds = 1): Promise<void> {
  for (let i = 0; i < rounds; i++) await act(async () => new Promise((r) => setTimeout(r, 0)));
}

// Types `value` into a field as a person would: React follows the value through the element's own
// setter and the input event, so assigning `value` alone would go unseen.
export async function typeInto(element: HTMLInputElement | HTMLTextAreaElement, value: string): Promise<void> {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(element), 'value')!.set!;
  await act(async () => {
    setter.call(element, value);
    element.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
