import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startServer, openPage, snapshot, chatView, calls, toasts, waitToast } from '../lib/harness.mjs';

let browser, server;
before(async () => { browser = await launch(); server = await startServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const me = { id: 'u1', username: 'olena', display_name: 'Олена Коваль' };

function signedIn(chats, responses = {}) {
  return {
    bridge: {
      responses: {
        bootstrap: { ok: true, data: snapshot({ auth: true, user: me, chats }) },
        config: { ok: true, data: { name: 'Т' } },
        ...responses,
      },
    },
  };
}

async function listed(page) {
  return page.$$eval('#chatList .chat-item', (els) => els.map((e) => ({
    id: e.dataset.id,
    title: e.querySelector('.chat-title').textContent,
    time: e.querySelector('.chat-time').textContent,
    preview: e.querySelector('.chat-preview').textContent,
    unread: e.querySelector('.chat-preview').classList.contains('unread'),
    badge: e.querySelector('.badge')?.textContent ?? null,
    active: e.classList.contains('active'),
    group: e.querySelector('.avatar').classList.contains('group'),
    initials: e.querySelector('.avatar').textContent,
  })));
}

describe('sidebar', () => {
  it('draws the own card and the account line', async () => {
    const page = await openPage(browser, server, signedIn([]));
    try {
      const res = await page.evaluate(() => {
        const $ = (id) => document.getElementById(id);
        const out = [[$('meAvatar').textContent, $('meName').textContent, $('meUsername').textContent, $('accountLine').textContent]];
        window.velmoPage.state.user = null;
        window.velmoPage.renderMe();
        out.push([$('meAvatar').textContent, $('meName').textContent, $('meUsername').textContent, $('accountLine').textContent]);
        return out;
      });
      assert.deepEqual(res, [['ОК', 'Олена Коваль', '@olena', '@olena'], ['КО', 'Користувач', '', "Захищений зв'язок"]]);
    } finally { await page.closeAll(); }
  });

  it('shows the empty note only when there are no chats at all', async () => {
    const page = await openPage(browser, server, signedIn([]));
    try {
      let res = await page.evaluate(() => [
        document.getElementById('chatListEmpty').classList.contains('hidden'),
        document.getElementById('chatList').children.length, document.getElementById('chatCount').textContent,
      ]);
      assert.deepEqual(res, [false, 0, '0']);
      await page.evaluate(() => window.__velmoEvent('chats', [{ id: 'c1', title: 'Один', updated_at: new Date().toISOString() }]));
      res = await page.evaluate(() => [document.getElementById('chatListEmpty').classList.contains('hidden'), document.getElementById('chatCount').textContent]);
      assert.deepEqual(res, [true, '1']);
    } finally { await page.closeAll(); }
  });

  it('draws entries newest first with times, previews, badges and group avatars', async () => {
    const now = Date.now();
    const chats = [
      chatView('b', 'Друзі', 0, { type: 'group', subtitle: 'Тарас: привіт', unread: 150, updated_at: new Date(now - 2 * 86400000).toISOString() }),
      chatView('a', 'Олег Бойко', 0, { subtitle: '', unread: 0, updated_at: 'не дата', peer_username: 'oleh' }),
      chatView('c', 'Софія', 0, { subtitle: 'Ви: так', unread: 1, updated_at: new Date(now - 3600000).toISOString() }),
      chatView('d', 'Без часу', 0, { updated_at: '', created_at: new Date(now - 86400000 * 400).toISOString() }),
    ];
    const page = await openPage(browser, server, signedIn(chats));
    try {
      const rows = await listed(page);
      assert.deepEqual(rows.map((r) => r.id), ['a', 'c', 'b', 'd'], 'an unparsable date counts as now');
      assert.deepEqual(rows.map((r) => [r.preview, r.unread, r.badge]), [
        ['Повідомлень ще немає', false, null], ['Ви: так', true, '1'], ['Тарас: привіт', true, '99+'], ['Повідомлень ще немає', false, null],
      ]);
      assert.deepEqual(rows.map((r) => [r.group, r.initials]), [[false, 'ОБ'], [false, 'СО'], [true, 'ДР'], [false, 'БЧ']]);
      assert.match(rows[2].time, /^\d\d\.\d\d$/);
      assert.match(rows[3].time, /^\d\d\.\d\d$/, 'falls back to the creation time');
    } finally { await page.closeAll(); }
  });

  it('filters by title, preview and peer user name, case-insensitively, with a clear button', async () => {
    const chats = [
      chatView('a', 'Олег Бойко', 1, { subtitle: 'зустрічаємось завтра', peer_username: 'oleh_b' }),
      chatView('b', 'Родина', 2, { type: 'group', subtitle: 'Мама: вечеря' }),
    ];
    const page = await openPage(browser, server, signedIn(chats));
    try {
      const cases = [
        ['РОДИНА', ['b']], ['oleh_B', ['a']], ['  ВЕЧЕРЯ ', ['b']], ['о', ['a', 'b']], ['', ['a', 'b']],
      ];
      for (const [q, want] of cases) {
        await page.$eval('#chatSearch', (e, v) => { e.value = v; e.dispatchEvent(new Event('input')); }, q);
        assert.deepEqual((await listed(page)).map((r) => r.id), want, q);
        assert.equal(await page.$eval('#chatSearchClear', (e) => e.classList.contains('hidden')), q === '', `clear button for "${q}"`);
        assert.equal(await page.$eval('#chatCount', (e) => e.textContent), '2');
      }
      await page.type('#chatSearch', 'Жодного');
      assert.equal(await page.$eval('#chatList', (e) => e.textContent), 'Нічого не знайдено за запитом «жодного»');
      await page.click('#chatSearchClear');
      const res = await page.evaluate(() => [document.getElementById('chatSearch').value, document.getElementById('chatSearchClear').classList.contains('hidden'), document.activeElement.id]);
      assert.deepEqual(res, ['', true, 'chatSearch']);
      assert.equal((await listed(page)).length, 2);
    } finally { await page.closeAll(); }
  });

  it('merges chats by id, appends new ones and highlights the open one', async () => {
    const chats = [chatView('a', 'Перший', 10, { unread: 3, subtitle: 'старе' }), chatView('b', 'Другий', 20)];
    const page = await openPage(browser, server, signedIn(chats, { open: { ok: true, data: { chat: chats[1], messages: [] } } }));
    try {
      const res = await page.evaluate(() => {
        const v = window.velmoPage;
        v.upsertChat({ id: 'a', subtitle: 'нове', updated_at: new Date(Date.now() - 30 * 60000).toISOString() });
        v.upsertChat({ id: 'n', title: 'Новий', updated_at: new Date().toISOString() });
        v.upsertChat(null);
        v.upsertChat({ title: 'без id' });
        const a = v.findChat('a');
        return [v.state.chats.map((c) => c.id), a.title, a.unread, a.subtitle, v.findChat('zzz') === undefined];
      });
      assert.deepEqual(res, [['n', 'b', 'a'], 'Перший', 3, 'нове', true]);
      await page.click('.chat-item[data-id="b"]');
      await page.waitForFunction(() => document.querySelector('.chat-item.active')?.dataset.id === 'b');
      assert.deepEqual((await calls(page, 'open')).map((c) => JSON.parse(c.arg)), [{ id: 'b' }]);
      assert.equal(await page.$eval('#convName', (e) => e.textContent), 'Другий');
      // The open conversation survives a return to the main screen.
      await page.evaluate(() => window.velmoPage.showApp());
      assert.equal(await page.$eval('#conversation', (e) => e.classList.contains('hidden')), false);
      await page.evaluate(() => window.velmoPage.closeChat());
      assert.deepEqual(await page.evaluate(() => [window.velmoPage.state.activeId, !!document.querySelector('.chat-item.active'),
        document.getElementById('welcome').classList.contains('hidden')]), [null, false, false]);
    } finally { await page.closeAll(); }
  });

  it('focuses the chat search with Ctrl+K on the main screen', async () => {
    const page = await openPage(browser, server, signedIn([]));
    try {
      await page.keyboard.down('Control');
      await page.keyboard.press('k');
      await page.keyboard.up('Control');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'chatSearch');
    } finally { await page.closeAll(); }
  });
});

describe('shared page pieces', () => {
  it('turns errors into text', async () => {
    const page = await openPage(browser, server);
    try {
      const res = await page.evaluate(() => {
        const e = window.velmoPage.errText;
        return [e(null), e(undefined), e(''), e('текст'), e(new Error('помилка')), e({ message: 'повідомлення' }), e({ toString: () => 'рядок' }), e(42)];
      });
      assert.deepEqual(res, ['Невідома помилка', 'Невідома помилка', 'Невідома помилка', 'текст', 'помилка', 'повідомлення', 'рядок', '42']);
    } finally { await page.closeAll(); }
  });

  it('shows toasts with their icon and removes them after 3.2 s, errors after 5.2 s', async () => {
    const page = await openPage(browser, server);
    try {
      const t0 = await page.evaluate(() => {
        const v = window.velmoPage;
        document.getElementById('toasts').innerHTML = '';
        v.toast('готово', 'success');
        v.toast('погано', 'error');
        v.toast('звичайне');
        window.__t0 = performance.now();
        return [...document.querySelectorAll('#toasts .toast use')].map((u) => u.getAttribute('href'));
      });
      assert.deepEqual(t0, ['#i-check', '#i-info', '#i-shield']);
      assert.deepEqual((await toasts(page)).map((t) => t.kind), ['success', 'error', 'plain']);
      await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 1, { timeout: 6000, polling: 50 });
      const gone1 = await page.evaluate(() => performance.now() - window.__t0);
      assert.ok(gone1 >= 3400 && gone1 < 5000, `plain toasts gone after ${gone1} ms`);
      assert.deepEqual((await toasts(page)).map((t) => t.text), ['погано']);
      await page.waitForFunction(() => document.querySelectorAll('#toasts .toast').length === 0, { timeout: 8000, polling: 50 });
      const gone2 = await page.evaluate(() => performance.now() - window.__t0);
      assert.ok(gone2 >= 5400, `error toast gone after ${gone2} ms`);
    } finally { await page.closeAll(); }
  });

  it('opens and closes the dialog by backdrop, data-close and Escape', async () => {
    const page = await openPage(browser, server);
    try {
      const open = (wide) => page.evaluate((w) => window.velmoPage.openModal('<p id="inside">вміст</p><button id="x" data-close><span id="xin">×</span></button>', w), wide);
      const isOpen = () => page.$eval('#modalBackdrop', (e) => !e.classList.contains('hidden'));
      await open(true);
      assert.deepEqual(await page.$eval('#modal', (e) => [e.className, e.offsetWidth]), ['modal wide', 720]);
      await page.click('#inside');
      assert.equal(await isOpen(), true, 'a click inside keeps it');
      await page.click('#xin');
      assert.deepEqual([await isOpen(), await page.$eval('#modal', (e) => e.innerHTML)], [false, '']);
      await open(false);
      assert.equal(await page.$eval('#modal', (e) => e.offsetWidth), 560);
      await page.mouse.click(5, 5);
      assert.equal(await isOpen(), false);
      await open(false);
      await page.keyboard.press('Escape');
      assert.equal(await isOpen(), false);
    } finally { await page.closeAll(); }
  });

  it('asks for confirmation and answers by button, cross or outside click', async () => {
    const page = await openPage(browser, server);
    try {
      const cases = [['[data-answer=yes]', true], ['.modal-actions [data-answer=no]', false], ['.modal-head [data-answer=no]', false], [null, false]];
      for (const [sel, want] of cases) {
        await page.evaluate(() => { window.__answer = window.velmoPage.askConfirm('Видалити?', 'Точно?', 'Видалити', true); });
        const box = await page.$eval('.confirm-box', (e) => [e.querySelector('h2').textContent, e.querySelector('p').textContent,
          e.querySelector('[data-answer=yes]').textContent, e.querySelector('[data-answer=yes]').className,
          getComputedStyle(e.parentElement).zIndex]);
        assert.deepEqual(box, ['Видалити?', 'Точно?', 'Видалити', 'btn danger', '70']);
        await page.keyboard.press('Escape');
        assert.equal(await page.$$eval('.confirm-backdrop', (e) => e.length), 1, 'Escape does not answer');
        if (sel) await page.click(`.confirm-box ${sel}`);
        else await page.mouse.click(3, 3);
        assert.equal(await page.evaluate(() => window.__answer), want, String(sel));
        assert.equal(await page.$$eval('.confirm-backdrop', (e) => e.length), 0);
      }
      const label = await page.evaluate(() => {
        window.velmoPage.askConfirm('А', 'Б');
        const b = document.querySelector('.confirm-box [data-answer=yes]');
        const out = [b.textContent, b.className];
        document.querySelector('.confirm-backdrop').remove();
        return out;
      });
      assert.deepEqual(label, ['Підтвердити', 'btn primary']);
    } finally { await page.closeAll(); }
  });

  it('puts buttons into the busy state and back', async () => {
    const page = await openPage(browser, server);
    try {
      const res = await page.evaluate(() => {
        const v = window.velmoPage;
        const b = document.createElement('button');
        b.innerHTML = '<b>Зберегти</b>';
        document.body.appendChild(b);
        v.setBusy(b, true);
        const busy = [b.disabled, b.getAttribute('data-busy'), b.textContent, !!b.querySelector('.spin')];
        v.setBusy(b, true, 'Інше');
        const twice = b.textContent;
        v.setBusy(b, false);
        const after = [b.disabled, b.hasAttribute('data-busy'), b.innerHTML];
        b.remove();
        return [busy, twice, after];
      });
      assert.deepEqual(res, [[true, '1', 'Зачекайте...', true], 'Зачекайте...', [false, false, '<b>Зберегти</b>']]);
    } finally { await page.closeAll(); }
  });

  it('asks for notification permission when undecided and stays quiet when denied', async () => {
    const page = await openPage(browser, server, {
      before: () => {
        window.__asked = 0;
        window.__shown = [];
        const N = function (t, o) { window.__shown.push([t, o.body, o.silent]); };
        N.permission = 'default';
        N.requestPermission = () => { window.__asked++; return Promise.resolve('denied'); };
        // Installed after the probe, so it wins.
        setTimeout(() => { window.Notification = N; }, 0);
        window.__N = N;
      },
    });
    try {
      const res = await page.evaluate(() => {
        window.Notification = window.__N;
        const v = window.velmoPage;
        v.notifyDesktop('Тарас', 'привіт');
        window.__N.permission = 'denied';
        v.notifyDesktop('Тарас', 'привіт');
        window.__N.permission = 'granted';
        v.notifyDesktop('Тарас', 'привіт');
        window.__N.requestPermission = () => { throw new Error('no'); };
        window.__N.permission = 'default';
        v.notifyDesktop('x', 'y');
        return [window.__asked, window.__shown];
      });
      assert.deepEqual(res, [1, [['Тарас', 'привіт', false]]]);
    } finally { await page.closeAll(); }
  });

  it('has every icon of the sprite', async () => {
    const page = await openPage(browser, server);
    try {
      const ids = await page.$$eval('svg.svg-defs symbol', (s) => s.map((e) => e.id));
      const names = 'chat lock shield plus group search settings send paperclip left close check check2 download file image video user devices info logout trash refresh eye eyeoff copy key pencil logo phone cam mic reply block backspace tor sun moon monitor hangup'.split(' ');
      assert.deepEqual(ids, names.map((n) => 'i-' + n));
      const boxes = await page.$$eval('svg.svg-defs symbol', (s) => s.map((e) => e.getAttribute('viewBox')));
      assert.deepEqual(boxes, names.map((n) => (n === 'logo' ? '0 0 32 32' : '0 0 24 24')));
      const used = await page.$$eval('use', (u) => [...new Set(u.map((e) => e.getAttribute('href')))].filter((h) => !document.querySelector(h)));
      assert.deepEqual(used, [], 'no icon refers to a missing symbol');
    } finally { await page.closeAll(); }
  });

  it('narrows at 980 px and goes to one column below 760 px', async () => {
    const cases = [
      { width: 1180, brand: true, sidebar: 348, back: false },
      { width: 900, brand: false, sidebar: 310, back: false },
      { width: 700, brand: false, sidebar: 700, back: true },
    ];
    for (const c of cases) {
      const page = await openPage(browser, server, { viewport: { width: c.width, height: 780 } });
      try {
        const sidebar = await page.$eval('.sidebar', (e) => e.offsetWidth);
        await page.click('.chat-item');
        await page.waitForFunction(() => window.velmoPage.state.messages.length > 0);
        const conv = await page.evaluate(() => ({
          back: document.getElementById('backBtn').offsetParent !== null,
          sidebarShown: document.querySelector('.sidebar').offsetParent !== null,
          overflow: document.documentElement.scrollWidth > window.innerWidth,
        }));
        await page.evaluate(() => window.velmoPage.showAuth());
        const brand = await page.$eval('.auth-brand', (e) => e.offsetParent !== null);
        assert.deepEqual({ sidebar, back: conv.back, brand, overflow: conv.overflow },
          { sidebar: c.sidebar, back: c.back, brand: c.brand, overflow: false }, String(c.width));
        assert.equal(conv.sidebarShown, c.width >= 760, 'one column shows the conversation alone');
      } finally { await page.closeAll(); }
    }
  });
});
