// The welcome page (assets/index.html, assets/welcome.js) in headless Chromium, served from the
// assets folder on 127.0.0.1; the shell's window-control module is not there (the page works
// without it). And welcome.js loaded as a module outside any page.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from '../support/harness.mjs';

const assets = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'assets');
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.png': 'image/png' };
const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36';

let server;
let origin;
let browser;
let held = null;  // while set, /welcome.js is answered only once it resolves

before(async () => {
  server = http.createServer(async (req, res) => {
    const p = new URL(req.url, 'http://127.0.0.1').pathname;
    if (p === '/welcome.js' && held) await held;
    const file = path.join(assets, p === '/' ? 'index.html' : p);
    if (!file.startsWith(assets + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
    res.end(fs.readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server.close(resolve));
});

async function open(search, ua, colorScheme = 'light') {
  const ctx = await browser.newContext({ userAgent: ua, colorScheme });
  const page = await ctx.newPage();
  await page.goto(`${origin}/${search}`);
  await page.waitForFunction(() => document.documentElement.hasAttribute('data-platform'));
  return { ctx, page };
}

test('the platform decides the tray place, the close title and data-platform', async () => {
  const stay = 'Kapat — Dovrel tepside çalışmaya devam eder';
  const mac = 'Kapat — Dovrel menü çubuğunda çalışmaya devam eder';
  const cases = [
    ['?platform=windows', WINDOWS_UA, 'windows', 'sistem tepsisinde', stay],
    ['?platform=linux', LINUX_UA, 'linux', 'sistem tepsisinde', stay],
    ['?platform=darwin', WINDOWS_UA, 'darwin', 'menü çubuğunda (sistem tepsisinde)', mac],
    ['?platform=Windows', WINDOWS_UA, 'other', 'sistem tepsisinde', stay],
    ['?platform=beos', LINUX_UA, 'other', 'sistem tepsisinde', stay],
    ['', MAC_UA, 'darwin', 'menü çubuğunda (sistem tepsisinde)', mac],
    ['?platform=Windows', MAC_UA, 'darwin', 'menü çubuğunda (sistem tepsisinde)', mac],
  ];
  for (const [search, ua, platform, place, title] of cases) {
    const { ctx, page } = await open(search, ua);
    const got = await page.evaluate(() => ({
      platform: document.documentElement.dataset.platform,
      place: document.getElementById('tray-place').textContent,
      title: document.getElementById('w-close').title,
      minTitle: document.getElementById('w-min').title,
    }));
    assert.deepEqual(got, { platform, place, title, minTitle: 'Simge durumuna küçült' }, `${search} ${ua}`);
    await ctx.close();
  }
});

test('the page stays dark on a light system', async () => {
  for (const scheme of ['light', 'dark']) {
    const { ctx, page } = await open('?platform=linux', LINUX_UA, scheme);
    const got = await page.evaluate(() => {
      const body = getComputedStyle(document.body);
      const strip = getComputedStyle(document.querySelector('.titlebar'));
      const badge = getComputedStyle(document.querySelector('.steps .num'));
      return {
        background: body.backgroundImage,
        text: body.color,
        strip: strip.backgroundColor,
        stripHeight: strip.height,
        badge: badge.backgroundColor,
        drag: strip.getPropertyValue('--dovrel-drag').trim(),
        buttonDrag: getComputedStyle(document.getElementById('w-max')).getPropertyValue('--dovrel-drag').trim(),
        schemeMeta: document.querySelector('meta[name=color-scheme]').content,
      };
    });
    assert.deepEqual(got, {
      background: 'linear-gradient(rgb(30, 41, 59), rgb(15, 23, 42))',
      text: 'rgb(226, 232, 240)',
      strip: 'rgba(2, 6, 23, 0.45)',
      stripHeight: '36px',
      badge: 'rgb(59, 130, 246)',
      drag: 'drag',
      buttonDrag: 'no-drag',
      schemeMeta: 'dark',
    }, scheme);
    await ctx.close();
  }
});

test('the status line names each problem the program gives, with what to do', async () => {
  const cases = [
    ['?platform=linux', [], 'waiting'],
    ['?platform=linux&sorun=port&port=9000', ['Yerel bağlantı noktası kullanımda.'], 'problem'],
    ['?platform=linux&sorun=anahtarlik,tepsi,bilinmeyen,tepsi',
      ['Parola kasası yok ya da kilitli.', 'Bu masaüstünde sistem tepsisi yok.'], 'problem'],
    ['?platform=linux&sorun=arama-panel', ['Numara aranamadı: panel bağlı değil.'], 'problem'],
    ['?platform=linux&sorun=arama-izin', ['Numara aranamadı: panelin arama izni yok.'], 'problem'],
    ['?platform=linux&sorun=bilinmeyen', [], 'waiting'],
    ['?platform=linux&eslesti=1', ['Eşleşildi.'], 'paired'],
    ['?platform=linux&eslesti=1&sorun=tepsi', ['Bu masaüstünde sistem tepsisi yok.'], 'problem'],
    ['?platform=linux&eslesti=0', [], 'waiting'],
  ];
  for (const [search, heads, state] of cases) {
    const { ctx, page } = await open(search, LINUX_UA);
    const got = await page.evaluate(() => {
      const status = document.getElementById('status');
      return {
        heads: [...status.querySelectorAll('p b')].map((b) => b.textContent),
        texts: [...status.querySelectorAll('p')].map((p) => p.textContent),
        state: status.dataset.state,
        shown: getComputedStyle(status).display !== 'none',
        pill: getComputedStyle(document.querySelector('.pill')).display !== 'none',
        place: document.getElementById('tray-place').textContent,
        pillText: document.querySelector('.pill').textContent,
        dot: getComputedStyle(document.querySelector('.dot')).backgroundColor,
        steps: getComputedStyle(document.querySelector('ol.steps')).display !== 'none',
        line: status.querySelector('p') && getComputedStyle(status.querySelector('p')).borderColor,
      };
    });
    assert.deepEqual(got.heads, heads, search);
    // Three looks: waiting (a green dot, the pairing's steps), problem (amber), paired (blue,
    // the panel on its way, no steps left to do).
    const paired = search.includes('eslesti=1');
    assert.equal(got.pillText, paired ? 'Eşleşildi — operatör paneli açılıyor'
      : 'Bağlantı bekleniyor — eşleşince panel burada açılır', search);
    assert.equal(got.dot, paired ? 'rgb(59, 130, 246)' : 'rgb(52, 211, 153)', search);
    assert.equal(got.steps, !paired, search);
    assert.equal(got.line, { problem: 'rgb(245, 158, 11)', paired: 'rgb(59, 130, 246)', waiting: null }[state], search);
    if (paired && state === 'paired') assert.match(got.texts[0], /kendiliğinden yeniden dener/);
    assert.equal(got.state, state, search);
    assert.equal(got.shown, heads.length > 0, search);
    // No "Bağlantı bekleniyor" while no page can connect or pair.
    assert.equal(got.pill, !/sorun=(port|anahtarlik)/.test(search), search);
    if (search.includes('port=9000')) assert.match(got.texts[0], /127\.0\.0\.1:9000 .*her 10 saniyede/);
    assert.equal(got.place, search.includes('tepsi') ? 'görev çubuğunda (simge durumunda)' : 'sistem tepsisinde', search);
    await ctx.close();
  }
});

test('the dot pulses only once the page has loaded', async () => {
  let release;
  held = new Promise((resolve) => { release = resolve; });
  const ctx = await browser.newContext({ userAgent: LINUX_UA });
  try {
    const page = await ctx.newPage();
    await page.goto(`${origin}/?platform=linux`, { waitUntil: 'commit' });
    await page.waitForSelector('.dot');
    const state = () => page.evaluate(() => document.querySelector('.dot').getAnimations()
      .map((a) => `${a.animationName} ${a.playState}`).join());
    assert.equal(await state(), 'pulse paused', 'while the page loads');
    release();
    await page.waitForFunction(() => document.readyState === 'complete');
    assert.equal(await state(), 'pulse running', 'once loaded');
    // Three beats of 1.6 s, then a still mark: at its end the animation is gone and the page
    // draws no more frames for it.
    assert.equal(await page.evaluate(() => document.querySelector('.dot').getAnimations()[0]
      .effect.getComputedTiming().endTime.toFixed(0)), '4800');
    await page.evaluate(() => {
      const a = document.querySelector('.dot').getAnimations()[0];
      a.currentTime = a.effect.getComputedTiming().endTime;
      return a.finished;
    });
    assert.equal(await state(), '', 'ended');
    assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.dot')).opacity), '1');
  } finally {
    held = null;
    release();
    await ctx.close();
  }
});

test('with less motion asked for, the dot is still from the start', async () => {
  const ctx = await browser.newContext({ userAgent: LINUX_UA, reducedMotion: 'reduce' });
  try {
    const page = await ctx.newPage();
    await page.goto(`${origin}/?platform=linux`);
    await page.waitForFunction(() => document.readyState === 'complete');
    assert.deepEqual(await page.evaluate(() => document.getAnimations().length), 0);
  } finally {
    await ctx.close();
  }
});

test('welcome.js loads as a module without a page and gives its functions', async () => {
  const m = await import(path.join(assets, 'welcome.js'));
  assert.deepEqual(Object.keys(m).sort(), ['apply', 'pairedOf', 'platformOf', 'problemsOf', 'showProblems', 'trayPlace']);
  assert.equal(m.platformOf('?platform=linux', ''), 'linux');
  assert.equal(m.platformOf('?platform=%', MAC_UA), 'darwin');
  assert.equal(m.platformOf('', 'Mozilla/5.0 (X11; Linux x86_64)'), '');
  assert.equal(m.trayPlace(''), 'sistem tepsisinde');
  // apply on a document of its own.
  const attrs = {};
  const place = { textContent: '' };
  const doc = {
    getElementById: (id) => (id === 'tray-place' ? place : null),
    documentElement: { setAttribute: (k, v) => { attrs[k] = v; } },
  };
  m.apply(doc, '');
  assert.deepEqual(attrs, { 'data-platform': 'other' });
  assert.equal(place.textContent, 'sistem tepsisinde');
});
