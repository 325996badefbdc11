// The main window's first reads, asked by the page's entry before the UI library has loaded: the
// overview, the operations and the device traffic, and the events stream. Asked by the frame once
// it has rendered, each would wait for the chunks, the session's answer and the first render; asked
// here they are answered by the time the frame draws, and its first frame shows their data.
//
// An early read stands in for the same GET of the REST client, once, and only a moment after it
// was asked: a later request asks the service again. Nothing of an answer is looked at until the
// client takes it, so a refused one (401, a session that has just expired) has the client's usual
// effects then, not before.
import { desktopHeaders, desktopSecret, isDesktop } from './desktop';
import { sessionProofHeaders, withSessionProofQuery } from './sessionProof';

// How long an early read or the early stream stays good for the client to take.
export const earlyReadLife = 2000;

// The reads, with the time limit the client gives each (the operations list has one).
const earlyReadPaths: Array<[string, number | undefined]> = [
  ['/api/v1/overview', undefined],
  ['/api/v1/operations', 5000],
  ['/api/v1/device-traffic', undefined],
];

// An answer read whole, so that a taker can look at it at once.
interface EarlyAnswer {
  status: number;
  statusText: string;
  body: string;
}

interface EarlyRead {
  asked: number;
  answer: Promise<EarlyAnswer>;
  arrived?: EarlyAnswer;
}

const reads = new Map<string, EarlyRead>();
let events: { url: string; source: EventSource; asked: number; sawState: boolean } | null = null;
let eventsExpiry: ReturnType<typeof setTimeout> | undefined;

// The events stream's address for this window.
export function stateEventsURL(): string {
  return withSessionProofQuery(isDesktop()
    ? `/api/v1/events?desktop_session=${encodeURIComponent(desktopSecret())}`
    : '/api/v1/events');
}

// EventSource.CLOSED, spelled out: a stand-in for the class need not carry its constants.
const closedState = 2;
const fresh = (asked: number) => Date.now() - asked <= earlyReadLife;

export function startEarlyReads(): void {
  const headers = { ...desktopHeaders(), ...sessionProofHeaders(), 'Content-Type': 'application/json' };
  for (const [path, limit] of earlyReadPaths) {
    const signal = limit === undefined ? undefined : AbortSignal.timeout(limit);
    const read: EarlyRead = {
      asked: Date.now(),
      answer: fetch(path, { credentials: 'same-origin', headers, signal }).then(async (reply) => ({
        status: reply.status,
        statusText: reply.statusText,
        body: await reply.text(),
      })),
    };
    read.answer.then(
      (answer) => {
        read.arrived = answer;
      },
      // Seen by whoever takes the read; until then it is no unhandled rejection.
      () => undefined,
    );
    reads.set(path, read);
  }
  // A hidden window opens no stream (the frame opens it once the window is shown).
  if (typeof window.EventSource === 'function' && !document.hidden) {
    const url = stateEventsURL();
    const opened = { url, source: new EventSource(url), asked: Date.now(), sawState: false };
    opened.source.addEventListener('state', () => {
      opened.sawState = true;
    });
    events = opened;
    // A stream no frame takes (an expired session, a start-up that failed) is not left open.
    eventsExpiry = setTimeout(() => {
      if (events === opened) dropEarlyEvents();
    }, earlyReadLife);
  }
}

function takeRead(url: string): EarlyRead | undefined {
  const read = reads.get(url);
  if (!read) return undefined;
  reads.delete(url);
  return fresh(read.asked) ? read : undefined;
}

const asResponse = (answer: EarlyAnswer) =>
  new Response(answer.status === 204 ? null : answer.body, { status: answer.status, statusText: answer.statusText });

// The early answer to a GET of `url`, taken: the next request asks the service.
export function takeEarlyRead(url: string): Promise<Response> | undefined {
  return takeRead(url)?.answer.then(asResponse);
}

// The JSON of an early read that has already been answered successfully, left in place (a render
// may look more than once; `forgetEarlyRead` takes it); undefined while it is under way or when it
// failed, so that the client's request sees that.
export function arrivedEarlyRead(url: string): unknown {
  const read = reads.get(url);
  const arrived = read?.arrived;
  if (!read || !arrived || !fresh(read.asked) || arrived.status < 200 || arrived.status > 299) return undefined;
  try {
    return JSON.parse(arrived.body);
  } catch {
    return undefined;
  }
}

// Takes an early read unseen: its answer is in use already.
export function forgetEarlyRead(url: string): void {
  reads.delete(url);
}

// Resolves once every early read has been answered (or failed), or after `limit` ms.
export function earlyReadsAnswered(limit: number): Promise<void> {
  const answers = [...reads.values()].map((read) => read.answer.then(() => undefined, () => undefined));
  if (answers.length === 0) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limit);
    Promise.all(answers).then(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

// The early events stream for `url`, taken. `covered`: its first state event is still to come, and
// the overview read asked with it stands for that event.
export function takeEarlyEvents(url: string): { source: EventSource; covered: boolean } | undefined {
  const taken = events;
  if (!taken) return undefined;
  events = null;
  clearTimeout(eventsExpiry);
  if (taken.url !== url || !fresh(taken.asked) || taken.source.readyState === closedState) {
    taken.source.close();
    return undefined;
  }
  return { source: taken.source, covered: !taken.sawState };
}

function dropEarlyEvents(): void {
  events?.source.close();
  events = null;
  clearTimeout(eventsExpiry);
}

export function resetEarlyReadsForTest(): void {
  reads.clear();
  dropEarlyEvents();
}
