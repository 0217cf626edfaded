import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startServer, openPage, snapshot, calls, probe } from '../lib/harness.mjs';

let browser, server;
before(async () => { browser = await launch(); server = await startServer(); });
after(async () => { await browser?.close(); await server?.close(); });

// Bridge page with bootstrap answered and every other action left pending.
async function bridgePage(extra = {}) {
  return openPage(browser, server, {
    bridge: { responses: { bootstrap: { ok: true, data: snapshot() }, config: { ok: true, data: { name: 'T' } } }, manual: ['ping', 'a', 'b', 'c'], ...extra },
  });
}

describe('bridge client', () => {
  it('numbers requests from 1 and keeps one pending entry per unanswered request', async () => {
    const page = await bridgePage();
    try {
      const ids = (await calls(page)).map((c) => c.id);
      assert.deepEqual(ids, ids.map((_, i) => i + 1), 'ids count up from 1 without gaps');
      const before = ids.length;
      const out = await page.evaluate(() => {
        const v = window.velmoPage;
        v.api('a', { x: 1 });
        v.api('b');
        return v.rpcPendingCount();
      });
      assert.equal(out, 2);
      const last = (await calls(page)).slice(-2);
      assert.deepEqual(last.map((c) => [c.action, c.arg, c.id]), [['a', '{"x":1}', before + 1], ['b', '{}', before + 2]]);
    } finally { await page.closeAll(); }
  });

  it('settles replies that come in reverse order with their own data', async () => {
    const page = await bridgePage();
    try {
      const res = await page.evaluate(async () => {
        const v = window.velmoPage;
        const start = window.__fake.calls.length;
        const p1 = v.api('a');
        const p2 = v.api('b');
        const [c1, c2] = window.__fake.calls.slice(start);
        window.__velmoEvent('rpc', { id: c2.id, ok: true, data: { who: 'second' } });
        window.__velmoEvent('rpc', { id: c1.id, ok: true, data: { who: 'first' } });
        return [await p1, await p2, v.rpcPendingCount()];
      });
      assert.deepEqual(res, [{ who: 'first' }, { who: 'second' }, 0]);
    } finally { await page.closeAll(); }
  });

  it('maps each reply shape to its result', async () => {
    const page = await bridgePage();
    try {
      const cases = [
        { reply: { ok: true, data: null }, want: { value: null } },
        { reply: { ok: true }, want: { value: null } },
        { reply: { ok: true, data: [1, 'два'] }, want: { value: [1, 'два'] } },
        { reply: { ok: true, data: 'текст' }, want: { value: 'текст' } },
        { reply: { ok: true, data: 0 }, want: { value: 0 } },
        { reply: { ok: false, error: 'невірний PIN' }, want: { error: 'невірний PIN' } },
        { reply: { ok: false, error: '' }, want: { error: 'Помилка застосунку' } },
        { reply: { ok: false }, want: { error: 'Помилка застосунку' } },
        { reply: { ok: false, data: { partial: true } }, want: { error: 'Помилка застосунку' } },
      ];
      for (const c of cases) {
        const got = await page.evaluate(async (reply) => {
          const start = window.__fake.calls.length;
          const p = window.velmoPage.api('c');
          const { id } = window.__fake.calls[start];
          window.__velmoEvent('rpc', Object.assign({ id }, reply));
          try { return { value: await p }; } catch (e) { return { error: e.message }; }
        }, c.reply);
        assert.deepEqual(got, c.want, JSON.stringify(c.reply));
      }
    } finally { await page.closeAll(); }
  });

  it('ignores replies for unknown or already settled ids', async () => {
    const page = await bridgePage();
    try {
      const res = await page.evaluate(async () => {
        const v = window.velmoPage;
        const start = window.__fake.calls.length;
        const p = v.api('a');
        const { id } = window.__fake.calls[start];
        window.__velmoEvent('rpc', { id: id + 1000, ok: false, error: 'чуже' });
        window.__velmoEvent('rpc', { id: String(id), ok: false, error: 'рядок замість числа' });
        window.__velmoEvent('rpc', null);
        window.__velmoEvent('rpc', { id, ok: true, data: 'перша' });
        window.__velmoEvent('rpc', { id, ok: false, error: 'друга' });
        return [await p, v.rpcPendingCount()];
      });
      assert.deepEqual(res, ['перша', 0]);
    } finally { await page.closeAll(); }
  });

  it('rejects with the thrown error when velmoDispatch throws at once, leaving nothing pending', async () => {
    const page = await bridgePage({ throwOn: ['broken'] });
    try {
      const res = await page.evaluate(async () => {
        const v = window.velmoPage;
        const before = v.rpcPendingCount();
        try { await v.api('broken'); return 'resolved'; } catch (e) { return [e.message, before, v.rpcPendingCount()]; }
      });
      assert.deepEqual(res, ['міст зламався', 0, 0]);
      // The failed id is not reused.
      const ids = (await calls(page)).map((c) => c.id);
      await page.evaluate(() => { window.velmoPage.api('a'); });
      const next = (await calls(page)).at(-1).id;
      assert.equal(next, Math.max(...ids) + 1);
    } finally { await page.closeAll(); }
  });

  it('reports a missing bridge in its own words', async () => {
    const page = await bridgePage();
    try {
      const msg = await page.evaluate(async () => {
        delete window.velmoCall;
        try { await window.velmoPage.api('a'); return 'resolved'; } catch (e) { return e.message; }
      });
      assert.equal(msg, 'Міст застосунку недоступний');
    } finally { await page.closeAll(); }
  });

  it('keeps a velmoCall that the host already installed', async () => {
    const page = await openPage(browser, server, {
      before: () => {
        window.__hostCalls = [];
        window.velmoCall = (action, text) => {
          window.__hostCalls.push([action, text]);
          return Promise.resolve(action === 'bootstrap' ? JSON.stringify({ auth: false, chats: [] }) : '');
        };
      },
      bridge: {},
    });
    try {
      const res = await page.evaluate(() => [window.__hostCalls[0], window.__fake.calls.length, window.velmoPage.isDemo]);
      assert.deepEqual(res, [['bootstrap', '{}'], 0, false]);
    } finally { await page.closeAll(); }
  });

  it('shows the sign-in screen and a toast when bootstrap fails', async () => {
    const page = await openPage(browser, server, {
      bridge: { responses: { bootstrap: { ok: false, error: 'сховище пошкоджено' } } },
    });
    try {
      const res = await page.evaluate(() => [
        document.getElementById('auth').classList.contains('hidden'),
        [...document.querySelectorAll('#toasts .toast-text')].map((e) => e.textContent),
      ]);
      assert.deepEqual(res, [false, ['Не вдалося запустити застосунок: сховище пошкоджено']]);
      assert.deepEqual((await calls(page)).map((c) => c.action), ['bootstrap'], 'no configuration or Tor poll after a failed start');
      assert.deepEqual((await probe(page)).csp, []);
    } finally { await page.closeAll(); }
  });
});
