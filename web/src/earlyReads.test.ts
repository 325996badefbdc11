import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { subscribeStateEvents } from './activity';
import { arrivedEarlyRead, earlyReadLife, earlyReadsAnswered, forgetEarlyRead, resetEarlyReadsForTest, startEarlyReads } from './earlyReads';
import { api, ApiError, authenticationRequiredEvent } from './release/api';
import { apiError, installFetch, json } from './testing/fakeFetch';
import { FakeEventSource } from './testing/fakeEventSource';

const overview = { status: { gateway: 'stopped' } };
const routes = () => ({
  '/api/v1/overview': () => json(200, overview),
  '/api/v1/operations': () => json(200, { operations: [] }),
  '/api/v1/device-traffic': () => json(200, { devices: [] }),
});
const asked = (fake: ReturnType<typeof installFetch>, url: string) => fake.calls.filter((c) => c.url === url).length;

beforeEach(() => {
  FakeEventSource.all = [];
  vi.stubGlobal('EventSource', FakeEventSource);
});
afterEach(() => {
  resetEarlyReadsForTest();
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

describe('the main window\'s early reads', () => {
  it('stand in once for the client\'s GET of the same address, which asks the service after that', async () => {
    const fake = installFetch(routes());
    startEarlyReads();
    expect(fake.calls.map((c) => c.url)).toEqual(['/api/v1/overview', '/api/v1/operations', '/api/v1/device-traffic']);
    expect(await api.overview()).toEqual(overview);
    expect(asked(fake, '/api/v1/overview')).toBe(1);
    await api.overview();
    expect(asked(fake, '/api/v1/overview')).toBe(2);
  });

  it.each([
    ['after their time', () => vi.setSystemTime(Date.now() + earlyReadLife + 1)],
    ['once their answer is in use', () => forgetEarlyRead('/api/v1/overview')],
  ])('are not taken %s', async (_, arrange) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    const fake = installFetch(routes());
    startEarlyReads();
    await earlyReadsAnswered(1000);
    arrange();
    expect(arrivedEarlyRead('/api/v1/overview')).toBeUndefined();
    await api.overview();
    expect(asked(fake, '/api/v1/overview')).toBe(2);
  });

  it('keep a refusal unseen until the client takes it, which then has its usual effects', async () => {
    installFetch({ ...routes(), '/api/v1/overview': () => apiError(401, 'authentication_required', 'sign in') });
    const expired = vi.fn();
    window.addEventListener(authenticationRequiredEvent, expired);
    startEarlyReads();
    await earlyReadsAnswered(1000);
    expect(expired).not.toHaveBeenCalled();
    expect(arrivedEarlyRead('/api/v1/overview')).toBeUndefined();
    const refused = await api.overview().catch((error: unknown) => error);
    expect(refused).toBeInstanceOf(ApiError);
    expect((refused as ApiError).status).toBe(401);
    expect(expired).toHaveBeenCalledTimes(1);
    window.removeEventListener(authenticationRequiredEvent, expired);
  });

  it('give a render the JSON of a successful answer as often as it looks, until it is forgotten', async () => {
    installFetch(routes());
    startEarlyReads();
    expect(arrivedEarlyRead('/api/v1/overview')).toBeUndefined();
    await earlyReadsAnswered(1000);
    expect(arrivedEarlyRead('/api/v1/overview')).toEqual(overview);
    expect(arrivedEarlyRead('/api/v1/overview')).toEqual(overview);
    forgetEarlyRead('/api/v1/overview');
    expect(arrivedEarlyRead('/api/v1/overview')).toBeUndefined();
  });

  it('are not taken by a request that changes something', async () => {
    const fake = installFetch({ ...routes(), 'PUT /api/v1/ui-preferences': () => json(200, { language: 'en' }) });
    startEarlyReads();
    await api.setUIPreferences({ language: 'en' });
    expect(fake.calls.filter((c) => c.method === 'PUT')).toHaveLength(1);
  });
});

describe('the early events stream', () => {
  it.each([
    ['before the frame subscribes', true],
    ['after the frame subscribes', false],
  ])('calls for no second overview read with its first state event, arriving %s', (_, arrivesFirst) => {
    installFetch(routes());
    startEarlyReads();
    const [early] = FakeEventSource.all;
    if (arrivesFirst) early.emit('state');
    const onState = vi.fn();
    const stop = subscribeStateEvents(onState);
    expect(FakeEventSource.all).toEqual([early]);
    if (!arrivesFirst) early.emit('state');
    expect(onState).not.toHaveBeenCalled();
    early.emit('state');
    expect(onState).toHaveBeenCalledTimes(1);
    stop();
    expect(early.closed).toBe(true);
  });

  it('is closed when no frame takes it in time, and the frame then opens its own', () => {
    vi.useFakeTimers();
    installFetch(routes());
    startEarlyReads();
    const [early] = FakeEventSource.all;
    vi.advanceTimersByTime(earlyReadLife + 1);
    expect(early.closed).toBe(true);
    const onState = vi.fn();
    const stop = subscribeStateEvents(onState);
    expect(FakeEventSource.all).toHaveLength(2);
    FakeEventSource.all[1].emit('state');
    expect(onState).toHaveBeenCalledTimes(1);
    stop();
  });
});
