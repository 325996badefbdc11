// A small stand-in for the control service's password-protected LAN listener: the GUI's built
// files with the service's security headers, and the sign-in endpoints with a session cookie. It
// listens on loopback only, and serves the browser tests on a machine without a private IPv4
// address, where the real LAN listener has nowhere to bind.
// With mode "local" it answers like the loopback listener with a session (the benchmark's server).
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize } from 'node:path';

const securityHeaders = {
  'X-Content-Type-Options': 'nosniff',
  'X-Frame-Options': 'DENY',
  'Referrer-Policy': 'no-referrer',
  'Content-Security-Policy': "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'",
};
const types = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png' };

export async function startFakeLan({ dist, password, mode = 'lan' }) {
  // Session token to the proof the login answer hands the page; both must come back.
  const sessions = new Map();
  let language = '';
  const signedIn = (req) => {
    if (mode === 'local') return true;
    const cookie = /(?:^|;\s*)nimbrel_lan_session=([0-9a-f]+)/.exec(req.headers.cookie ?? '');
    const url = new URL(req.url, 'http://x');
    const proof = req.headers['x-nimbrel-session-proof'] ?? (url.pathname === '/api/v1/events' ? url.searchParams.get('session_proof') : '');
    return Boolean(cookie && proof && sessions.get(cookie[1]) === proof);
  };
  const send = (res, status, body, headers = {}) => {
    res.writeHead(status, { ...securityHeaders, ...headers });
    res.end(body);
  };
  const json = (res, status, value, headers = {}) => send(res, status, `${JSON.stringify(value)}\n`, { 'Content-Type': 'application/json', ...headers });
  const error = (res, status, code, message) => json(res, status, { schema_version: 1, error: { code, message } });
  const readBody = (req) => new Promise((resolve) => {
    let data = '';
    req.on('data', (c) => (data += c));
    req.on('end', () => resolve(data));
  });

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const path = url.pathname;
    if (path === '/api/v1/auth/session') {
      const session = mode === 'local' ? { mode: 'local' } : { mode: 'lan', authenticated: signedIn(req), local_client: false };
      return json(res, 200, session, { 'Cache-Control': 'no-store' });
    }
    if (path === '/api/v1/auth/login' && req.method === 'POST') {
      const body = JSON.parse((await readBody(req)) || '{}');
      if (body.password !== password) return error(res, 401, 'password_incorrect', 'password is incorrect');
      const id = randomBytes(32).toString('hex');
      const proof = randomBytes(32).toString('hex');
      sessions.set(id, proof);
      return json(res, 200, { mode: 'lan', authenticated: true, local_client: false, session_proof: proof }, {
        'Set-Cookie': `nimbrel_lan_session=${id}; Path=/; HttpOnly; SameSite=Strict`,
      });
    }
    if (path.startsWith('/api/')) {
      if (!signedIn(req)) return error(res, 401, 'authentication_required', 'authentication required');
      if (path === '/api/v1/overview') {
        return json(res, 200, {
          schema_version: 1,
          status: { gateway: 'stopped', runtime_state: '' },
          presentation: { state: 'stopped', busy: false, config_pending: false, diagnosis_warning: false },
          recovery: { stage: 'idle', required: false },
          sleep_prevention: { enabled: false, active: false },
          ui_preferences: { language },
        });
      }
      if (path === '/api/v1/ui-preferences') {
        if (req.method === 'PUT') language = JSON.parse((await readBody(req)) || '{}').language ?? '';
        return json(res, 200, { schema_version: 1, language });
      }
      if (path === '/api/v1/operations') return json(res, 200, { operations: [] });
      if (path === '/api/v1/events') {
        res.writeHead(200, { ...securityHeaders, 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
        res.write(': ready\n\n');
        return undefined;
      }
      return send(res, 404, '404 page not found\n', { 'Content-Type': 'text/plain; charset=utf-8' });
    }
    const file = normalize(path).replace(/^\/+/, '');
    const target = file && !file.startsWith('..') ? join(dist, file) : join(dist, 'index.html');
    try {
      return send(res, 200, await readFile(target), { 'Content-Type': types[extname(target)] ?? 'application/octet-stream' });
    } catch {
      return send(res, 200, await readFile(join(dist, 'index.html')), { 'Content-Type': types['.html'] });
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => {
      server.closeAllConnections();
      server.close(resolve);
    }),
  };
}
