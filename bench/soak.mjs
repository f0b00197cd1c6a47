// The operator's working day, compressed: the real program on a desktop of its own (the day
// test's harness: Xvfb, openbox, trayer, gnome-keyring, the CRM stand-in), paired once, then
// thousands of calls and badge changes through the panel page in the program's panel window,
// browser tabs as real WebSocket connections from the CRM's origin, panel reloads and syncs from
// the tray menu, a certificate change and a restart with the saved session.
//
// The panel page and the call window page are driven over the web engine's DevTools port, each
// through one lasting DevTools connection that also records every WebSocket frame the page sends
// and receives: so the driver knows that every call_state the panel sent reached the call window
// and every call_cmd the call window sent reached the panel.
//
// Every `sampleEvery` calls it notes the PSS of the program's whole process tree (browser process,
// renderers, GPU and zygote processes), the open file descriptors and threads (of the main process
// and of the tree), the X resources of the program's client (xrestop), and the log's size.
//
//   node bench/soak.mjs --out DIR [--calls N] [--badges N] [--tabs N] [--refused N]
//                       [--reloads N] [--syncs N] [--sample N] [--warmup N]
// (under tests/support/with-desktop and with-keyring, with the day test's environment)
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';
import { pathToFileURL } from 'node:url';

import WebSocket from 'ws';

import { Day, WAIT, devtoolsPages } from '../tests/day/day.mjs';
import { startCrmSim, waitUntil } from '../tests/support/harness.mjs';

const BRIDGE = 8761;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The full day; the CI's short form scales it down (see shortForm).
export const FULL = {
  calls: 2000, badges: 20000, tabs: 300, refused: 50, reloads: 50, syncs: 20,
  sample: 100, warmup: 100, restartAt: 50,
};

export function shortForm() {
  return { calls: 200, badges: 2000, tabs: 30, refused: 5, reloads: 5, syncs: 2,
    sample: 20, warmup: 40, restartAt: 10 };
}

// Log lines with "hata" that the driver causes on purpose: the pairing attempts with codes that
// the gateway refuses.
export const CAUSED = [
  /eşleşme (reddedildi|yapılamadı)/i,
];

// ---- DevTools ---------------------------------------------------------------------------------

// One lasting DevTools connection to a page, with the WebSocket frames it sees.
class Cdp {
  static async open(target, name) {
    const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    const c = new Cdp(ws, name);
    // The frames are all the driver wants of the network: the engine keeps no bodies for it
    // (by default it buffers up to 100 MB of them, which would count in the renderer's memory).
    await c.send('Network.enable', { maxTotalBufferSize: 0, maxResourceBufferSize: 0 });
    await c.send('Runtime.enable', {});
    return c;
  }

  constructor(ws, name) {
    this.ws = ws;
    this.name = name;
    this.seq = 0;
    this.pending = new Map();
    this.sent = [];      // frames the page sent: {t, m}
    this.received = [];  // frames the page received
    this.closed = false;
    ws.on('message', (d) => {
      const v = JSON.parse(d.toString());
      if (v.id !== undefined) {
        const p = this.pending.get(v.id);
        if (!p) return;
        this.pending.delete(v.id);
        if (v.error) p.reject(new Error(`${name}: ${v.error.message}`));
        else p.resolve(v.result);
        return;
      }
      if (v.method === 'Network.webSocketFrameSent') this.frame(this.sent, v.params);
      else if (v.method === 'Network.webSocketFrameReceived') this.frame(this.received, v.params);
    });
    ws.on('close', () => {
      this.closed = true;
      for (const p of this.pending.values()) p.reject(new Error(`${name}: DevTools bağlantısı kapandı`));
      this.pending.clear();
    });
  }

  frame(list, params) {
    if (params.response?.opcode !== 1) return;
    try {
      const m = JSON.parse(params.response.payloadData);
      if (m && typeof m.t === 'string') list.push(m);
    } catch { /* not JSON */ }
  }

