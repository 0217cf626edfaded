import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startServer, openPage, snapshot, chatView, calls, toasts, clearToasts, waitToast } from '../lib/harness.mjs';

let browser, server;
before(async () => { browser = await launch(); server = await startServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const me = { id: 'u1', username: 'name_1', display_name: 'Ім’я' };
const config = { name: 'Тестовий сервер', invite_code_required: false, password_min_length: 12 };

function signedOut({ tor, cfg = { ok: true, data: config }, responses = {}, manual = [] } = {}) {
  return {
    bridge: {
      responses: { bootstrap: { ok: true, data: snapshot(tor ? { tor } : {}) }, config: cfg, ...responses },
      manual,
    },
  };
}

async function fill(page, values) {
  await page.evaluate((v) => {
    for (const [id, val] of Object.entries(v)) document.getElementById(id).value = val;
  }, values);
}

async function submit(page, kind) {
  await page.evaluate((k) => window.velmoPage.submitAuth(k), kind);
}

const REG_OK = { regUsername: 'olena_k', regDisplayName: 'Олена', regPassword: 'довгий-пароль-1', regInvite: '' };

describe('sign-in and registration checks', () => {
  it('refuses incomplete or malformed input with its toast and sends nothing', async () => {
    const page = await openPage(browser, server, signedOut({ manual: ['login', 'register'] }));
    try {
      const cases = [
        { kind: 'login', fields: { loginUsername: '   ', loginPassword: 'pw' }, toast: 'Вкажіть username та пароль' },
        { kind: 'login', fields: { loginUsername: 'olena', loginPassword: '' }, toast: 'Вкажіть username та пароль' },
        { kind: 'register', fields: { ...REG_OK, regUsername: 'ab' }, toast: 'Username: 3-32 символи, лише a-z, 0-9 та _' },
        { kind: 'register', fields: { ...REG_OK, regUsername: 'a'.repeat(33) }, toast: 'Username: 3-32 символи, лише a-z, 0-9 та _' },
        { kind: 'register', fields: { ...REG_OK, regUsername: 'olena-k' }, toast: 'Username: 3-32 символи, лише a-z, 0-9 та _' },
        { kind: 'register', fields: { ...REG_OK, regUsername: 'олена' }, toast: 'Username: 3-32 символи, лише a-z, 0-9 та _' },
        { kind: 'register', fields: { ...REG_OK, regDisplayName: '   ' }, toast: "Вкажіть ім'я для показу" },
        { kind: 'register', fields: { ...REG_OK, regPassword: '12345678901' }, toast: 'Пароль має містити щонайменше 12 символів' },
      ];
      for (const c of cases) {
        await clearToasts(page);
        await fill(page, c.fields);
        await submit(page, c.kind);
        assert.deepEqual(await toasts(page), [{ text: c.toast, kind: 'error' }], JSON.stringify(c));
      }
      assert.deepEqual(await calls(page, 'login'), []);
      assert.deepEqual(await calls(page, 'register'), []);
    } finally { await page.closeAll(); }
  });

  it('uses 10 as the password minimum when no configuration is known', async () => {
    const page = await openPage(browser, server, signedOut({ cfg: { ok: false, error: 'немає зв’язку' }, manual: ['register'] }));
    try {
      await fill(page, { ...REG_OK, regPassword: '123456789' });
      await submit(page, 'register');
      await waitToast(page, 'Пароль має містити щонайменше 10 символів');
      await clearToasts(page);
      await fill(page, { ...REG_OK, regPassword: '1234567890' });
      await submit(page, 'register');
      assert.equal((await calls(page, 'register')).length, 1);
      assert.deepEqual(await toasts(page), []);
    } finally { await page.closeAll(); }
  });

  it('sends trimmed, lower-cased names and an empty invite code', async () => {
    const page = await openPage(browser, server, signedOut({ manual: ['login', 'register'] }));
    try {
      await fill(page, { loginUsername: ' Name_1 ', loginPassword: ' pass word ' });
      await submit(page, 'login');
      await fill(page, { regUsername: '  OLENA_K ', regDisplayName: '  Олена  ', regPassword: ' 123456789012 ', regInvite: '' });
      await submit(page, 'register');
      assert.deepEqual((await calls(page, 'login')).map((c) => JSON.parse(c.arg)), [{ username: 'name_1', password: ' pass word ' }]);
      assert.deepEqual((await calls(page, 'register')).map((c) => JSON.parse(c.arg)),
        [{ username: 'olena_k', display_name: 'Олена', password: ' 123456789012 ', invite_code: '' }]);
    } finally { await page.closeAll(); }
  });

  it('shows the busy label while signing in and sends one request per press', async () => {
    const page = await openPage(browser, server, signedOut({ manual: ['login'] }));
    try {
      await fill(page, { loginUsername: 'olena', loginPassword: 'pw' });
      await page.click('#loginSubmit');
      await page.keyboard.press('Enter');
      await submit(page, 'login');
      const btn = await page.$eval('#loginSubmit', (b) => [b.disabled, b.hasAttribute('data-busy'), b.textContent.trim()]);
      assert.deepEqual(btn, [true, true, 'Вхід...']);
      assert.equal((await calls(page, 'login')).length, 1);
    } finally { await page.closeAll(); }
  });

  it('on success shows the main screen, empties passwords, refetches the configuration and opens the newest chat', async () => {
    const chats = [chatView('old', 'Старий', 300), chatView('new', 'Новий', 1), chatView('mid', 'Середній', 30)];
    const page = await openPage(browser, server, signedOut({
      responses: {
        login: { ok: true, data: snapshot({ auth: true, user: me, chats }) },
        open: { ok: true, data: { chat: chats[1], messages: [] } },
      },
    }));
    try {
      const configBefore = (await calls(page, 'config')).length;
      await fill(page, { loginUsername: 'name_1', loginPassword: 'secret', regPassword: 'other' });
      await page.click('#loginSubmit');
      const t = await waitToast(page, 'Ви увійшли в акаунт');
      assert.equal(t.kind, 'success');
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.action === 'open'));
      const res = await page.evaluate(() => [
        document.getElementById('app').classList.contains('hidden'),
        document.getElementById('auth').classList.contains('hidden'),
        document.getElementById('loginPassword').value,
        document.getElementById('regPassword').value,
        document.getElementById('meName').textContent,
        document.getElementById('accountLine').textContent,
      ]);
      assert.deepEqual(res, [false, true, '', '', 'Ім’я', '@name_1']);
      assert.deepEqual((await calls(page, 'open')).map((c) => JSON.parse(c.arg)), [{ id: 'new' }]);
      assert.equal((await calls(page, 'config')).length, configBefore + 1);
    } finally { await page.closeAll(); }
  });

  it('on a refusal shows the service text and keeps the fields', async () => {
    const page = await openPage(browser, server, signedOut({ responses: { register: { ok: false, error: 'Користувач уже існує' } } }));
    try {
      await fill(page, { ...REG_OK, regPassword: '123456789012' });
      await page.evaluate(() => window.velmoPage.setAuthTab('register'));
      await page.click('#registerSubmit');
      const t = await waitToast(page, 'Користувач уже існує');
      assert.equal(t.kind, 'error');
      await page.waitForFunction(() => !document.getElementById('registerSubmit').hasAttribute('data-busy'));
      const res = await page.evaluate(() => [
        document.getElementById('regUsername').value, document.getElementById('regPassword').value,
        document.getElementById('registerSubmit').disabled, document.getElementById('registerSubmit').textContent.trim(),
        document.getElementById('auth').classList.contains('hidden'),
      ]);
      assert.deepEqual(res, ['olena_k', '123456789012', false, 'Зареєструватися', false]);
    } finally { await page.closeAll(); }
  });

  it('switches tabs and toggles password visibility', async () => {
    const page = await openPage(browser, server, signedOut());
    try {
      await page.click('#auth .tab[data-tab=register]');
      let res = await page.evaluate(() => [
        document.getElementById('loginForm').classList.contains('hidden'),
        document.getElementById('registerForm').classList.contains('hidden'),
        document.querySelector('#auth .tab.active').dataset.tab,
      ]);
      assert.deepEqual(res, [true, false, 'register']);
      await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'regUsername');
      await page.click('.pw-toggle[data-for=regPassword]');
      res = await page.evaluate(() => [document.getElementById('regPassword').type, document.querySelector('.pw-toggle[data-for=regPassword] use').getAttribute('href')]);
      assert.deepEqual(res, ['text', '#i-eyeoff']);
      await page.click('.pw-toggle[data-for=regPassword]');
      res = await page.evaluate(() => [document.getElementById('regPassword').type, document.querySelector('.pw-toggle[data-for=regPassword] use').getAttribute('href')]);
      assert.deepEqual(res, ['password', '#i-eye']);
    } finally { await page.closeAll(); }
  });
});

