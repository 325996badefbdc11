// Starts the real control service for a test: an ephemeral loopback port, a temporary store, the
// example configuration. Gives its base URL, the one-time link it printed, and a way to mint more.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

export async function startControl({ binary, config }) {
  const store = mkdtempSync(join(tmpdir(), 'nimbrel-gui-store-'));
  const port = await freePort();
  const child = spawn(binary, ['-config', config, '-addr', `127.0.0.1:${port}`, '-store', store,
    '-helper-socket', join(store, 'no-helper.sock')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => (output += d));
  const printedLink = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`nimbrel-control did not start:\n${output}`)), 15000);
    child.stdout.on('data', (d) => {
      output += d;
      const match = /Open Web GUI: (\S+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`nimbrel-control exited with ${code}:\n${output}`));
    });
  });
  const base = `http://127.0.0.1:${port}`;
  // The service listens before it prints the link; wait until it answers all the same.
  for (let i = 0; i < 50; i++) {
    try {
      await fetch(`${base}/api/v1/auth/session`);
      break;
    } catch {
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  const token = () => readFileSync(join(store, 'control-token'), 'utf8').trim();
  return {
    base,
    printedLink,
    // A request with the control token, as a program of the user would send it.
    call(method, path, body) {
      return fetch(`${base}${path}`, {
        method,
        headers: { Authorization: `Bearer ${token()}`, 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    },
    // `page` is a page name ("devices"); the service sends the browser there.
    async bootstrapLink(page = 'dashboard') {
      const reply = await this.call('POST', '/api/v1/session/bootstrap', { path: page });
      if (reply.status !== 201) throw new Error(`bootstrap: ${reply.status} ${await reply.text()}`);
      return (await reply.json()).url;
    },
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => child.once('exit', resolve));
      }
      rmSync(store, { recursive: true, force: true });
    },
  };
}