  send(method, params) {
    if (this.closed) return Promise.reject(new Error(`${this.name}: DevTools bağlantısı kapalı`));
    const id = ++this.seq;
    this.ws.send(JSON.stringify({ id, method, params }));
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${this.name}: DevTools yanıt vermedi (${method})`));
      }, 30000);
      this.pending.set(id, {
        resolve: (v) => { clearTimeout(t); resolve(v); },
        reject: (e) => { clearTimeout(t); reject(e); },
      });
    });
  }

  async eval(expression) {
    const r = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) {
      throw new Error(`${this.name}: ${r.exceptionDetails.exception?.description || r.exceptionDetails.text}`);
    }
    return r.result?.value;
  }

  // The value of `expression` once it is truthy (a page being reloaded answers with an error
  // meanwhile, which counts as not yet).
  async until(expression, what, timeout = WAIT) {
    try {
      return await waitUntil(() => this.eval(expression).catch(() => undefined), what, timeout);
    } catch {
      const page = await this.eval(`location.href.split('#')[0] + ' | ' + document.visibilityState + ' | ' +
        document.body.innerText.replace(/\\s+/g, ' ').slice(0, 400)`).catch((e) => e.message);
      throw new Error(`${this.name}: beklenen olmadı: ${what}\n${page}`);
    }
  }

  close() {
    this.ws.terminate();
  }
}

// ---- what is measured -------------------------------------------------------------------------

function readProc(pid, file) {
  try {
    return fs.readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return '';
  }
}

// The process and all its descendants.
export function processTree(root) {
  const children = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    const stat = readProc(d, 'stat');
    const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(Number(d));
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(children.get(p) || []));
  }
  return out;
}

function pssKiB(pid, field = 'Pss') {
  const m = new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readProc(pid, 'smaps_rollup'));
  return m ? Number(m[1]) : 0;
}

// The part of a process's PSS that is its own memory (anonymous and shared memory), not mapped
// files: the libraries' pages count in every process's PSS in proportion to how many processes
// of the whole machine map them, so the PSS of the tree falls when another program of the same
// toolkit starts elsewhere and rises when it ends. What the tree holds on to is in this part.
function pssOwnKiB(pid) {
  return pssKiB(pid, 'Pss_Anon') + pssKiB(pid, 'Pss_Shmem');
}

// Who runs the tree of `root`, as an operator's program must run: its user, and how many of its
// renderers are inside the engine's sandbox (a seccomp filter and a user namespace of their own).
export function howRun(root) {
  const uid = Number((/^Uid:\s+(\d+)/m.exec(readProc(root, 'status')) || [0, -1])[1]);
  const user = fs.readFileSync('/etc/passwd', 'utf8').split('\n').map((l) => l.split(':'))
    .find((f) => Number(f[2]) === uid)?.[0] || String(uid);
  let renderers = 0;
  let sandboxed = 0;
  for (const pid of processTree(root)) {
    if (!readProc(pid, 'cmdline').includes('--type=renderer')) continue;
    renderers++;
    const map = readProc(pid, 'uid_map');
    const inside = /^Seccomp:\s+2$/m.test(readProc(pid, 'status')) && map !== '' &&
      map !== fs.readFileSync('/proc/self/uid_map', 'utf8');
    if (inside) sandboxed++;
  }
  return { user, renderers, sandboxed };
}

// The PSS of the tree of `root` by the role of each process (MiB): the program's own process,
// the renderers (one per page), and the rest (GPU, zygotes, utilities).
export function pssByRole(root, tree, kib = pssKiB) {
  const out = { main: 0, renderers: 0, other: 0 };
  for (const p of tree) {
    const role = p === root ? 'main'
      // (a renderer may have rewritten its command line as one string with blanks)
      : /(^|[\s\0])--type=renderer([\s\0]|$)/.test(readProc(p, 'cmdline')) ? 'renderers' : 'other';
    out[role] += kib(p) / 1024;
  }
  return out;
}

// The main process's own memory (MiB) by the kind of mapping it lies in: the C heap ([heap] and
// the unnamed anonymous mappings of malloc's other arenas and of the engine's own allocators),
// shared memory (memfd and /dev/shm: the pages' frames and the engine's discardable memory),
// thread stacks, and the written pages of mapped files (libraries' data).
export function ownByKind(pid) {
  return memoryByMapping(pid).kinds;
}

// A process's memory by mapping (MiB), for telling where two programs differ: own memory
// (anonymous, shared and the written pages of files) by the kind of ownByKind, and the PSS of
// each mapped file by its name (a library's code and data pages, shared with other processes).
export function memoryByMapping(pid) {
  const kinds = { heap: 0, anon: 0, shm: 0, stack: 0, file: 0 };
  const files = {};
  let kind = 'anon';
  let name = '';
  for (const line of readProc(pid, 'smaps').split('\n')) {
    const head = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/.exec(line);
    if (head) {
      name = head[1];
      kind = name === '[heap]' ? 'heap'
        : name === '' ? 'anon'
          : /^\/memfd:|^\/dev\/shm\/|\(deleted\)$/.test(name) ? 'shm'
            : /^\[stack/.test(name) ? 'stack'
              : name.startsWith('[') ? 'anon' : 'file';
      continue;
    }
    const m = /^(Pss|Anonymous):\s+(\d+) kB/.exec(line);
    if (!m) continue;
    const mib = Number(m[2]) / 1024;
    if ((m[1] === 'Anonymous') === (kind === 'file')) kinds[kind] += mib;
    if (kind === 'file' && m[1] === 'Pss') {
      const base = path.basename(name);
      files[base] = (files[base] || 0) + mib;
    }
  }
  return { kinds, files };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function fdCount(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return 0;
  }
}

function threadCount(pid) {
  const m = /^Threads:\s+(\d+)/m.exec(readProc(pid, 'status'));
  return m ? Number(m[1]) : 0;
}

// The X resources of the clients whose processes are in `pids` (one batch sample of xrestop;
// a client is known by the _NET_WM_PID of its windows), summed; null when none is found.
export function xResources(pids) {
  let out = '';
  try {
    out = execFileSync('xrestop', ['-b', '-m', '1'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null;
  }
  const want = new Set(pids);
  let sum = null;
  let cur = null;
  const done = () => {
    if (cur && want.has(cur.pid)) {
      sum = sum || { clients: 0, pixmaps: 0, windows: 0, gcs: 0, pictures: 0, pixmapBytes: 0 };
      sum.clients++;
      for (const k of ['pixmaps', 'windows', 'gcs', 'pictures', 'pixmapBytes']) sum[k] += cur[k] || 0;
    }
  };
  const names = { pixmaps: 'pixmaps', windows: 'windows', GCs: 'gcs', pictures: 'pictures',
    'pixmap bytes': 'pixmapBytes' };
  for (const line of out.split('\n')) {
    const head = /^\d+ - .*\( PID:\s*(\S+)\s*\):\s*$/.exec(line);
    if (head) {
      done();
      cur = { pid: Number(head[1]) || 0 };
      continue;
    }
    const f = /^\s+([A-Za-z_ ]+?)\s*:\s*~?(\d+)\s*$/.exec(line);
    if (cur && f && names[f[1]]) cur[names[f[1]]] = Number(f[2]);
  }
  done();
  return sum;
}

// The certificate that the bridge's TLS side shows, as its SHA-256 fingerprint.
function bridgeCertificate() {
  return new Promise((resolve) => {
    const s = tls.connect({ host: '127.0.0.1', port: BRIDGE, rejectUnauthorized: false }, () => {
      const c = s.getPeerCertificate();
      s.destroy();
      resolve(c?.fingerprint256 || '');
    });
    s.once('error', () => resolve(''));
    s.setTimeout(10000, () => { s.destroy(); resolve(''); });
  });
}

// Whether `want` (in order) appears in `got` (in order), other items between allowed; gives the
// index in `want` of the first one missing, or -1.
export function missingFrom(want, got, key) {
  let j = 0;
  for (let i = 0; i < want.length; i++) {
    const k = key(want[i]);
    while (j < got.length && key(got[j]) !== k) j++;
    if (j === got.length) return i;
    j++;
  }
  return -1;
}

// JSON with the keys of every object in order (the bridge writes them sorted).
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}

const callStateKey = (m) => canonical([m.calls, m.muted === true, m.pc === true, m.dial !== false,
  typeof m.error === 'string' ? m.error : '']);
const callCmdKey = (m) => JSON.stringify([m.action, m.id || '', m.tone || '']);

// How much the PSS grows after the warm-up, as a fraction: from the straight line fitted
// through the samples (least squares), its value at the last sample against its value at the
// first; and, for comparison, the last sample against the first. The renderers' garbage
// collection moves single samples by several per cent either way.
export function pssGrowth(samples, warmup, field = 'pssMiB') {
  const after = samples.filter((s) => s.calls >= warmup && s[field] !== undefined);
  if (after.length < 2) return { fitted: 0, raw: 0 };
  const n = after.length;
  const mx = after.reduce((a, s) => a + s.calls, 0) / n;
  const my = after.reduce((a, s) => a + s[field], 0) / n;
  const sxx = after.reduce((a, s) => a + (s.calls - mx) ** 2, 0);
  const slope = after.reduce((a, s) => a + (s.calls - mx) * (s[field] - my), 0) / sxx;
  const at = (x) => my + slope * (x - mx);
  const x0 = after[0].calls;
  const x1 = after.at(-1).calls;
  return { fitted: (at(x1) - at(x0)) / at(x0), raw: (after.at(-1)[field] - after[0][field]) / after[0][field] };
}

// ---- the day ----------------------------------------------------------------------------------

const NAMES = ['Deniz Arslan', 'Ece Demir', 'Kemal Öz', 'Sena Kurt', 'Mert Aydın', 'Zehra Çelik'];
const BADGES = ['badge-chats', 'badge-internal', 'badge-system'];

export class Soak extends Day {
  constructor({ out, scale }) {
    super({ mode: 'test', out });
    this.scale = scale;
    this.samples = [];
    this.events = { tabs: 0, refused: 0, reloads: 0, syncs: 0, certChanged: false, restarted: false };
    this.logs = [];     // the log of each program run that ended
    this.checked = { callStates: 0, callCmds: 0 };
    this.openTabs = [];
    this.caused = CAUSED;  // the log lines with "hata" that the driver causes on purpose
  }

  say(text) {
    const line = `${new Date().toISOString().slice(11, 19)} ${text}`;
    fs.appendFileSync(this.logFile, line + '\n');
    if (process.env.DOVREL_SOAK_VERBOSE) console.log(line);
  }

  // Screenshots only when something went wrong: thousands of steps would fill the folder.
  shot(name) {
    if (/hata/.test(name)) super.shot(name);
  }

  async start() {
    this.say('Hazırlık: CRM sunucusu ve masaüstü');
    this.crm = await startCrmSim();
    this.install();
    const mon = spawn('dbus-monitor', ['--session',
      "type='signal',interface='com.canonical.Unity.LauncherEntry'"], { stdio: ['ignore', 'pipe', 'ignore'] });
    mon.stdout.on('data', (d) => {
      // Only the last signal matters: keep the tail.
      this.launcher = (this.launcher + d).slice(-20000);
    });
    this.children.push(mon);
  }

  async stop() {
    for (const t of this.openTabs) t.terminate();
    this.panelCdp?.close();
    this.callCdp?.close();
    await super.stop();
  }

  // The program's log of this whole day: the runs that ended and the current one.
  allLogs() {
    return [...this.logs, this.readLog()];
  }

  // ---- start and pairing

  async firstStart() {
    this.startProgram();
    await this.expect(() => this.bridgeAnswers(), `köprü 127.0.0.1:${BRIDGE} üzerinde yanıt veriyor`);
    await this.expect(() => this.readLog().includes("kayıtlı oturum yok: CRM'den eşleşme bekleniyor"),
      'kayıtlı oturum yok', () => this.readLog());
    await this.icon();
  }

  tabSocket() {
    const ws = new WebSocket(`ws://127.0.0.1:${BRIDGE}/ws`, { origin: this.crm.site });
    const got = [];
    ws.on('message', (d) => {
      try { got.push(JSON.parse(d.toString())); } catch { /* not JSON */ }
    });
    ws.on('error', () => {});
    const opened = new Promise((resolve, reject) => {
      ws.once('open', resolve);
      ws.once('error', reject);
      ws.once('unexpected-response', (_q, res) => reject(new Error(`HTTP ${res.statusCode}`)));
    });
    return { ws, got, opened, waitFor: (pred, what) => waitUntil(() => got.find(pred), what, WAIT) };
  }