describe('server configuration', () => {
  it('marks the server available and applies the invitation and password rules', async () => {
    const page = await openPage(browser, server, signedOut({ cfg: { ok: true, data: { ...config, invite_code_required: true } } }));
    try {
      await page.waitForFunction(() => document.getElementById('serverDot').classList.contains('ok'));
      const res = await page.evaluate(() => [
        document.getElementById('serverStatus').textContent,
        document.getElementById('inviteField').classList.contains('hidden'),
        document.getElementById('regNote').textContent.trim(),
        !!document.querySelector('#regNote use[href="#i-shield"]'),
      ]);
      assert.deepEqual(res, ['Тестовий сервер · доступний', false,
        'Під час реєстрації створюються ключі E2EE на цьому пристрої. Мінімальна довжина пароля: 12.', true]);
    } finally { await page.closeAll(); }
  });

  it('falls back to "Сервер" and 10, hides the invitation, and reports an unreachable server', async () => {
    const page = await openPage(browser, server, signedOut({ cfg: { ok: true, data: { password_min_length: 0 } } }));
    try {
      await page.waitForFunction(() => document.getElementById('serverDot').classList.contains('ok'));
      let res = await page.evaluate(() => [
        document.getElementById('serverStatus').textContent,
        document.getElementById('inviteField').classList.contains('hidden'),
        document.getElementById('regNote').textContent.trim().endsWith('Мінімальна довжина пароля: 10.'),
      ]);
      assert.deepEqual(res, ['Сервер · доступний', true, true]);
      res = await page.evaluate(async () => {
        window.__fake.responses.config = { ok: false, error: 'немає зв’язку з сервером' };
        let err = null;
        try { await window.velmoPage.refreshConfig(); } catch (e) { err = e.message; }
        const dot = document.getElementById('serverDot');
        return [err, dot.classList.contains('err'), dot.classList.contains('ok'), document.getElementById('serverStatus').textContent,
          window.velmoPage.state.config.password_min_length];
      });
      assert.deepEqual(res, ['немає зв’язку з сервером', true, false, 'Сервер недоступний', 0], 'a failure keeps the last configuration');
    } finally { await page.closeAll(); }
  });
});

