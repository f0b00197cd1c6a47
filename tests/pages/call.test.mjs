// The call window page in headless Chromium against a real bridge host. The test plays the panel
// page: it sends call states and phone data through the bridge and receives the page's commands.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';

import {
  callURL, connectPanel, failedConnect, launchBrowser, openCallPage, screenshot, startBridge,
  startPageServer, waitUntil,
} from './harness.mjs';

let server;
let bridge;
let panel;
let browser;
const opened = [];

before(async () => {
  server = await startPageServer();
  bridge = await startBridge();
  browser = await launchBrowser();
  panel = await connectPanel(bridge, server.origin);
});

after(async () => {
  await browser?.close();
  await panel?.close();
  await bridge?.dispose();
  await server?.stop();
});

// Every page of a test is closed after it, and none may have logged an error. The bridge's
// stored call state goes back to "no calls" so that the next page starts idle.
afterEach(async () => {
  const pages = opened.splice(0);
  for (const p of pages) if (p.ownsContext) await p.ctx.close();
  const from = bridge.mark();
  panel.state([]);
  await bridge.waitHook('OnCallState', () => true, from);
  assert.deepEqual(pages.flatMap((p) => p.errors), [], 'console errors');
});

// `frag` replaces the whole fragment when given.
async function open({ key = bridge.pageKey, ws = bridge.wsURL, top = '0', frag = null, ...opts } = {}) {
  const url = frag === null ? callURL(server.origin, { key, ws, top }) : `${server.origin}/call.html#${frag}`;
  const p = await openCallPage(browser, url, opts);
  opened.push(p);
  return p;
}

// Opens the page and waits until it has announced itself and asked for the lines.
async function openOnline(opts = {}) {
  const from = panel.mark();
  const p = await open(opts);
  await panel.waitFor((m) => m.t === 'phone_req' && m.what === 'lines', 'lines request', from);
  await p.page.locator('#num').waitFor();
  return p;
}

// Pauses the page's (installed) clock where it stands, so that only runFor moves its timers.
// The clock's own idea of "now" may run a little ahead of what the page last read, so the pause
// goes a few milliseconds further on each try.
async function pauseClock(page) {
  for (let ahead = 1; ; ahead *= 4) {
    const now = await page.evaluate(() => Date.now());
    try {
      await page.clock.pauseAt(now + ahead);
      return;
    } catch (e) {
      if (ahead > 1000 || !/past/.test(e.message)) throw e;
    }
  }
}

// Waits until `fn` gives a truthy value in the page (polled from here, so a paused page clock
// does not hold it up).
const until = (page, fn, what) => waitUntil(() => page.evaluate(fn), what);

const isCmd = (action) => (m) => m.t === 'call_cmd' && m.action === action;
const isReq = (what) => (m) => m.t === 'phone_req' && m.what === what;
const texts = (loc) => loc.evaluateAll((els) => els.map((e) => e.textContent.trim()));

// A paste of `text` on the element `sel` (or the body); true when the page let it through.
function paste(page, sel, text) {
  return page.evaluate(([s, t]) => {
    const dt = new DataTransfer();
    dt.setData('text/plain', t);
    const target = s ? document.querySelector(s) : document.body;
    return target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  }, [sel, text]);
}

const LINES = {
  lines: [{ id: '1', label: 'Hat 1', def: true }, { id: '2', label: 'Hat 2', off: true }],
  selected: '1',
  perms: { dial: true, history: true },
};

describe('connection', () => {
  test('a fragment without a key or without a local ws URL shows "Yapılandırma eksik" and never connects', async () => {
    const port = bridge.port;
    const key = bridge.pageKey;
    const frags = [
      `ws=ws://127.0.0.1:${port}/ws&top=0`,
      `key=&ws=ws://127.0.0.1:${port}/ws&top=0`,
      `key=${key}&top=1`,
      `key=${key}&ws=ws://crm.example.com:${port}/ws&top=0`,
      `key=${key}&ws=ws://127.0.0.1.example.com:${port}/ws&top=0`,
      `key=${key}&ws=ws://local.Host:${port}/ws&top=0`,
      `key=${key}&ws=http://127.0.0.1:${port}/ws&top=0`,
      `key=${key}&ws=ws://127.0.0.1:${port}&top=0`,
    ];
    const ctx = await browser.newContext();
    // Any WebSocket the page tried would be caught here and never reach the network.
    const tried = [];
    await ctx.routeWebSocket(/.*/, (ws) => tried.push(ws.url()));
    const { page } = await open({ frag: frags[0], context: ctx, clock: {} });
    try {
      for (const [i, frag] of frags.entries()) {
        // A new document for each fragment (the query differs).
        if (i > 0) await page.goto(`${server.origin}/call.html?n=${i}#${frag}`);
        await page.locator('#view .note', { hasText: 'Yapılandırma eksik' }).waitFor();
        await page.clock.runFor(10000);
        assert.equal(await page.locator('#view').textContent(), 'Yapılandırma eksik', frag);
        assert.deepEqual(tried, [], frag);
        assert.equal(await page.locator('#dot.up').count(), 0);
      }
    } finally {
      await ctx.close();
    }
  });

  test('the connecting note, a retry every 2 s while the bridge is away, and the calls at once after it returns', async () => {
    const own = await startBridge();
    let ownPanel = await connectPanel(own, server.origin);
    try {
      const from = ownPanel.mark();
      // Counts the page's connection attempts as they are made.
      const init = () => {
        const Base = window.WebSocket;
        window.__wsTries = 0;
        window.WebSocket = class extends Base {
          constructor(...args) {
            window.__wsTries += 1;
            super(...args);
          }
        };
      };
      const p = await open({ key: own.pageKey, ws: own.wsURL, clock: {}, allow: [failedConnect], init });
      const { page } = p;
      const tries = () => page.evaluate(() => window.__wsTries);
      await ownPanel.waitFor(isReq('lines'), 'lines request', from);
      ownPanel.state([], { pc: true });
      await page.locator('#dot.up').waitFor();
      await pauseClock(page);

      await ownPanel.close();
      await own.stop();
      await page.locator('#view .note', { hasText: 'Dovrel ile bağlantı kuruluyor…' }).waitFor();
      assert.equal(await page.locator('#dot.up').count(), 0);

      // One attempt per 2 s, not sooner.
      for (let i = 0; i < 2; i++) {
        const n = await tries();
        await page.clock.runFor(1990);
        assert.equal(await tries(), n, 'no attempt before 2 s');
        await page.clock.runFor(10);
        assert.equal(await tries(), n + 1, 'a new attempt after 2 s');
        await waitUntil(async () => p.closed() === await tries(), 'the attempt fails');
      }

      // The program comes back on the same port; the panel reports a call before the page
      // returns, so the page learns of it only from the bridge's stored state.
      await own.start();
      ownPanel = await connectPanel(own, server.origin);
      const mark = own.mark();
      const since = Date.now() - 5000;
      ownPanel.state([{ id: 'c9', kind: 'active', name: 'Ayşe Yılmaz', number: '05321234567', since }]);
      await own.waitHook('OnCallState', () => true, mark);
      const back = ownPanel.mark();
      await page.clock.runFor(2000);
      await page.locator('.card .cn', { hasText: 'Ayşe Yılmaz' }).waitFor();
      await ownPanel.waitFor(isReq('lines'), 'lines request after the reconnect', back);
      assert.equal(await page.locator('#dot.up').count(), 1);
    } finally {
      await ownPanel.close();
      await own.dispose();
    }
  });
});