  // A CRM tab pairs with a code that the gateway issued to the CRM's origin.
  async pair() {
    const env = await this.crm.admin('pair-code', { user: 'ayse', origin: this.crm.site });
    this.check(env.status === 'success', 'CRM eşleşme kodu verdi', JSON.stringify(env));
    const tab = this.tabSocket();
    await tab.opened;
    await tab.waitFor((m) => m.t === 'hello', 'sekme selamlandı');
    tab.ws.send(JSON.stringify({ t: 'pair', code: env.data.code, base_url: this.crm.base }));
    const r = await tab.waitFor((m) => m.t === 'paired' || m.t === 'error', 'eşleşme yanıtı');
    this.check(r.t === 'paired', 'sekme eşleşti', JSON.stringify(r));
    tab.ws.close();
    await this.expect(() => this.pairedInLog(), 'günlükte eşleşme', () => this.readLog());
    await this.expect(() => this.secretItem(), 'oturum Secret Service\'te');
  }

  // The lasting DevTools connections to the panel page and the call window page, once both are
  // loaded and connected to the bridge.
  async attach() {
    this.panelCdp?.close();
    this.callCdp?.close();
    const find = async (match, what) => this.expect(async () => (await devtoolsPages()).find((p) => match(p.url)),
      what, () => this.pageUrls().then((u) => u.join('\n')));
    this.panelCdp = await Cdp.open(await find((u) => this.isPanel(u), 'panel sayfası var'), 'panel');
    this.callCdp = await Cdp.open(await find((u) => this.isCall(u), 'arama penceresi sayfası var'), 'arama penceresi');
    await this.panelReadyCdp();
    await this.callCdp.until(`document.readyState === 'complete' &&
      !document.body.innerText.includes('bağlantı kuruluyor')`, 'arama penceresi köprüye bağlı');
    // Frames from before both pages were watched are not compared.
    await sleep(500);
    this.resetFrames();
  }

