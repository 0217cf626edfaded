import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startServer, openPage, snapshot, chatView, calls, toasts, clearToasts, probe, waitToast } from '../lib/harness.mjs';

let browser, server;
before(async () => { browser = await launch(); server = await startServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const me = { id: 'u1', username: 'olena', display_name: 'Олена' };

function signedIn(chats, extra = {}) {
  return {
    bridge: {
      responses: {
        bootstrap: { ok: true, data: snapshot({ auth: true, user: me, chats }) },
        config: { ok: true, data: { name: 'Тест' } },
        open: { ok: true, data: { chat: chats[0], messages: [] } },
        lockStatus: { ok: true, data: { enabled: true, pin_length: 6, idle_minutes: 15, failed_attempts: 0, retry_after: 0 } },
        ...(extra.responses || {}),
      },
    },
  };
}

function msg(id, extra = {}) {
  return {
    id, conversation_id: 'c1', sender_id: 'u2', sender_name: 'Тарас', outgoing: false, kind: 'text', text: 'привіт',
    attachments: [], created_at: new Date().toISOString(), status: '', cid: 'cid-' + id, ...extra,
  };
}

async function openC1(page, messages) {
  await page.evaluate((ms) => {
    window.__fake.responses.open.data.messages = ms;
    window.velmoPage.openChat('c1');
  }, messages);
  await page.waitForFunction((n) => window.velmoPage.state.messages.length === n, {}, messages.length);
}

describe('event routing', () => {
  it('replaces the chat list from a chats event and ignores anything but an array', async () => {
    const page = await openPage(browser, server, signedIn([chatView('c1', 'Перший', 5)]));
    try {
      const res = await page.evaluate(() => {
        const ev = window.__velmoEvent;
        const titles = () => [...document.querySelectorAll('.chat-item .chat-title')].map((e) => e.textContent);
        const out = [titles()];
        const now = Date.now();
        ev('chats', [
          { id: 'x', title: 'Старий', updated_at: new Date(now - 3600000).toISOString() },
          { id: 'y', title: 'Новий', updated_at: new Date(now - 60000).toISOString() },
        ]);
        out.push(titles(), document.getElementById('chatCount').textContent);
        ev('chats', { id: 'z' });
        ev('chats', null);
        out.push(titles());
        return out;
      });
      assert.deepEqual(res, [['Перший'], ['Новий', 'Старий'], '2', ['Новий', 'Старий']]);
    } finally { await page.closeAll(); }
  });

  it('toasts and notifies for incoming messages of other chats only', async () => {
    const page = await openPage(browser, server, signedIn([chatView('c1', 'Перший', 5), chatView('c2', 'Другий', 50)]));
    try {
      await openC1(page, []);
      await clearToasts(page);
      await page.evaluate((m) => {
        const ev = window.__velmoEvent;
        ev('message', { conversation_id: 'c2', message: Object.assign({}, m, { id: 'o1', conversation_id: 'c2', outgoing: true, text: 'моє' }), chat: null });
        ev('message', { conversation_id: 'c2', message: Object.assign({}, m, { id: 'i1', conversation_id: 'c2', sender_name: '' , attachments: [{ kind: 'photo' }], text: 'глянь' }), chat: null });
        ev('message', { conversation_id: 'c2', message: Object.assign({}, m, { id: 'i2', conversation_id: 'c2', text: 'ще' }), chat: { id: 'c2', subtitle: 'Тарас: ще', unread: 3, updated_at: new Date().toISOString() } });
      }, msg('m0'));
      assert.deepEqual(await toasts(page), [
        { text: 'Нове повідомлення: Фото · глянь', kind: 'plain' },
        { text: 'Тарас: ще', kind: 'plain' },
      ]);
      assert.deepEqual((await probe(page)).notes, [
        { title: 'Velmo', body: 'Фото · глянь' },
        { title: 'Тарас', body: 'ще' },
      ]);
      const top = await page.evaluate(() => [...document.querySelectorAll('.chat-item')].map((e) => [e.dataset.id, e.querySelector('.badge')?.textContent || '']));
      assert.deepEqual(top, [['c2', '3'], ['c1', '']], 'the merged chat moves up with its badge');
      assert.equal(await page.evaluate(() => window.velmoPage.state.messages.length), 0, 'nothing was appended to the open chat');
    } finally { await page.closeAll(); }
  });

  it('appends a message of the open chat once, without a toast', async () => {
    const page = await openPage(browser, server, signedIn([chatView('c1', 'Перший', 5)]));
    try {
      await openC1(page, [msg('m1', { created_at: new Date(Date.now() - 60000).toISOString() })]);
      await clearToasts(page);
      const res = await page.evaluate((m) => {
        window.__velmoEvent('message', { conversation_id: 'c1', message: m, chat: null });
        window.__velmoEvent('message', { conversation_id: 'c1', message: m, chat: null });
        window.__velmoEvent('message', { conversation_id: 'c1' });
        return [window.velmoPage.state.messages.map((x) => x.id), document.querySelectorAll('#messages .msg-row').length];
      }, msg('m2', { text: 'нове' }));
      assert.deepEqual(res, [['m1', 'm2'], 2]);
      assert.deepEqual(await toasts(page), []);
      assert.deepEqual((await probe(page)).notes, []);
    } finally { await page.closeAll(); }
  });

  it('raises delivery statuses but never lowers them, for the open chat only', async () => {
    const page = await openPage(browser, server, signedIn([chatView('c1', 'Перший', 5)]));
    try {
      await openC1(page, [
        msg('a', { outgoing: true, status: 'sent', cid: 'ca' }),
        msg('b', { outgoing: true, status: 'read', cid: 'cb' }),
        msg('c', { outgoing: false, status: '', cid: 'cc' }),
        msg('d', { outgoing: true, status: 'sent', cid: 'cd' }),
      ]);
      const res = await page.evaluate(() => {
        const ev = window.__velmoEvent;
        ev('message_status', { conversation_id: 'c1', cids: ['ca', 'cb', 'cc'], status: 'delivered' });
        ev('message_status', { conversation_id: 'other', cids: ['cd'], status: 'read' });
        ev('message_status', { conversation_id: 'c1', cids: [], status: 'read' });
        ev('message_status', { conversation_id: 'c1', cids: ['ca'], status: 'bogus' });
        return window.velmoPage.state.messages.map((m) => m.status);
      });
      assert.deepEqual(res, ['delivered', 'read', '', 'sent']);
      const ticks = await page.$$eval('#messages .msg-row.out .meta .icon.read', (els) => els.map((e) => {
        let op = 1;
        for (let n = e; n; n = n.parentElement) op *= Number(getComputedStyle(n).opacity);
        return [getComputedStyle(e).color, op];
      }));
      assert.deepEqual(ticks, [['rgb(165, 243, 192)', 1]], 'one read tick, in the read colour and fully opaque');
    } finally { await page.closeAll(); }
  });

  it('marks deleted messages of the open chat', async () => {
    const page = await openPage(browser, server, signedIn([chatView('c1', 'Перший', 5)]));
    try {
      await openC1(page, [
        msg('a', { cid: 'ca', attachments: [{ kind: 'photo', name: 'x.png' }] }),
        msg('b', { cid: 'cb', text: 'лишається' }),
      ]);
      const res = await page.evaluate(() => {
        window.__velmoEvent('message_deleted', { conversation_id: 'other', cids: ['cb'] });
        window.__velmoEvent('message_deleted', { conversation_id: 'c1', cids: ['ca'] });
        return [
          window.velmoPage.state.messages.map((m) => [!!m.deleted, m.text, m.attachments.length]),
          [...document.querySelectorAll('#messages .bubble .text')].map((e) => e.textContent),
        ];
      });
      assert.deepEqual(res, [[[true, '', 0], [false, 'лишається', 0]], ['Повідомлення видалено', 'лишається']]);
    } finally { await page.closeAll(); }
  });

  it('shows the lock screen on locked with the fresh lock information', async () => {
    const page = await openPage(browser, server, signedIn([chatView('c1', 'Перший', 5)]));
    try {
      await page.evaluate(() => window.__velmoEvent('locked', { reason: 'idle' }));
      await page.waitForFunction(() => !document.getElementById('lock').classList.contains('hidden'));
      const res = await page.evaluate(() => [
        document.getElementById('lockSub').textContent,
        document.querySelectorAll('#lockDots .lock-dot').length,
        document.getElementById('app').classList.contains('hidden'),
        window.velmoPage.state.locked,
      ]);
      assert.deepEqual(res, ['Застосунок заблоковано.', 6, true, true]);
      assert.equal((await calls(page, 'lockStatus')).length, 1);
    } finally { await page.closeAll(); }
  });

  it('returns to sign-in on auth_expired with the service text or the default one', async () => {
    for (const [payload, text] of [[{ message: 'Сесія минула' }, 'Сесія минула'], [{}, 'Сесія завершилася. Увійдіть знову.'], [null, 'Сесія завершилася. Увійдіть знову.']]) {
      const page = await openPage(browser, server, signedIn([chatView('c1', 'Перший', 5)]));
      try {
        await page.evaluate((p) => window.__velmoEvent('auth_expired', p), payload);
        const t = await waitToast(page, text);
        assert.equal(t.kind, 'error');
        const res = await page.evaluate(() => [
          document.getElementById('auth').classList.contains('hidden'),
          document.getElementById('app').classList.contains('hidden'),
          window.velmoPage.state.user, window.velmoPage.state.auth,
        ]);
        assert.deepEqual(res, [false, true, null, false]);
      } finally { await page.closeAll(); }
    }
  });

  it('applies and stores a theme event, routes tor events, and ignores unknown names', async () => {
    const page = await openPage(browser, server, signedIn([chatView('c1', 'Перший', 5)]));
    try {
      const res = await page.evaluate(() => {
        const ev = window.__velmoEvent;
        const before = JSON.stringify(window.velmoPage.state);
        const threw = [];
        for (const name of ['nope', 'RPC', '__proto__', 'constructor', 'toString', 'unlocked', 'lock_reset', 'lock_failed']) {
          try { ev(name, { failed_attempts: 3, retry_after: 30 }); } catch (e) { threw.push(name); }
        }
        const same = before === JSON.stringify(window.velmoPage.state);
        ev('theme', { theme: 'DARK' });
        const theme = [document.documentElement.dataset.theme, localStorage.getItem('velmo-theme')];
        ev('theme', {});
        ev('tor', { enabled: true, state: 'bootstrapping', progress: 45, tag: 'loading_status' });
        return [threw, same, theme, document.documentElement.dataset.theme,
          document.getElementById('torChip').className, document.getElementById('torChip').title];
      });
      assert.deepEqual(res, [[], true, ['dark', 'dark'], 'dark', 'chip tor-chip booting', 'Tor: Підключення 45%']);
      assert.deepEqual((await probe(page)).errors, []);
    } finally { await page.closeAll(); }
  });
});
