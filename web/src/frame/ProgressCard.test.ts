import { describe, expect, it } from 'vitest';
import type { TrackedOperation } from '../release/operations';
import { cardOperation, isUncertain } from './ProgressCard';

const t0 = Date.parse('2026-03-01T10:00:00Z');
const at = (s: number) => new Date(t0 + s * 1000).toISOString();
const op = (id: string, created: number, changes: Partial<TrackedOperation> = {}): TrackedOperation => ({
  id, kind: 'start', state: 'running', created_at: at(created), updated_at: at(created), connection: 'connected', ...changes,
});

describe('which operation the progress card shows', () => {
  it.each<[string, TrackedOperation[], number, string | null]>([
    ['the newest running one before a newer finished one', [op('a', 0), op('b', 5, { state: 'failed' })], 10, 'a'],
    ['the newest of all when none runs', [op('a', 0, { state: 'failed' }), op('b', 5, { state: 'failed' })], 10, 'b'],
    ['nothing when the newest is dismissed', [op('a', 0, { state: 'failed', dismissed: true })], 10, null],
    ['a dismissed running one gives way to the newest', [op('a', 0, { dismissed: true }), op('b', 5, { state: 'failed' })], 10, 'b'],
    ['a success for 6 s', [op('a', 0, { state: 'succeeded', updated_at: at(4) })], 10, 'a'],
    ['no success older than 6 s', [op('a', 0, { state: 'succeeded', updated_at: at(3) })], 10, null],
    ['a failure for good', [op('a', 0, { state: 'failed', updated_at: at(0) })], 1000, 'a'],
    ['nothing for an empty list', [], 0, null],
  ])('%s', (_name, list, now, shown) => {
    expect(cardOperation(list, t0 + now * 1000)?.id ?? null).toBe(shown);
  });
});

describe('uncertain operations', () => {
  it.each<[string, TrackedOperation, number, boolean]>([
    ['connected and young', op('a', 0), 10, false],
    ['reconnecting', op('a', 0, { connection: 'reconnecting' }), 10, true],
    ['unknown', op('a', 0, { connection: 'unknown' }), 10, true],
    ['180 s without news', op('a', 0), 180, true],
    ['a finished one never', op('a', 0, { state: 'failed', connection: 'unknown' }), 500, false],
  ])('%s', (_name, operation, now, uncertain) => {
    expect(isUncertain(operation, t0 + now * 1000)).toBe(uncertain);
  });
});
