// Starts the real velmo program under the test display and drives its page over the DevTools
// protocol. Every instance gets its own temporary home, data directory, key file and web-view
// folder, and a free loopback port for remote debugging.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

export const velmoBin = process.env.VELMO_BIN;
if (!velmoBin) throw new Error('VELMO_BIN must name the built velmo program (run.sh sets it)');

export function tempDir(prefix = 'velmo-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Polls `check` until it returns a truthy value or the deadline passes.
export async function waitFor(check, { timeout = 30000, interval = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}

// The environment of one instance. `overrides` values of undefined remove a variable.
export function instanceEnv(root, port, overrides = {}) {
  const env = { ...process.env };
  for (const k of Object.keys(env)) if (k.startsWith('VELMO_') || k.startsWith('XDG_')) delete env[k];
  Object.assign(env, {
    HOME: path.join(root, 'home'),
    XDG_CONFIG_HOME: path.join(root, 'home/.config'),
    XDG_DATA_HOME: path.join(root, 'home/.local/share'),
    XDG_CACHE_HOME: path.join(root, 'home/.cache'),
    XDG_RUNTIME_DIR: path.join(root, 'runtime'),
    VELMO_DATA: path.join(root, 'data'),
    VELMO_KEYSTORE: 'file',
    VELMO_KEYFILE: path.join(root, 'keyfile'),
    VELMO_WEBVIEW_DATA: path.join(root, 'webview'),
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  });
  // Chromium refuses its sandbox as root; anywhere else it stays on.
  if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  else delete env.QTWEBENGINE_DISABLE_SANDBOX;
  for (const [k, v] of Object.entries(overrides)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

export class Velmo {
  constructor({ root, env, port }) {
    this.root = root;
    this.env = env;
    this.port = port;
    this.dataDir = env.VELMO_DATA;
    this.stderr = '';
    this.stdout = '';
    this.startedAt = performance.now();
    fs.mkdirSync(path.join(root, 'home'), { recursive: true });
    fs.mkdirSync(path.join(root, 'runtime'), { recursive: true, mode: 0o700 });
    this.proc = spawn(velmoBin, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
    this.exitStatus = null;
    this.exited.then((s) => { this.exitStatus = s; });
  }

  get pid() { return this.proc.pid; }

  // Connects over the DevTools protocol and waits until the page has its bridge and handler.
  async connect({ timeout = 60000 } = {}) {
    const url = `http://127.0.0.1:${this.port}`;
    await waitFor(async () => {
      if (this.exitStatus) throw new Error(`velmo exited early: ${JSON.stringify(this.exitStatus)}\n${this.stderr}`);
      try {
        const r = await fetch(`${url}/json/version`);
        return r.ok;
      } catch {
        return false;
      }
    }, { timeout, what: 'the remote debugging port' });
    this.browser = await puppeteer.connect({ browserURL: url, defaultViewport: null });
    this.page = await waitFor(async () => {
      for (const p of await this.browser.pages()) if (p.url().startsWith('velmo://app/')) return p;
      return null;
    }, { timeout, what: 'the app page' });
    await this.page.waitForFunction(
      () => typeof window.velmoDispatch === 'function' && typeof window.__velmoEvent === 'function',
      { timeout });
    return this.page;
  }

  // Sends one request through velmoDispatch and resolves with its "rpc" reply object.
  async call(action, text = '{}', id = undefined) {
    return this.page.evaluate(async (action, text, id) => {
      if (!window.__e2eReplies) {
        window.__e2eReplies = new Map();
        window.__e2eNextID = 1e9;
        const page = window.__velmoEvent;
        window.__velmoEvent = function (name, payload) {
          if (name === 'rpc' && payload && window.__e2eReplies.has(payload.id)) {
            const done = window.__e2eReplies.get(payload.id);
            window.__e2eReplies.delete(payload.id);
            done(payload);
            return;
          }
          return page.apply(this, arguments);
        };
      }
      const rid = id === null ? window.__e2eNextID++ : id;
      return new Promise((resolve) => {
        window.__e2eReplies.set(rid, resolve);
        window.velmoDispatch(action, text, rid);
      });
    }, action, text, id === undefined ? null : id);
  }

  async signal(sig = 'SIGTERM') {
    if (!this.exitStatus) this.proc.kill(sig);
    return this.exited;
  }

  // Ends the instance however it stands, for clean-up after a test.
  async dispose() {
    if (process.env.VELMO_E2E_VERBOSE) process.stderr.write(`--- velmo ${this.pid} stderr ---\n${this.stderr}\n`);
    try { this.browser?.disconnect(); } catch {}
    if (!this.exitStatus) {
      this.proc.kill('SIGTERM');
      const t = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
      await this.exited;
      clearTimeout(t);
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

export async function launch({ root = tempDir(), env: overrides = {} } = {}) {
  const port = await freePort();
  const env = instanceEnv(root, port, overrides);
  return new Velmo({ root, env, port });
}

// Whether `pid` holds `file` open.
export function holdsOpen(pid, file) {
  const dir = `/proc/${pid}/fd`;
  let fds;
  try { fds = fs.readdirSync(dir); } catch { return false; }
  return fds.some((fd) => {
    try { return fs.readlinkSync(path.join(dir, fd)) === file; } catch { return false; }
  });
}

// Names, sizes, modes and modification times of everything under `dir`.
export function snapshotTree(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const st = fs.statSync(p);
      out[path.relative(dir, p)] = `${e.isDirectory() ? 'd' : 'f'} ${st.size} ${st.mode} ${st.mtimeMs}`;
      if (e.isDirectory()) walk(p);
    }
  };
  walk(dir);
  return out;
}