  resetFrames() {
    for (const c of [this.panelCdp, this.callCdp]) {
      c.sent.length = 0;
      c.received.length = 0;
    }
  }

  panelReadyCdp() {
    return this.panelCdp.until(`document.body.dataset.ready === 'true' &&
      document.querySelector('[data-testid=bridge-state]').dataset.state === 'on' &&
      typeof sim === 'object' && sim.caps !== null`, 'panel sayfası hazır ve köprüye bağlı');
  }

  // ---- one call

  async callClick(selector) {
    await this.callCdp.until(`(() => { const b = document.querySelector(${JSON.stringify(selector)});
      if (!b || b.disabled) return false; b.click(); return true; })()`, `"${selector}" tıklandı`);
  }

  panelCall(id, kind) {
    return this.panelCdp.until(kind ? `sim.calls.find((c) => c.id === ${JSON.stringify(id)})?.kind === ${JSON.stringify(kind)}`
      : `sim.calls.length === 0`, kind ? `panelde ${id} ${kind}` : 'panelde arama kalmadı');
  }

  // Rings a call from the panel's softphone: its id, and the wall-clock time of the ring as the
  // panel page reads it (to a fraction of a millisecond).
  ringCall(name) {
    return this.panelCdp.eval(`(() => { $('sim-name').value = ${JSON.stringify(name)};
      const at = performance.timeOrigin + performance.now(); $('sim-ring').click();
      return { id: sim.calls.at(-1).id, at }; })()`);
  }

