// What the page may and may not do: navigation, new windows, links, network, inline code,
// permissions.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launch, tempDir, waitFor } from '../lib/velmo.mjs';

// A loopback TCP listener that only counts connections: enough to see whether a request left
// the web engine at all.
async function countingServer() {
  const srv = net.createServer((sock) => {
    srv.connections++;
    sock.on('error', () => {});
    sock.destroy();
  });
  srv.connections = 0;
  await new Promise((r) => srv.listen(0, '127.0.0.1', r));
  srv.port = srv.address().port;
  return srv;
}

describe('safety of the web view', () => {
  let app;
  let page;
  let opened;  // file the fake system browser appends every address to
  before(async () => {
    const root = tempDir();
    const bin = path.join(root, 'bin');
    fs.mkdirSync(bin);
    opened = path.join(root, 'opened.txt');
    fs.writeFileSync(opened, '');
    fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
    app = await launch({
      root,
      env: {
        PATH: `${bin}:${process.env.PATH}`,
        QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream=false',
      },
    });
    page = await app.connect();
  });
  after(async () => { await app?.dispose(); });

  const openedURLs = () => fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean);

  it('refuses to navigate away from its own page', async () => {
    await page.evaluate(() => { window.__stay = 'here'; });
    const targets = [
      'https://example.org/',
      'http://127.0.0.1:9/',
      'file:///etc/hostname',
      'data:text/html,<p>elsewhere</p>',
      'velmo://other/',
    ];
    for (const url of targets) {
      let navigated = false;
      const onNav = (frame) => { if (frame === page.mainFrame()) navigated = true; };
      page.on('framenavigated', onNav);
      await page.evaluate((u) => { window.location.href = u; }, url);
      // A refused navigation leaves no trace; give an accepted one time to show.
      await new Promise((r) => setTimeout(r, 1500));
      page.off('framenavigated', onNav);
      assert.equal(navigated, false, url);
      assert.equal(page.url(), 'velmo://app/', url);
      assert.equal(await page.evaluate(() => window.__stay), 'here', url);
    }
  });

  it('puts its own page back when the engine commits a blank one unasked', async () => {
    await page.evaluate(() => { window.location.href = 'about:blank'; });
    await waitFor(async () => {
      try {
        return page.url() === 'velmo://app/' &&
          await page.evaluate(() => typeof window.velmoCall === 'function');
      } catch {
        return false;  // the context went away with the blank page
      }
    }, { what: 'the app page to return' });
    assert.equal((await app.call('bootstrap')).ok, true);
  });

  it('opens web links in the system browser and never a new window', async () => {
    const before = (await app.browser.targets()).length;
    const links = [
      ['https://example.org/one?x=1&y=2', '_blank'],
      ['http://example.org/two', ''],
      ['file:///etc/passwd', '_blank'],
      ['velmo://app/', '_blank'],
      ['https://example.org/sentinel', '_blank'],
    ];
    for (const [href, target] of links) {
      const leaves = href.startsWith('http');
      await page.evaluate((href, target) => {
        const a = document.createElement('a');
        a.id = 'e2e-link';
        a.href = href;
        if (target) a.target = target;
        a.textContent = 'link';
        a.style.cssText = 'position:fixed;left:5px;top:5px;z-index:99999;font-size:30px;background:#fff';
        document.body.appendChild(a);
      }, href, target);
      await page.click('#e2e-link');
      if (leaves) await waitFor(() => openedURLs().includes(href), { timeout: 15000, what: `xdg-open ${href}` });
      await page.evaluate(() => document.getElementById('e2e-link').remove());
    }
    // Only web addresses ever reach the browser (the sentinel came after the others).
    assert.deepEqual(openedURLs().filter((u) => !u.startsWith('http')), []);
    // A window opened without noopener shares the page's event loop, and the DevTools client
    // would hold it at start; so the page opens it while the client is away.
    await page.evaluate(() => {
      setTimeout(() => {
        window.__opened = String(window.open('https://example.org/three'));
      }, 500);
    });
    app.browser.disconnect();
    await waitFor(() => openedURLs().includes('https://example.org/three'),
      { what: `window.open; opened so far: ${openedURLs()}` });
    page = await app.connect();
    assert.equal(await page.evaluate(() => typeof window.__opened), 'string');
    assert.equal((await app.browser.targets()).length, before);
    assert.equal(page.url(), 'velmo://app/');
  });

  it('runs the page without any policy violation and blocks foreign code', async () => {
    await page.evaluateOnNewDocument(() => {
      window.__violations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        window.__violations.push(`${e.effectiveDirective} ${e.blockedURI}`);
      });
    });
    await page.reload();
    await page.waitForFunction(() => typeof window.__velmoEvent === 'function' && typeof window.velmoCall === 'function');
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    // The bridge is back after a reload.
    assert.equal((await app.call('bootstrap')).ok, true);

    const blocked = await page.evaluate(async () => {
      const out = {};
      window.__ran = [];
      const s = document.createElement('script');
      s.textContent = 'window.__ran.push("script")';
      document.body.appendChild(s);
      const d = document.createElement('div');
      d.innerHTML = '<img src="data:," onerror="window.__ran.push(\'handler\')" onload="window.__ran.push(\'handler\')">';
      document.body.appendChild(d);
      const img = new Image();
      img.src = 'https://example.org/pixel.png';
      document.body.appendChild(img);
      await new Promise((r) => setTimeout(r, 300));
      out.ran = window.__ran;
      out.violations = window.__violations.map((v) => v.split(' ')[0]).sort();
      return out;
    });
    assert.deepEqual(blocked.ran, []);
    for (const d of ['img-src', 'script-src-attr', 'script-src-elem'])
      assert.ok(blocked.violations.includes(d), `${d} in ${blocked.violations}`);
  });

  it('lets only https fetches and wss sockets leave the engine', async () => {
    const servers = [];
    try {
      const cases = [
        ['https fetch', 'fetch', 'https', true],
        ['wss socket', 'socket', 'wss', true],
        ['http fetch', 'fetch', 'http', false],
        ['ws socket', 'socket', 'ws', false],
        ['https image', 'image', 'https', false],
      ];
      // The policy would stop most of these first; switch it off to see the engine's own guard.
      await page.setBypassCSP(true);
      await page.reload();
      await page.waitForFunction(() => typeof window.velmoCall === 'function');
      for (const [what, kind, scheme, leaves] of cases) {
        const srv = await countingServer();
        servers.push(srv);
        await page.evaluate((kind, url) => {
          if (kind === 'fetch') fetch(url).catch(() => {});
          if (kind === 'socket') { const ws = new WebSocket(url); ws.onerror = () => {}; }
          if (kind === 'image') { const i = new Image(); i.src = url; }
        }, kind, `${scheme}://127.0.0.1:${srv.port}/x`);
        if (leaves) {
          await waitFor(() => srv.connections > 0, { timeout: 10000, what: what });
        } else {
          await new Promise((r) => setTimeout(r, 1000));
          assert.equal(srv.connections, 0, what);
        }
      }
    } finally {
      for (const s of servers) s.close();
      await page.setBypassCSP(false);
      await page.reload();
      await page.waitForFunction(() => typeof window.velmoCall === 'function');
    }
  });

  it('grants capture and notifications to its own origin and nothing else', async () => {
    const got = await page.evaluate(async () => {
      const out = {};
      out.notification = await Notification.requestPermission();
      try {
        const s = await navigator.mediaDevices.getUserMedia({ audio: true, video: true });
        out.tracks = s.getTracks().map((t) => t.kind).sort();
        s.getTracks().forEach((t) => t.stop());
      } catch (e) {
        out.tracks = e.name;
      }
      out.geolocation = await new Promise((resolve) =>
        navigator.geolocation.getCurrentPosition(() => resolve('granted'), (e) => resolve(e.code)));
      return out;
    });
    assert.deepEqual(got, { notification: 'granted', tracks: ['audio', 'video'], geolocation: 1 });
  });
});
