// Signing up and signing in through the real window's form, against a real velmo-server on
// loopback: the page only talks to the service, the service talks to the server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { launch, tempDir, waitFor } from '../lib/velmo.mjs';
import { startServer } from '../lib/server.mjs';

const user = { typed: ' Olena_K1 ', username: 'olena_k1', name: 'Олена Коваль', password: 'соняшник-2024' };

// What a user sees of the screens and the sidebar.
function screen(page) {
  return page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const shown = (id) => {
      const e = el(id);
      return !!e && !e.closest('.hidden') && e.getClientRects().length > 0;
    };
    return {
      auth: shown('auth'),
      app: shown('app'),
      loader: shown('loader'),
      welcome: shown('welcome'),
      chatListEmpty: shown('chatListEmpty'),
      chatList: shown('chatList'),
      chatItems: el('chatList').children.length,
      chatCount: el('chatCount').textContent,
      meName: el('meName').textContent,
      meUsername: el('meUsername').textContent,
      serverDot: el('serverDot').className,
      serverStatus: el('serverStatus').textContent,
    };
  });
}

function toasts(page) {
  return page.$$eval('#toasts .toast', (list) => list.map((t) => ({
    kind: t.classList.contains('error') ? 'error' : t.classList.contains('success') ? 'success' : 'plain',
    text: t.querySelector('.toast-text').textContent,
  })));
}

async function waitForToast(page, kind, text) {
  await waitFor(async () => (await toasts(page)).some((t) => t.kind === kind && t.text === text),
    { timeout: 30000, what: `the ${kind} toast "${text}"` }).catch(async (e) => {
    e.message += `; toasts: ${JSON.stringify(await toasts(page))}`;
    throw e;
  });
}

// Replaces a field's text by selecting what is there and typing over it.
async function typeInto(page, selector, text) {
  await page.click(selector, { clickCount: 3 });
  await page.keyboard.press('Backspace');
  await page.type(selector, text);
}

// The sign-in screen with the server's configuration fetched.
async function waitForSignIn(page, app) {
  await waitFor(async () => {
    const s = await screen(page);
    return s.auth && !s.loader && /\bok\b/.test(s.serverDot);
  }, { what: 'the sign-in screen with the server reachable' }).catch(async (e) => {
    e.message += `; screen: ${JSON.stringify(await screen(page))}\n${app.stderr}`;
    throw e;
  });
}

async function waitForMain(page, app) {
  await waitFor(async () => {
    const s = await screen(page);
    return s.app && !s.auth;
  }, { timeout: 60000, what: 'the main screen' }).catch(async (e) => {
    e.message += `; screen: ${JSON.stringify(await screen(page))}; toasts: ${JSON.stringify(await toasts(page))}\n${app.stderr}`;
    throw e;
  });
}

