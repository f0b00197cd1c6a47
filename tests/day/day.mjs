// The operator's day with the real program: the CRM stand-in, Chromium as the operator's browser,
// and dovrel on the desktop that this process runs on (an X display with a window manager and a
// tray host, a Secret Service on the session bus, a free port 8761). The program's windows are
// read through the web engine's DevTools port, the X windows through xdotool, xprop and xwininfo,
// the screen through screenshots; the tray menu and the call window's buttons are used with the
// mouse and the keyboard as the operator would.
//
// Two modes: "test" stops at the first thing that is not as the operator should see it, naming
// the step; "demo" tells what happens in Turkish lines. Both keep a screenshot of every step and
// a short log of what happened in the output folder.
//
//   node tests/day/day.mjs --demo OUT             (what scripts/demo runs without a display)
//   node tests/day/day.mjs --shots DOCS OUT       (what scripts/screenshots runs)
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

import { devtoolsPages as pagesOn, evaluateOnce } from '../support/devtools.mjs';
import { launchBrowser, login, need as needEnv, sleep, startCrmSim, waitUntil } from '../support/harness.mjs';

export const WAIT = 60000; // generous: the machine is shared and loaded; the web engine is slow to start
const DEVTOOLS = 9333;
const BRIDGE = 8761;
// Given by ctest, or by scripts/demo.
const need = (name) => needEnv(name, '');

function sh(cmd, args, opts = {}) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], ...opts });
}

function trySh(cmd, args) {
  try {
    return sh(cmd, args);
  } catch {
    return '';
  }
}

// A file-name form of a Turkish text: "Güncellemeleri denetle" → "guncellemeleri-denetle".
function slug(text) {
  const map = { ç: 'c', ğ: 'g', ı: 'i', ö: 'o', ş: 's', ü: 'u' };
  return text.toLocaleLowerCase('tr').replace(/[çğıöşü]/g, (c) => map[c]).replace(/[^a-z0-9]+/g, '-')
    .replace(/^-|-$/g, '');
}

function sha256(file) {
  return crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
}

// ---- the screen ---------------------------------------------------------------------------------

// The whole screen as {w, h, rgb} (from xwd through netpbm's binary PPM).
// xwd fails now and then when a window goes away while it reads the screen: a few tries.
function withRetry(fn) {
  for (let i = 0; ; i++) {
    try {
      return fn();
    } catch (e) {
      if (i === 4) throw e;
      execFileSync('sleep', ['0.2']);
    }
  }
}

function grabScreen() {
  const ppm = withRetry(() => execFileSync('bash', ['-c',
    'set -o pipefail; xwd -root -silent | xwdtopnm 2>/dev/null | pnmdepth 255'],
  { maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'ignore'] }));
  // "P6" w h maxval, each followed by one white-space character.
  let pos = 0;
  const fields = [];
  while (fields.length < 4) {
    while (/\s/.test(String.fromCharCode(ppm[pos]))) pos++;
    let start = pos;
    while (!/\s/.test(String.fromCharCode(ppm[pos]))) pos++;
    fields.push(ppm.subarray(start, pos).toString());
  }
  pos++;
  if (fields[0] !== 'P6' || fields[3] !== '255') throw new Error(`beklenmeyen ekran görüntüsü: ${fields}`);
  return { w: Number(fields[1]), h: Number(fields[2]), rgb: ppm.subarray(pos) };
}

// How many pixels inside `r` are near the colour `c` ([r, g, b]).
function countNear(img, r, c) {
  let n = 0;
  for (let y = Math.max(0, r.y); y < Math.min(img.h, r.y + r.h); y++) {
    for (let x = Math.max(0, r.x); x < Math.min(img.w, r.x + r.w); x++) {
      const i = (y * img.w + x) * 3;
      if (Math.abs(img.rgb[i] - c[0]) + Math.abs(img.rgb[i + 1] - c[1]) + Math.abs(img.rgb[i + 2] - c[2]) < 40) n++;
    }
  }
  return n;
}

const ORANGE = [234, 88, 12]; // the phone badge while a call rings
const BLUE = [29, 78, 216];   // the message badge
const TOOLTIP = [255, 255, 220]; // the toolkit's tooltip background

// ---- X windows ----------------------------------------------------------------------------------

function xSearch(name) {
  return trySh('xdotool', ['search', '--onlyvisible', '--name', name]).split('\n').filter(Boolean)
    .map(Number);
}

// The visible windows of the program's processes (its windows, the tray icon, an open menu).
function xSearchClass(cls) {
  return trySh('xdotool', ['search', '--onlyvisible', '--class', cls]).split('\n').filter(Boolean)
    .map(Number);
}

function geometry(id) {
  const out = trySh('xdotool', ['getwindowgeometry', '--shell', String(id)]);
  const v = Object.fromEntries(out.split('\n').filter(Boolean).map((l) => l.split('=')));
  return v.WIDTH ? { x: Number(v.X), y: Number(v.Y), w: Number(v.WIDTH), h: Number(v.HEIGHT) } : null;
}

function isDialog(id) {
  return /_NET_WM_WINDOW_TYPE_DIALOG/.test(trySh('xprop', ['-id', String(id), '_NET_WM_WINDOW_TYPE']));
}

