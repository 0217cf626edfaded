// Takes screenshots of the demo page (sign-in and main screen, light and
// dark, wide and narrow) into out/shots for a person to look at.
import fs from 'node:fs';
import path from 'node:path';
import { launch, startServer, openPage, outDir } from './lib/harness.mjs';

const dir = path.join(outDir, 'shots');
fs.mkdirSync(dir, { recursive: true });
const browser = await launch();
const server = await startServer();
try {
  for (const theme of ['light', 'dark']) {
    for (const width of [1180, 700]) {
      const page = await openPage(browser, server, { storedTheme: theme, viewport: { width, height: 780 } });
      const shot = (name) => page.screenshot({ path: path.join(dir, `${name}-${theme}-${width}.png`) });
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      await shot('main');
      await page.click('.chat-item[data-id="c-demo-taras"]');
      await page.waitForFunction(() => window.velmoPage.state.messages.length === 5);
      await shot('chat');
      await page.evaluate(() => window.velmoPage.showAuth());
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      await shot('signin');
      await page.evaluate(() => {
        window.velmoPage.syncTor({ enabled: true, state: 'bootstrapping', progress: 42, tag: 'loading_status' });
        window.velmoPage.setAuthTab('register');
        window.velmoPage.toast('Tor ще підключається (42%). Зачекайте, будь ласка.', 'error');
      });
      await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
      await shot('register');
      await page.closeAll();
    }
  }
  const page = await openPage(browser, server, { query: '?lock=1' });
  await page.screenshot({ path: path.join(dir, 'lock-light-1180.png') });
  await page.closeAll();
  console.log(`screenshots in ${dir}`);
} finally {
  await browser.close();
  await server.close();
}