  async oneCall(n) {
    const { id } = await this.ringCall(NAMES[n % NAMES.length]);
    const sel = (act) => `[data-act=${act}][data-id=${JSON.stringify(id)}]`;
    await this.callClick(sel('answer'));
    await this.panelCall(id, 'active');
    await this.badges(n);
    if (n % 10 === 0) {
      await this.callClick(sel('hold'));
      await this.panelCall(id, 'held');
      await this.callClick(sel('resume'));
      await this.panelCall(id, 'active');
    }
    if (n % 20 === 0) {
      await this.callClick('[data-act=dtmfpad]');
      for (const k of ['1', '2', '#']) await this.callClick(`.dpad [data-key="${k}"]`);
      await this.panelCdp.until(`document.getElementById('dtmf').textContent === '12#'`, 'tuş sesleri panele ulaştı');
    }
    await this.callClick(sel('hangup'));
    await this.panelCall(id, null);
    await this.callCdp.until(`!document.querySelector('.cards')`, 'arama penceresinde arama kalmadı');
    if (n % 10 === 0) {
      await this.callCdp.until(`document.visibilityState === 'hidden'`, 'arama penceresi gizlendi');
      await this.expect(() => this.callWindow() === 0, 'arama penceresi ekranda değil', () => '', 10000);
    }
  }

  // This call's share of the day's badge changes, each one a change of a field of the panel page.
  async badges(n) {
    const { calls, badges } = this.scale;
    const count = Math.floor((n * badges) / calls) - Math.floor(((n - 1) * badges) / calls);
    const changes = [];
    for (let i = 0; i < count; i++) {
      changes.push([BADGES[(n + i) % BADGES.length], crypto.randomInt(0, 25)]);
    }
    await this.panelCdp.eval(`(() => { for (const [id, v] of ${JSON.stringify(changes)}) {
      const el = document.getElementById(id); el.value = String(v); el.dispatchEvent(new Event('change')); }
      return true; })()`);
  }

  // ---- tabs

  async tabEvent(k) {
    const { tabs, refused } = this.scale;
    const pairing = refused > 0 && k % Math.round(tabs / refused) === 0 && this.events.refused < refused;
    const tab = this.tabSocket();
    await tab.opened;
    await tab.waitFor((m) => m.t === 'hello', 'sekme selamlandı');
    if (pairing) {
      tab.ws.send(JSON.stringify({ t: 'pair', code: crypto.randomBytes(24).toString('hex'), base_url: this.crm.base }));
      const r = await tab.waitFor((m) => m.t === 'error' || m.t === 'paired', 'eşleşme yanıtı');
      this.check(r.t === 'error', 'ağ geçidinin tanımadığı kodla eşleşme reddedildi', JSON.stringify(r));
      this.events.refused++;
    } else {
      tab.ws.send(JSON.stringify({ t: 'subscribe' }));
      await tab.waitFor((m) => m.t === 'shell', 'sekme panelin durumunu aldı');
    }
    this.events.tabs++;
    // A few tabs stay open a while, as an operator's do.
    this.openTabs.push(tab.ws);
    while (this.openTabs.length > 3) this.openTabs.shift().close();
  }

  // ---- the tray

  async reload() {
    await this.panelCdp.eval('window.__soak = 1');
    await this.trayMenu('Paneli yenile');
    await this.panelCdp.until(`window.__soak === undefined`, 'panel sayfası yeniden yüklendi');
    await this.panelReadyCdp();
    this.events.reloads++;
  }

  manifests() {
    return this.crm.child.stderr.split('\n').filter((l) => l.includes('bildirim verildi:')).length;
  }

  async sync() {
    const before = this.manifests();
    await this.trayMenu('Güncellemeleri denetle');
    await this.expect(() => this.manifests() > before, 'CRM dağıtım bildirimini verdi',
      () => this.crm.child.stderr.slice(-1000));
    this.events.syncs++;
  }

  // The stand-in makes a new certificate; a sync brings it to the bridge's TLS side.
  async certChange() {
    const before = await bridgeCertificate();
    const env = await this.crm.admin('cert', {});
    this.check(env.status === 'success', 'CRM yeni sertifika yaptı', JSON.stringify(env));
    await this.sync();
    await this.expect(async () => {
      const now = await bridgeCertificate();
      return now && now !== before;
    }, 'köprü yeni sertifikayı gösteriyor');
    this.events.certChanged = true;
  }

  async restartProgram() {
    this.panelCdp.close();
    this.callCdp.close();
    const log = this.readLog();
    await this.restart();
    this.logs.push(log);
    await this.attach();
    this.events.restarted = true;
  }

  // ---- samples