describe('Tor on the sign-in screen', () => {
  it('renders every Tor status into the indicators', async () => {
    const page = await openPage(browser, server, signedOut());
    try {
      const cases = [
        { st: { enabled: false, state: 'off', progress: 0 },
          want: { label: 'Вимкнено', cls: 'tor-state', prog: false, err: null, chip: null, checked: false, toggleOff: false, gated: false } },
        { st: { enabled: true, state: 'starting', progress: 0, tag: '' },
          want: { label: 'Запуск Tor...', cls: 'tor-state', prog: true, bar: '2%', hint: 'Запуск Tor...', pct: '0%', err: null, chip: 'booting', checked: true, toggleOff: false, gated: true } },
        { st: { enabled: true, state: 'bootstrapping', progress: 40, tag: 'loading_status' },
          want: { label: 'Підключення 40%', cls: 'tor-state', prog: true, bar: '40%', hint: 'Крок: loading_status', pct: '40%', err: null, chip: 'booting', checked: true, toggleOff: false, gated: true } },
        { st: { enabled: true, state: 'bootstrapping', progress: 150, tag: 'done' },
          want: { label: 'Підключення 150%', cls: 'tor-state', prog: true, bar: '100%', hint: 'Запуск Tor...', pct: '150%', err: null, chip: 'booting', checked: true, toggleOff: false, gated: true } },
        { st: { enabled: true, state: 'ready', progress: 100, tag: 'done' },
          want: { label: 'З’єднання активне', cls: 'tor-state ok', prog: false, err: null, chip: 'ready', checked: true, toggleOff: false, gated: false } },
        { st: { enabled: true, state: 'error', progress: 20, error: 'порт зайнятий' },
          want: { label: 'Помилка Tor', cls: 'tor-state err', prog: false, err: 'порт зайнятий', chip: 'err', checked: true, toggleOff: false, gated: true } },
        { st: { enabled: true, state: 'error', progress: 20 },
          want: { label: 'Помилка Tor', cls: 'tor-state err', prog: false, err: 'Tor не підключився', chip: 'err', checked: true, toggleOff: false, gated: true } },
        { st: { enabled: true, state: 'stopping', progress: 100 },
          want: { label: 'Зупинка Tor...', cls: 'tor-state', prog: true, bar: '100%', hint: 'Запуск Tor...', pct: '100%', err: null, chip: 'booting', checked: true, toggleOff: true, gated: true } },
      ];
      for (const c of cases) {
        const got = await page.evaluate((st) => {
          window.velmoPage.syncTor(st);
          const $ = (id) => document.getElementById(id);
          const chip = $('torChip');
          const out = {
            label: $('authTorState').textContent, cls: $('authTorState').className,
            prog: !$('authTorProgress').classList.contains('hidden'),
            err: $('authTorError').classList.contains('hidden') ? null : $('authTorError').textContent,
            chip: chip.classList.contains('hidden') ? null : ['ready', 'err', 'booting'].find((k) => chip.classList.contains(k)),
            checked: $('authTorToggle').checked, toggleOff: $('authTorToggle').disabled,
            gated: $('loginSubmit').disabled && $('registerSubmit').disabled,
          };
          if (out.prog) Object.assign(out, { bar: $('authTorBar').style.width, hint: $('authTorHint').textContent, pct: $('authTorPct').textContent });
          if (out.chip) out.title = chip.title;
          return out;
        }, c.st);
        const want = { ...c.want };
        if (want.chip) want.title = 'Tor: ' + want.label;
        assert.deepEqual(got, want, JSON.stringify(c.st));
      }
      assert.deepEqual(await page.evaluate(() => {
        const v = window.velmoPage;
        const out = [v.torReady()];
        v.syncTor({ enabled: true, state: 'ready', progress: 100 });
        out.push(v.torReady());
        v.syncTor({ enabled: false, state: 'error' });
        out.push(v.torReady());
        return out;
      }), [false, true, true]);
    } finally { await page.closeAll(); }
  });

  it('refuses to sign in while Tor is not ready, with the progress or the error', async () => {
    const page = await openPage(browser, server, signedOut({ tor: { enabled: true, state: 'bootstrapping', progress: 40 }, manual: ['login'] }));
    try {
      assert.equal(await page.$eval('#loginSubmit', (b) => b.disabled), true);
      await fill(page, { loginUsername: 'olena', loginPassword: 'pw' });
      const cases = [
        [{ enabled: true, state: 'bootstrapping', progress: 40 }, 'Tor ще підключається (40%). Зачекайте, будь ласка.'],
        [{ enabled: true, state: 'starting' }, 'Tor ще підключається (0%). Зачекайте, будь ласка.'],
        [{ enabled: true, state: 'error', error: 'немає мережі' }, 'Tor недоступний: немає мережі'],
        [{ enabled: true, state: 'error' }, 'Tor недоступний: помилка'],
      ];
      for (const [st, text] of cases) {
        await clearToasts(page);
        await page.evaluate((s) => window.velmoPage.syncTor(s), st);
        await submit(page, 'login');
        await submit(page, 'register');
        assert.deepEqual(await toasts(page), [{ text, kind: 'error' }, { text, kind: 'error' }]);
      }
      assert.deepEqual(await calls(page, 'login'), []);
    } finally { await page.closeAll(); }
  });

  it('keeps a busy button alone, and re-enables the buttons and refetches the configuration once Tor is ready', async () => {
    const page = await openPage(browser, server, signedOut({ manual: ['login'] }));
    try {
      await fill(page, { loginUsername: 'olena', loginPassword: 'pw' });
      await submit(page, 'login');
      const before = (await calls(page, 'config')).length;
      const res = await page.evaluate(() => {
        const v = window.velmoPage;
        v.syncTor({ enabled: true, state: 'bootstrapping', progress: 10 });
        const busy = document.getElementById('loginSubmit').textContent.trim();
        const reg1 = document.getElementById('registerSubmit').disabled;
        v.syncTor({ enabled: true, state: 'ready', progress: 100 });
        return [busy, reg1, document.getElementById('registerSubmit').disabled, document.getElementById('loginSubmit').hasAttribute('data-busy')];
      });
      assert.deepEqual(res, ['Вхід...', true, false, true]);
      assert.equal((await calls(page, 'config')).length, before + 1);
      // A reply that comes while Tor is not ready leaves the button disabled.
      await page.evaluate(() => window.velmoPage.syncTor({ enabled: true, state: 'bootstrapping', progress: 50 }));
      await page.evaluate(() => {
        const c = window.__fake.calls.find((x) => x.action === 'login');
        window.__velmoEvent('rpc', { id: c.id, ok: false, error: 'таймаут' });
      });
      await waitToast(page, 'таймаут');
      assert.deepEqual(await page.$eval('#loginSubmit', (b) => [b.disabled, b.hasAttribute('data-busy'), b.textContent.trim()]), [true, false, 'Увійти']);
    } finally { await page.closeAll(); }
  });

  it('switches Tor from the sign-in switch and springs back on failure', async () => {
    const page = await openPage(browser, server, signedOut({
      responses: { setTor: { ok: true, data: { enabled: true, state: 'starting', progress: 0 } } },
    }));
    try {
      await page.click('#authTorToggle');
      await waitToast(page, 'Tor увімкнено. Зачекайте на підключення.');
      assert.deepEqual((await calls(page, 'setTor')).map((c) => JSON.parse(c.arg)), [{ enabled: true }]);
      assert.equal(await page.$eval('#authTorState', (e) => e.textContent), 'Запуск Tor...');
      await page.evaluate(() => { window.__fake.responses.setTor = { ok: false, error: 'Tor не налаштовано' }; });
      await page.click('#authTorToggle');
      await waitToast(page, 'Tor не налаштовано');
      assert.equal(await page.$eval('#authTorToggle', (e) => e.checked), true, 'the switch shows the unchanged status');
      // The poll asks for the status while Tor is on.
      await page.waitForFunction(() => window.__fake.calls.some((c) => c.action === 'torStatus'), { timeout: 5000 });
    } finally { await page.closeAll(); }
  });
});

