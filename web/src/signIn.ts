// The sign-in's requests. They stay out of the GUI's request rules: no desktop header, and no 401
// event, since a refused password is not an expired session. The session question of a browser tab
// is asked by the page's entry, before the UI library has loaded: on the loopback listener its
// answer is all the main window waits for, and it has mostly arrived by the time the tab renders.
import { sessionProofHeaders } from './sessionProof';

// An answer read whole: status and the JSON body (undefined when there was none).
export interface SignInReply {
  ok: boolean;
  status: number;
  body: unknown;
}

export async function signInFetch(path: string, init: RequestInit = {}): Promise<SignInReply> {
  const reply = await fetch(`/api/v1${path}`, {
    ...init,
    credentials: 'same-origin',
    cache: 'no-store',
    headers: { 'Content-Type': 'application/json', ...sessionProofHeaders() },
  });
  let body: unknown;
  try {
    body = await reply.json();
  } catch {
    body = undefined;
  }
  return { ok: reply.ok, status: reply.status, body };
}

// Whether a session answer lets a browser tab go straight to the main window: the loopback listener
// always does, the LAN listener once signed in.
export function grantsSession(reply: SignInReply): boolean {
  const body = reply.ok ? (reply.body as { mode?: unknown; authenticated?: unknown } | undefined) : undefined;
  return body?.mode === 'local' || (body?.mode === 'lan' && body.authenticated === true);
}

let early: Promise<SignInReply> | null = null;
let arrived: SignInReply | undefined;

export function askSessionEarly(): void {
  const asked = signInFetch('/auth/session');
  early = asked;
  asked.then(
    (reply) => {
      if (early === asked) arrived = reply;
    },
    // A failure is seen by whoever takes the answer; until then it is no unhandled rejection.
    () => undefined,
  );
}

// The early answer serves the first question only: a retry asks the service again.
export function sessionReply(): Promise<SignInReply> {
  const reply = early ?? signInFetch('/auth/session');
  early = null;
  arrived = undefined;
  return reply;
}

// The early answer if it has arrived; it stays there for sessionReply to take.
export function arrivedSessionReply(): SignInReply | undefined {
  return arrived;
}

// The early question's answer as a promise, left in place for sessionReply; null when none was asked.
export function earlySessionReply(): Promise<SignInReply> | null {
  return early;
}
