// A CRM tab floods the bridge while a call rings: a tab of the CRM's origin (known since the
// pairing) sends about 10,000 messages a second, from 3 s before the panel page rings a call
// until 10 s after. One flood has every kind a tab may send, every kind it is refused, and
// malformed ones, with short connections beside it that send what the bridge must cut off (a
// message over its size limit, a text that is not UTF-8); another has only the kind that the
// bridge passes on to the panel page. During each, the call window gets the ring and shows on
// the screen, and the answer clicked with the mouse reaches the panel page before the flood is
// over. Afterwards the tab's connection is open (it was held back, not cut off), the panel's and
// the call window's are the ones they had, every request of the tab for the panel either reached
// it or is counted as dropped in the log, nothing the tab was refused took effect, the log has
// no error line the flood did not cause, and the next call goes through as usual.
//
// Times are figures, printed for bench/README.md, never pass marks: the order (the answer before
// the flood's end) is what is asserted.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import WebSocket from 'ws';

import { Desk, ms, sleep, waitUntil } from './desk.mjs';

const BRIDGE = 8761;
const RATE = 10000; // messages a second
const SECONDS = 10; // the flood goes on this long after the ring
const LONGEST = 60000; // ms: the flood's end should the ring never come
const TICK = 10; // ms between batches (the timer may fire later)
const RING_AFTER = 3000; // ms into the flood
const HELD = 256 << 10; // the driver's own bound: what waits unsent in its socket

const out = process.env.DOVREL_ARTIFACTS || path.resolve('test-artifacts/flood_while_ringing');
const desk = new Desk({ out });
let flood = null;

after(async () => {
  flood?.stop();
  await desk.stop();
  desk.keepLogs();
  console.log(`günlükler: ${out}`);
});

// What the tab sends, in turn. The panel's own kinds and the call window's are refused for a tab:
// had any taken effect, the panel window would hide, the call would end or change, the badge
// would count five rings.
function messages(base) {
  const wrongKey = 'f'.repeat(64);
  const list = [
    // A tab's own kinds.
    { t: 'focus', view: '' },
    { t: 'focus', view: 'phone' },
    { t: 'open_chat', phone: '05320000001', name: 'Sel Tufan', subno: '7' },
    { t: 'subscribe' },
    { t: 'pair', code: 'kısa', base_url: base },
    { t: 'pair', code: 'g'.repeat(48), base_url: base },
    { t: 'pair', code: 'a'.repeat(48), base_url: 'http://127.0.0.1:9/' },
    { t: 'pair', code: crypto.randomBytes(24).toString('hex'), base_url: base }, // the gateway refuses it
    { t: 'page', key: wrongKey },
    { t: 'popup', key: wrongKey },
    { t: 'relogin', key: wrongKey },
    { t: 'relogin' },
    // Refused for a tab.
    { t: 'win', op: 'close' },
    { t: 'win', op: 'min' },
    { t: 'hide' },
    { t: 'shell', status: 'off', badges: { chats: 99 }, ringing: 5, in_call: false },
    { t: 'theme', mode: 'dark', dark: true },
    { t: 'notify', id: 'sel', title: 'Sahte', body: 'bildirim' },
    { t: 'notify_close', id: 'sel' },
    { t: 'refresh', what: ['config', 'update', 'cert'] },
    { t: 'open_url', url: 'https://example.org/' },
    { t: 'call_state', calls: [], muted: true, ringing: 0, active: 0 },
    { t: 'phone_data', what: 'lines', data: { lines: [] } },
    { t: 'show_phone' },
    { t: 'phone_req', what: 'history', q: '' },
    { t: 'popup_min' },
    { t: 'popup_pin', on: true },
    { t: 'popup_hide' },
    { t: 'popup_size', w: 1, h: 1 },
    { t: 'call_cmd', action: 'hangup', id: '1' },
    { t: 'call_cmd', action: 'answer', id: '1' },
    // Malformed.
    'bu JSON değil',
    '{"t":',
    '[1,2,3]',
    '42',
    'null',
    '{}',
    { t: 7 },
    { t: 'x'.repeat(2000) },
    { t: 'focus', view: { derin: [[[[]]]] } },
    '['.repeat(12000) + ']'.repeat(12000),
    { t: 'open_chat', name: 'ü'.repeat(30000) }, // large, under the limit
    Buffer.from([0xff, 0x00, 0x7b, 0x7d]), // a binary frame
  ];
  return list.map((m) => (typeof m === 'string' || Buffer.isBuffer(m) ? m : JSON.stringify(m)));
}

