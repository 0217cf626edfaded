import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startServer, openPage, snapshot, probe, waitToast } from '../lib/harness.mjs';

let browser, server;
before(async () => { browser = await launch(); server = await startServer(); });
after(async () => { await browser?.close(); await server?.close(); });

const EVIL = `<img src=x onerror="window.__pwned=1">"'</script><script>window.__pwned=2</script>\${1}`;

// The event script exactly as the host builds it: name as a JSON string
// literal, payload as JSON text.
function hostScript(name, payload) {
  return `window.__velmoEvent && window.__velmoEvent(${JSON.stringify(name)}, ${JSON.stringify(payload)});`;
}

function evilChat(id, minutes) {
  const at = new Date(Date.now() - minutes * 60000).toISOString();
  return {
    id, type: 'direct', title: EVIL, subtitle: EVIL, avatar_seed: EVIL, peer_username: EVIL, members: [], member_count: 2,
    unread: 2, updated_at: at, created_at: at, conversation: { id, type: 'direct', title: null, created_at: at, members: [] },
  };
}

async function assertNoInjection(page) {
  const res = await page.evaluate(() => ({
    pwned: window.__pwned === undefined ? 'none' : String(window.__pwned),
    imgs: document.querySelectorAll('body img:not(#lightboxImg)').length,
    scripts: document.querySelectorAll('body script').length,
    handlers: [...document.querySelectorAll('body *')].flatMap((e) => [...e.attributes].map((a) => a.name)).filter((n) => n.startsWith('on')),
  }));
  assert.deepEqual(res, { pwned: 'none', imgs: 0, scripts: 2, handlers: [] });
  assert.deepEqual((await probe(page)).csp, []);
}

describe('outside texts are shown as text', () => {
  it('escapes names, titles, previews, message texts, file names and error texts', async () => {
    const user = { id: 'u1', username: EVIL, display_name: EVIL };
    const page = await openPage(browser, server, {
      bridge: {
        responses: {
          bootstrap: { ok: true, data: snapshot({ auth: true, user, chats: [evilChat(EVIL, 1)] }) },
          config: { ok: true, data: { name: EVIL, password_min_length: 10 } },
          open: { ok: true, data: { chat: evilChat(EVIL, 1), messages: [{
            id: 'm1', conversation_id: EVIL, sender_id: 'u2', sender_name: EVIL, outgoing: false, kind: 'media', text: EVIL + ' https://x.example/"a',
            attachments: [{ kind: 'file', name: EVIL, size: 10 }], created_at: new Date().toISOString(), reply_name: EVIL, reply_text: EVIL,
          }] } },
        },
      },
    });
    try {
      await page.evaluate(hostScript('message', {
        conversation_id: 'other', chat: null,
        message: { id: 'x', conversation_id: 'other', sender_name: EVIL, outgoing: false, text: EVIL, attachments: [] },
      }));
      await page.click('.chat-item');
      await page.waitForFunction(() => window.velmoPage.state.messages.length === 1);
      await page.evaluate((e) => {
        const v = window.velmoPage;
        v.toast(e, 'error');
        v.syncTor({ enabled: true, state: 'error', error: e });
        v.askConfirm(e, e, e, true);
        document.getElementById('chatSearch').value = e + ' ніде';
        document.getElementById('chatSearch').dispatchEvent(new Event('input'));
      }, EVIL);
      await waitToast(page, EVIL);
      const texts = await page.evaluate(() => ({
        me: [document.getElementById('meName').textContent, document.getElementById('meUsername').textContent, document.getElementById('accountLine').textContent],
        conv: document.getElementById('convName').textContent,
        bubble: document.querySelector('#messages .bubble .text').textContent,
        file: document.querySelector('#messages .file-card b').textContent,
        quote: document.querySelector('#messages .quote').textContent,
        server: document.getElementById('serverStatus').textContent,
        torError: document.getElementById('authTorError').textContent,
        confirm: document.querySelector('.confirm-box h2').textContent,
        noMatch: document.querySelector('#chatList .no-match').textContent,
        toasts: [...document.querySelectorAll('#toasts .toast-text')].map((e) => e.textContent),
        link: [...document.querySelectorAll('#messages a')].map((a) => a.getAttribute('href')),
      }));
      assert.deepEqual(texts.me, [EVIL, '@' + EVIL, '@' + EVIL]);
      assert.equal(texts.conv, EVIL);
      assert.equal(texts.bubble, EVIL + ' https://x.example/"a');
      assert.equal(texts.file, EVIL);
      assert.equal(texts.quote, EVIL + EVIL);
      assert.equal(texts.server, EVIL + ' · доступний');
      assert.equal(texts.torError, EVIL);
      assert.equal(texts.confirm, EVIL);
      assert.equal(texts.noMatch, `Нічого не знайдено за запитом «${EVIL.toLowerCase()} ніде»`);
      assert.deepEqual(texts.toasts, [EVIL + ': ' + EVIL, EVIL]);
      assert.deepEqual(texts.link, ['https://x.example/"a']);
      await assertNoInjection(page);
    } finally { await page.closeAll(); }
  });

  it('delivers event names and payloads with quotes and </script> as data', async () => {
    const page = await openPage(browser, server, {
      bridge: { responses: { bootstrap: { ok: true, data: snapshot({ auth: true, user: { id: 'u', username: 'me' } }) } } },
    });
    try {
      await page.evaluate(hostScript('chats', [evilChat('c1', 5), evilChat('c2"</script>', 10)]));
      await page.evaluate(hostScript('wei"rd\\name</script>', { x: EVIL }));
      const res = await page.evaluate(() => ({
        ids: [...document.querySelectorAll('.chat-item')].map((e) => e.dataset.id),
        titles: [...document.querySelectorAll('.chat-item .chat-title')].map((e) => e.textContent),
      }));
      assert.deepEqual(res.ids, ['c1', 'c2"</script>']);
      assert.deepEqual(res.titles, [EVIL, EVIL]);
      await assertNoInjection(page);
    } finally { await page.closeAll(); }
  });
});
