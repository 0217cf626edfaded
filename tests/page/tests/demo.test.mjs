import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startServer, openPage, toasts, clearToasts, waitToast, probe } from '../lib/harness.mjs';

let browser, server;
before(async () => { browser = await launch(); server = await startServer(); });
after(async () => { await browser?.close(); await server?.close(); });

// Calls a demo action and reports its answer (or error) and how long it took.
async function demo(page, action, payload) {
  return page.evaluate(async (a, p) => {
    const t0 = performance.now();
    try {
      const value = await window.velmoPage.api(a, p);
      return { value, ms: performance.now() - t0 };
    } catch (e) {
      return { error: e.message, ms: performance.now() - t0 };
    }
  }, action, payload);
}

describe('demo mode', () => {
  it('starts signed in with the three sample chats and the demo server line', async () => {
    const page = await openPage(browser, server);
    try {
      const res = await page.evaluate(() => ({
        demo: window.velmoPage.isDemo,
        app: !document.getElementById('app').classList.contains('hidden'),
        count: document.getElementById('chatCount').textContent,
        items: [...document.querySelectorAll('.chat-item')].map((e) => [
          e.querySelector('.chat-title').textContent,
          e.querySelector('.badge')?.textContent || '',
          e.querySelector('.avatar').classList.contains('group'),
        ]),
        status: document.getElementById('serverStatus').textContent,
        dot: document.getElementById('serverDot').className,
      }));
      assert.equal(res.demo, true);
      assert.equal(res.app, true);
      assert.equal(res.count, '3');
      assert.equal(res.items.length, 3);
      assert.deepEqual(res.items[1], ['Родина', '2', true]);
      assert.equal(res.items[0][1], '');
      assert.equal(res.status, 'Демо-режим · локальні дані');
      assert.equal(res.dot, 'server-dot ok');
      assert.deepEqual((await probe(page)).csp, []);
      assert.deepEqual((await probe(page)).errors, []);
    } finally { await page.closeAll(); }
  });

  it('answers every action 260 ms later, with the shapes of the service', async () => {
    const page = await openPage(browser, server);
    try {
      const cases = [
        ['bootstrap', {}, (v) => v.auth === true && v.user.username && v.chats.length === 3 && v.settings.platform === 'linux' && v.device_name === 'Velmo 1.0.0 · Linux x64' && v.locked === false],
        ['sync', {}, (v) => v.version === '1.0.0' && Array.isArray(v.chats)],
        ['config', {}, (v) => v.name === 'Velmo API (демо)' && v.password_min_length === 10 && v.uploads.max_photos_per_message === 4 && v.rtc_enabled === true],
        ['torStatus', {}, (v) => v.enabled === false && v.state === 'off' && v.progress === 0],
        ['setTheme', { theme: 'DARK' }, (v) => v.theme === 'dark'],
        ['attachment', { conversation_id: 'x', message_id: 'y', index: 0 }, (v) => v.name === 'presentation.png' && v.mime === 'image/svg+xml' && v.size === 184320 && v.url.startsWith('data:image/svg+xml;base64,')],
        ['search', { query: 'ТАР' }, (v) => v.length === 1 && v[0].username === 'taras_m'],
        ['devices', {}, (v) => v.length === 2 && v.filter((d) => d.current).length === 1 && v[0].platform === 'linux'],
        ['security', {}, (v) => v.protocol === 'Signal Protocol v3 (X3DH + Double Ratchet)' && v.fingerprint.split(' ').length === 12 && v.registration_id === 4821 && v.signed_prekey_id === 1 && v.prekey_count === 87],
        ['about', {}, (v) => v.version === '1.0.0' && v.platform === 'linux' && v.platform_note === 'Linux-клієнт надсилає X-Client-Platform: linux.' && v.headers.includes('X-App-Key')],
        ['lockStatus', {}, (v) => v.enabled === false],
        ['blocks', {}, (v) => Array.isArray(v) && v.length === 0],
        ['callStart', { conversation_id: 'c1', video: true }, (v) => v.room === 'chat_demo' && v.token && v.video === true && v.conversation_id === 'c1' && v.ice_servers.length === 0],
        ['callJoin', { conversation_id: 'c2' }, (v) => v.video === false && v.conversation_id === 'c2'],
        ['callStatus', {}, (v) => v.active === false && v.count === 0 && v.participants.length === 0],
        ...['active', 'activity', 'deleteDevice', 'changePassword', 'resetSessions', 'block', 'unblock', 'deleteMessage', 'leaveConversation', 'callEnd', 'callInvite']
          .map((a) => [a, {}, (v) => v.ok === true]),
      ];
      for (const [action, payload, check] of cases) {
        const r = await demo(page, action, payload);
        assert.equal(r.error, undefined, action);
        assert.ok(check(r.value), `${action}: ${JSON.stringify(r.value).slice(0, 300)}`);
        assert.ok(r.ms >= 255 && r.ms < 1500, `${action} answered after ${r.ms} ms`);
      }
    } finally { await page.closeAll(); }
  });

  it('refuses what the service would refuse, in its words', async () => {
    const page = await openPage(browser, server);
    try {
      const cases = [
        ['nosuch', {}, 'Невідома дія: nosuch'],
        ['__proto__', {}, 'Невідома дія: __proto__'],
        ['open', { id: 'missing' }, 'Чат не знайдено'],
        ['sendText', { conversation_id: 'missing', text: 'x' }, 'Чат не знайдено'],
        ['sendMedia', { conversation_id: 'missing', files: [] }, 'Чат не знайдено'],
        ['createDirect', { username: 'nobody' }, 'Користувача не знайдено'],
        ['setAppLock', { pin: '12a4' }, 'PIN: 4-6 цифр'],
        ['setAppLock', { pin: '1234567' }, 'PIN: 4-6 цифр'],
        ['changeAppLock', { current_pin: '0000', pin: '1234' }, 'поточний PIN неправильний'],
      ];
      for (const [action, payload, text] of cases) {
        const r = await demo(page, action, payload);
        assert.equal(r.error, text, action);
        assert.ok(r.ms >= 255, `${action} refused after ${r.ms} ms`);
      }
    } finally { await page.closeAll(); }
  });

  it('keeps its account, chats and lock in memory across actions', async () => {
    const page = await openPage(browser, server);
    try {
      let r = await demo(page, 'register', { username: 'new_one', display_name: '' });
      assert.deepEqual([r.value.auth, r.value.user.username, r.value.user.display_name], [true, 'new_one', 'Новий користувач']);
      r = await demo(page, 'updateProfile', { display_name: 'Нова', discoverable: false });
      assert.deepEqual([r.value.user.display_name, r.value.discoverable], ['Нова', false]);
      r = await demo(page, 'createDirect', { username: 'taras_m' });
      assert.equal(r.value.chat.peer_username, 'taras_m');
      assert.equal(r.value.messages.length, 5, 'an existing direct chat is reused');
      r = await demo(page, 'createDirect', { username: 'maksym_h' });
      assert.deepEqual([r.value.chat.type, r.value.chat.title, r.value.chat.avatar_seed, r.value.messages], ['direct', 'Максим Гончаренко', 'maksym_h', null]);
      r = await demo(page, 'createGroup', { title: 'Похід', usernames: ['andriy_b', 'nobody', 'sofia_l'] });
      assert.deepEqual([r.value.chat.type, r.value.chat.title, r.value.chat.avatar_seed, r.value.chat.member_count], ['group', 'Похід', 'Похід', 3]);
      r = await demo(page, 'open', { id: 'c-demo-family' });
      assert.deepEqual([r.value.chat.unread, r.value.messages.length], [0, 4]);
      r = await demo(page, 'sendMedia', { conversation_id: 'c-demo-family', caption: 'фото', files: [
        { name: 'a.png', mime: 'image/png', data: 'AA==' }, { name: 'b.mp4', mime: 'video/mp4', data: 'AA==' }, { name: 'c.pdf', mime: 'application/pdf', data: 'AA==' }] });
      assert.deepEqual(r.value.message.attachments.map((a) => [a.kind, a.name, a.size]), [['photo', 'a.png', 120000], ['video', 'b.mp4', 120000], ['file', 'c.pdf', 120000]]);
      assert.deepEqual([r.value.message.kind, r.value.message.status, r.value.chat.subtitle], ['media', 'sent', 'Ви: Фото · фото']);
      r = await demo(page, 'setAppLock', { pin: '1234' });
      assert.deepEqual(r.value.lock, { enabled: true, pin_length: 4, idle_minutes: 5, failed_attempts: 0, retry_after: 0 });
      assert.deepEqual((await demo(page, 'unlock', { pin: '9999' })).error, 'невірний PIN');
      assert.equal((await demo(page, 'lockStatus')).value.failed_attempts, 1);
      assert.deepEqual((await demo(page, 'lockNow')).value, { ok: true, locked: true });
      assert.equal((await demo(page, 'bootstrap')).value.locked, true);
      r = await demo(page, 'unlock', { pin: '1234' });
      assert.deepEqual([r.value.locked, r.value.lock.failed_attempts], [false, 0]);
      assert.equal((await demo(page, 'changeAppLock', { current_pin: '1234', pin: '654321' })).value.lock.pin_length, 6);
      assert.equal((await demo(page, 'setLockIdle', { idle_minutes: 30 })).value.lock.idle_minutes, 30);
      assert.equal((await demo(page, 'disableAppLock', { pin: '1234' })).error, 'невірний PIN');
      assert.equal((await demo(page, 'disableAppLock', { pin: '654321' })).value.lock, undefined);
      r = await demo(page, 'resetAppLock', { confirm: true });
      assert.deepEqual([r.value.auth, r.value.user, r.value.chats], [false, undefined, []]);
      r = await demo(page, 'login', { username: 'x', password: 'y' });
      assert.equal(r.value.auth, true);
      r = await demo(page, 'logout');
      assert.equal(r.value.auth, false);
    } finally { await page.closeAll(); }
  });

  it('brings Tor up in about three seconds and refuses to wait before that', async () => {
    const page = await openPage(browser, server);
    try {
      let r = await demo(page, 'setTor', { enabled: true });
      assert.deepEqual([r.value.enabled, r.value.version], [true, '0.4.9.14']);
      assert.ok(r.value.progress < 100 && r.value.state === 'bootstrapping');
      r = await demo(page, 'waitTor');
      assert.match(r.error, /^Tor ще підключається \(\d+%\)\. Зачекайте, будь ласка\.$/);
      const t0 = Date.now();
      await page.waitForFunction(async () => (await window.velmoPage.api('torStatus')).state === 'ready', { timeout: 8000, polling: 200 });
      const took = Date.now() - t0;
      assert.ok(took < 4500, `ready after ${took} ms`);
      r = await demo(page, 'torStatus');
      assert.deepEqual([r.value.progress, r.value.tag], [100, 'done']);
      r = await demo(page, 'waitTor');
      assert.equal(r.value.state, 'ready');
      r = await demo(page, 'setTor', { enabled: false });
      assert.deepEqual(r.value, { enabled: false, state: 'off', progress: 0 });
    } finally { await page.closeAll(); }
  });

  it('answers a sent text 1.6 s later by its words, into the open chat or as a toast', async () => {
    const page = await openPage(browser, server);
    try {
      await page.click('.chat-item[data-id="c-demo-taras"]');
      await page.waitForFunction(() => window.velmoPage.state.messages.length === 5);
      const sent = await page.evaluate(async () => {
        const res = await window.velmoPage.api('sendText', { conversation_id: 'c-demo-taras', text: 'Щиро ДЯКУЮ' });
        window.velmoPage.appendMessage(res.message);
        window.__sentAt = performance.now();
        return res;
      });
      assert.deepEqual([sent.message.outgoing, sent.message.status, sent.message.kind, sent.chat.subtitle], [true, 'sent', 'text', 'Ви: Щиро ДЯКУЮ']);
      await page.waitForFunction(() => window.velmoPage.state.messages.length === 7, { timeout: 5000 });
      const got = await page.evaluate(() => {
        const last = window.velmoPage.state.messages.at(-1);
        return { text: last.text, outgoing: last.outgoing, sender: last.sender_name, after: performance.now() - window.__sentAt,
          shown: [...document.querySelectorAll('#messages .bubble .text')].at(-1).textContent };
      });
      assert.deepEqual([got.text, got.outgoing, got.sender, got.shown], ['Нема за що!', false, 'Тарас Мельник', 'Нема за що!']);
      assert.ok(got.after >= 1300, `reply after ${got.after} ms`);

      const replies = [
        ['c-demo-sofia', 'Вітаю!', 'Привіт! Радий тебе чути.'],
        ['c-demo-sofia', 'Коли зустрінемось?', 'Гарне питання, давай обговоримо деталі.'],
        ['c-demo-sofia', 'ок', 'Зрозумів. Тримай мене в курсі.'],
        ['c-demo-family', 'дякую всім', 'Добре, я передам усім.'],
      ];
      for (const [id, text, want] of replies) {
        await clearToasts(page);
        const sentChat = await page.evaluate(async (id, text) => {
          const res = await window.velmoPage.api('sendText', { conversation_id: id, text });
          return res.chat;
        }, id, text);
        assert.equal(sentChat.unread, 0, 'sending resets the count');
        const t = await waitToast(page, (id === 'c-demo-sofia' ? 'Софія Лисенко: ' : 'Ірина Шевчук: ') + want);
        assert.equal(t.kind, 'plain');
        const after = await page.evaluate((id) => window.velmoPage.findChat(id), id);
        assert.equal(after.unread, 1, `${id} unread rises`);
        assert.equal(after.subtitle, want);
      }
    } finally { await page.closeAll(); }
  });

  it('starts locked with lock=1 and unlocks with the demo PIN only', async () => {
    const page = await openPage(browser, server, { query: '?lock=1' });
    try {
      const res = await page.evaluate(() => [
        document.getElementById('lock').classList.contains('hidden'),
        document.getElementById('app').classList.contains('hidden'),
        document.querySelectorAll('#lockDots .lock-dot').length,
        document.getElementById('lockSub').textContent,
      ]);
      assert.deepEqual(res, [false, true, 4, 'Застосунок блокується автоматично після 5 хв бездіяльності.']);
      await page.keyboard.type('1111');
      await page.waitForFunction(() => document.getElementById('lockError').textContent === 'невірний PIN', { timeout: 5000 });
      await page.keyboard.type('2580');
      await page.waitForFunction(() => !document.getElementById('app').classList.contains('hidden'), { timeout: 5000 });
      assert.equal(await page.$eval('#lock', (e) => e.classList.contains('hidden')), true);
      assert.equal(await page.$$eval('.chat-item', (e) => e.length), 3);
    } finally { await page.closeAll(); }
  });

  it('draws the demo picture with the name cleaned of markup', async () => {
    const page = await openPage(browser, server);
    try {
      const svg = await page.evaluate(() => {
        const url = window.velmoPage.demoAttachment('a<b>&"c');
        return decodeURIComponent(escape(atob(url.split(',')[1])));
      });
      assert.match(svg, /width='900' height='600'/);
      assert.match(svg, />abc</);
      assert.match(svg, /Демонстраційне зображення · E2EE/);
      assert.match(svg, /#3c0078[\s\S]*#7F00FF[\s\S]*#c9a3ff/);
    } finally { await page.closeAll(); }
  });
});