describe('activity ping', () => {
  it('pings on the first input and then at most every 20 seconds, only while signed in and unlocked', async () => {
    const page = await openPage(browser, server, {
      before: () => {
        window.__now = 1700000000000;
        Date.now = () => window.__now;
      },
      bridge: { responses: { bootstrap: { ok: true, data: snapshot({ auth: true, user: me }) }, config: { ok: true, data: config } } },
    });
    try {
      const pings = async () => (await calls(page, 'activity')).length;
      const at = (ms) => page.evaluate((t) => { window.__now = 1700000000000 + t; }, ms);
      await page.mouse.move(10, 10);
      assert.equal(await pings(), 1);
      const steps = [[10000, 'keydown', 1], [19999, 'mousemove', 1], [20000, 'mousedown', 2], [30000, 'wheel', 2], [39999, 'keydown', 2], [40000, 'touchstart', 3]];
      for (const [ms, ev, want] of steps) {
        await at(ms);
        await page.evaluate((e) => window.dispatchEvent(new Event(e)), ev);
        assert.equal(await pings(), want, `${ev} at +${ms} ms`);
      }
      await at(100000);
      await page.evaluate(() => { window.velmoPage.showLock(null, ''); window.dispatchEvent(new Event('mousemove')); });
      assert.equal(await pings(), 3, 'silent while locked');
      await page.evaluate(() => { window.velmoPage.hideLock(); window.velmoPage.showAuth(); window.dispatchEvent(new Event('keydown')); });
      assert.equal(await pings(), 3, 'silent while signed out');
    } finally { await page.closeAll(); }
  });
});