// The panel window, the call window and the program's question dialogs that are on the screen.
function programWindows() {
  const named = xSearch('^Dovrel$');
  return {
    panel: named.filter((id) => !isDialog(id)),
    dialogs: named.filter(isDialog),
    call: xSearch('^Dovrel — Arama$'),
  };
}

function activeWindow() {
  return Number(trySh('xdotool', ['getactivewindow']).trim()) || 0;
}

// Client windows from bottom to top.
function stacking() {
  const out = trySh('xprop', ['-root', '_NET_CLIENT_LIST_STACKING']);
  return (out.match(/0x[0-9a-f]+/g) || []).map((h) => parseInt(h, 16));
}

function screenSize() {
  const m = /dimensions:\s+(\d+)x(\d+)/.exec(trySh('xdpyinfo', []));
  return m ? { w: Number(m[1]), h: Number(m[2]) } : { w: 0, h: 0 };
}

// Every window in the tree with its absolute place: {id, name, x, y, w, h}.
function windowTree() {
  const out = trySh('xwininfo', ['-root', '-tree']);
  const list = [];
  for (const l of out.split('\n')) {
    const m = /^\s*(0x[0-9a-f]+) (.*?):? \(.*?\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)/.exec(l);
    if (m) {
      list.push({ id: parseInt(m[1], 16), name: m[2], w: Number(m[3]), h: Number(m[4]),
        x: Number(m[5]), y: Number(m[6]), line: l });
    }
  }
  return list;
}

// The program's icon in the tray host: the smallest window of the program inside the trayer.
function trayIcon() {
  const tree = windowTree();
  const host = tree.filter((w) => /trayer/i.test(w.line) && w.w >= 32).sort((a, b) => b.w * b.h - a.w * a.h)[0];
  if (!host) return null;
  const inside = tree.filter((w) => w.id !== host.id && /dovrel/i.test(w.line) && w.w >= 8 && w.w <= 64 &&
    w.x >= host.x && w.y >= host.y && w.x + w.w <= host.x + host.w && w.y + w.h <= host.y + host.h);
  inside.sort((a, b) => a.w * a.h - b.w * b.h);
  return inside[0] || null;
}

function xdo(...args) {
  sh('xdotool', args.map(String));
}

// ---- the web engine's DevTools port ------------------------------------------------------------

export const devtoolsPages = () => pagesOn(DEVTOOLS);

// The value of `expression` in the first page whose URL passes `match`, or undefined.
const evaluate = (match, expression) => evaluateOnce(DEVTOOLS, match, expression);

// ---- the day ------------------------------------------------------------------------------------

export class Day {
  constructor({ mode = 'test', out }) {
    this.mode = mode;
    this.out = out;
    // Emptied, not removed: the folder may be one that the test wrappers made for this user.
    fs.mkdirSync(out, { recursive: true });
    for (const name of fs.readdirSync(out)) {
      fs.rmSync(path.join(out, name), { recursive: true, force: true });
    }
    this.logFile = path.join(out, 'olaylar.log');
    this.shots = 0;
    this.launch = 0;
    this.children = [];
    this.bin = need('DOVREL_DAY_BIN');
    this.nextBin = need('DOVREL_DAY_NEXT_BIN');
    this.nextVersion = need('DOVREL_DAY_NEXT_VERSION');
    this.data = need('XDG_DATA_HOME');
    this.config = need('XDG_CONFIG_HOME');
    this.exe = path.join(this.data, 'Dovrel', 'dovrel'); // where an installed program lives
    this.programLog = path.join(this.config, 'Dovrel', 'dovrel.log');
    this.launcher = '';
  }

  say(text) {
    const line = `${new Date().toISOString().slice(11, 19)} ${text}`;
    fs.appendFileSync(this.logFile, line + '\n');
    if (this.mode === 'demo' || process.env.DOVREL_DAY_VERBOSE) console.log(line);
  }

  // What the operator should see: in the test a failure, in the demo a line either way.
  check(ok, text, detail = '') {
    if (ok) {
      this.say(`  ✓ ${text}`);
      return;
    }
    this.say(`  ✗ ${text}${detail ? ` (${detail})` : ''}`);
    throw new Error(`${text}${detail ? `\n${detail}` : ''}`);
  }

  async expect(pred, text, detail = () => '', timeout = WAIT) {
    let v;
    try {
      v = await waitUntil(pred, text, timeout);
    } catch {
      const d = await detail();
      this.check(false, text, d);
    }
    this.check(true, text);
    return v;
  }

  shot(name) {
    const file = path.join(this.out, `${String(++this.shots).padStart(2, '0')}-${name}.png`);
    try {
      withRetry(() => execFileSync('bash', ['-c',
        `set -o pipefail; xwd -root -silent | xwdtopnm 2>/dev/null | pnmtopng >"${file}"`],
      { stdio: ['ignore', 'ignore', 'ignore'] }));
      this.say(`  ekran görüntüsü: ${path.basename(file)}`);
    } catch (e) {
      this.say(`  ekran görüntüsü alınamadı: ${e.message}`);
    }
    return file;
  }

  // Runs one step of the day; a failure names it and leaves a screenshot.
  async step(n, title, fn) {
    this.say(`Adım ${n}: ${title}`);
    try {
      await fn();
    } catch (e) {
      this.shot(`adim${n}-hata`);
      const err = new Error(`Adım ${n} (${title}): ${e.message}\n--- dovrel.log ---\n${this.readLog().slice(-4000)}`);
      throw err;
    }
  }