// The floods, each with a call: every kind in turn, and the one kind that the bridge passes on to
// the panel page as fast as the tab sends it (the others wait for the desktop or the gateway,
// which holds the tab back).
const FLOODS = [
  { name: 'her tür ileti', caller: 'Deniz Arslan', list: (base) => messages(base) },
  { name: 'yalnız panele iletilen sohbet açma', caller: 'Mert Aydın',
    list: () => [JSON.stringify({ t: 'open_chat', phone: '05320000002', name: 'Sel Tufan', subno: '8' })] },
];

function tabSocket(site) {
  const ws = new WebSocket(`ws://127.0.0.1:${BRIDGE}/ws`, { origin: site, perMessageDeflate: false });
  ws.on('error', () => {});
  const opened = new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  return { ws, opened, closed };
}

// The flood: `RATE` messages a second in batches, as long as what waits unsent in the tab's
// socket stays under HELD (what the bridge does not read stays there); once a second a short
// connection sends a message over the bridge's size limit, another a text that is not UTF-8.
class Flood {
  constructor(site, list) {
    this.site = site;
    this.list = list;
    this.pairs = 0; // pairing attempts sent, each one refused
    this.forwards = 0; // requests for the panel sent (focus, open_chat)
    this.offered = 0;
    this.sent = 0;
    this.heldBack = 0;
    this.maxBuffered = 0;
    this.sides = 0;
    this.cutOff = []; // the close codes of the short connections
    this.pending = [];
    this.tabClosedEarly = null;
  }

