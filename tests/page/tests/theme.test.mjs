import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startServer, openPage, snapshot, calls } from '../lib/harness.mjs';

let browser, server;
before(async () => { browser = await launch(); server = await startServer(); });
after(async () => { await browser?.close(); await server?.close(); });

function withSettingsTheme(theme) {
  const st = snapshot();
  st.settings.theme = theme;
  return { bootstrap: { ok: true, data: st }, config: { ok: true, data: { name: 'T' } } };
}

async function themeOf(page) {
  return page.evaluate(() => ({
    attr: document.documentElement.getAttribute('data-theme'),
    stored: localStorage.getItem('velmo-theme'),
    accent: getComputedStyle(document.documentElement).getPropertyValue('--accent').trim().toLowerCase(),
  }));
}

describe('theme', () => {
  it('takes the stored value over the service settings, and the settings over "system"', async () => {
    const cases = [
      { stored: 'dark', settings: 'light', want: { attr: 'dark', stored: 'dark' } },
      { stored: 'light', settings: 'dark', want: { attr: 'light', stored: 'light' } },
      { stored: 'purple', settings: 'dark', want: { attr: 'system', stored: 'purple' } },
      { stored: undefined, settings: 'dark', want: { attr: 'dark', stored: null } },
      { stored: undefined, settings: 'Light', want: { attr: 'light', stored: null } },
      { stored: undefined, settings: '', want: { attr: 'system', stored: null } },
      { stored: 'system', settings: 'dark', want: { attr: 'system', stored: 'system' } },
    ];
    for (const c of cases) {
      const page = await openPage(browser, server, {
        storedTheme: c.stored, colorScheme: 'light', bridge: { responses: withSettingsTheme(c.settings) },
      });
      try {
        const got = await themeOf(page);
        assert.deepEqual({ attr: got.attr, stored: got.stored }, c.want, JSON.stringify(c));
      } finally { await page.closeAll(); }
    }
  });

  it('sets the attribute in the head before the application script runs', async () => {
    const page = await openPage(browser, server, {
      storedTheme: 'dark',
      // The application script reads velmoDispatch first thing; note the
      // attribute at that moment.
      before: () => {
        Object.defineProperty(window, 'velmoDispatch', {
          configurable: true,
          get() {
            if (window.__early === undefined) window.__early = document.documentElement.getAttribute('data-theme');
            return undefined;
          },
        });
      },
      waitReady: false,
    });
    try {
      await page.waitForFunction(() => window.__early !== undefined);
      assert.equal(await page.evaluate(() => window.__early), 'dark');
    } finally { await page.closeAll(); }
  });

  it('picks the palette from the attribute and the system preference', async () => {
    const cases = [
      { stored: 'dark', scheme: 'light', accent: '#a855f7' },
      { stored: 'light', scheme: 'dark', accent: '#7f00ff' },
      { stored: 'system', scheme: 'dark', accent: '#a855f7' },
      { stored: 'system', scheme: 'light', accent: '#7f00ff' },
    ];
    for (const c of cases) {
      const page = await openPage(browser, server, { storedTheme: c.stored, colorScheme: c.scheme, bridge: { responses: withSettingsTheme('') } });
      try {
        assert.equal((await themeOf(page)).accent, c.accent, JSON.stringify(c));
      } finally { await page.closeAll(); }
    }
  });

  it('follows a change of the system preference while the theme is "system"', async () => {
    const page = await openPage(browser, server, { colorScheme: 'light', bridge: { responses: withSettingsTheme('') } });
    try {
      assert.equal((await themeOf(page)).accent, '#7f00ff');
      await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'dark' }]);
      await page.waitForFunction(() => getComputedStyle(document.documentElement).getPropertyValue('--accent').trim() === '#a855f7');
      assert.equal((await themeOf(page)).attr, 'system');
    } finally { await page.closeAll(); }
  });

  it('stores the user choice and sends it to the service; a failed save changes nothing', async () => {
    const page = await openPage(browser, server, {
      bridge: { responses: { ...withSettingsTheme('light'), setTheme: { ok: false, error: 'диск повний' } } },
    });
    try {
      await page.evaluate(() => window.velmoPage.setTheme('Dark'));
      const sent = await calls(page, 'setTheme');
      assert.deepEqual(sent.map((c) => JSON.parse(c.arg)), [{ theme: 'dark' }]);
      const got = await themeOf(page);
      assert.deepEqual([got.attr, got.stored], ['dark', 'dark']);
      assert.equal(await page.$$eval('#toasts .toast', (e) => e.length), 0, 'theme save failures stay silent');
    } finally { await page.closeAll(); }
  });

  it('survives a page whose storage throws', async () => {
    const page = await openPage(browser, server, {
      before: () => {
        Object.defineProperty(window, 'localStorage', { get() { throw new Error('storage off'); } });
      },
      bridge: { responses: withSettingsTheme('dark') },
    });
    try {
      const attr = await page.evaluate(() => {
        window.velmoPage.setTheme('light');
        return document.documentElement.getAttribute('data-theme');
      });
      assert.equal(attr, 'light');
      assert.equal(await page.$eval('#auth', (e) => e.classList.contains('hidden')), false);
    } finally { await page.closeAll(); }
  });
});
