import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, startServer, openPage } from '../lib/harness.mjs';

let browser, server, page;
before(async () => {
  browser = await launch();
  server = await startServer();
  page = await openPage(browser, server);
});
after(async () => { await page?.closeAll(); await browser?.close(); await server?.close(); });

// Calls one page helper with "now" pinned to `now` (ms) when given.
async function call(fn, args, now) {
  return page.evaluate((fn, args, now) => {
    const real = Date.now;
    if (now !== null) Date.now = () => now;
    try { return window.velmoPage[fn](...args); } finally { Date.now = real; }
  }, fn, args, now ?? null);
}

async function table(fn, cases, now) {
  for (const [args, want] of cases) {
    assert.deepEqual(await call(fn, args, now), want, `${fn}(${JSON.stringify(args)})`);
  }
}

// Reference for the colour rule, written independently of the page.
const PALETTE = ['#9b5cf6', '#7F00FF', '#12a594', '#e07a5f', '#c26fb0', '#3f8f5b', '#b8860b', '#6f4a9e', '#d05c7c', '#7d5ce0'];
function refColor(seed) {
  const s = seed || '?';
  let h = 0n;
  for (let i = 0; i < s.length; i++) h = (h * 31n + BigInt(s.charCodeAt(i))) % 4294967296n;
  return PALETTE[Number(h % 10n)];
}