  readLog() {
    try {
      return fs.readFileSync(this.programLog, 'utf8');
    } catch {
      return '';
    }
  }

  pairedInLog() {
    return /eşleşti: firma=/.test(this.readLog());
  }

  // ---- processes

  // The settings folder with the stand-in as the gateway, and the program as an operator's
  // installed copy, so that an update replaces it in place.
  install() {
    fs.mkdirSync(path.join(this.config, 'Dovrel'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(this.config, 'Dovrel', 'config.json'),
      JSON.stringify({ gateways: [this.crm.base] }, null, 2), { mode: 0o600 });
    fs.mkdirSync(path.dirname(this.exe), { recursive: true, mode: 0o755 });
    fs.copyFileSync(this.bin, this.exe);
    fs.chmodSync(this.exe, 0o755);
  }

  async start() {
    this.say('Hazırlık: CRM sunucusu, tarayıcı ve masaüstü');
    this.crm = await startCrmSim({ releaseKey: need('DOVREL_DAY_KEY') });
    this.install();
    this.browser = await launchBrowser();
    // The badge signal that docks and task managers read.
    const mon = spawn('dbus-monitor', ['--session',
      "type='signal',interface='com.canonical.Unity.LauncherEntry'"], { stdio: ['ignore', 'pipe', 'ignore'] });
    mon.stdout.on('data', (d) => { this.launcher += d; });
    this.children.push(mon);
    this.say(`  CRM: ${this.crm.site}/ (operatör ayse, parola demo1234); köprü 127.0.0.1:${BRIDGE}`);
  }

  async stop() {
    for (const pid of this.mainPids()) {
      try { process.kill(pid, 'SIGTERM'); } catch { /* gone */ }
    }
    await waitUntil(() => this.mainPids().length === 0, 'program kapandı', 20000).catch(() => {
      for (const pid of this.mainPids()) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
    });
    await this.browser?.close().catch(() => {});
    await this.crm?.stop().catch(() => {});
    for (const c of this.children) {
      if (c.exitCode === null) c.kill('SIGTERM');
    }
  }

  // Starts the installed program as the operator does (from the menu).
  startProgram() {
    const outFile = path.join(this.out, `dovrel-${++this.launch}.out`);
    const fd = fs.openSync(outFile, 'w');
    const child = spawn(this.exe, [], {
      stdio: ['ignore', fd, fd],
      env: { ...process.env, QTWEBENGINE_REMOTE_DEBUGGING: String(DEVTOOLS) },
    });
    fs.closeSync(fd);
    child.exitStatus = new Promise((resolve) => child.on('exit', (code, sig) => resolve(sig ? `sinyal ${sig}` : code)));
    this.children.push(child);
    this.program = child;
    this.pid = child.pid;
    return child;
  }

  // The program's main processes (its renderers run through it too, with a --type argument).
  mainPids() {
    const out = [];
    for (const d of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue;
      try {
        const argv = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8').split('\0').filter(Boolean);
        const state = fs.readFileSync(`/proc/${d}/stat`, 'utf8').split(') ')[1]?.[0];
        if (argv[0] === this.exe && !argv.some((a) => a.startsWith('--type=')) && state !== 'Z') {
          out.push({ pid: Number(d), argv });
        }
      } catch { /* gone */ }
    }
    return out.map((p) => p.pid);
  }

  argvOf(pid) {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
    } catch {
      return [];
    }
  }

  async bridgeAnswers() {
    try {
      const r = await fetch(`http://127.0.0.1:${BRIDGE}/`);
      return r.ok;
    } catch {
      return false;
    }
  }

  // ---- the program's pages

  isWelcome(url) {
    return url.startsWith('dovrel://localhost/?platform=');
  }

  isPanel(url) {
    return url.startsWith(`${this.crm.base}/embed/desktop.html`);
  }

  isCall(url) {
    return url.startsWith('dovrel://localhost/call.html');
  }

  panel(expr) {
    return evaluate((u) => this.isPanel(u), expr);
  }

  async pageUrls() {
    return (await devtoolsPages()).map((p) => p.url);
  }

  // The panel page, loaded and announced to the bridge, with its operator.
  async panelReady() {
    return this.panel(`document.body.dataset.ready === 'true' &&
      document.querySelector('[data-testid=bridge-state]').dataset.state === 'on' &&
      document.visibilityState === 'visible' ? document.getElementById('operator').textContent : ''`);
  }

  // ---- the tray

  async icon() {
    return this.expect(() => trayIcon(), 'tepside Dovrel simgesi var', () => trySh('xwininfo', ['-root', '-tree']));
  }

  async trayPixels() {
    const ic = trayIcon();
    if (!ic) return { orange: -1, blue: -1 };
    const img = grabScreen();
    return { orange: countNear(img, ic, ORANGE), blue: countNear(img, ic, BLUE) };
  }

