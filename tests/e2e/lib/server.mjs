// Runs the real velmo-server on loopback for the window to talk to, and points a data directory
// at it. Port 0 lets the system pick a free port; the server prints the address it serves.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, waitFor } from './velmo.mjs';

export const serverBin = process.env.VELMO_SERVER_BIN;

export class Server {
  // `args`: further flags, e.g. ['--name', 'Test', '--password-min-length', '12'].
  constructor({ root = tempDir('velmo-e2e-server-'), appKey = `e2e-${crypto.randomUUID()}`, args = [] } = {}) {
    if (!serverBin) throw new Error('VELMO_SERVER_BIN must name the built velmo-server (run.sh sets it)');
    this.root = root;
    this.appKey = appKey;
    this.stdout = '';
    this.stderr = '';
    this.proc = spawn(serverBin, [
      '--listen', '127.0.0.1:0', '--data', path.join(root, 'data'),
      '--app-key', appKey, '--kdf-log-n', '10', ...args,
    ], { stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exitStatus = null;
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
    this.exited.then((s) => { this.exitStatus = s; });
  }

  // Waits for the "serving" line and keeps the API base it names.
  async ready({ timeout = 20000 } = {}) {
    this.api = await waitFor(() => {
      if (this.exitStatus) throw new Error(`velmo-server exited: ${JSON.stringify(this.exitStatus)}\n${this.stderr}`);
      const m = /^velmo-server: serving (http:\/\/\S+) /m.exec(this.stdout);
      return m && m[1];
    }, { timeout, what: 'velmo-server to serve' });
    if (!/^http:\/\/127\.0\.0\.1:\d+\//.test(this.api)) throw new Error(`velmo-server serves off loopback: ${this.api}`);
    return this.api;
  }

  // Writes the settings that make a velmo data directory use this server.
  pointAt(dataDir) {
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(dataDir, 'settings.json'),
      JSON.stringify({ api_base: this.api, app_key: this.appKey }) + '\n');
  }

  async dispose() {
    if (process.env.VELMO_E2E_VERBOSE) process.stderr.write(`--- velmo-server stderr ---\n${this.stderr}\n`);
    if (!this.exitStatus) {
      this.proc.kill('SIGTERM');
      const t = setTimeout(() => this.proc.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(t);
    }
    fs.rmSync(this.root, { recursive: true, force: true });
  }
}

export async function startServer(options) {
  const server = new Server(options);
  try {
    await server.ready();
  } catch (e) {
    await server.dispose();
    throw e;
  }
  return server;
}