describe('formatters', () => {
  it('formatSize', () => table('formatSize', [
    [[undefined], ''], [[null], ''], [[0], '0 Б'], [[1], '1 Б'], [[1023], '1023 Б'], [[1024], '1 КБ'],
    [[1536], '2 КБ'], [[1048575], '1024 КБ'], [[1048576], '1.0 МБ'], [[1572864], '1.5 МБ'], [[25165824], '24.0 МБ'],
  ]));

  it('initials', () => table('initials', [
    [['@sky_blue'], 'SB'], [['__'], '?'], [['a'], 'A'], [[''], '?'], [[null], '?'], [['@'], '?'],
    [['Олена Коваль'], 'ОК'], [['taras'], 'TA'], [['anna-maria.k'], 'AM'], [['  x  y z '], 'XY'],
    [['@@double'], '@D'], [['a..b'], 'AB'], [['😀😁x'], '😀😁'],
  ]));

  it('colorFor', async () => {
    for (const seed of ['', '?', 'olena', 'c-demo-family', 'Родина', 'a'.repeat(500), '😀']) {
      assert.equal(await call('colorFor', [seed]), refColor(seed), `colorFor(${seed.slice(0, 20)})`);
    }
    assert.equal(await call('colorFor', [null]), await call('colorFor', ['?']));
    const spread = new Set();
    for (let i = 0; i < 40; i++) spread.add(await call('colorFor', ['user' + i]));
    assert.ok(spread.size > 5, 'seeds spread over the palette');
  });

  it('avatarHTML puts escaped initials and the palette class on a round block', async () => {
    const html = await call('avatarHTML', ['<b>x</b> y', 'seed', 'group']);
    const klass = 'av-c' + PALETTE.indexOf(refColor('seed'));
    assert.equal(html, `<div class="avatar ${klass} group">&lt;Y</div>`);
  });

  it('esc', () => table('esc', [
    [[null], ''], [[undefined], ''], [[0], '0'],
    [[`<img src=x onerror="alert('1')">&`], '&lt;img src=x onerror=&quot;alert(&#39;1&#39;)&quot;&gt;&amp;'],
  ]));

  it('displayName, chatTitle and membersOf', async () => {
    await table('displayName', [
      [[{ display_name: 'Олена', username: 'olena' }], 'Олена'], [[{ username: 'olena' }], '@olena'],
      [[{}], 'Користувач'], [[null], 'Користувач'],
    ]);
    await table('chatTitle', [
      [[{ title: 'Родина', type: 'group' }], 'Родина'], [[{ type: 'group' }], 'Група'], [[{ type: 'direct' }], 'Чат'],
    ]);
    await table('membersOf', [
      [[{ conversation: { members: [{ id: 'a' }] }, members: [{ id: 'b' }] }], [{ id: 'a' }]],
      [[{ members: [{ id: 'b' }] }], [{ id: 'b' }]], [[{}], []], [[null], []],
    ]);
  });

  it('previewOf', () => table('previewOf', [
    [[null], ''],
    [[{ outgoing: true, text: 'hi', attachments: [{ kind: 'photo' }] }], 'Ви: Фото · hi'],
    [[{ outgoing: false, text: '', attachments: [{ kind: 'video' }] }], 'Відео'],
    [[{ text: 'слухай', attachments: [{ kind: 'voice' }] }], 'Голосове · слухай'],
    [[{ text: '', attachments: [{ kind: 'file', name: 'a.pdf' }, { kind: 'photo' }] }], 'Файл'],
    [[{ text: 'привіт' }], 'привіт'],
    [[{ text: '' }], 'Повідомлення'],
    [[{ deleted: true, outgoing: true, text: 'x' }], 'Ви: Повідомлення видалено'],
    [[{ deleted: true, outgoing: false, text: 'x' }], 'Повідомлення видалено'],
  ]));

  it('linkify makes only http and https runs into links', async () => {
    const res = await page.evaluate(() => {
      const texts = [
        'дивись https://a.example/p?x=1&y=2 зараз',
        'javascript:alert(1) та ftp://x.example',
        'http://x.example/"onmouseover="alert(1)',
        'два: http://one.example,http://two.example\nhttps://three.example<b>',
      ];
      return texts.map((t) => {
        const div = document.createElement('div');
        div.innerHTML = window.velmoPage.linkify(t);
        return {
          text: div.textContent,
          links: [...div.querySelectorAll('a')].map((a) => [a.getAttribute('href'), a.target, a.rel]),
          attrs: [...div.querySelectorAll('*')].flatMap((e) => [...e.attributes].map((x) => x.name)).filter((n) => n.startsWith('on')),
          tags: [...div.querySelectorAll('*')].map((e) => e.tagName),
        };
      });
    });
    const rel = 'noopener noreferrer';
    assert.deepEqual(res[0], { text: 'дивись https://a.example/p?x=1&y=2 зараз', links: [['https://a.example/p?x=1&y=2', '_blank', rel]], attrs: [], tags: ['A'] });
    assert.deepEqual(res[1].links, []);
    assert.deepEqual(res[2].links, [['http://x.example/"onmouseover="alert(1)', '_blank', rel]]);
    assert.deepEqual(res[2].attrs, []);
    assert.deepEqual(res[3].tags, ['A', 'A'], 'markup in the text stays text');
    assert.equal(res[3].text, 'два: http://one.example,http://two.example\nhttps://three.example<b>');
  });

  it('times: today, yesterday across midnight, earlier days and years', async () => {
    // 10 March 2025, 00:01 in Kyiv (UTC+2).
    const now = Date.parse('2025-03-09T22:01:00Z');
    await table('listTime', [
      [['2025-03-09T22:00:30Z'], '00:00'],
      [['2025-03-09T21:59:00Z'], 'Вчора'],
      [['2025-03-08T22:00:00Z'], 'Вчора'],
      [['2025-03-08T21:59:59Z'], '08.03'],
      [['2024-12-31T10:00:00Z'], '31.12'],
    ], now);
    await table('dayLabel', [
      [['2025-03-09T22:00:30Z'], 'Сьогодні'],
      [['2025-03-09T21:59:00Z'], 'Вчора'],
      [['2025-03-01T10:00:00Z'], '1 березня'],
      [['2024-12-31T10:00:00Z'], '31 грудня 2024'],
    ], now);
    await table('timeHM', [[['2025-03-09T21:05:00Z'], '23:05'], [['2025-03-09T22:00:00Z'], '00:00']], now);
    await table('dayKey', [[['2025-03-09T21:59:00Z'], '2025-03-09'], [['2025-03-09T22:00:00Z'], '2025-03-10']], now);
    const full = await call('fullTime', ['2025-03-09T21:05:00Z'], now);
    assert.match(full, /9 березня/);
    assert.match(full, /23:05/);
    // Text that is not a date reads as now.
    assert.equal(await call('listTime', ['не дата'], now), '00:01');
    assert.equal(await call('dayKey', [null], now), '2025-03-10');
  });
});
