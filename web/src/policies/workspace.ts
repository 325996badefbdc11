// The policy workspace as the policies page uses it: reads where only the newest may land, selections
// and tests queued one after another, delay tests sent in batches and streamed back name by name.
import type { HealthProxy } from '../devices/model';
import { batches, uniqueNames } from '../devices/health';

export interface WorkspaceGroup {
  name: string;
  type: string;
  selected: string;
  options: string[];
}

export interface WorkspaceSnapshot {
  mode: string;
  groups: WorkspaceGroup[];
  health: { schema_version: number; test_url: string; proxies: HealthProxy[] };
}

const text = (v: unknown) => (typeof v === 'string' ? v : '');
const array = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export function normalizeWorkspace(raw: unknown): WorkspaceSnapshot {
  const r = (raw ?? {}) as Record<string, unknown>;
  const health = (r.health ?? {}) as Record<string, unknown>;
  return {
    mode: text(r.mode),
    groups: array(r.groups).map((g) => {
      const x = (g ?? {}) as Record<string, unknown>;
      return { name: text(x.name), type: text(x.type), selected: text(x.selected), options: array(x.options).map(text) };
    }),
    health: {
      schema_version: typeof health.schema_version === 'number' ? health.schema_version : 1,
      test_url: text(health.test_url),
      proxies: array(health.proxies) as HealthProxy[],
    },
  };
}

// "device/<id>/<slot>" names the device; other "device/" groups are device groups without one.
export function deviceOfGroup(name: string): string | undefined {
  const parts = name.split('/');
  return parts.length === 3 && parts[0] === 'device' && parts[1] ? parts[1] : undefined;
}
export const isDeviceGroup = (name: string) => name.startsWith('device/');

// The core lists its groups by name; its GLOBAL group holds them in the profile's order, which is
// the order the profile's author meant (the main group first). Groups GLOBAL does not name follow
// by name, GLOBAL itself last. Device groups are the gateway's own: they stay out of the options of
// the profile's groups, where choosing one would route through another device's exits.
export function orderGroups(groups: readonly WorkspaceGroup[]): WorkspaceGroup[] {
  const global = groups.find((g) => g.name === 'GLOBAL');
  const rank = new Map((global?.options ?? []).map((name, index) => [name, index] as const));
  const position = (g: WorkspaceGroup) => (g === global ? Number.MAX_SAFE_INTEGER : rank.get(g.name) ?? rank.size);
  return groups
    .map((g, index) => ({ g, index }))
    .sort((a, b) => position(a.g) - position(b.g) || a.index - b.index)
    .map(({ g }) => (isDeviceGroup(g.name) ? g : { ...g, options: g.options.filter((o) => !isDeviceGroup(o)) }));
}

export type WorkspaceCall = (body: unknown, stream?: { onResult?: (r: unknown) => void; signal?: AbortSignal }) => Promise<unknown>;

export interface WorkspaceEvents {
  snapshot: (s: WorkspaceSnapshot | null) => void;
  error: (message: string) => void;
  testing: (names: ReadonlySet<string>) => void;
}

// One client per page. Mutations wait for each other; a read waits for the queue to drain; only the
// newest read lands.
export class WorkspaceClient {
  private snapshot: WorkspaceSnapshot | null = null;
  private queue: Promise<unknown> = Promise.resolve();
  private pendingMutations = 0;
  private readNumber = 0;
  private reading = false;
  private testingOwners = new Map<string, number>();
  private nextRun = 1;
  private abort = new AbortController();

  constructor(private readonly call: WorkspaceCall, private readonly events: WorkspaceEvents) {}

  get current() {
    return this.snapshot;
  }
  get busy() {
    return this.reading || this.pendingMutations > 0;
  }
  testingNames(): ReadonlySet<string> {
    return new Set(this.testingOwners.keys());
  }

  private set(next: WorkspaceSnapshot | null) {
    this.snapshot = next;
    this.events.snapshot(next);
  }

  async read(): Promise<void> {
    const number = ++this.readNumber;
    this.reading = true;
    try {
      while (this.pendingMutations > 0) await this.queue;
      const reply = normalizeWorkspace(await this.call({ action: 'read' }));
      if (number === this.readNumber) this.set(reply);
    } catch (error) {
      if (number === this.readNumber) this.events.error(error instanceof Error ? error.message : String(error));
    } finally {
      if (number === this.readNumber) this.reading = false;
    }
  }

  private enqueue<T>(work: () => Promise<T>): Promise<T> {
    this.pendingMutations++;
    const run = this.queue.then(work);
    // The queue itself never rejects: a failure belongs to the caller of that mutation alone.
    this.queue = run.then(
      () => this.pendingMutations--,
      () => this.pendingMutations--,
    );
    return run;
  }

  select(group: string, policy: string): Promise<WorkspaceSnapshot> {
    return this.enqueue(async () => {
      try {
        const reply = normalizeWorkspace(await this.call({ action: 'select', group, policy }));
        this.set(reply);
        return reply;
      } catch (error) {
        this.set(null);
        this.events.error(error instanceof Error ? error.message : String(error));
        throw error;
      }
    });
  }

  // Tests the names not already under test; each result lands in the snapshot as it arrives.
  test(names: readonly string[]): Promise<void> {
    const run = this.nextRun++;
    const mine = uniqueNames(names).filter((n) => !this.testingOwners.has(n));
    if (mine.length === 0) return Promise.resolve();
    for (const n of mine) this.testingOwners.set(n, run);
    this.events.testing(this.testingNames());
    const release = (name: string) => {
      if (this.testingOwners.get(name) === run) this.testingOwners.delete(name);
    };
    return this.enqueue(async () => {
      try {
        for (const batch of batches(mine)) {
          if (this.abort.signal.aborted) break;
          const reply = await this.call({ action: 'test', names: batch }, {
            signal: this.abort.signal,
            onResult: (result) => {
              this.mergeResult(result as HealthProxy);
              release((result as HealthProxy).name);
              this.events.testing(this.testingNames());
            },
          });
          if (reply) this.set(normalizeWorkspace(reply));
        }
      } catch (error) {
        if (!this.abort.signal.aborted) this.events.error(error instanceof Error ? error.message : String(error));
      } finally {
        for (const n of mine) release(n);
        this.events.testing(this.testingNames());
      }
    });
  }

  private mergeResult(result: HealthProxy) {
    if (!this.snapshot || !result?.name) return;
    const proxies = [...this.snapshot.health.proxies];
    const index = proxies.findIndex((p) => p.name === result.name);
    const merged = { ...(index >= 0 ? proxies[index] : { name: result.name }), ...pick(result) };
    if (index >= 0) proxies[index] = merged;
    else proxies.push(merged);
    this.set({ ...this.snapshot, health: { ...this.snapshot.health, proxies } });
  }

  dispose() {
    this.abort.abort();
    this.readNumber++;
  }
}

function pick(result: HealthProxy): Partial<HealthProxy> {
  const out: Partial<HealthProxy> = {};
  if (result.status !== undefined) out.status = result.status;
  if (result.delay_ms !== undefined) out.delay_ms = result.delay_ms;
  if (result.tested_at !== undefined) out.tested_at = result.tested_at;
  out.error = result.error ?? '';
  return out;
}
