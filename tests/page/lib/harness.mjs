// Shared pieces of the page tests: a loopback server that serves the
// assembled page under a strict content policy, headless Debian Chromium,
// and a scripted stand-in for the host's velmoDispatch.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';
import crypto from 'node:crypto';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { assembleFromDir } from '../assemble.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
export const outDir = path.resolve(here, '../out');
const CHROMIUM = process.env.VELMO_CHROMIUM || '/usr/bin/chromium';

// Assembled fresh from src/ui for every run, so a test never sees a stale page.
export function loadPage() {
  return assembleFromDir();
}

function hashes(html, tag) {
  const re = new RegExp(`<${tag}>([\\s\\S]*?)</${tag}>`, 'g');
  const out = [];
  for (const m of html.matchAll(re)) {
    out.push(`'sha256-${crypto.createHash('sha256').update(m[1], 'utf8').digest('base64')}'`);
  }
  return out;
}

// The same kind of policy the host sets: only the page's own inline blocks
// run, nothing is fetched from anywhere.
export function contentPolicy(html) {
  return [
    "default-src 'none'",
    `script-src ${hashes(html, 'script').join(' ')}`,
    `style-src ${hashes(html, 'style').join(' ')}`,
    'img-src data: blob:',
    'media-src data: blob:',
    "connect-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join('; ');
}

export async function startServer(html = loadPage()) {
  const csp = contentPolicy(html);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/' || url.pathname === '/index.html') {
      res.writeHead(200, {
        'content-type': 'text/html; charset=utf-8',
        'content-security-policy': csp,
        'cache-control': 'no-store',
      });
      res.end(html);
      return;
    }
    res.writeHead(404, { 'content-type': 'text/plain' });
    res.end('not found');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export async function launch() {
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'velmo-page-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  const close = browser.close.bind(browser);
  browser.close = async () => {
    await close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  };
  return browser;
}

// Runs in the page before its scripts: records policy violations and page
// errors, and records desktop notifications instead of showing them.
function pageProbe() {
  window.__probe = { csp: [], errors: [], notes: [] };
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__probe.csp.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  window.addEventListener('error', (e) => window.__probe.errors.push(String(e.message)));
  function FakeNotification(title, opts) { window.__probe.notes.push({ title, body: opts && opts.body }); }
  FakeNotification.permission = 'granted';
  FakeNotification.requestPermission = () => Promise.resolve('granted');
  window.Notification = FakeNotification;
}

// The host's bridge as the page sees it. Every call is recorded; actions
// listed in `manual` are left for the test to answer, `throwOn` actions throw
// at once, the rest are answered from `responses` (default: ok, no data).
function fakeBridge(cfg) {
  window.__fake = {
    calls: [],
    responses: cfg.responses || {},
    manual: cfg.manual || [],
    throwOn: cfg.throwOn || [],
  };
  window.velmoDispatch = function (action, arg, id) {
    const f = window.__fake;
    f.calls.push({ action, arg, id });
    if (f.throwOn.includes(action)) throw new Error('міст зламався');
    if (!f.manual.includes(action)) {
      const r = f.responses[action];
      const reply = JSON.parse(JSON.stringify(Object.assign(r === undefined ? { ok: true, data: null } : r, { id })));
      setTimeout(() => window.__velmoEvent && window.__velmoEvent('rpc', reply), 0);
    }
    return Promise.resolve('');
  };
}

export const TIMEZONE = 'Europe/Kyiv';

export async function openPage(browser, server, opts = {}) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  await page.setViewport(opts.viewport || { width: 1180, height: 780 });
  await page.emulateTimezone(opts.timezone || TIMEZONE);
  if (opts.colorScheme) {
    await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: opts.colorScheme }]);
  }
  await page.evaluateOnNewDocument(pageProbe);
  if (opts.storedTheme !== undefined) {
    await page.evaluateOnNewDocument((t) => localStorage.setItem('velmo-theme', t), opts.storedTheme);
  }
  if (opts.before) await page.evaluateOnNewDocument(opts.before);
  if (opts.bridge) await page.evaluateOnNewDocument(fakeBridge, opts.bridge);
  page.on('pageerror', (e) => { (page.__errors ||= []).push(String(e)); });
  await page.goto(server.url + (opts.query || ''), { waitUntil: 'load' });
  if (opts.waitReady !== false) {
    await page.waitForFunction(() => document.getElementById('loader').classList.contains('hidden'), { timeout: 10000 });
  }
  page.closeAll = () => context.close();
  return page;
}

// A bootstrap snapshot as the service sends it.
export function snapshot(extra = {}) {
  return {
    version: '1.0.0',
    auth: false,
    chats: [],
    settings: { api_base: 'https://api.test', platform: 'linux', app_key_hint: 'k…1', tor: false, theme: '' },
    data_dir: '/tmp/velmo',
    locked: false,
    tor: { enabled: false, state: 'off', progress: 0 },
    ...extra,
  };
}

export function chatView(id, title, minutesAgo, extra = {}) {
  const at = new Date(Date.now() - minutesAgo * 60000).toISOString();
  return {
    id, type: 'direct', title, subtitle: '', avatar_seed: id, members: [], member_count: 2,
    unread: 0, updated_at: at, created_at: at, conversation: { id, type: 'direct', title: null, created_at: at, members: [] },
    ...extra,
  };
}

export async function calls(page, action) {
  return page.evaluate((a) => window.__fake.calls.filter((c) => !a || c.action === a), action);
}

export async function toasts(page) {
  return page.$$eval('#toasts .toast', (els) => els.map((e) => ({
    text: e.querySelector('.toast-text').textContent,
    kind: e.classList.contains('error') ? 'error' : e.classList.contains('success') ? 'success' : 'plain',
  })));
}

export async function waitToast(page, text, timeout = 5000) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#toasts .toast-text')].some((e) => e.textContent === t),
    { timeout }, text);
  return (await toasts(page)).find((t) => t.text === text);
}

export async function clearToasts(page) {
  await page.evaluate(() => { document.getElementById('toasts').innerHTML = ''; });
}

export async function visible(page, sel) {
  return page.$eval(sel, (e) => !e.classList.contains('hidden') && e.offsetParent !== null);
}

export async function probe(page) {
  return page.evaluate(() => window.__probe);
}
