import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from './release/api';
import { lanClient, takeArrivedSession } from './select/lan';
import { askSessionEarly } from './signIn';
import { apiError, installFetch, json } from './testing/fakeFetch';

const sessionCalls = (calls: Array<{ url: string }>) => calls.filter((c) => c.url === '/api/v1/auth/session').length;
const arrival = () => new Promise((resolve) => setTimeout(resolve, 0));

beforeEach(() => window.localStorage.clear());
afterEach(() => vi.unstubAllGlobals());

describe('the session question the entry asks early', () => {
  it.each([
    ['the loopback listener', json(200, { mode: 'local' }), { mode: 'local' }],
    ['a signed-in LAN browser', json(200, { mode: 'lan', authenticated: true, local_client: false }), { mode: 'lan', authenticated: true, local_client: false }],
  ])('lets the first render start signed in on %s, and a later check asks again', async (_, reply, session) => {
    const { calls } = installFetch({ '/api/v1/auth/session': () => reply.clone() });
    askSessionEarly();
    await arrival();
    expect(takeArrivedSession()).toEqual(session);
    expect(takeArrivedSession()).toBeUndefined();
    expect(await lanClient.session()).toEqual(session);
    expect(sessionCalls(calls)).toBe(2);
  });

  it('leaves any other answer to the sign-in page\'s own check, which asks no second time', async () => {
    const { calls } = installFetch({ '/api/v1/auth/session': () => json(200, { mode: 'lan', authenticated: false, local_client: false }) });
    askSessionEarly();
    await arrival();
    expect(takeArrivedSession()).toBeUndefined();
    expect(await lanClient.session()).toEqual({ mode: 'lan', authenticated: false, local_client: false });
    expect(sessionCalls(calls)).toBe(1);

    installFetch({ '/api/v1/auth/session': () => apiError(503, 'lan_unavailable', 'unavailable') });
    askSessionEarly();
    await arrival();
    expect(takeArrivedSession()).toBeUndefined();
    const failure = await lanClient.session().catch((error: unknown) => error);
    expect(failure).toBeInstanceOf(ApiError);
    expect((failure as ApiError).code).toBe('lan_unavailable');
  });

  it('is shared with the sign-in page\'s check while it is under way, and carries the session proof', async () => {
    window.localStorage.setItem('nimbrel-session-proof', 'proof');
    let answer: (reply: Response) => void = () => undefined;
    const { calls } = installFetch({ '/api/v1/auth/session': () => new Promise<Response>((resolve) => (answer = resolve)) });
    askSessionEarly();
    expect(takeArrivedSession()).toBeUndefined();
    const checked = lanClient.session();
    answer(json(200, { mode: 'local' }));
    expect(await checked).toEqual({ mode: 'local' });
    expect(sessionCalls(calls)).toBe(1);
    expect(calls[0].headers.get('X-Nimbrel-Session-Proof')).toBe('proof');
  });
});
