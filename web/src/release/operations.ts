// The client side of long operations: every gateway action, probe and configuration save stays on
// screen until its outcome is confirmed by the control service. An answer that got lost on the way
// is shown as "not confirmed" and re-checked, never as a failure, so the user does not repeat an
// action that may already have happened.
import { pollWhileActive } from '../activity';
import { translate } from '../i18n';
import { ApiError, fetchOperation, fetchOperations, isUncertainFailure, requestJSON } from './rest';
import type { Operation, OperationState } from './rest';

export type { Operation, OperationState } from './rest';
export type OperationConnection = 'connected' | 'reconnecting' | 'unknown';

export interface TrackedOperation extends Operation {
  connection: OperationConnection;
  dismissed?: boolean;
}

export type OperationUpdate = Partial<Operation> & { id: string };

const listLimit = 20;
export const operationWaitLimit = 180000;
const pollDelay = 500;
const notCreatedGrace = 3000;

let operations: TrackedOperation[] = [];
const listeners = new Set<() => void>();
const announced = new Map<string, Set<string>>();
const waits = new Map<string, Promise<TrackedOperation>>();

export const unknownOutcomeMessage = '操作结果尚未确认，请勿重复执行；可在全局进度卡重新查询状态。';

export class OperationStatusUnknownError extends Error {
  constructor() {
    super(translate(unknownOutcomeMessage));
    this.name = 'OperationStatusUnknownError';
  }
}

export function newOperationId(): string {
  if (typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

const finished = (state: OperationState | undefined) => state === 'succeeded' || state === 'failed';
const time = (text: string | undefined) => (text ? Date.parse(text) : Number.NaN);
const find = (id: string) => operations.find((op) => op.id === id);

function setList(next: TrackedOperation[]) {
  operations = next;
  for (const id of [...announced.keys()]) if (!next.some((op) => op.id === id)) announced.delete(id);
  for (const listener of [...listeners]) listener();
}

export function mergeOperation(record: OperationUpdate): void {
  const known = find(record.id);
  if (known) {
    if (finished(known.state) && record.state === 'running') return;
    if (known.state === 'running' && record.state === 'running' && known.updated_at && record.updated_at
      && time(record.updated_at) < time(known.updated_at)) return;
  }
  const updatedAt = record.updated_at
    ?? (finished(record.state) && known?.state === 'running' ? new Date().toISOString() : known?.updated_at);
  const merged = { ...known, ...record, updated_at: updatedAt, connection: 'connected' } as TrackedOperation;
  if (known) setList(operations.map((op) => (op.id === record.id ? merged : op)));
  else setList([...operations, merged].slice(-listLimit));
}

export function setOperationConnection(id: string, connection: OperationConnection): void {
  const known = find(id);
  if (!known || known.state !== 'running' || known.connection === connection) return;
  setList(operations.map((op) => (op.id === id ? { ...op, connection } : op)));
}

export function dismissOperation(id: string): void {
  if (!find(id)) return;
  setList(operations.map((op) => (op.id === id ? { ...op, dismissed: true } : op)));
}

export function clearOperations(): void {
  announced.clear();
  setList([]);
}

export function subscribeOperations(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function operationsSnapshot(): TrackedOperation[] {
  return operations;
}

export function noticeOnce(id: string, code: string): boolean {
  if (!find(id)) return false;
  let codes = announced.get(id);
  if (!codes) announced.set(id, (codes = new Set()));
  if (codes.has(code)) return false;
  codes.add(code);
  return true;
}

const failureOf = (op: TrackedOperation | Operation) =>
  new ApiError(409, 'operation_failed', op.error || `${op.kind} failed`);

// Sleeps `ms`, or less when the operation's outcome reaches the list another way (the resync, a
// second wait): the page that waits learns the outcome in the same moment as the progress card, so
// its own notice takes the card's place before the card's "finished" is ever drawn.
function sleepUnlessFinished(id: string, ms: number): Promise<void> {
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      unsubscribe();
      resolve();
    };
    const timer = setTimeout(done, ms);
    const unsubscribe = subscribeOperations(() => {
      if (finished(find(id)?.state)) done();
    });
  });
}

export function waitForOperation(id: string, limit = operationWaitLimit): Promise<TrackedOperation> {
  const pending = waits.get(id);
  if (pending) return pending;
  const wait = (async () => {
    const began = Date.now();
    while (Date.now() - began < limit) {
      const known = find(id);
      if (known?.state === 'succeeded') return known;
      if (known?.state === 'failed') throw failureOf(known);
      // Until the service has answered the request it may not have made the record yet: a read
      // then only finds it missing. The reads begin with the answer, or once the request has
      // taken longer than the service needs to make the record.
      if (known?.phase === 'submitting' && Date.now() - (time(known.created_at) || began) < notCreatedGrace) {
        await sleepUnlessFinished(id, pollDelay);
        continue;
      }
      try {
        mergeOperation(await fetchOperation(id));
        const now = find(id);
        if (now?.state === 'succeeded') return now;
        if (now?.state === 'failed') throw failureOf(now);
      } catch (error) {
        if (error instanceof ApiError && error.code === 'operation_failed') throw error;
        if (error instanceof ApiError && error.status === 401) {
          setOperationConnection(id, 'unknown');
          throw error;
        }
        const current = find(id);
        const young = Date.now() - (time(current?.created_at) || began) < notCreatedGrace;
        const notCreatedYet = error instanceof ApiError && error.status === 404 && current?.phase === 'submitting' && young;
        if (!notCreatedYet) setOperationConnection(id, 'reconnecting');
      }
      await sleepUnlessFinished(id, pollDelay);
    }
    setOperationConnection(id, 'unknown');
    throw new OperationStatusUnknownError();
  })();
  waits.set(id, wait);
  const forget = () => {
    if (waits.get(id) === wait) waits.delete(id);
  };
  wait.then(forget, forget);
  return wait;
}

export async function trackOperation(kind: string, url: string, init: RequestInit, idempotent: boolean): Promise<unknown> {
  const id = newOperationId();
  const now = new Date().toISOString();
  mergeOperation({ id, kind, state: 'running', phase: 'submitting', created_at: now, updated_at: now, phase_started_at: now });
  const headers = new Headers(init.headers);
  headers.set(idempotent ? 'Idempotency-Key' : 'X-Nimbrel-Operation-ID', id);
  waitForOperation(id).catch(() => undefined);
  try {
    const reply = await requestJSON(url, { ...init, headers });
    if (idempotent) {
      mergeOperation({ ...(reply as Operation), id });
    } else {
      mergeOperation({ id, kind, state: 'succeeded' });
      fetchOperation(id).then(mergeOperation, () => undefined);
    }
    return reply;
  } catch (error) {
    if (!isUncertainFailure(error)) {
      mergeOperation({ id, kind, state: 'failed', error: (error as Error).message });
      throw error;
    }
    setOperationConnection(id, 'unknown');
    throw new OperationStatusUnknownError();
  }
}

const resyncInterval = 4000;

// Follows operations that other windows (or an earlier page) started, and re-checks the ones whose
// outcome this page could not confirm.
export function resyncOperations(): () => void {
  return pollWhileActive(async () => {
    const reply = await fetchOperations();
    for (const record of reply.operations ?? []) {
      if (finished(record.state) && !find(record.id)) continue;
      mergeOperation(record);
      if (record.state !== 'running') continue;
      const since = time(record.updated_at) || time(record.created_at);
      if (Date.now() - since < operationWaitLimit) waitForOperation(record.id).catch(() => undefined);
      else setOperationConnection(record.id, 'unknown');
    }
  }, resyncInterval);
}