  async start() {
    this.tab = tabSocket(this.site);
    await this.tab.opened;
    this.tab.closed.then((code) => { if (this.running) this.tabClosedEarly = code; });
    this.running = true;
    this.startedAt = Date.now();
    this.endAt = this.startedAt + LONGEST;
    let i = 0;
    // What is due by now, however late the timer fires on a loaded machine.
    this.timer = setInterval(() => {
      const elapsed = Math.min(Date.now(), this.endAt) - this.startedAt;
      const due = Math.floor((elapsed * RATE) / 1000) - this.offered;
      for (let k = 0; k < due; k++) {
        this.offered++;
        if (this.tab.ws.readyState !== WebSocket.OPEN || this.tab.ws.bufferedAmount > HELD) {
          this.heldBack++;
          continue;
        }
        const m = this.list[i++ % this.list.length];
        this.tab.ws.send(m);
        this.sent++;
        if (typeof m === 'string' && m.startsWith('{"t":"pair"')) this.pairs++;
        if (typeof m === 'string' && /^\{"t":"(focus|open_chat)"/.test(m)) this.forwards++;
      }
      this.maxBuffered = Math.max(this.maxBuffered, this.tab.ws.bufferedAmount);
      if (this.startedAt + elapsed >= this.endAt) this.stop();
    }, TICK);
    this.sideTimer = setInterval(() => this.side(), 1000);
    this.side();
  }

  side() {
    for (const payload of [crypto.randomBytes(70000).toString('hex'), Buffer.from([0x7b, 0xc3, 0x28, 0x7d])]) {
      const c = tabSocket(this.site);
      this.sides++;
      this.pending.push(c.opened.then(() => {
        c.ws.send(payload, { binary: false });
        return Promise.race([c.closed, sleep(30000).then(() => 'kapanmadı')]);
      }).then((code) => this.cutOff.push(code), (e) => this.cutOff.push(`açılamadı: ${e.message}`)));
    }
  }

  stop() {
    if (!this.running) return;
    this.running = false;
    this.endedAt = Date.now();
    clearInterval(this.timer);
    clearInterval(this.sideTimer);
  }
}

test('sekme köprüyü iletiye boğarken arama çalıyor: arama penceresi görünür, cevap panele akış bitmeden ulaşır',
  { timeout: 15 * 60000 }, async () => {
    await desk.ready();
    // The panel page's messages are not recorded over DevTools during the floods: its own note
    // of what it gets is enough, and the flood would load the recorder.
    await desk.panelCdp.send('Network.disable', {});
    const results = [];
    for (const [k, f] of FLOODS.entries()) {
      await desk.step(4 + k, `akış sırasında arama: ${f.name}`, async () => {
        results.push({ flood: f.name, ...await floodWhileRinging(f) });
      });
    }
    await desk.step(4 + FLOODS.length, 'akıştan sonra yeni arama', async () => {
      const quiet = await desk.wholeCall('Ece Demir');
      results.push({ flood: 'yok', ...Object.fromEntries(Object.entries(quiet).map(([k, v]) => [k, ms(v)])) });
    });
    fs.writeFileSync(path.join(out, 'flood.json'), JSON.stringify(results, null, 2));
    for (const r of results) console.log(`ölçümler: ${JSON.stringify(r)}`);
    assert.deepEqual(desk.unexpectedErrors(), [], 'günlükte akışın yol açmadığı hata satırı yok');
  });

async function floodWhileRinging(f) {
  await desk.markPanel();
  await desk.markCall();
  desk.resetFrames();
  const logBefore = desk.readLog().length;
  const got = () => desk.panelCdp.eval('window.__got').catch(() => -1);
  const gotBefore = await got();
  const requests = () => desk.panelCdp.eval(`(window.__types.focus || 0) + (window.__types.open_chat || 0)`);
  const requestsBefore = await requests();

  flood = new Flood(desk.crm.site, f.list(desk.crm.base));
  await flood.start();
  desk.say(`  akış başladı: saniyede ${RATE} ileti, aramadan sonra ${SECONDS} s daha`);
  // The ring once the flood reaches the panel page (what a tab may pass on arrives there).
  await desk.expect(async () => (await got()) > gotBefore, 'akış panele ulaşıyor', () => '', 20000);
  // A fixed time on purpose: the ring comes once the flood has run a while and whatever it
  // piles up has piled up.
  await sleep(Math.max(0, flood.startedAt + RING_AFTER - Date.now()));
  const ring = await desk.ringCall(f.caller);
  flood.endAt = ring.at + SECONDS * 1000;
  const seen = await desk.seeRinging(ring.id);
  await desk.clickCall(`[data-act=answer][data-id="${ring.id}"]`, 'Cevapla');
  const clicked = desk.clickedAt;
  const answer = await waitUntil(() => desk.panelGot('answer', ring.id), 'cevap panele ulaştı', 60000)
    .catch(() => null);
  desk.check(answer !== null, 'cevap komutu panel sayfasına ulaştı');
  desk.check(flood.running || answer.at < flood.endedAt, 'cevap akış bitmeden panele ulaştı',
    JSON.stringify({ answerAt: answer.at, floodEnded: flood.endedAt, floodStarted: flood.startedAt }));
  await desk.panelCall(ring.id, 'active');
  await desk.checkBadges(); // a tab's "shell" with five rings would show here
  const figures = {
    ringToCallPage: seen.pageAt - ring.at,
    ringToVisible: seen.visibleAt - ring.at,
    clickToPanel: answer.at - clicked,
    ringAfterFloodStart: ring.at - flood.startedAt,
    answerBeforeFloodEnd: flood.endAt - answer.at,
  };

  await waitUntil(() => !flood.running, 'akış bitti', 60000);
  await Promise.all(flood.pending);
  // What the tab sent is all handled before the checks (its backlog drains).
  await waitUntil(async () => {
    const a = await got();
    await sleep(1000);
    return a === (await got());
  }, 'sekmenin birikmişi işlendi', 300000);
  const panelGot = (await got()) - gotBefore;
  const forwarded = (await requests()) - requestsBefore;
  const tabOpen = flood.tab.ws.readyState === WebSocket.OPEN;
  flood.tab.ws.close();
  // Every pairing attempt was refused, and the log took the first ten one by one and the rest
  // as one count when the tab went.
  if (flood.pairs > 10) {
    const counted = `bağlantının günlüğe tek tek yazılmayan ${flood.pairs - 10} eşleşme reddi daha vardı ` +
      `(sayfa=${desk.crm.site})`;
    await desk.expect(() => desk.readLog().includes(counted), `günlükte: ${counted}`,
      () => desk.readLog().slice(-2000));
  }
  // Every request for the panel either reached the panel page or was counted as dropped.
  const dropped = flood.forwards - forwarded;
  if (dropped > 0) {
    const counted = `sekme çok sık gönderdiği için panele iletilmeyen ${dropped} isteği vardı (sayfa=${desk.crm.site})`;
    await desk.expect(() => desk.readLog().includes(counted), `günlükte: ${counted}`,
      () => desk.readLog().slice(-2000));
  }
  const refusedLines = desk.readLog().slice(logBefore).split('\n')
    .filter((l) => l.includes('eşleşme reddedildi:')).length;
  desk.check(refusedLines === Math.min(flood.pairs, 10),
    `akışın ${flood.pairs} eşleşme denemesinden günlükte tek tek ${Math.min(flood.pairs, 10)} satır`,
    String(refusedLines));
  const logGrowth = desk.readLog().length - logBefore;

  const summary = {
    ...Object.fromEntries(Object.entries(figures).map(([k, v]) => [k, ms(v)])),
    offered: flood.offered, sent: flood.sent, pairingAttempts: flood.pairs, heldBackByTheSocket: flood.heldBack,
    maxBufferedKiB: Math.round(flood.maxBuffered / 1024), panelPageGot: panelGot,
    requestsForThePanel: flood.forwards, passedToThePanel: forwarded,
    sideConnectionsClosedWith: [...new Set(flood.cutOff)].join(' '), logGrowthKiB: Math.round(logGrowth / 1024),
  };
  desk.say(`  ölçümler: ${JSON.stringify(summary)}`);

  // The tab was bounded (what it offered beyond what the bridge read stayed with it), not cut
  // off; the short connections were.
  desk.check(flood.tabClosedEarly === null && tabOpen, 'akış sekmesinin bağlantısı açık kaldı',
    String(flood.tabClosedEarly));
  desk.check(flood.cutOff.length === flood.sides && flood.cutOff.every((c) => c === 1009 || c === 1007),
    'sınırı aşan ve UTF-8 olmayan iletiyi gönderen bağlantılar kapatıldı (1009, 1007)', flood.cutOff.join(' '));
  // The panel's and the call window's connections were not the ones that paid.
  desk.check(await desk.panelSameConnection(), 'panel sayfasının bağlantısı akış boyunca aynı kaldı');
  desk.check(desk.callAnnouncements() === 0, 'arama penceresinin bağlantısı akış boyunca aynı kaldı',
    `${desk.callAnnouncements()} yeni bağlantı`);
  // Nothing the tab was refused took effect.
  desk.check(await desk.panelCdp.eval(`sim.calls.length === 1 && sim.calls[0].kind === 'active'`),
    'görüşme panelde sürüyor (sekmenin kapatma komutu işlenmedi)');
  desk.check(await desk.callCdp.eval(`document.body.textContent.includes('Görüşmede')`),
    'arama penceresi görüşmeyi gösteriyor (sekmenin arama durumu işlenmedi)');
  desk.check(desk.callWindow() !== 0, 'arama penceresi ekranda');
  desk.check(await desk.panelCdp.eval(`document.visibilityState === 'visible'`), 'panel penceresi gizlenmedi');
  await desk.hangupCall(ring.id);
  await desk.checkBadges();
  return summary;
}