  // Opens the tray menu with a right click and chooses the item `name` with the keyboard. The
  // menu's items cannot be read on the screen: the program tells the keys that lead to the item
  // from the menu it builds (the separators and the disabled version line are passed over).
  async trayMenu(name) {
    const keys = sh(this.bin, ['--tray-keys', name]).trim().split(' ');
    const ic = await this.icon();
    // A window that was not there before the click: a count alone would miss the menu when
    // another window of the program (the call window hiding) goes at the same moment.
    const before = new Set(xSearchClass('dovrel'));
    xdo('mousemove', ic.x + Math.floor(ic.w / 2), ic.y + Math.floor(ic.h / 2), 'click', '3');
    await this.expect(() => xSearchClass('dovrel').some((id) => !before.has(id)), 'tepsi menüsü açıldı',
      () => '', 15000);
    this.shot(`tepsi-menusu-${slug(name)}`);
    xdo('key', '--delay', '150', ...keys);
    await sleep(500); // for the picture only: the highlight drawn
    this.shot(`tepsi-menusu-${slug(name)}-secili`);
    xdo('key', 'Return');
    this.say(`  tepsi menüsünden "${name}" seçildi`);
  }

  // The tooltip: the mouse rests on the tray icon; the tooltip's pale yellow appears beside it
  // and the screenshot keeps what it says.
  async hoverTray(name) {
    const ic = await this.icon();
    const around = { x: ic.x - 500, y: ic.y - 80, w: 500 + ic.w, h: 80 + ic.h + 40 };
    const before = countNear(grabScreen(), around, TOOLTIP);
    xdo('mousemove', ic.x + Math.floor(ic.w / 2) - 3, ic.y + Math.floor(ic.h / 2));
    await sleep(300);
    xdo('mousemove', ic.x + Math.floor(ic.w / 2), ic.y + Math.floor(ic.h / 2));
    await this.expect(() => countNear(grabScreen(), around, TOOLTIP) > before + 300,
      'fare tepsi simgesinin üstündeyken ipucu görünüyor', () => '', 15000);
    this.shot(name);
    xdo('mousemove', 700, 400);
  }

  lastLauncher() {
    const signals = this.launcher.split(/^signal /m).filter((s) => s.includes('LauncherEntry'));
    const s = signals.at(-1) || '';
    const count = /"count"\s*variant\s*int64 (\d+)/.exec(s);
    const urgent = /"urgent"\s*variant\s*boolean (true|false)/.exec(s);
    return { count: count ? Number(count[1]) : null, urgent: urgent ? urgent[1] === 'true' : null };
  }

  // ---- the call window

  callWindow() {
    return programWindows().call[0] || 0;
  }

  // Clicks a button of the call window with the mouse, where the page draws it on the screen.
  // The window follows its content's height (the key pad makes it taller), so the place is
  // taken only while the window and the page agree on the size.
  async clickCall(selector, what) {
    const win = await this.expect(() => this.callWindow(), 'arama penceresi ekranda');
    const at = await this.expect(async () => {
      const before = geometry(win);
      await sleep(250);
      const v = await evaluate((u) => this.isCall(u), `(() => {
        const b = document.querySelector(${JSON.stringify(selector)});
        if (!b || b.disabled) return null;
        const r = b.getBoundingClientRect();
        const x = r.left + r.width / 2, y = r.top + r.height / 2;
        const hit = document.elementFromPoint(x, y);
        const fits = document.documentElement.scrollHeight <= innerHeight + 1;
        return fits && hit && (hit === b || b.contains(hit))
          ? { x, y, dpr: devicePixelRatio, vw: innerWidth, vh: innerHeight } : null;
      })()`);
      const g = geometry(win);
      if (!v || !before || !g || JSON.stringify(before) !== JSON.stringify(g)) return null;
      if (Math.abs(v.vw * v.dpr - g.w) > 1 || Math.abs(v.vh * v.dpr - g.h) > 1) return null;
      return { x: g.x + v.x * v.dpr, y: g.y + v.y * v.dpr };
    }, `arama penceresinde "${what}" düğmesi`);
    this.clickedAt = Date.now(); // the moment the click starts (the fault runs measure from it)
    xdo('mousemove', Math.round(at.x), Math.round(at.y), 'click', '1');
    const when = Date.now();
    this.say(`  arama penceresinde "${what}" tıklandı`);
    return when;
  }

  // The panel softphone's calls: [{id, kind}].
  panelCalls() {
    return this.panel(`[...document.querySelectorAll('[data-testid=call]')]
      .map((li) => ({ id: li.dataset.id, kind: li.dataset.kind }))`);
  }

  async ring(name) {
    await this.panel(`(() => { document.getElementById('sim-name').value = ${JSON.stringify(name)};
      document.getElementById('sim-ring').click(); return true; })()`);
    this.say(`  CRM'den arama geliyor: ${name}`);
    await this.expect(async () => (await this.panelCalls())?.some((c) => c.kind === 'ringing'),
      'panelin telefonunda arama çalıyor');
  }

  async answer() {
    await this.clickCall('[data-act=answer]', 'Cevapla');
    await this.expect(async () => (await this.panelCalls())?.some((c) => c.kind === 'active'),
      'panelin telefonu görüşmeyi etkin gösteriyor');
  }

  // Hangs up in the call window; gives the time of the click.
  async hangup() {
    const when = await this.clickCall('[data-act=hangup]', 'Kapat');
    await this.expect(async () => (await this.panelCalls())?.length === 0, 'panelde arama kalmadı');
    return when;
  }