describe('idle view', () => {
  test('typed and pasted numbers keep only digits, +, * and #, at most 32', async () => {
    const { page } = await openOnline();
    assert.equal(await page.title(), 'Dovrel — Telefon');
    assert.equal(await page.locator('html').getAttribute('lang'), 'tr');
    const num = page.locator('#num');
    assert.equal(await num.getAttribute('placeholder'), 'Numara girin');
    assert.equal(await page.getByRole('textbox', { name: 'Aranacak numara' }).count(), 1);

    await num.click();
    await page.keyboard.type('+90 (532) 123-45 67');
    assert.equal(await num.inputValue(), '+905321234567');
    await screenshot(page, 'idle');

    const forty = '1234567890'.repeat(4);
    const cases = [
      // [target, pasted text, let through, number afterwards]
      ['#num', forty, false, forty.slice(0, 32)],
      ['#num', 'Ayşe Hanım', true, forty.slice(0, 32)],
      ['#num', '0 (212) 555-00-00', false, '02125550000'],
      [null, '+1 *22# ext', false, '+1*22#'],
      [null, '—', true, '+1*22#'],
    ];
    for (const [sel, text, through, after] of cases) {
      assert.equal(await paste(page, sel, text), through, `paste ${text}`);
      assert.equal(await num.inputValue(), after, `after paste ${text}`);
    }

    // Keys outside the field, the keypad and backspace.
    await page.locator('#k-7').click();
    await page.keyboard.press('5');
    await page.keyboard.press('#');
    assert.equal(await num.inputValue(), '+1*22#75#');
    await page.keyboard.press('Backspace');
    await page.getByRole('button', { name: 'Sil' }).click();
    assert.equal(await num.inputValue(), '+1*22#7');
    assert.deepEqual(await texts(page.locator('.pad .key')),
      ['1', '2ABC', '3DEF', '4GHI', '5JKL', '6MNO', '7PQRS', '8TUV', '9WXYZ', '*', '0+', '#']);

    // Enter on a tab opens the tab; on a keypad key it dials.
    const from = panel.mark();
    await page.getByRole('tab', { name: 'Ekip' }).press('Enter');
    await panel.waitFor(isReq('team'), 'team request', from);
    assert.equal(await page.getByRole('tab', { name: 'Ekip' }).getAttribute('aria-selected'), 'true');
    await page.getByRole('tab', { name: 'Tuş takımı' }).click();
    await page.locator('#k-5').press('Enter');
    assert.equal((await panel.waitFor(isCmd('dial'), 'dial', from)).number, '+1*22#7');
    assert.equal(panel.since(from, isCmd('dial')).length, 1);
  });

  test('Enter and the call button dial with the chosen line, once per 1500 ms', async () => {
    // The page's clock stands still, so the lock lasts however slow the machine is.
    const { page } = await openOnline({ clock: {} });
    await pauseClock(page);
    panel.data('lines', LINES);
    const sel = page.getByRole('combobox', { name: 'Hat' });
    await sel.waitFor();
    assert.equal(await sel.getAttribute('title'), 'Arama yapılacak hat');
    assert.deepEqual(await texts(sel.locator('option')), ['Hat 1 (varsayılan)', 'Hat 2 — bağlı değil']);
    assert.equal(await sel.inputValue(), '1');
    await sel.selectOption('2');
    // A later answer does not undo the operator's choice.
    panel.data('lines', { ...LINES, lines: [{ ...LINES.lines[0], label: 'Hat bir' }, LINES.lines[1]], selected: '1' });
    await page.locator('#line option', { hasText: 'Hat bir (varsayılan)' }).waitFor({ state: 'attached' });
    assert.equal(await page.locator('#line').inputValue(), '2');

    // The window grows to at most 560 px: with the selector and a two-line error the call
    // button must still be inside.
    panel.state([], { error: 'Mikrofon izni verilmedi; PC telefonu bu yüzden açılamıyor, ayarları denetleyin.' });
    await page.locator('.alert').waitFor();
    const bottom = await page.evaluate(() => [
      document.getElementById('call').getBoundingClientRect().bottom - document.getElementById('root').getBoundingClientRect().top,
      Math.round(document.querySelector('.alert').getBoundingClientRect().height),
    ]);
    assert.ok(bottom[0] <= 560 && bottom[1] > 30, `call button bottom ${bottom[0]} px, alert ${bottom[1]} px`);

    const from = panel.mark();
    await page.locator('#num').fill('0532 111 22 33');
    await page.locator('#num').press('Enter');
    const first = await panel.waitFor(isCmd('dial'), 'dial', from);
    assert.deepEqual(first, { t: 'call_cmd', action: 'dial', id: '', number: '05321112233', name: '', line: '2' });

    // Within the lock: the call button is disabled, Enter and clicks send nothing.
    const call = page.getByRole('button', { name: 'Ara', exact: true });
    assert.equal(await call.isDisabled(), true);
    const box = await call.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    await page.locator('#num').press('Enter');
    await page.getByRole('tab', { name: 'Ekip' }).click();
    await panel.waitFor(isReq('team'), 'team request after the clicks', from);
    assert.equal(panel.since(from, isCmd('dial')).length, 1);

    // After the lock the button is back.
    await page.getByRole('tab', { name: 'Tuş takımı' }).click();
    await page.clock.runFor(1499);
    assert.equal(await page.getByRole('button', { name: 'Ara', exact: true }).isDisabled(), true);
    await page.clock.runFor(101);
    await until(page, () => !document.getElementById('call').disabled, 'the call button enabled again');
    await page.getByRole('button', { name: 'Ara', exact: true }).click();
    await waitUntil(() => panel.since(from, isCmd('dial')).length === 2, 'a second dial after the lock');
  });

  test('with one line there is no selector and the line given as selected is sent; an empty number only focuses the field', async () => {
    const { page } = await openOnline();
    panel.data('lines', LINES);
    await page.locator('#line').waitFor();
    panel.data('lines', { lines: [{ id: '7', label: 'Tek hat', def: true }], selected: '7' });
    await page.locator('#line').waitFor({ state: 'detached' });

    const from = panel.mark();
    await page.getByRole('button', { name: 'Ara', exact: true }).click();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'num');
    await page.keyboard.type('444 0 555');
    await page.getByRole('button', { name: 'Ara', exact: true }).click();
    const dial = await panel.waitFor(isCmd('dial'), 'dial', from);
    assert.equal(dial.line, '7');
    assert.equal(dial.number, '4440555');
    assert.equal(panel.since(from, isCmd('dial')).length, 1);
  });

  test('the note replaces the keypad only when neither the call state nor the permissions allow dialling', async () => {
    const cases = [
      // [call state dial, permission dial, note shown]
      [false, false, true],
      [true, false, false],
      [false, true, false],
    ];
    const { page } = await openOnline();
    for (const [i, [stDial, permDial, noted]] of cases.entries()) {
      panel.data('lines', { lines: [], selected: '', perms: { dial: permDial, history: false } });
      // The error text tells this case's idle view from the one before.
      panel.state([], { dial: stDial, error: `durum ${i}` });
      if (noted) {
        await page.locator('#view .note').waitFor();
        assert.deepEqual(await texts(page.locator('#view .note p')), ['Aktif arama yok.', 'Numara çevirme yetkiniz yok.']);
      } else {
        await page.locator('.alert', { hasText: `durum ${i}` }).waitFor();
        // No history permission: two tabs only.
        assert.deepEqual(await texts(page.getByRole('tab')), ['Tuş takımı', 'Ekip']);
      }
    }
  });
});