  async sample(calls) {
    const pid = this.pid;
    const tree = processTree(pid);
    const x = xResources(tree);
    let logSize = 0;
    try { logSize = fs.statSync(this.programLog).size; } catch { /* none */ }
    // Counts of descriptors and threads: the least of a few readings over two seconds, so that a
    // task or a connection that is just ending does not count; one that stays always does. The
    // own memory is the median reading: a single one moves by several MiB within seconds, as the
    // allocators take and give back pages.
    // The pages' scripts collect their garbage first: what a page holds between two of its
    // collections is not what it keeps.
    await Promise.all([this.panelCdp, this.callCdp]
      .map((c) => c.send('HeapProfiler.collectGarbage', {}).catch(() => null)));
    const counts = { fdsMain: Infinity, fdsTree: Infinity, threadsMain: Infinity, threadsTree: Infinity };
    const owns = [];
    for (let k = 0; k < 5; k++) {
      if (k) await sleep(500);
      const now = processTree(pid);
      const reading = {
        fdsMain: fdCount(pid),
        fdsTree: now.reduce((a, p) => a + fdCount(p), 0),
        threadsMain: threadCount(pid),
        threadsTree: now.reduce((a, p) => a + threadCount(p), 0),
      };
      for (const f of Object.keys(counts)) counts[f] = Math.min(counts[f], reading[f]);
      const byRole = pssByRole(pid, now, pssOwnKiB);
      owns.push({ total: byRole.main + byRole.renderers + byRole.other, byRole, kinds: ownByKind(pid) });
    }
    const own = owns.find((o) => o.total === median(owns.map((x) => x.total)));
    const roles = pssByRole(pid, tree);
    // What the pages' scripts hold (live objects, after the engine's last collection).
    const heap = async (c) => ((await c.send('Runtime.getHeapUsage', {}).catch(() => null))?.usedSize ?? 0) / 2 ** 20;
    const s = {
      calls,
      pssMiB: roles.main + roles.renderers + roles.other,
      pssOwnMiB: own.total,
      pssOwnByRole: own.byRole,
      mainOwnByKind: own.kinds,
      pssMainMiB: roles.main,
      pssRenderersMiB: roles.renderers,
      pssOtherMiB: roles.other,
      jsPanelMiB: await heap(this.panelCdp),
      jsCallMiB: await heap(this.callCdp),
      processes: tree.length,
      ...counts,
      pixmaps: x ? x.pixmaps : -1,
      xWindows: x ? x.windows : -1,
      pixmapKiB: x ? Math.round(x.pixmapBytes / 1024) : -1,
      logKiB: logSize / 1024,
      at: Date.now(),
    };
    this.samples.push(s);
    this.say(`  örnek: ${JSON.stringify(s)}`);
    this.onSample?.(this.result());
    await this.checkFrames();
    await this.checkBadges();
    return s;
  }

  // Every call_state the panel sent reached the call window, every call_cmd the call window
  // sent reached the panel, in order.
  async checkFrames() {
    const pairs = [
      ['call_state', this.panelCdp, this.callCdp, callStateKey, 'callStates', 'arama durumu arama penceresine'],
      ['call_cmd', this.callCdp, this.panelCdp, callCmdKey, 'callCmds', 'komut panele'],
    ];
    for (const [t, from, to, key, counter, what] of pairs) {
      const sent = () => from.sent.filter((m) => m.t === t);
      const got = () => to.received.filter((m) => m.t === t);
      // What is still on its way gets a moment.
      await waitUntil(() => missingFrom(sent(), got(), key) < 0, '', 10000).catch(() => {});
      const s = sent();
      const miss = missingFrom(s, got(), key);
      this.check(miss < 0, `her ${what} ulaştı (${s.length})`,
        miss < 0 ? '' : `ulaşmayan ${miss}. ileti: ${JSON.stringify(s[miss])}\n` +
          `alınan ${got().length} ileti, sonuncusu: ${JSON.stringify(got().at(-1))}; ` +
          `alınan türler: ${[...new Set(to.received.map((m) => m.t))].join(' ')}`);
      this.checked[counter] += s.length;
    }
    this.resetFrames();
  }

  // The launcher badge counts the panel's unread messages (no call rings between calls).
  async checkBadges() {
    const want = await this.panelCdp.eval(`['badge-chats', 'badge-internal', 'badge-system']
      .reduce((a, id) => a + Math.max(0, Math.trunc(Number(document.getElementById(id).value)) || 0), 0)`);
    await this.expect(() => this.lastLauncher().count === want,
      `görev çubuğu rozeti ${want} okunmamış ileti gösteriyor`, () => JSON.stringify(this.lastLauncher()), 20000);
  }

  // ---- the whole day

  // The call numbers (1-based) at which `count` events happen, spread over the day, each at the
  // end of a call after which the call window hides (every 10th).
  spread(count, offset = 0) {
    const { calls } = this.scale;
    const at = new Map();
    for (let k = 0; k < count; k++) {
      let n = Math.ceil(((k + 0.5) * calls) / count / 10) * 10 + offset * 10;
      n = Math.min(Math.max(n, 10), calls);
      at.set(n, (at.get(n) || 0) + 1);
    }
    return at;
  }

