// The browser's proof of its session. The session cookie reaches every server on this host, whatever
// the port, so the control service also asks for a value that only pages of this origin can read:
// the sign-in hands it over once (the bootstrap link's fragment, the LAN login's answer) and it is
// kept in this origin's storage, where a reload and a second tab find it.
export const sessionProofHeader = 'X-Nimbrel-Session-Proof';
const storageKey = 'nimbrel-session-proof';
const fragmentKey = 'session_proof';

export function sessionProof(): string {
  try {
    return window.localStorage.getItem(storageKey) ?? '';
  } catch {
    return '';
  }
}

export function storeSessionProof(proof: string): void {
  try {
    if (proof) window.localStorage.setItem(storageKey, proof);
    else window.localStorage.removeItem(storageKey);
  } catch {
    // Without storage the page cannot prove its session; the service answers 401 and says so.
  }
}

// Takes the proof out of the address the bootstrap link landed on, so it never stays in the
// history or a bookmark.
export function adoptSessionProof(): void {
  const hash = window.location.hash;
  if (!hash.startsWith('#')) return;
  const parts = hash.slice(1).split('&');
  const found = parts.find((part) => part.startsWith(`${fragmentKey}=`));
  if (found === undefined) return;
  storeSessionProof(decodeURIComponent(found.slice(fragmentKey.length + 1)));
  const rest = parts.filter((part) => part !== found).join('&');
  window.history.replaceState(window.history.state, '', `${window.location.pathname}${window.location.search}${rest ? `#${rest}` : ''}`);
}

export function sessionProofHeaders(): Record<string, string> {
  const proof = sessionProof();
  return proof ? { [sessionProofHeader]: proof } : {};
}

// The events stream's address: EventSource cannot send headers, so the proof rides in the query.
export function withSessionProofQuery(url: string): string {
  const proof = sessionProof();
  if (!proof) return url;
  return `${url}${url.includes('?') ? '&' : '?'}${fragmentKey}=${encodeURIComponent(proof)}`;
}