const TEAM = [
  { name: 'İsmail Kaya', ext: '101', state: 'on', can: true },
  { name: 'Işıl Yavuz', ext: '102', state: 'busy', can: false },
  { name: 'Ozan Tunç', ext: '', state: 'away', can: true },
  { name: 'Irmak Su', ext: 230, state: 'off', can: true },
];

describe('team and history', () => {
  test('team: loading, errors, rows, Turkish filtering and call buttons', async () => {
    const { page } = await openOnline();
    const from = panel.mark();
    await page.getByRole('tab', { name: 'Ekip' }).click();
    await panel.waitFor(isReq('team'), 'team request', from);
    const list = page.locator('#list');
    assert.equal(await list.textContent(), 'Yükleniyor…');
    const search = page.getByRole('textbox', { name: 'Ad veya dahili ara' });
    assert.equal(await search.getAttribute('placeholder'), 'Ad veya dahili ara');

    panel.data('team', null, 'Ekip listesi alınamadı');
    await list.getByText('Ekip listesi alınamadı').waitFor();
    panel.data('team', TEAM);
    await list.locator('.row').first().waitFor();
    assert.deepEqual(await texts(list.locator('.rs')),
      ['Dahili 101 · Müsait', 'Dahili 102 · Görüşmede', 'Dahili yok · Çevrimdışı', 'Dahili 230 · Çevrimdışı']);
    assert.deepEqual(await list.locator('.sdot').evaluateAll((e) => e.map((x) => x.title)),
      ['Müsait', 'Görüşmede', 'Çevrimdışı', 'Çevrimdışı']);
    const blocked = page.getByRole('button', { name: 'Ara: Işıl Yavuz' });
    assert.equal(await blocked.isDisabled(), true);
    assert.equal(await blocked.getAttribute('title'), 'Aranamaz');
    assert.equal(await page.getByRole('button', { name: 'Ara: İsmail Kaya' }).getAttribute('title'), 'Ara: İsmail Kaya');
    await screenshot(page, 'team');

    const cases = [
      ['İ', ['İsmail Kaya']],
      ['I', ['Işıl Yavuz', 'Irmak Su']],
      ['i', ['İsmail Kaya']],
      ['ışıl', ['Işıl Yavuz']],
      ['  10 ', ['İsmail Kaya', 'Işıl Yavuz']],
      ['23', ['Irmak Su']],
      ['zzz', []],
    ];
    for (const [q, names] of cases) {
      await search.fill(q);
      assert.deepEqual(await texts(list.locator('.rn')), names, `filter ${JSON.stringify(q)}`);
    }
    assert.equal(await list.textContent(), 'Gösterilecek ekip arkadaşı yok.');

    // A failed refresh shows its error; the rows come back with the next good answer.
    await search.fill('');
    panel.data('team', null, 'Zaman aşımı');
    await list.getByText('Zaman aşımı').waitFor();
    panel.data('team', 'not a list', '');
    await list.locator('.row').first().waitFor();
    assert.equal(await list.locator('.row').count(), 4);

    const dialFrom = panel.mark();
    await page.getByRole('button', { name: 'Ara: İsmail Kaya' }).click();
    const dial = await panel.waitFor(isCmd('dial'), 'dial from the team list', dialFrom);
    assert.equal(dial.number, '101');
    assert.equal(dial.name, 'İsmail Kaya');
  });

  test('the team list is asked for every 15 s, only while its tab is open and no call is shown', async () => {
    const { page } = await openOnline({ clock: {} });
    await pauseClock(page);
    const from = panel.mark();
    const teamReqs = () => panel.since(from, isReq('team')).length;
    await page.getByRole('tab', { name: 'Ekip' }).click();
    await waitUntil(() => teamReqs() === 1, 'the request of the tab');
    await page.clock.runFor(15000);
    await waitUntil(() => teamReqs() === 2, 'the 15-second request');

    await page.getByRole('tab', { name: 'Tuş takımı' }).click();
    await page.clock.runFor(30000);
    await page.getByRole('tab', { name: 'Geçmiş' }).click();
    await panel.waitFor(isReq('history'), 'history request', from);
    assert.equal(teamReqs(), 2, 'no request on another tab');

    await page.getByRole('tab', { name: 'Ekip' }).click();
    await waitUntil(() => teamReqs() === 3, 'the request of the tab');
    panel.state([{ id: 'a1', kind: 'active', name: 'Zeynep' }]);
    await page.locator('.card').waitFor();
    await page.clock.runFor(30000);
    const barrier = panel.mark();
    await page.getByRole('button', { name: 'Sohbet kartı' }).click();
    await panel.waitFor(isCmd('open'), 'open', barrier);
    assert.equal(teamReqs(), 3, 'no request while a call is shown');
  });

  test('history: rows, their times and durations, the debounced search and the call-back buttons', async () => {
    // A fixed "now" in the page's time zone (Europe/Istanbul, UTC+3).
    const { page } = await openOnline({ clock: { time: new Date('2026-03-10T12:00:00+03:00') } });
    await pauseClock(page);
    const from = panel.mark();
    await page.getByRole('tab', { name: 'Geçmiş' }).click();
    const req = await panel.waitFor(isReq('history'), 'history request', from);
    assert.equal(req.q, '');
    const list = page.locator('#list');
    assert.equal(await list.textContent(), 'Yükleniyor…');
    panel.data('history', []);
    await list.getByText('Arama kaydı yok.').waitFor();

    panel.data('history', [
      { name: 'Ayşe Yılmaz', number: '05321112233', at: '2026-03-10T09:05:00+03:00', missed: false, sec: 125, dir: 'out', dial: '05321112233' },
      { name: '', number: '02125550000', at: '2026-03-09T22:40:00+03:00', missed: true, sec: 0, dir: 'in', dial: '' },
      { at: '2026-02-28T08:01:00+03:00', sec: 42, dir: 'x', dial: '+905551112233' },
      { name: 'Mehmet Can', number: '05550001122', at: 'dün öğlen', sec: 0, dial: '05550001122' },
    ]);
    await list.locator('.row').first().waitFor();
    assert.deepEqual(await texts(list.locator('.rn')),
      ['Ayşe Yılmaz', '02125550000', 'Bilinmeyen numara', 'Mehmet Can']);
    assert.deepEqual(await texts(list.locator('.rs')),
      ['05321112233 · 09:05 · 2 dk 05 sn', 'Dün 22:40 · Cevapsız', '28.02 08:01 · 42 sn', '05550001122']);
    assert.deepEqual(await list.locator('.dir').evaluateAll((e) => e.map((x) => x.title)),
      ['Giden', 'Gelen', 'Gelen', 'Gelen']);
    assert.equal(await list.locator('.rn.miss').count(), 1);
    const backs = list.getByRole('button');
    assert.deepEqual(await backs.evaluateAll((e) => e.map((b) => [b.getAttribute('aria-label'), b.title, b.disabled])), [
      ['Geri ara: Ayşe Yılmaz', 'Geri ara', false],
      ['Geri ara: 02125550000', 'Geri ara', true],
      ['Geri ara: Bilinmeyen numara', 'Geri ara', false],
      ['Geri ara: Mehmet Can', 'Geri ara', false],
    ]);
    await screenshot(page, 'history');

    const calls = panel.mark();
    await page.getByRole('button', { name: 'Geri ara: Bilinmeyen numara' }).click();
    const dial = await panel.waitFor(isCmd('dial'), 'call back', calls);
    assert.equal(dial.number, '+905551112233');
    assert.equal(dial.name, '');

    // A burst of keystrokes gives one request, 350 ms after the last one. Opening the tab
    // again asks at once, so its request shows that none came before it.
    const typed = panel.mark();
    const hist = () => panel.since(typed, isReq('history'));
    await page.getByRole('textbox', { name: 'Geçmişte ara' }).pressSequentially('ayşe');
    await page.clock.runFor(349);
    await page.getByRole('tab', { name: 'Geçmiş' }).click();
    await panel.waitFor((m) => isReq('history')(m) && m.q === 'ayşe', 'the request of the tab', typed);
    assert.equal(hist().length, 1, 'nothing before 350 ms');
    await page.clock.runFor(1);
    await waitUntil(() => hist().length === 2, 'the debounced request');
    await page.clock.runFor(5000);
    await page.getByRole('tab', { name: 'Ekip' }).click();
    await panel.waitFor(isReq('team'), 'barrier', typed);
    assert.deepEqual(hist().map((m) => m.q), ['ayşe', 'ayşe']);
    await page.getByRole('tab', { name: 'Geçmiş' }).click();

    // While the call state forbids dialling, every call-back button is disabled.
    panel.state([], { dial: false });
    await until(page, () => [...document.querySelectorAll('#list button')].every((b) => b.disabled), 'disabled call-back buttons');
  });
});

