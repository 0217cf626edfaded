// Start-up and shut-down of the real program: exit status, clean-up, one process per data
// directory, the web view's folder, debug mode and start-up failures.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';
import { holdsOpen, launch, snapshotTree, tempDir, waitFor } from '../lib/velmo.mjs';

async function withApp(opts, fn) {
  const app = await launch(opts);
  try {
    return await fn(app);
  } finally {
    await app.dispose();
  }
}

describe('lifecycle of the real program', () => {
  for (const [how, close] of [
    ['the page closes its window', (app) => app.page.evaluate(() => window.close())],
    ['SIGTERM', (app) => app.signal('SIGTERM')],
  ]) {
    it(`ends with status 0 and a closed log when ${how}`, async () => {
      await withApp({}, async (app) => {
        await app.connect();
        assert.equal((await app.call('bootstrap')).ok, true);
        const log = path.join(app.dataDir, 'velmo.log');
        assert.ok(holdsOpen(app.pid, log), 'the running service holds its log');
        await close(app).catch(() => {});  // the page may go before it answers
        const status = await app.exited;
        assert.deepEqual(status, { code: 0, signal: null });
        assert.ok(fs.existsSync(log));
        // The engine's helper processes follow their parent out.
        const left = () => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).filter((p) => {
          try {
            return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes('QtWebEngineProcess') &&
              fs.readFileSync(`/proc/${p}/environ`, 'utf8').includes(`VELMO_DATA=${app.dataDir}\0`);
          } catch {
            return false;
          }
        });
        await waitFor(() => left().length === 0, { timeout: 15000, what: 'helper processes to end' });
      });
    });
  }

  it('refuses a second instance on one data directory and leaves its files alone', async () => {
    await withApp({}, async (first) => {
      await first.connect();
      assert.equal((await first.call('bootstrap')).ok, true);
      const before = snapshotTree(first.dataDir);
      const root = tempDir();
      await withApp({ root, env: { VELMO_DATA: first.dataDir } }, async (second) => {
        const want = 'Не вдалося запустити застосунок:\n' +
          `теку даних ${first.dataDir} вже використовує інший запущений екземпляр Velmo`;
        await waitFor(() => second.stderr.includes(want), { what: 'the refusal' });
        // The box waits for the user; the engine never started and no file changed.
        assert.equal(second.exitStatus, null);
        assert.equal(fs.existsSync(second.env.VELMO_WEBVIEW_DATA), false);
        assert.deepEqual(snapshotTree(first.dataDir), before);
        assert.deepEqual(await second.signal('SIGTERM'), { code: 0, signal: null });
        assert.deepEqual(snapshotTree(first.dataDir), before);
      });
      // A different data directory runs side by side.
      await withApp({}, async (other) => {
        await other.connect();
        const reply = await other.call('bootstrap');
        assert.equal(reply.data.data_dir, other.dataDir);
      });
      assert.equal((await first.call('bootstrap')).ok, true);
    });
  });

  it('keeps the web view data where the environment says', async () => {
    const cases = [
      ['VELMO_WEBVIEW_DATA', {}, (root) => path.join(root, 'webview')],
      ['XDG_DATA_HOME', { VELMO_WEBVIEW_DATA: undefined, XDG_DATA_HOME: 'XDG' },
        (root) => path.join(root, 'xdg/Velmo/WebView')],
      ['HOME', { VELMO_WEBVIEW_DATA: undefined, XDG_DATA_HOME: undefined },
        (root) => path.join(root, 'home/.local/share/Velmo/WebView')],
      ['the data directory', { VELMO_WEBVIEW_DATA: undefined, XDG_DATA_HOME: undefined, HOME: undefined },
        (root) => path.join(root, 'data/WebView')],
    ];
    for (const [what, env, where] of cases) {
      const root = tempDir();
      if (env.XDG_DATA_HOME) env.XDG_DATA_HOME = path.join(root, 'xdg');
      await withApp({ root, env }, async (app) => {
        await app.connect();
        const dir = where(root);
        await waitFor(() => fs.existsSync(path.join(dir, 'Local Storage')), { what: `${what}: ${dir}` });
        assert.equal(fs.statSync(dir).mode & 0o777, 0o755, what);
      });
    }
  });

  it('turns on developer tools only for VELMO_DEBUG=1', async () => {
    for (const [value, on] of [['1', true], ['true', false], ['01', false]]) {
      await withApp({ env: { VELMO_DEBUG: value } }, async (app) => {
        await app.connect();
        const devtools = async () =>
          (await app.browser.targets()).some((t) => t.url().startsWith('devtools://'));
        if (on) await waitFor(devtools, { what: 'the developer tools page' });
        else assert.equal(await devtools(), false, value);
      });
    }
  });

  it('reports a missing web engine and still closes the service', async () => {
    await withApp({ env: { QTWEBENGINEPROCESS_PATH: '/nonexistent/QtWebEngineProcess' } }, async (app) => {
      const want = 'Не вдалося створити вікно Qt WebEngine.\n\n' +
        'Переконайтеся, що встановлено Qt WebEngine Runtime:\nhttps://';
      await waitFor(() => app.stderr.includes(want), { what: 'the web engine message' });
      assert.ok(holdsOpen(app.pid, path.join(app.dataDir, 'velmo.log')));
      assert.deepEqual(await app.signal('SIGTERM'), { code: 0, signal: null });
    });
  });
});
