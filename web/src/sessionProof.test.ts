import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { subscribeStateEvents } from './activity';
import { api } from './release/api';
import { lanClient } from './select/lan';
import { adoptSessionProof, sessionProof } from './sessionProof';
import { installFetch, json } from './testing/fakeFetch';

class FakeEventSource {
  static last: FakeEventSource | undefined;
  constructor(readonly url: string) {
    FakeEventSource.last = this;
  }
  addEventListener() {}
  close() {}
}

beforeEach(() => {
  window.localStorage.clear();
  document.head.innerHTML = '';
  window.history.replaceState(null, '', '/');
});
afterEach(() => vi.unstubAllGlobals());

describe('the session proof', () => {
  it.each([
    ['/dashboard#session_proof=abc', 'abc', '/dashboard'],
    ['/sources?x=1#session_proof=abc&custom-dns', 'abc', '/sources?x=1#custom-dns'],
    ['/sources#custom-dns', '', '/sources#custom-dns'],
  ])('is taken out of %s and kept in the origin\'s storage', (landing, proof, left) => {
    window.history.replaceState(null, '', landing);
    adoptSessionProof();
    expect(sessionProof()).toBe(proof);
    expect(`${window.location.pathname}${window.location.search}${window.location.hash}`).toBe(left);
  });

  it('rides on every API call as a header and on the events stream in the query', async () => {
    window.localStorage.setItem('nimbrel-session-proof', 'p r&oof');
    const { calls } = installFetch({ 'GET /api/v1/overview': () => json(200, {}) });
    await api.overview();
    expect(calls[0].headers.get('X-Nimbrel-Session-Proof')).toBe('p r&oof');
    vi.stubGlobal('EventSource', FakeEventSource);
    subscribeStateEvents(() => undefined)();
    expect(FakeEventSource.last?.url).toBe('/api/v1/events?session_proof=p%20r%26oof');
    // The desktop's own origin holds none: its proxy proves the session.
    window.localStorage.clear();
    document.head.innerHTML = '<meta name="nimbrel-desktop-session" content="d">';
    subscribeStateEvents(() => undefined)();
    expect(FakeEventSource.last?.url).toBe('/api/v1/events?desktop_session=d');
  });

  it('comes from the LAN login\'s answer, is proven on the session check and dropped at logout', async () => {
    const { calls } = installFetch({
      'POST /api/v1/auth/login': () => json(200, { authenticated: true, local_client: false, mode: 'lan', session_proof: 'lanproof' }),
      'GET /api/v1/auth/session': () => json(200, { authenticated: true, local_client: false, mode: 'lan' }),
      'POST /api/v1/auth/logout': () => json(200, { ok: true }),
    });
    expect(await lanClient.login('correct horse battery')).toEqual({ authenticated: true, local_client: false, mode: 'lan' });
    expect(sessionProof()).toBe('lanproof');
    await lanClient.session();
    expect(calls[1].headers.get('X-Nimbrel-Session-Proof')).toBe('lanproof');
    await lanClient.logout();
    expect(calls[2].headers.get('X-Nimbrel-Session-Proof')).toBe('lanproof');
    expect(sessionProof()).toBe('');
  });
});