  // ---- the steps

  async firstStart() {
    const child = this.startProgram();
    this.say(`  program başlatıldı (pid ${child.pid})`);
    await this.expect(() => this.bridgeAnswers(), `köprü 127.0.0.1:${BRIDGE} üzerinde yanıt veriyor`);
    await this.expect(() => this.readLog().includes("kayıtlı oturum yok: CRM'den eşleşme bekleniyor"),
      'günlükte "kayıtlı oturum yok: CRM\'den eşleşme bekleniyor"', () => this.readLog());
    await this.expect(() => evaluate((u) => this.isWelcome(u),
      `document.readyState === 'complete' && document.visibilityState === 'visible'`),
    'panel penceresi karşılama sayfasını gösteriyor', () => this.pageUrls().then((u) => u.join('\n')));
    await this.expect(() => programWindows().panel.length === 1, 'ekranda bir panel penceresi var');
    this.check(programWindows().call.length === 0, 'arama penceresi gizli');
    await this.icon();
    this.shot('ilk-acilis');
  }

  async pairing() {
    const ctx = await this.browser.newContext({ viewport: { width: 1200, height: 800 } });
    this.tab = await ctx.newPage();
    await login(this.tab, this.crm.site, 'ayse', BRIDGE);
    this.say('  tarayıcıda CRM sayfasına ayse olarak girildi');
    await this.tab.getByTestId('pair').click();
    const result = this.tab.locator('[data-testid=pair-result][data-state=paired]');
    await result.waitFor({ timeout: WAIT });
    this.check(/ANKA/.test(await result.textContent()), 'CRM sayfası eşleşmeyi bildiriyor',
      await result.textContent());
    await this.tab.screenshot({ path: path.join(this.out, `${String(++this.shots).padStart(2, '0')}-crm-sayfasi.png`) });
    await this.expect(() => this.pairedInLog(), 'günlükte "eşleşti: firma=ANKA operatör=42 …"', () => this.readLog());
    await this.expect(() => this.secretItem(), 'oturum Secret Service\'te ("Dovrel Desktop:operator-session")');
    const op = await this.expect(() => this.panelReady(),
      'panel penceresi /embed/desktop.html sayfasını yeni bir sayfa koduyla yükledi ve sayfa köprüye bağlandı',
      () => this.pageUrls().then((u) => u.join('\n')));
    this.check(/Ayşe Yılmaz/.test(op), 'panel sayfası operatörü tanıyor', op);
    this.check(await this.panel('location.hash') === '', 'sayfa anahtarı adres çubuğunda kalmadı');
    this.shot('eslesme');
  }

  async call() {
    const { w: sw, h: sh } = screenSize();
    await this.ring('Deniz Arslan');
    const win = await this.expect(() => this.callWindow(), 'arama penceresi açıldı');
    const g = geometry(win);
    this.check(g && g.x + g.w > sw * 0.75 && g.y + g.h > sh * 0.75 && g.x + g.w <= sw && g.y + g.h <= sh,
      'arama penceresi ekranın sağ alt köşesinde', JSON.stringify({ g, sw, sh }));
    await this.expect(() => stacking().at(-1) === win || activeWindow() === win, 'arama penceresi önde',
      () => JSON.stringify({ stacking: stacking(), active: activeWindow(), win }));
    await this.expect(async () => (await this.trayPixels()).orange > 0, 'tepsi simgesinde turuncu rozet',
      async () => JSON.stringify(await this.trayPixels()));
    await this.expect(() => {
      const l = this.lastLauncher();
      return l.count === 1 && l.urgent === true;
    }, 'görev çubuğu rozeti: 1 arama, dikkat isteniyor', () => JSON.stringify(this.lastLauncher()));
    await this.hoverTray('arama-caliyor-ipucu');
    this.shot('arama-caliyor');

    await this.answer();
    await this.expect(() => evaluate((u) => this.isCall(u), `document.body.textContent.includes('Görüşmede')`),
      'arama penceresi "Görüşmede" gösteriyor');
    await this.expect(async () => (await this.trayPixels()).orange === 0, 'turuncu rozet gitti');

    await this.clickCall('[data-act=hold]', 'Beklet');
    await this.expect(async () => (await this.panelCalls())?.some((c) => c.kind === 'held'),
      'panelde görüşme beklemede');
    await this.clickCall('[data-act=resume]', 'Devam');
    await this.expect(async () => (await this.panelCalls())?.some((c) => c.kind === 'active'),
      'görüşme yeniden etkin');
    await this.clickCall('[data-act=mute]', 'Sessiz');
    await this.expect(() => this.panel(`!document.getElementById('muted').hidden`),
      'panelde mikrofon sessizde');
    await this.clickCall('[data-act=unmute]', 'Sesi aç');
    await this.expect(() => this.panel(`document.getElementById('muted').hidden`),
      'mikrofon yeniden açık');
    await this.clickCall('[data-act=dtmfpad]', 'Tuşlar');
    // The pad makes the window taller: the pad is on the page before the first key (clickCall
    // waits for the window to agree with the page), and each key reaches the panel before the
    // next.
    await this.expect(() => evaluate((u) => this.isCall(u), `!!document.querySelector('.dpad [data-key="1"]')`),
      'arama penceresinde tuş takımı açıldı');
    let typed = '';
    for (const k of ['1', '2', '#']) {
      await this.clickCall(`.dpad [data-key="${k}"]`, `tuş ${k}`);
      typed += k;
      await this.expect(async () => (await this.panel(`document.getElementById('dtmf').textContent`)) === typed,
        `tuş ${k} panele ulaştı (${typed})`, async () => String(await this.panel(`document.getElementById('dtmf').textContent`)));
    }
    await this.expect(async () => (await this.panel(`document.getElementById('dtmf').textContent`)) === '12#',
      'tuş sesleri panele ulaştı (12#)', async () => String(await this.panel(`document.getElementById('dtmf').textContent`)));
    this.shot('gorusmede');

    const ended = await this.hangup();
    const gone = await this.expect(() => this.callWindow() === 0 && Date.now(),
      'arama penceresi birkaç saniye sonra gitti', () => '', 20000);
    const after = (gone - ended) / 1000;
    this.check(after >= 2.5, `arama penceresi kapatmadan ${after.toFixed(1)} s sonra gizlendi (3 s beklenir)`);
    this.shot('arama-bitti');
  }

