// Starts the real control service for a test: an ephemeral loopback port, a temporary store, the
// example configuration. Gives its base URL, the one-time link it printed, a way to mint more, and
// a way to turn on its LAN listener.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

async function freePort(host = '127.0.0.1') {
  const server = createServer();
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, host, resolve);
  });
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// `helperSocket` names a running root helper's socket; without one, privileged actions fail.
export async function startControl({ binary, config, helperSocket }) {
  const store = mkdtempSync(join(tmpdir(), 'nimbrel-gui-store-'));
  const port = await freePort();
  const child = spawn(binary, ['-config', config, '-addr', `127.0.0.1:${port}`, '-store', store,
    '-helper-socket', helperSocket ?? join(store, 'no-helper.sock')], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stderr.on('data', (d) => (output += d));
  const printedLink = await new Promise((resolve, reject) => {
    // A service that did not start is ended, or its open pipes would keep the test program alive.
    // The sanitized program alone takes seconds to load on a busy machine, so it gets 45 s.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`nimbrel-control did not start:\n${output}`));
    }, 45000);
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
    // What the service wrote so far, both streams, for a failed test's evidence.
    log: () => output,
    // A request with the control token, as a program of the user would send it.
    call(method, path, body, headers = {}) {
      return fetch(`${base}${path}`, {
        method,
        headers: { Authorization: `Bearer ${token()}`, 'Content-Type': 'application/json', ...headers },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
    },
    // `page` is a page name ("devices"); the service sends the browser there.
    async bootstrapLink(page = 'dashboard') {
      const reply = await this.call('POST', '/api/v1/session/bootstrap', { path: page });
      if (reply.status !== 201) throw new Error(`bootstrap: ${reply.status} ${await reply.text()}`);
      return (await reply.json()).url;
    },
    // Turns on the LAN listener with `password`, on the first address the service offers for it (the
    // machine's private IPv4 addresses, as its settings page lists them) and a port free there.
    // Gives the listener's base URL and address, or null when the machine has no such address.
    async enableLAN(password) {
      const current = await this.call('GET', '/api/v1/lan-access');
      if (current.status !== 200) throw new Error(`lan-access: ${current.status} ${await current.text()}`);
      const { revision, addresses } = await current.json();
      const address = addresses[0];
      if (!address) return null;
      const port = await freePort(address.ipv4);
      const reply = await this.call('PUT', '/api/v1/lan-access',
        { enabled: true, interface: address.interface, ipv4: address.ipv4, prefix_len: address.prefix_len, port, password },
        { 'If-Match': `"${revision}"` });
      const saved = await reply.json();
      if (reply.status !== 200 || saved.state !== 'listening') {
        throw new Error(`enabling LAN access on ${address.ipv4}:${port}: ${reply.status} ${JSON.stringify(saved)}`);
      }
      return { ...address, port, url: saved.url.replace(/\/$/, '') };
    },
    // A service that does not stop on SIGTERM is a fault of its own: after a minute it is killed,
    // so the test ends, and the failure names the hang and carries the end of its log.
    async stop() {
      let hung = false;
      if (child.exitCode === null && child.signalCode === null) {
        const exited = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        let timer;
        hung = await Promise.race([
          exited.then(() => false),
          new Promise((resolve) => (timer = setTimeout(() => resolve(true), 60000))),
        ]);
        clearTimeout(timer);
        if (hung) {
          child.kill('SIGKILL');
          await exited;
        }
      }
      rmSync(store, { recursive: true, force: true });
      if (hung) throw new Error(`nimbrel-control did not stop within 60 s of SIGTERM; its log ends:\n${output.slice(-8000)}`);
    },
  };
}
