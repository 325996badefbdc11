// A choice the user made in an earlier visit, kept in the page's storage. Storage can be turned off
// or full, and another version may have written a value this one does not know: both read as the
// fallback.
export function readStoredChoice<T extends string>(key: string, accepts: (value: unknown) => value is T, fallback: T): T {
  try {
    const stored = window.localStorage.getItem(key);
    return accepts(stored) ? stored : fallback;
  } catch {
    return fallback;
  }
}