  // The engine's render processes of the program (children of its main process).
  rendererPids() {
    const main = new Set(this.mainPids());
    const parent = (pid) => {
      try {
        return Number(/^PPid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
      } catch {
        return 0;
      }
    };
    const out = [];
    for (const d of fs.readdirSync('/proc')) {
      if (!/^\d+$/.test(d)) continue;
      // A zygote's child rewrites its command line as one text: look for the word in it.
      if (!this.argvOf(d).join(' ').split(/\s+/).includes('--type=renderer')) continue;
      for (let p = Number(d), n = 0; p > 1 && n < 10; p = parent(p), n++) {
        if (main.has(p)) {
          out.push(Number(d));
          break;
        }
      }
    }
    return out;
  }

  async renderersKilled() {
    await this.ring('Ece Demir');
    await this.expect(() => this.callWindow(), 'arama penceresi açıldı');
    await this.panel('window.__once = 1');
    await evaluate((u) => this.isCall(u), 'window.__once = 1');
    const pids = this.rendererPids();
    this.check(pids.length >= 2, `sayfa süreçleri bulundu (${pids.length})`, pids.join(' '));
    const killed = Date.now();
    for (const pid of pids) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
    this.say(`  programın ${pids.length} sayfa süreci SIGKILL ile öldürüldü`);
    await this.expect(async () => {
      const panel = await this.panel(`window.__once === undefined && document.body.dataset.ready === 'true' &&
        document.querySelector('[data-testid=bridge-state]').dataset.state === 'on'`);
      const call = await evaluate((u) => this.isCall(u),
        `window.__once === undefined && document.readyState === 'complete'`);
      return panel === true && call === true;
    }, 'iki pencerenin sayfası da yeniden canlı', () => this.readLog().slice(-2000), 20000);
    // How long it took is a figure for the log, not a pass mark: it follows the machine's load.
    this.say(`  sayfalar ${((Date.now() - killed) / 1000).toFixed(1)} s içinde geri geldi`);
    this.check(/panel penceresinin sayfa süreci bitti \([^)]*\); yeniden yükleniyor/.test(this.readLog()) &&
      /arama penceresinin sayfa süreci bitti \([^)]*\); yeniden yükleniyor/.test(this.readLog()),
    'günlükte iki pencerenin sayfa süreci de yeniden yüklendi', () => this.readLog().slice(-2000));
    // The next ring shows in the call window.
    await this.ring('Ece Demir');
    await this.expect(() => evaluate((u) => this.isCall(u), `document.body.textContent.includes('Ece Demir')`),
      'sonraki arama arama penceresinde görünüyor');
    await this.expect(() => this.callWindow(), 'arama penceresi ekranda');
    await this.answer();
    await this.hangup();
    await this.expect(() => this.callWindow() === 0, 'arama penceresi gitti', () => '', 20000);
    this.shot('sayfa-surecleri-geri-geldi');
  }

  async unread() {
    await this.panel(`(() => { const el = document.getElementById('badge-chats'); el.value = '3';
      el.dispatchEvent(new Event('change')); return true; })()`);
    this.say('  panelde 3 okunmamış sohbet iletisi');
    await this.expect(async () => (await this.trayPixels()).blue > 0, 'tepsi simgesinde mavi rozet',
      async () => JSON.stringify(await this.trayPixels()));
    await this.expect(() => {
      const l = this.lastLauncher();
      return l.count > 0 && l.urgent === false;
    }, 'görev çubuğu rozeti iletileri sayıyor', () => JSON.stringify(this.lastLauncher()));
    await this.hoverTray('okunmamis-ileti-ipucu');
  }

  async restart() {
    const old = this.program;
    await this.trayMenu('Çıkış');
    const status = await Promise.race([old.exitStatus, sleep(30000).then(() => 'kapanmadı')]);
    this.check(status === 0, 'program tepsiden çıkınca 0 durumuyla kapandı', String(status));
    this.check(!(await this.bridgeAnswers()), 'köprü kapandı');
    this.shot('cikis');

    const child = this.startProgram();
    this.say(`  program yeniden başlatıldı (pid ${child.pid})`);
    await this.expect(() => /kayıtlı oturum: firma=ANKA operatör=42/.test(this.readLog()),
      'kayıtlı oturum geri yüklendi (firma ANKA, operatör 42)', () => this.readLog());
    const op = await this.expect(() => this.panelReady(), 'panel sayfası yeni eşleşme olmadan yüklendi',
      () => this.pageUrls().then((u) => u.join('\n')));
    this.check(/Ayşe Yılmaz/.test(op), 'panel sayfası operatörü tanıyor', op);
    this.check(!this.pairedInLog(), 'yeniden eşleşme olmadı', this.readLog());
    this.shot('yeniden-acilis');
  }

  async update() {
    const env = await this.crm.admin('release', { file: this.nextBin, version: this.nextVersion,
      platform: 'linux', notes: 'Gün sonu sürümü' });
    this.check(env.status === 'success', `CRM imzalı ${this.nextVersion} sürümünü yayınladı`, JSON.stringify(env));
    const before = sha256(this.exe);
    const oldPid = this.program.pid;

    await this.ring('Kemal Öz');
    await this.answer();
    await this.trayMenu('Güncellemeleri denetle');
    await this.expect(() => this.readLog().includes(`güncelleme ${this.nextVersion} hazır; görüşme bitince kurulacak`),
      `güncelleme ${this.nextVersion} indirildi ve görüşmenin bitmesini bekliyor`, () => this.readLog());
    await sleep(3000); // a fixed time on purpose: room for an install that should not come
    this.check(sha256(this.exe) === before && this.mainPids().includes(oldPid),
      'görüşme sürerken hiçbir şey kurulmadı');
    this.shot('guncelleme-bekliyor');

    await this.hangup();
    const status = await Promise.race([this.program.exitStatus, sleep(WAIT).then(() => 'kapanmadı')]);
    this.check(status === 0, 'görüşme bitince eski sürüm 0 durumuyla kapandı', String(status));
    this.check(sha256(this.exe) === sha256(this.nextBin), 'yeni çalıştırılabilir dosya yerinde');
    const pid = await this.expect(() => this.mainPids().find((p) => p !== oldPid),
      'program kendini yeniden başlattı');
    const argv = this.argvOf(pid);
    this.check(argv.includes('--wait-pid') && argv.includes(String(oldPid)),
      `yeni süreç "--wait-pid ${oldPid}" ile başladı`, argv.join(' '));
    this.pid = pid;
    await this.expect(() => this.readLog().startsWith(`Dovrel ${this.nextVersion} başlıyor`) ||
      this.readLog().includes(` Dovrel ${this.nextVersion} başlıyor`),
    `yeni sürüm ${this.nextVersion} yanıt veriyor`, () => this.readLog());
    await this.expect(() => this.bridgeAnswers(), 'köprü yeniden açık');
    await this.expect(() => this.panelReady(), 'panel sayfası yeniden yüklendi');
    this.shot('guncellendi');
  }

  async quitDuringCall() {
    await this.ring('Sena Kurt');
    await this.answer();
    await this.trayMenu('Çıkış');
    const dialog = await this.expect(() => programWindows().dialogs[0], 'çıkış onayı soruluyor');
    this.shot('cikis-onayi');
    // "Vazgeç" is the dialog's default button: Enter chooses it.
    if (activeWindow() !== dialog) trySh('xdotool', ['windowactivate', String(dialog)]);
    await this.expect(() => activeWindow() === dialog, 'onay penceresi etkin', () => '', 10000);
    xdo('key', 'Return');
    this.say('  "Vazgeç" seçildi');
    await this.expect(() => programWindows().dialogs.length === 0, 'onay penceresi kapandı');
    await sleep(2000); // a fixed time on purpose: room for a quit that should not come
    this.check(this.mainPids().includes(this.pid), 'program çalışmaya devam ediyor');
    this.check(await this.bridgeAnswers(), 'köprü açık');
    this.check((await this.panelCalls())?.some((c) => c.kind === 'active'), 'görüşme sürüyor');
    await this.hangup();
    await this.expect(() => this.callWindow() === 0, 'arama penceresi görüşmeden sonra gizlendi');
  }

  async revoke() {
    const env = await this.crm.admin('revoke', { user: 'ayse' });
    this.check(env.status === 'success', 'CRM operatörün oturumunu iptal etti', JSON.stringify(env));
    await this.trayMenu('Güncellemeleri denetle');
    await this.expect(() => this.readLog().includes('oturum geçersiz'), 'program oturumun geçersiz olduğunu gördü',
      () => this.readLog());
    await this.expect(async () => !(await this.secretItem()), 'Secret Service kaydı silindi');
    await this.expect(() => evaluate((u) => this.isWelcome(u), `document.readyState === 'complete'`),
      'karşılama sayfası geri geldi', () => this.pageUrls().then((u) => u.join('\n')));
    this.shot('oturum-bitti');

    await this.trayMenu('Çıkış');
    await this.expect(() => this.mainPids().length === 0, 'program kapandı');
  }

  // The saved session's item in the Secret Service, or null.
  async secretItem() {
    const out = trySh('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets',
      '--object-path', '/org/freedesktop/secrets', '--method', 'org.freedesktop.Secret.Service.SearchItems',
      "{'service': 'Dovrel Desktop', 'user': 'operator-session'}"]);
    const item = /objectpath '([^']+)'/.exec(out);
    if (!item) return null;
    const label = trySh('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets',
      '--object-path', item[1], '--method', 'org.freedesktop.DBus.Properties.Get',
      'org.freedesktop.Secret.Item', 'Label']);
    return /Dovrel Desktop:operator-session/.test(label) ? item[1] : null;
  }
}