  async run() {
    const sc = this.scale;
    const began = Date.now();
    this.began = began;
    this.load = [fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')];
    await this.step(1, 'ilk açılış', () => this.firstStart());
    await this.step(2, 'eşleşme', () => this.pair());
    await this.step(3, 'sayfalar', () => this.attach());
    const reloads = this.spread(sc.reloads);
    // The certificate change is one of the syncs, in the middle of the day.
    const syncs = this.spread(Math.max(0, sc.syncs - 1));
    const certAt = Math.ceil(sc.calls / 2 / 10) * 10;
    let tabK = 0;
    await this.step(4, 'gün', async () => {
      for (let n = 1; n <= sc.calls; n++) {
        await this.oneCall(n);
        // Tabs, spread evenly over the calls.
        const due = Math.floor((n * sc.tabs) / sc.calls);
        while (tabK < due) await this.tabEvent(++tabK);
        if (n % 10 === 0) {
          for (let k = reloads.get(n) || 0; k > 0; k--) await this.reload();
          if (n === certAt && sc.syncs > 0) await this.certChange();
          for (let s = syncs.get(n) || 0; s > 0; s--) await this.sync();
        }
        if (n === sc.restartAt) await this.restartProgram();
        if (n % sc.sample === 0) await this.sample(n);
      }
    });
    this.seconds = (Date.now() - began) / 1000;
    this.load.push(fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
    return this.result();
  }

  // The lines with "hata" that the driver did not cause.
  unexpectedErrors() {
    return this.allLogs().join('\n').split('\n')
      .filter((l) => l.toLocaleLowerCase('tr').includes('hata') && !this.caused.some((re) => re.test(l)));
  }

  // Leaves the program's logs (one a run) beside the driver's other files.
  keepLogs() {
    this.allLogs().forEach((l, i) => fs.writeFileSync(path.join(this.out, `dovrel-${i + 1}.log`), l));
  }

  drift(field) {
    return drift(this.samples, this.scale.warmup, field);
  }

  pssGrowth() {
    return pssGrowth(this.samples, this.scale.warmup);
  }

  result() {
    return {
      scale: this.scale,
      seconds: this.seconds ?? (Date.now() - this.began) / 1000,
      load: this.load,
      events: this.events,
      checked: this.checked,
      samples: this.samples,
      drift: { fdsMain: this.drift('fdsMain'), fdsTree: this.drift('fdsTree'),
        threadsMain: this.drift('threadsMain'), threadsTree: this.drift('threadsTree'),
        pixmaps: this.drift('pixmaps') },
      pssGrowth: this.pssGrowth(),
      pssOwnGrowth: pssGrowth(this.samples, this.scale.warmup, 'pssOwnMiB'),
      errors: this.unexpectedErrors(),
    };
  }
}

// ---- the report -------------------------------------------------------------------------------

export function table(r) {
  const rows = ['| Calls | PSS of the tree (MiB) | its own memory (MiB) | own: main / renderers / other | main\'s own: C heap / other anonymous / shared | JS heap panel / call (MiB) | Processes | fds (main / tree) | Threads (main / tree) | X pixmaps | X windows | Pixmap KiB | Log KiB |',
    '|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|'];
  const f1 = (v) => (v === undefined ? '–' : v.toFixed(1));
  for (const s of r.samples) {
    const o = s.pssOwnByRole || {};
    const k = s.mainOwnByKind || {};
    rows.push(`| ${s.calls} | ${s.pssMiB.toFixed(1)} | ${f1(s.pssOwnMiB)} | ${f1(o.main)} / ${f1(o.renderers)} / ${f1(o.other)} | ` +
      `${f1(k.heap)} / ${f1(k.anon)} / ${f1(k.shm)} | ` +
      `${f1(s.jsPanelMiB)} / ${f1(s.jsCallMiB)} | ${s.processes} | ${s.fdsMain} / ${s.fdsTree} | ` +
      `${s.threadsMain} / ${s.threadsTree} | ${s.pixmaps} | ${s.xWindows} | ${s.pixmapKiB} | ${s.logKiB.toFixed(1)} |`);
  }
  return rows.join('\n');
}

export function plotData(r) {
  const f2 = (v) => (v ?? 0).toFixed(2);
  return ['# calls pss_mib fds_main threads_main pixmaps log_kib pss_main_mib pss_renderers_mib pss_other_mib pss_own_mib',
    ...r.samples.map((s) => `${s.calls} ${s.pssMiB.toFixed(2)} ${s.fdsMain} ${s.threadsMain} ${s.pixmaps} ` +
      `${s.logKiB.toFixed(1)} ${f2(s.pssMainMiB)} ${f2(s.pssRenderersMiB)} ${f2(s.pssOtherMiB)} ${f2(s.pssOwnMiB)}`)]
    .join('\n') + '\n';
}

// How far a figure rose after the warm-up: the largest distance above its value at the warm-up.
// A fall is no leak (the web engine's worker pools end idle threads after a while), so it counts
// as no change.
export function drift(samples, warmup, field) {
  const after = samples.filter((s) => s.calls >= warmup);
  if (after.length === 0) return 0;
  const base = after[0][field];
  return Math.max(0, ...after.map((s) => s[field] - base));
}

// The section of bench/README.md between its markers, with this run's figures.
export function readmeSection(r) {
  const after = r.samples.filter((s) => s.calls >= r.scale.warmup);
  const first = after[0];
  const last = after.at(-1);
  const sc = r.scale;
  const held = (ok) => (ok ? 'held' : '**missed**');
  const d = Object.fromEntries(['fdsMain', 'fdsTree', 'threadsMain', 'threadsTree', 'pixmaps']
    .map((f) => [f, drift(r.samples, sc.warmup, f)]));
  const g = pssGrowth(r.samples, sc.warmup);
  const own = pssGrowth(r.samples, sc.warmup, 'pssOwnMiB');
  return [
    `Run of ${new Date(r.samples.at(-1)?.at || Date.now()).toISOString().slice(0, 10)}: ` +
    `${sc.calls} calls, ${sc.badges} badge changes, ${r.events.tabs} tab connections ` +
    `(${r.events.refused} refused pairings), ${r.events.reloads} panel reloads and ${r.events.syncs} syncs ` +
    `from the tray, a certificate change, a restart with the saved session (at call ${sc.restartAt}); ` +
    `${(r.seconds / 60).toFixed(1)} minutes, load average ${r.load.join(' → ')} (1, 5, 15 minutes).`,
    '',
    table(r),
    '',
    '| Goal (after the warm-up of ' + sc.warmup + ' calls) | Figure | |',
    '|---|---|---|',
    `| PSS of the tree grows at most 5 % | fitted line ${(g.fitted * 100).toFixed(1)} %; samples ` +
    `${first?.pssMiB.toFixed(1)} → ${last?.pssMiB.toFixed(1)} MiB (${(g.raw * 100).toFixed(1)} %) | ` +
    `not judged: it moves with the other programs that map the same libraries |`,
    `| … read as the tree's own memory (anonymous and shared, without mapped files): at most 5 % | fitted line ` +
    `${(own.fitted * 100).toFixed(1)} %; samples ${first?.pssOwnMiB?.toFixed(1)} → ${last?.pssOwnMiB?.toFixed(1)} MiB ` +
    `(${(own.raw * 100).toFixed(1)} %) | ${held(own.fitted <= 0.05)} |`,
    `| file descriptors flat (at most +2; a fall is no leak) | main process +${d.fdsMain} (tree +${d.fdsTree}) | ${held(d.fdsMain <= 2)} |`,
    `| threads flat (at most +2; a fall is no leak) | main process +${d.threadsMain} (tree +${d.threadsTree}) | ${held(d.threadsMain <= 2)} |`,
    `| X pixmaps flat (at most +2) | +${d.pixmaps} | ${held(d.pixmaps <= 2)} |`,
    `| no "hata" line the driver did not cause | ${r.errors.length} | ${held(r.errors.length === 0)} |`,
    `| every call_state reached the call window | ${r.checked.callStates} checked | held |`,
    `| every call_cmd reached the panel | ${r.checked.callCmds} checked | held |`,
    '',
    '![PSS, file descriptors, threads, X pixmaps and log size against calls](soak.png)',
  ].join('\n');
}

function writeReadme(file, r) {
  const text = fs.readFileSync(file, 'utf8');
  const begin = '<!-- soak:begin -->';
  const end = '<!-- soak:end -->';
  const a = text.indexOf(begin);
  const b = text.indexOf(end);
  if (a < 0 || b < a) throw new Error(`${file}: ${begin} … ${end} işaretleri yok`);
  fs.writeFileSync(file, text.slice(0, a + begin.length) + '\n' + readmeSection(r) + '\n' + text.slice(b));
}

function parseArgs(argv) {
  const scale = { ...FULL };
  const given = new Set();
  let out = '';
  let readme = '';
  let result = '';
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--out') out = argv[++i];
    else if (a === '--readme') readme = argv[++i];
    else if (a === '--result') result = argv[++i];
    else if (a === '--short') Object.assign(scale, shortForm(), ...[...given].map((k) => ({ [k]: scale[k] })));
    else if (a.startsWith('--') && a.slice(2) in scale) {
      scale[a.slice(2)] = Number(argv[++i]);
      given.add(a.slice(2));
    } else throw new Error(`bilinmeyen seçenek: ${a}`);
  }
  // A shorter or longer day: what was not given follows the number of calls.
  if (given.has('calls')) {
    for (const k of ['badges', 'tabs', 'refused', 'reloads', 'syncs']) {
      if (!given.has(k)) scale[k] = Math.max(1, Math.round((FULL[k] * scale.calls) / FULL.calls));
    }
  }
  if (readme) return { readme, result };
  if (!out) throw new Error('kullanım: node bench/soak.mjs --out KLASÖR [--calls N] …');
  return { out: path.resolve(out), scale };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { out, scale, readme, result } = parseArgs(process.argv.slice(2));
  if (readme) {
    writeReadme(readme, JSON.parse(fs.readFileSync(result, 'utf8')));
    process.exit(0);
  }
  const soak = new Soak({ out, scale });
  const write = (r) => {
    fs.writeFileSync(path.join(out, 'soak.json'), JSON.stringify(r, null, 2));
    fs.writeFileSync(path.join(out, 'soak.md'), table(r) + '\n');
    fs.writeFileSync(path.join(out, 'soak.dat'), plotData(r));
  };
  // What was measured so far stays in the folder, should the day be cut short.
  soak.onSample = write;
  let status = 0;
  try {
    await soak.start();
    const r = await soak.run();
    write(r);
    console.log(table(r));
    console.log(JSON.stringify({ seconds: r.seconds, events: r.events, checked: r.checked, drift: r.drift,
      pssGrowth: r.pssGrowth, pssOwnGrowth: r.pssOwnGrowth, errors: r.errors }, null, 2));
  } catch (e) {
    console.error(e.message);
    status = 1;
  } finally {
    await soak.stop();
    soak.keepLogs();
  }
  process.exit(status);
}
