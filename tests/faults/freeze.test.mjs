// A frozen desk: the program's whole process tree (the main process, which is also the web
// engine's browser process, and its zygote, GPU and page processes) is stopped with SIGSTOP for
// 40 s, as a desk whose session is frozen stops it, then continued with SIGCONT. The program runs
// with a periodic sync of a few seconds (DOVREL_DAY_SYNC_SECONDS, the test program's option).
// Afterwards the periodic sync runs again (the stand-in gives its manifest), a badge change
// reaches the launcher badge on the session bus, the pages work again (whether their connections
// lasted or were made anew): a ringing call reaches the call window, which shows on the screen,
// and its answer clicked with the mouse reaches the panel; a CRM tab connects and is served; the
// log has no error line.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, test } from 'node:test';

import WebSocket from 'ws';

import { Desk, WAIT, ms, processTree, sleep, waitUntil } from './desk.mjs';

const STOPPED_FOR = 40000;

const out = process.env.DOVREL_ARTIFACTS || path.resolve('test-artifacts/frozen_desk');
const desk = new Desk({ out });
let stopped = [];

function signal(pids, sig) {
  for (const pid of pids) {
    try { process.kill(pid, sig); } catch { /* gone */ }
  }
}

// The process state letter from /proc (T: stopped).
function state(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3);
  } catch {
    return '';
  }
}

// Stops the whole tree, again until no process of it runs (one may have started meanwhile).
function freeze(root) {
  const all = new Set();
  for (let round = 0; round < 10; round++) {
    const tree = processTree(root).filter((p) => !all.has(p));
    if (tree.length === 0) break;
    signal(tree, 'SIGSTOP');
    tree.forEach((p) => all.add(p));
  }
  return [...all];
}

after(async () => {
  signal(stopped, 'SIGCONT'); // never leaves a stopped program behind
  await desk.stop();
  desk.keepLogs();
  console.log(`günlükler: ${out}`);
});

test('donan masa: program ağacı 40 s durdurulup sürdürülünce eşitleme, rozet ve sayfalar yeniden çalışır',
  { timeout: 15 * 60000 }, async () => {
    assert.ok(Number(process.env.DOVREL_DAY_SYNC_SECONDS) > 0, 'DOVREL_DAY_SYNC_SECONDS verilmiş');
    await desk.ready();
    const figures = {};
    let tab;

    await desk.step(4, 'durdurmadan önce', async () => {
      const n = desk.manifests();
      await desk.expect(() => desk.manifests() >= n + 2, 'dönemsel eşitleme çalışıyor (iki bildirim)',
        () => desk.crm.child.stderr.slice(-1000));
      await desk.markPanel();
      // A CRM tab stays connected through the stop.
      tab = desk.tabSocket();
      await tab.opened;
      await tab.waitFor((m) => m.t === 'hello', 'sekme selamlandı');
      tab.ws.send(JSON.stringify({ t: 'subscribe' }));
      await tab.waitFor((m) => m.t === 'shell', 'sekme panelin durumunu aldı');
      tab.closedAt = 0;
      tab.ws.once('close', () => { tab.closedAt = Date.now(); });
      desk.resetFrames();
    });

    await desk.step(5, 'SIGSTOP 40 s, sonra SIGCONT', async () => {
      stopped = freeze(desk.pid);
      desk.check(stopped.length >= 3, `programın süreç ağacı durduruldu (${stopped.length} süreç)`, stopped.join(' '));
      await desk.expect(() => stopped.every((p) => state(p) === 'T' || state(p) === ''), 'her süreç durmuş',
        () => stopped.map((p) => `${p}:${state(p)}`).join(' '), 10000);
      const syncsAtStop = desk.manifests();
      await sleep(STOPPED_FOR); // the fault itself: a fixed length on purpose
      desk.check(desk.manifests() === syncsAtStop, 'durdurulmuşken eşitleme olmadı');
      desk.check(stopped.every((p) => state(p) === 'T' || state(p) === ''), 'süreçler 40 s boyunca durdu',
        stopped.map((p) => `${p}:${state(p)}`).join(' '));
      const syncs = desk.manifests();
      signal([...stopped].reverse(), 'SIGCONT');
      const resumed = Date.now();
      stopped = [];
      desk.say('  süreçler sürdürüldü');

      await desk.expect(() => desk.manifests() > syncs, 'dönemsel eşitleme yeniden çalıştı',
        () => desk.crm.child.stderr.slice(-1000));
      figures.contToFirstSync = Date.now() - resumed;

      // The pages: connected again, on the connection they had or a new one.
      await desk.panelReadyCdp();
      figures.panelConnectionKept = await desk.panelSameConnection();
      await desk.callCdp.until(`document.readyState === 'complete' &&
        !document.body.innerText.includes('bağlantı kuruluyor')`, 'arama penceresi köprüye bağlı');
      figures.callWindowReconnected = desk.callAnnouncements();
      figures.tabClosed = tab.closedAt ? `kapandı (SIGCONT'tan ${tab.closedAt - resumed} ms sonra)` : 'açık';
      figures.contToPagesReady = Date.now() - resumed;

      // The badge task: a change after the stop reaches the launcher badge.
      const before = desk.lastLauncher().count;
      const chats = before === 7 ? 8 : 7;
      await desk.panelCdp.until(`(() => { const el = document.getElementById('badge-chats');
        el.value = '${chats}'; el.dispatchEvent(new Event('change')); return true; })()`, 'rozet değişti');
      const badgeAt = Date.now();
      await desk.checkBadges();
      figures.badgeToLauncher = Date.now() - badgeAt;
      desk.check(desk.lastLauncher().count !== before, 'görev çubuğu rozeti değişti',
        JSON.stringify({ before, now: desk.lastLauncher() }));
      // The tab that stayed connected hears of it too.
      if (tab.ws.readyState === WebSocket.OPEN) {
        await desk.expect(() => tab.got.some((m) => m.t === 'shell' && m.badges?.chats === chats),
          'açık kalan sekme yeni rozeti aldı', () => JSON.stringify(tab.got.slice(-3)));
      }

      // The periodic sync goes on.
      const first = desk.manifests();
      await desk.expect(() => desk.manifests() >= first + 2, 'dönemsel eşitleme sürüyor (iki bildirim daha)',
        () => desk.crm.child.stderr.slice(-1000));
    });

    await desk.step(6, 'sürdürdükten sonra arama ve sekme', async () => {
      // A new CRM tab is served.
      const fresh = desk.tabSocket();
      await fresh.opened;
      await fresh.waitFor((m) => m.t === 'hello' && m.paired === true, 'yeni sekme eşleşmiş olarak selamlandı');
      fresh.ws.send(JSON.stringify({ t: 'subscribe' }));
      await fresh.waitFor((m) => m.t === 'shell', 'yeni sekme panelin durumunu aldı');
      fresh.ws.close();
      tab.ws.close();

      Object.assign(figures, await desk.wholeCall('Kemal Öz'));
      await desk.checkFrames();

      const shown = Object.fromEntries(Object.entries(figures)
        .map(([k, v]) => [k, typeof v === 'number' && k !== 'callWindowReconnected' ? ms(v) : v]));
      console.log(`donma ölçümleri: ${JSON.stringify(shown)}`);
      desk.say(`  ölçümler: ${JSON.stringify(shown)}`);
      fs.writeFileSync(path.join(out, 'freeze.json'), JSON.stringify(figures, null, 2));
    });

    assert.deepEqual(desk.unexpectedErrors(), [], 'günlükte açıklanmayan hata satırı yok');
  });