// The day's steps, in order.
export const STEPS = [
  [1, 'ilk açılış', (d) => d.firstStart()],
  [2, 'tarayıcıda giriş ve eşleşme', (d) => d.pairing()],
  [3, 'gelen arama', (d) => d.call()],
  [4, 'sayfa süreçleri ölünce', (d) => d.renderersKilled()],
  [5, 'okunmamış iletiler', (d) => d.unread()],
  [6, 'tepsiden çıkış ve yeniden açılış', (d) => d.restart()],
  [7, 'imzalı güncelleme', (d) => d.update()],
  [8, 'görüşme sürerken çıkış', (d) => d.quitDuringCall()],
  [9, 'oturumun iptali', (d) => d.revoke()],
];

// The ringing call as the desktop's notification server draws it, while the panel window is out
// of sight: the caller's name and the "Cevapla" and "Reddet" buttons. Gives the picture of the
// notification alone (cut from the screen), in `file`.
async function ringingNotification(day, file) {
  for (const id of programWindows().panel) trySh('xdotool', ['windowminimize', String(id)]);
  await day.expect(() => programWindows().panel.length === 0, 'panel penceresi simge durumunda');
  await day.ring('Deniz Arslan');
  const notice = await day.expect(() => xSearchClass('xfce4-notifyd').find((id) => {
    const g = geometry(id);
    return g && g.w > 50 && g.h > 30;
  }), 'bildirim sunucusu "Gelen arama" bildirimini çizdi');
  await sleep(1000); // its fade-in
  const g = geometry(notice);
  execFileSync('bash', ['-c', `set -o pipefail; xwd -root -silent | xwdtopnm 2>/dev/null |
    pnmcut -left ${g.x} -top ${g.y} -width ${g.w} -height ${g.h} | pnmtopng >"${file}"`]);
  day.say(`  bildirimin resmi: ${file}`);
  await day.clickCall('[data-act=reject]', 'Reddet');
  await day.expect(async () => (await day.panelCalls())?.length === 0, 'arama reddedildi');
}