describe('sign-up and sign-in against velmo-server', () => {
  let server;
  const apps = [];

  // A window on a fresh data directory that uses the test server.
  async function openWindow() {
    const root = tempDir();
    server.pointAt(path.join(root, 'data'));
    const app = await launch({ root });
    apps.push(app);
    const page = await app.connect();
    await page.setViewport({ width: 1180, height: 780 });
    await waitForSignIn(page, app);
    return { app, page };
  }

  before(async () => {
    server = await startServer({ args: ['--name', 'Тестовий сервер', '--password-min-length', '12'] });
  });
  after(async () => {
    await Promise.allSettled(apps.map((a) => a.dispose()));
    await server?.dispose();
  });

  it('registers through the form and lands on the main screen with no chats', async () => {
    const { app, page } = await openWindow();
    const first = await screen(page);
    assert.equal(first.serverStatus, 'Тестовий сервер · доступний');
    assert.equal(first.app, false);

    await page.click('#auth .tab[data-tab="register"]');
    await waitFor(() => page.$eval('#registerForm', (f) => !f.classList.contains('hidden')),
      { what: 'the registration form' });
    // The server's minimum reached the page through the service.
    assert.match(await page.$eval('#regNote', (n) => n.textContent), /Мінімальна довжина пароля: 12\.$/);
    assert.equal(await page.$eval('#inviteField', (f) => f.classList.contains('hidden')), true);

    await typeInto(page, '#regUsername', user.typed);
    await typeInto(page, '#regDisplayName', user.name);
    await typeInto(page, '#regPassword', user.password);
    await page.click('#registerSubmit');

    await waitForMain(page, app);
    await waitForToast(page, 'success', 'Акаунт створено. Ключі E2EE збережено на пристрої.');
    const s = await screen(page);
    assert.deepEqual(
      { welcome: s.welcome, chatListEmpty: s.chatListEmpty, chatList: s.chatList, chatItems: s.chatItems, chatCount: s.chatCount },
      { welcome: true, chatListEmpty: true, chatList: false, chatItems: 0, chatCount: '0' });
    assert.equal(s.meName, user.name);
    assert.equal(s.meUsername, '@' + user.username);
    assert.equal(await page.$eval('#regPassword', (f) => f.value), '', 'the password stays in the field');
    assert.equal(await page.$eval('#registerSubmit', (b) => b.disabled || b.hasAttribute('data-busy')), false);

    // The account is the service's, kept in the data directory, not just painted on the page.
    const account = JSON.parse(fs.readFileSync(path.join(app.dataDir, 'account.json'), 'utf8'));
    assert.equal(account.username, user.username);
    assert.equal(account.display_name, user.name);
    const boot = await app.call('bootstrap');
    assert.equal(boot.ok, true);
    assert.equal(boot.data.auth, true);
    assert.equal(boot.data.user.username, user.username);
    assert.deepEqual(boot.data.chats, []);

    if (process.env.VELMO_E2E_SCREENSHOTS) {
      fs.mkdirSync(process.env.VELMO_E2E_SCREENSHOTS, { recursive: true });
      await page.screenshot({ path: path.join(process.env.VELMO_E2E_SCREENSHOTS, 'main-after-register.png') });
    }
  });

  it('refuses a wrong password or an unknown name on another device, then signs in', async () => {
    const { app, page } = await openWindow();
    const refused = [
      ['wrong password', user.username, 'соняшник-2025'],
      ['unknown user', 'nobody_here', user.password],
      ['name in capitals, wrong password', ' OLENA_K1 ', 'Соняшник-2024'],
    ];
    for (const [what, name, password] of refused) {
      await typeInto(page, '#loginUsername', name);
      await typeInto(page, '#loginPassword', password);
      await page.click('#loginSubmit');
      await waitForToast(page, 'error', 'Невірний логін або пароль');
      await waitFor(() => page.$eval('#loginSubmit', (b) => !b.hasAttribute('data-busy')),
        { what: `the sign-in button to leave the busy state (${what})` });
      const s = await screen(page);
      assert.equal(s.auth, true, what);
      assert.equal(s.app, false, what);
      // A refusal keeps what was typed.
      assert.deepEqual(
        await page.evaluate(() => [document.getElementById('loginUsername').value, document.getElementById('loginPassword').value]),
        [name, password], what);
      assert.equal(await page.$eval('#loginSubmit', (b) => b.disabled), false, what);
      assert.equal(fs.existsSync(path.join(app.dataDir, 'account.json')), false, what);
      // The next attempt must show its own toast, not this one.
      await page.evaluate(() => { document.getElementById('toasts').textContent = ''; });
    }

    await typeInto(page, '#loginUsername', user.typed);
    await typeInto(page, '#loginPassword', user.password);
    await page.click('#loginSubmit');
    await waitForMain(page, app);
    await waitForToast(page, 'success', 'Ви увійшли в акаунт');
    const s = await screen(page);
    assert.equal(s.meName, user.name);
    assert.equal(s.meUsername, '@' + user.username);
    assert.equal(s.chatListEmpty, true);
    assert.equal(s.chatItems, 0);
    assert.equal(await page.$eval('#loginPassword', (f) => f.value), '');
    const account = JSON.parse(fs.readFileSync(path.join(app.dataDir, 'account.json'), 'utf8'));
    assert.equal(account.username, user.username);
    // A second device of the same account, not the first one's.
    const firstDevice = JSON.parse(fs.readFileSync(path.join(apps[0].dataDir, 'account.json'), 'utf8')).device_id;
    assert.notEqual(account.device_id, firstDevice);
  });
});