describe('call cards', () => {
  test('every kind shows its label, its name line, its timer and its buttons', async () => {
    const { page } = await openOnline();
    const since = Date.now() - 65000;
    const cases = [
      { call: { id: 'r1', kind: 'ringing', name: 'Ayşe Yılmaz', number: '05321112233', line: 'Hat 1', since },
        label: 'Gelen arama', name: 'Ayşe Yılmaz', sub: '05321112233 · Hat 1', timer: false,
        buttons: [['Cevapla', false], ['Reddet', false]], links: [] },
      { call: { id: 'i1', kind: 'incoming', number: '02125550000' },
        label: 'Aktarılan arama', name: '02125550000', sub: null, timer: false,
        buttons: [['Cevapla', false], ['Reddet', false]], links: [] },
      { call: { id: 'h1', kind: 'held', name: 'Mehmet Can', since },
        label: 'Beklemede', name: 'Mehmet Can', sub: null, timer: true,
        buttons: [['Devam', false], ['Kapat', false]], links: ['Aktar · Konferans', 'Sohbet kartı'] },
      { call: { id: 'd1', kind: 'dialing', number: '05440001122', line: 'Hat 2' },
        label: 'Aranıyor…', name: '05440001122', sub: 'Hat 2', timer: false,
        buttons: [['Sessiz', true], ['Beklet', true], ['Tuşlar', true], ['Kapat', false]], links: ['Aktar · Konferans'] },
      { call: { id: 'a1', kind: 'active', name: 'Zeynep Ak', number: '05330001122', since },
        label: 'Görüşmede', name: 'Zeynep Ak', sub: '05330001122', timer: true,
        buttons: [['Sessiz', false], ['Beklet', false], ['Tuşlar', false], ['Kapat', false]], links: ['Aktar · Konferans', 'Sohbet kartı'] },
      { call: { id: 'x1', kind: 'parked' },
        label: 'Görüşmede', name: 'Bilinmeyen numara', sub: null, timer: false,
        buttons: [['Sessiz', true], ['Beklet', true], ['Tuşlar', true], ['Kapat', false]], links: ['Aktar · Konferans', 'Sohbet kartı'] },
    ];
    panel.state(cases.map((c) => c.call));
    const cards = page.locator('.card');
    await waitUntil(async () => (await cards.count()) === cases.length, 'six cards');
    for (const [i, c] of cases.entries()) {
      const card = cards.nth(i);
      const what = c.call.kind;
      assert.equal(await card.locator('.lab').textContent(), c.label, what);
      assert.equal(await card.locator('.cn').textContent(), c.name, what);
      if (c.sub === null) assert.equal(await card.locator('.cs').count(), 0, what);
      else assert.equal(await card.locator('.cs').textContent(), c.sub, what);
      assert.equal(await card.locator('.tm').count(), c.timer ? 1 : 0, what);
      assert.deepEqual(await card.locator('.cb button').evaluateAll((e) => e.map((b) => [b.textContent.trim(), b.disabled])), c.buttons, what);
      assert.deepEqual(await texts(card.locator('.links button')), c.links, what);
      assert.equal(await card.evaluate((e) => e.classList.contains('ring')), c.label.endsWith('arama'), what);
    }
    // Another call is active, so resuming the held one tells why it may not work.
    assert.equal(await page.getByRole('button', { name: 'Devam' }).getAttribute('title'), 'Önce süren görüşmeyi beklemeye alın');
    assert.equal(await page.getByRole('button', { name: 'Aktar · Konferans' }).first().getAttribute('title'),
      'Aktarma, konferans ve ikinci hat panelin telefonunda');

    // The timer counts from `since` and moves on by itself.
    const tm = cards.nth(4).locator('.tm');
    const t0 = await tm.textContent();
    assert.match(t0, /^01:\d\d$/);
    await waitUntil(async () => (await tm.textContent()) !== t0, 'the timer ticks');

    panel.state([cases[0].call]);
    await waitUntil(async () => (await cards.count()) === 1, 'one ringing card');
    await screenshot(page, 'ringing');
  });

  test('the timer runs once a second only while a time is shown, and a tick rewrites only its text', async () => {
    // Counts the page's one-second intervals that have not been cleared.
    const init = () => {
      const live = new Set();
      const set = window.setInterval;
      const clear = window.clearInterval;
      window.__secondTimers = () => live.size;
      window.setInterval = (fn, ms, ...rest) => {
        const id = set(fn, ms, ...rest);
        if (ms === 1000) live.add(id);
        return id;
      };
      window.clearInterval = (id) => {
        live.delete(id);
        clear(id);
      };
    };
    const { page } = await openOnline({ init });
    const timers = () => page.evaluate(() => window.__secondTimers());
    assert.equal(await timers(), 0, 'no call');
    panel.state([{ id: 'r1', kind: 'ringing', number: '05321112233', since: Date.now() }]);
    await page.locator('.card').waitFor();
    assert.equal(await timers(), 0, 'a ringing call shows no time');

    panel.state([{ id: 'a1', kind: 'active', name: 'Zeynep Ak', since: Date.now() - 5000 }]);
    const tm = page.locator('.tm');
    await tm.waitFor();
    assert.equal(await timers(), 1, 'a call in progress');
    // The timer is a box of its own, laid out and painted apart from the card.
    assert.equal(await tm.evaluate((e) => getComputedStyle(e).contain), 'content');
    await page.evaluate(() => {
      window.__changed = [];
      new MutationObserver((ms) => {
        for (const m of ms) {
          const el = m.target.nodeType === Node.ELEMENT_NODE ? m.target : m.target.parentElement;
          window.__changed.push(el.className || el.tagName);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const t0 = await tm.textContent();
    await waitUntil(async () => (await tm.textContent()) !== t0, 'the timer ticks');
    assert.deepEqual([...new Set(await page.evaluate(() => window.__changed))], ['tm'], 'only the timer changed');

    panel.state([]);
    await waitUntil(async () => (await page.locator('.card').count()) === 0, 'no card');
    assert.equal(await timers(), 0, 'the call ended');
  });

  test('commands reach the panel once per click, with the id of their call', async () => {
    const { page } = await openOnline({ clock: {} });
    await pauseClock(page);
    const from = panel.mark();
    const ringing = [{ id: 'r1', kind: 'ringing', name: 'Ayşe Yılmaz' }];
    panel.state(ringing);
    const reject = page.getByRole('button', { name: 'Reddet' });
    await reject.dblclick();
    // A new state redraws the card; the button stays locked.
    panel.state([{ ...ringing[0], name: 'Ayşe Y.' }]);
    await page.locator('.cn', { hasText: 'Ayşe Y.' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Reddet' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Cevapla' }).click();
    const answer = await panel.waitFor(isCmd('answer'), 'answer', from);
    assert.deepEqual(answer, { t: 'call_cmd', action: 'answer', id: 'r1' });
    assert.deepEqual(panel.since(from, isCmd('reject')), [{ t: 'call_cmd', action: 'reject', id: 'r1' }]);
    // The lock ends after 1500 ms.
    await page.clock.runFor(1500);
    await until(page, () => !document.getElementById('c0-reject').disabled, 'the reject button enabled again');

    const active = [{ id: 'a1', kind: 'active', name: 'Ayşe Yılmaz', since: Date.now() }];
    panel.state(active);
    const mute = page.getByRole('button', { name: 'Sessiz' });
    assert.equal(await mute.getAttribute('aria-pressed'), 'false');
    await mute.click();
    await panel.waitFor((m) => isCmd('mute')(m) && m.id === 'a1', 'mute', from);
    panel.state(active, { muted: true });
    const unmute = page.getByRole('button', { name: 'Sesi aç' });
    await unmute.waitFor();
    assert.equal(await unmute.getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('.lab').textContent(), 'Görüşmede · sessizde');
    await unmute.click();
    await panel.waitFor((m) => isCmd('unmute')(m) && m.id === 'a1', 'unmute', from);
    await page.getByRole('button', { name: 'Beklet' }).click();
    await panel.waitFor((m) => isCmd('hold')(m) && m.id === 'a1', 'hold', from);

    panel.state([{ id: 'h1', kind: 'held', name: 'Mehmet Can', since: Date.now() }]);
    const resume = page.getByRole('button', { name: 'Devam' });
    await resume.waitFor();
    assert.equal(await resume.getAttribute('title'), null, 'no tooltip without another active call');
    await resume.click();
    await panel.waitFor((m) => isCmd('resume')(m) && m.id === 'h1', 'resume', from);
    const focusFrom = bridge.mark();
    await page.getByRole('button', { name: 'Aktar · Konferans' }).click();
    assert.deepEqual(await panel.waitFor(isCmd('expand'), 'expand', from), { t: 'call_cmd', action: 'expand', id: '' });
    await page.getByRole('button', { name: 'Sohbet kartı' }).click();
    assert.deepEqual(await panel.waitFor(isCmd('open'), 'open', from), { t: 'call_cmd', action: 'open', id: 'h1' });
    await page.locator('.card').getByRole('button', { name: 'Kapat' }).click();
    await panel.waitFor((m) => isCmd('hangup')(m) && m.id === 'h1', 'hangup', from);
    await waitUntil(() => bridge.hooks('OnFocus', focusFrom).length === 2, 'the panel is brought forward twice');
    assert.deepEqual(bridge.hooks('OnFocus', focusFrom), [['phone'], ['phone']]);

    // Exactly one of each command in all.
    const sent = panel.since(from, (m) => m.t === 'call_cmd').map((m) => m.action).sort();
    assert.deepEqual(sent, ['answer', 'expand', 'hangup', 'hold', 'mute', 'open', 'reject', 'resume', 'unmute']);
  });

  test('key tones: nothing without the pad; with it they are sent and shown, the last 24', async () => {
    const { page } = await openOnline();
    const from = panel.mark();
    panel.state([{ id: 'a1', kind: 'active', name: 'Zeynep Ak', since: Date.now() }]);
    await page.locator('.card').waitFor();
    await page.locator('body').press('5');
    await page.getByRole('button', { name: 'Sohbet kartı' }).click();
    await panel.waitFor(isCmd('open'), 'barrier', from);
    assert.equal(panel.since(from, isCmd('dtmf')).length, 0, 'no tone without the pad');

    const pad = page.getByRole('button', { name: 'Tuşlar' });
    await pad.click();
    assert.equal(await page.getByRole('button', { name: 'Tuşlar' }).getAttribute('aria-pressed'), 'true');
    assert.deepEqual(await texts(page.locator('.dpad .key')), ['1', '2', '3', '4', '5', '6', '7', '8', '9', '*', '0', '#']);
    const tones = page.locator('#tones');
    assert.equal(await tones.getAttribute('aria-live'), 'polite');
    assert.equal(await tones.textContent(), '');

    await page.keyboard.type('12#*+');
    await page.locator('#d-9').click();
    await waitUntil(() => panel.since(from, isCmd('dtmf')).length === 5, 'five tones (the bridge drops +)');
    assert.deepEqual(panel.since(from, isCmd('dtmf')).map((m) => m.tone), ['1', '2', '#', '*', '9']);
    assert.equal(await tones.textContent(), '1 2 # * + 9');

    await page.keyboard.type('0123456789'.repeat(3));
    const all = ('12#*+9' + '0123456789'.repeat(3)).split('');
    assert.equal(await tones.textContent(), all.slice(-24).join(' '));
  });

  test('when the last call ends the number is cleared and the pad closed', async () => {
    const { page } = await openOnline();
    await page.locator('#num').fill('05321112233');
    const active = [{ id: 'a1', kind: 'active', name: 'Zeynep Ak', number: '05330001122', line: 'Hat 1', since: Date.now() - 83000 }];
    panel.state(active);
    await page.getByRole('button', { name: 'Tuşlar' }).click();
    await page.keyboard.type('1234#');
    await page.locator('#tones', { hasText: '1 2 3 4 #' }).waitFor();
    await screenshot(page, 'active-pad');
    panel.state([]);
    await page.locator('#num').waitFor();
    assert.equal(await page.locator('#num').inputValue(), '');
    panel.state(active);
    await page.locator('.card').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Tuşlar' }).getAttribute('aria-pressed'), 'false');
    assert.equal(await page.locator('#tones').count(), 0);
  });
});

describe('header', () => {
  test('the size choice reports 238 wide for 340 and is kept across a reload', async () => {
    const from = bridge.mark();
    const { page } = await openOnline();
    const normal = await bridge.waitHook('OnPopupSize', ([w]) => w === 340, from);
    const size = page.getByRole('button', { name: 'Pencere boyutu' });
    assert.equal(await size.getAttribute('aria-pressed'), 'false');
    assert.equal(await size.getAttribute('title'), 'Pencere boyutu: Normal — küçült');

    const click = bridge.mark();
    await size.click();
    const small = await bridge.waitHook('OnPopupSize', ([w]) => w === 238, click);
    // Each box rounds on its own at 70 %, so the whole may be a pixel or two off.
    assert.ok(Math.abs(small[1] - normal[1] * 0.7) <= 2, `height ${small[1]} is 70 % of ${normal[1]}`);
    assert.equal(await size.getAttribute('aria-pressed'), 'true');
    assert.equal(await size.getAttribute('title'), 'Pencere boyutu: Küçük — normale döndür');

    const reload = bridge.mark();
    await page.reload();
    await bridge.waitHook('OnPopupSize', ([w]) => w === 238, reload);
    assert.equal(bridge.hooks('OnPopupSize', reload).some(([w]) => w === 340), false);
    assert.equal(await page.getByRole('button', { name: 'Pencere boyutu' }).getAttribute('aria-pressed'), 'true');

    const back = bridge.mark();
    await page.getByRole('button', { name: 'Pencere boyutu' }).click();
    await bridge.waitHook('OnPopupSize', ([w]) => w === 340, back);
    assert.equal(await page.evaluate(() => localStorage.getItem('dovrel_popup_size')), 'normal');
  });

  test('the pin starts as the fragment says and its clicks toggle it', async () => {
    const { page } = await openOnline();
    for (const [i, [top, on]] of [['1', true], ['0', false], ['yes', false]].entries()) {
      // A new document each time (the query differs), in the same browser context.
      const url = callURL(server.origin, { key: bridge.pageKey, ws: bridge.wsURL, top });
      const asked = panel.mark();
      await page.goto(url.replace('/call.html#', `/call.html?n=${i}#`));
      await panel.waitFor(isReq('lines'), 'lines request', asked);
      const pin = page.getByRole('button', { name: 'Her zaman üstte' });
      const title = (v) => (v ? 'Her zaman üstte (açık)' : 'Her zaman üstte');
      assert.equal(await pin.getAttribute('aria-pressed'), String(on), `top=${top}`);
      assert.equal(await pin.getAttribute('title'), title(on));
      const from = bridge.mark();
      await pin.click();
      await bridge.waitHook('OnPopupPin', ([v]) => v === !on, from);
      assert.equal(await pin.getAttribute('title'), title(!on));
      await pin.click();
      await waitUntil(() => bridge.hooks('OnPopupPin', from).length === 2, 'second pin');
      assert.deepEqual(bridge.hooks('OnPopupPin', from), [[!on], [on]]);
    }
  });

  test('Escape hides the window from anywhere, a search field too; the buttons go through the bridge', async () => {
    const { page } = await openOnline();
    // The title strip is the window's drag region, its buttons are not; keyboard focus is outlined.
    const drag = (loc) => loc.evaluateAll((els) => els.map((e) => getComputedStyle(e).getPropertyValue('--dovrel-drag').trim()));
    assert.deepEqual(await drag(page.locator('.bar')), ['drag']);
    assert.deepEqual(await drag(page.locator('.bar button')), ['no-drag', 'no-drag', 'no-drag', 'no-drag']);
    await page.keyboard.press('Tab');
    assert.deepEqual(await page.evaluate(() => {
      const cs = getComputedStyle(document.activeElement);
      return [document.activeElement.id, cs.outlineStyle, cs.outlineWidth, cs.outlineColor];
    }), ['b-size', 'solid', '2px', 'rgb(96, 165, 250)']);

    const from = bridge.mark();
    await page.getByRole('tab', { name: 'Ekip' }).click();
    await page.getByRole('textbox', { name: 'Ad veya dahili ara' }).fill('ay');
    await page.keyboard.press('Escape');
    await page.locator('#num').press('Escape');
    await page.locator('body').press('Escape');
    await waitUntil(() => bridge.hooks('OnPopupHide', from).length === 3, 'three hides');

    await page.getByRole('button', { name: 'Kapat' }).click();
    await page.getByRole('button', { name: 'Simge durumuna küçült' }).click();
    await bridge.waitHook('OnPopupMin', () => true, from);
    await waitUntil(() => bridge.hooks('OnPopupHide', from).length === 4, 'close button');
    assert.deepEqual(await page.evaluate(() => window.__shellCalls), [], 'not through the window while online');
  });

  test('with the bridge away, close and minimise act on the window itself; the pin only changes its look', async () => {
    const dead = await new Promise((resolve) => {
      const s = net.createServer().listen(0, '127.0.0.1', () => {
        const { port } = s.address();
        s.close(() => resolve(port));
      });
    });
    const from = bridge.mark();
    const { page } = await open({ ws: `ws://127.0.0.1:${dead}/ws`, allow: [failedConnect] });
    await page.locator('#view .note', { hasText: 'Dovrel ile bağlantı kuruluyor…' }).waitFor();
    await until(page, () => window.__dovrelWin !== undefined, 'the window-control module');
    await page.getByRole('button', { name: 'Kapat' }).click();
    await page.getByRole('button', { name: 'Simge durumuna küçült' }).click();
    await page.keyboard.press('Escape');
    const pin = page.getByRole('button', { name: 'Her zaman üstte' });
    await pin.click();
    assert.equal(await pin.getAttribute('aria-pressed'), 'true');
    assert.deepEqual(await page.evaluate(() => window.__shellCalls), ['hide', 'minimize', 'hide']);
    assert.equal(bridge.hooks('OnPopupPin', from).length, 0);
  });
});

describe('redraws and bridge texts', () => {
  test('a state update while typing keeps the focus and the caret', async () => {
    const { page } = await openOnline();
    const num = page.locator('#num');
    await num.fill('05321234');
    await num.evaluate((el) => el.setSelectionRange(3, 5));
    panel.state([], { pc: false });
    await page.locator('.st', { hasText: 'PC telefonu kapalı — aramada açılır' }).waitFor();
    assert.deepEqual(await page.evaluate(() => {
      const a = document.activeElement;
      return [a.id, a.selectionStart, a.selectionEnd];
    }), ['num', 3, 5]);
    await page.keyboard.type('9');
    assert.equal(await num.inputValue(), '0539234');

    await page.getByRole('tab', { name: 'Ekip' }).click();
    const search = page.getByRole('textbox', { name: 'Ad veya dahili ara' });
    await search.fill('Ka');
    await search.evaluate((el) => el.setSelectionRange(1, 1));
    panel.state([], { pc: true });            // a whole redraw
    await page.locator('#dot.up').waitFor();
    panel.data('team', TEAM);                 // the list alone
    await page.locator('#list .rn', { hasText: 'İsmail Kaya' }).waitFor();
    await page.keyboard.type('l');
    assert.equal(await search.inputValue(), 'Kla');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'teamq');
  });

  test('markup in texts from the bridge shows as text and runs nothing', async () => {
    const evil = '<img src=x onerror="window.__pwned=1">';
    const { page } = await openOnline();
    panel.data('lines', { lines: [{ id: '1', label: evil }, { id: '2', label: 'Hat 2' }], selected: '1', perms: { dial: true, history: true } });
    panel.state([], { error: evil });
    await page.locator('.alert').waitFor();
    assert.equal(await page.locator('.alert').textContent(), evil);
    assert.equal(await page.locator('#line option').first().textContent(), evil);

    await page.getByRole('tab', { name: 'Ekip' }).click();
    panel.data('team', [{ name: evil, ext: evil, state: evil, can: true }]);
    await page.locator('#list .row').waitFor();
    assert.equal(await page.locator('#list .rn').textContent(), evil);
    assert.equal(await page.getByRole('button', { name: `Ara: ${evil}` }).count(), 1);

    await page.getByRole('tab', { name: 'Geçmiş' }).click();
    panel.data('history', [{ name: evil, number: evil, at: evil, dial: '1' }]);
    await page.locator('#list .row').waitFor();
    assert.equal(await page.locator('#list .rn').textContent(), evil);

    const quoteId = '"><b id=x>';
    const from = panel.mark();
    panel.state([{ id: quoteId, kind: 'active', name: evil, number: evil, line: evil }]);
    await page.locator('.card').waitFor();
    assert.equal(await page.locator('.card .cn').textContent(), evil);
    assert.equal(await page.locator('.card .cs').textContent(), `${evil} · ${evil}`);
    await page.getByRole('button', { name: 'Sohbet kartı' }).click();
    assert.equal((await panel.waitFor(isCmd('open'), 'open', from)).id, quoteId);

    assert.equal(await page.locator('#root img, #root b#x').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
  });
});
