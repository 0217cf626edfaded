// The page and the service talking through the real window: velmoDispatch in, events out.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { launch } from '../lib/velmo.mjs';

describe('bridge of the real window', () => {
  let app;
  let page;
  before(async () => {
    app = await launch();
    page = await app.connect();
  });
  after(async () => { await app?.dispose(); });

  it('answers "bootstrap" with the snapshot', async () => {
    const reply = await app.call('bootstrap', '{}', 41);
    assert.equal(reply.id, 41);
    assert.equal(reply.ok, true);
    assert.equal('error' in reply, false);
    assert.equal(reply.data.version, '1.0.0');
    assert.equal(reply.data.data_dir, app.dataDir);
    assert.equal(reply.data.auth, false);
    assert.equal(reply.data.locked, false);
    assert.equal(reply.data.settings.platform, 'linux');
    assert.deepEqual(reply.data.chats, []);
  });

  it('had velmoDispatch before the page scripts ran', async () => {
    // The page defines velmoCall only when velmoDispatch already exists at its start.
    const seen = await page.evaluate(() => ({
      call: typeof window.velmoCall,
      dispatchIsOwn: Object.getOwnPropertyDescriptor(window, 'velmoDispatch') !== undefined,
    }));
    assert.deepEqual(seen, { call: 'function', dispatchIsOwn: true });
    const viaPage = await page.evaluate(() => window.velmoCall('bootstrap', '{}'));
    assert.equal(JSON.parse(viaPage).version, '1.0.0');
  });

  it('settles the promise of velmoDispatch with an empty text', async () => {
    const settled = await page.evaluate(() => window.velmoDispatch('bootstrap', '{}', 77001));
    assert.equal(settled, '');
  });

  it('throws at once on arguments of the wrong type', async () => {
    const cases = [
      ['action not a text', [1, '{}', 1]],
      ['argument not a text', ['bootstrap', { a: 1 }, 1]],
      ['id not a number', ['bootstrap', '{}', '1']],
      ['id not finite', ['bootstrap', '{}', Infinity]],
    ];
    for (const [what, args] of cases) {
      const got = await page.evaluate((args) => {
        try {
          window.velmoDispatch(...args);
          return 'no throw';
        } catch (e) {
          return e.constructor.name;
        }
      }, args);
      assert.equal(got, 'TypeError', what);
    }
  });

  it('turns request identifiers into integers', async () => {
    const cases = [[7, 7], [-3, -3], [2.9, 2], [2 ** 53, 2 ** 53]];
    for (const [sent, want] of cases) {
      const got = await page.evaluate((sent, want) => new Promise((resolve) => {
        const page = window.__velmoEvent;
        window.__velmoEvent = function (name, payload) {
          if (name === 'rpc' && payload.id === want) {
            window.__velmoEvent = page;
            resolve(payload);
            return;
          }
          return page.apply(this, arguments);
        };
        window.velmoDispatch('bootstrap', '{}', sent);
      }), sent, want);
      assert.equal(got.ok, true, String(sent));
    }
  });

  it('reports a failed action with "error" only', async () => {
    const reply = await app.call('noSuchAction', '{}');
    assert.equal(reply.ok, false);
    assert.equal('data' in reply, false);
    assert.equal(reply.error, 'невідома дія: noSuchAction');
  });

  it('carries quotes, backslashes, </script> and line separators as data', async () => {
    const nasty = [
      'a"b\'c`d${1+1}',
      'back\\slash\\\\"',
      '</script><script>window.__pwned=1</script>',
      'line\u2028sep\u2029para\nnl\r\t',
      '");window.__pwned=1;("',
      'emoji 😀 and \u0000 nul',
    ];
    for (const action of nasty) {
      const reply = await app.call(action, '{}');
      assert.equal(reply.ok, false);
      assert.equal(reply.error, 'невідома дія: ' + action, JSON.stringify(action));
    }
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });

  it('passes a 32 MiB text to the service and back intact', async () => {
    // An unknown action's name comes back in its error, so the text crosses both ways.
    const reply = await page.evaluate(async () => {
      const unit = 'QUJDRA+/\u0436';
      const big = unit.repeat(Math.ceil((32 << 20) / unit.length)).slice(0, 32 << 20);
      const r = await new Promise((resolve) => {
        const page = window.__velmoEvent;
        window.__velmoEvent = function (name, payload) {
          if (name === 'rpc' && payload.id === 88001) {
            window.__velmoEvent = page;
            resolve(payload);
            return;
          }
          return page.apply(this, arguments);
        };
        window.velmoDispatch(big, '{}', 88001);
      });
      return { ok: r.ok, same: r.error === 'невідома дія: ' + big, length: r.error.length };
    });
    assert.deepEqual(reply, { ok: false, same: true, length: 'невідома дія: '.length + (32 << 20) });
    const args = await page.evaluate(async () => {
      const text = JSON.stringify({ blob: 'A'.repeat(32 << 20) });
      return window.velmoCall('bootstrap', text).then((d) => JSON.parse(d).version);
    });
    assert.equal(args, '1.0.0');
  });

  it('delivers a burst of events in the order they were raised', async () => {
    const result = await page.evaluate(async () => {
      const themes = ['light', 'dark', 'system'];
      const n = 300;
      const events = [];
      const pending = new Set();
      const page = window.__velmoEvent;
      const done = new Promise((resolve) => {
        window.__velmoEvent = function (name, payload) {
          if (name === 'theme' || (name === 'rpc' && pending.has(payload.id))) {
            events.push([name, payload]);
            if (name === 'rpc') pending.delete(payload.id);
            if (pending.size === 0) resolve();
            return;
          }
          return page.apply(this, arguments);
        };
      });
      for (let i = 0; i < n; i++) {
        const id = 500000 + i;
        pending.add(id);
        // Every setTheme raises "theme" before its own reply; bootstrap only replies.
        if (i % 2) window.velmoDispatch('setTheme', JSON.stringify({ theme: themes[i % 3] }), id);
        else window.velmoDispatch('bootstrap', '{}', id);
      }
      await done;
      window.__velmoEvent = page;
      return events;
    });
    const seenTheme = { light: 0, dark: 0, system: 0 };
    const ids = [];
    for (const [name, payload] of result) {
      if (name === 'theme') {
        seenTheme[payload.theme]++;
        continue;
      }
      ids.push(payload.id);
      assert.equal(payload.ok, true, JSON.stringify(payload));
      if (payload.data && payload.data.theme && !payload.data.version) {
        assert.ok(seenTheme[payload.data.theme] > 0, `reply ${payload.id} came before its "theme" event`);
        seenTheme[payload.data.theme]--;
      }
    }
    assert.equal(ids.length, 300);
    assert.equal(new Set(ids).size, 300);
    assert.deepEqual(seenTheme, { light: 0, dark: 0, system: 0 });
  });
});