// The README's pictures from the real program: the welcome page at the first start, a ringing
// call, the call window in a call, and the ringing call's desktop notification; into `docs`.
async function screenshots(docs, out) {
  const day = new Day({ mode: 'demo', out });
  let ok = true;
  try {
    await day.start();
    await day.step(1, 'ilk açılış', async () => {
      await day.firstStart();
      fs.copyFileSync(path.join(out, fs.readdirSync(out).filter((f) => f.endsWith('-ilk-acilis.png')).at(-1)),
        path.join(docs, 'welcome.png'));
    });
    await day.step(2, 'tarayıcıda giriş ve eşleşme', () => day.pairing());
    await day.step(3, 'gelen arama', async () => {
      await day.call();
      const pick = (suffix) => path.join(out, fs.readdirSync(out).filter((f) => f.endsWith(suffix)).at(-1));
      fs.copyFileSync(pick('-arama-caliyor.png'), path.join(docs, 'ringing.png'));
      fs.copyFileSync(pick('-gorusmede.png'), path.join(docs, 'in-call.png'));
    });
    await day.step(4, 'gelen arama bildirimi', () => ringingNotification(day, path.join(docs, 'notification.png')));
    day.say(`Resimler: ${docs}`);
  } catch (e) {
    ok = false;
    day.say(`Durdu: ${e.message.split('\n')[0]}`);
  } finally {
    await day.stop();
  }
  return ok;
}

// The demo: the whole day told in Turkish lines; exit status 0 when every step went as it should.
async function demo(out) {
  const day = new Day({ mode: 'demo', out });
  let ok = true;
  try {
    await day.start();
    for (const [n, title, fn] of STEPS) {
      await day.step(n, title, () => fn(day));
    }
    day.say('Gün bitti: her adım beklendiği gibi geçti.');
  } catch (e) {
    ok = false;
    day.say(`Durdu: ${e.message.split('\n')[0]}`);
  } finally {
    await day.stop();
    try { fs.copyFileSync(day.programLog, path.join(out, 'dovrel.log')); } catch { /* none */ }
  }
  return ok;
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const i = process.argv.indexOf('--demo');
  const j = process.argv.indexOf('--shots');
  if (j >= 0 && process.argv[j + 1] && process.argv[j + 2]) {
    const ok = await screenshots(path.resolve(process.argv[j + 1]), path.resolve(process.argv[j + 2]));
    process.exit(ok ? 0 : 1);
  }
  if (i < 0 || !process.argv[i + 1]) {
    console.error('kullanım: node tests/day/day.mjs --demo KLASÖR | --shots RESİM_KLASÖRÜ ÇALIŞMA_KLASÖRÜ');
    process.exit(2);
  }
  const ok = await demo(path.resolve(process.argv[i + 1]));
  process.exit(ok ? 0 : 1);
}
