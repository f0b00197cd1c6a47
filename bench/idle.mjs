// What the program costs while nothing happens: CPU time of its whole process tree and the
// context switches of all its threads, over a stretch of idle after a while of settling, in each
// state an operator leaves it in, each beside the toolkit alone (bench/bare) in the same run:
//
//   bare toolkit, the welcome page (no session), paired with the CRM stand-in's panel idle, a call
//   in progress (the call window shown), and the bridge alone (tools/bridge-host with 10 idle
//   tabs).
//
// The states follow each other in one program run; the bare program's stretches come between
// them, beside the program left in the state just measured (a program stopped with SIGSTOP meanwhile
// would be sent SIGHUP by the kernel once its renderers' process group is orphaned). CPU time is
// utime + stime of every process of the tree (/proc/PID/stat); switches are voluntary and
// non-voluntary context switches of every thread (/proc/PID/task/*/status), both summed over the
// tree, from the start to the end of the stretch. Memory of the tree at the end of each stretch:
// own memory (Pss_Anon + Pss_Shmem) and PSS, from /proc/PID/smaps_rollup.
//
//   node bench/idle.mjs --out DIR --bare BIN --bridge-host BIN [--settle S] [--measure S]
//                       [--readme FILE] [--only welcome,paired,call,bridge]
//   node bench/idle.mjs --from DIR/idle.json --readme FILE   (the table of a run, into FILE)
// (under tests/support/with-desktop and with-keyring, with the day test's environment; bench/idle
// does it all)
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import WebSocket from 'ws';

import { Soak, howRun, processTree, shortForm } from './soak.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICK = 100;  // clock ticks a second of /proc/PID/stat (CLK_TCK on Linux)

function read(p) {
  try {
    return fs.readFileSync(p, 'utf8');
  } catch {
    return '';
  }
}

// Per process of the tree of `root`: CPU ticks, context switches of all its threads, and memory.
export function sampleTree(root) {
  const out = new Map();
  for (const pid of processTree(root)) {
    const stat = read(`/proc/${pid}/stat`);
    if (!stat) continue;
    const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const ticks = Number(f[11]) + Number(f[12]);  // utime, stime
    const switches = new Map();  // by thread
    const names = new Map();
    let tasks = [];
    try {
      tasks = fs.readdirSync(`/proc/${pid}/task`);
    } catch { /* gone */ }
    for (const t of tasks) {
      const s = read(`/proc/${pid}/task/${t}/status`);
      let n = 0;
      for (const m of s.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)/gm)) n += Number(m[1]);
      switches.set(t, n);
      names.set(t, read(`/proc/${pid}/task/${t}/comm`).trim());
    }
    const rollup = read(`/proc/${pid}/smaps_rollup`);
    const kib = (k) => Number((new RegExp(`^${k}:\\s+(\\d+) kB`, 'm').exec(rollup) || [0, 0])[1]);
    const cmd = read(`/proc/${pid}/cmdline`);
    const type = (/--type=([a-z-]+)/.exec(cmd) || [null, pid === root ? 'main' : 'other'])[1];
    out.set(pid, { ticks, switches, names, own: kib('Pss_Anon') + kib('Pss_Shmem'), pss: kib('Pss'), type });
  }
  return out;
}

// The figures of one stretch of `seconds` of the tree of `root` (after `settle` seconds).
async function measure(name, root, { settle, seconds }) {
  await sleep(settle * 1000);
  const load0 = os.loadavg()[0];
  const a = sampleTree(root);
  const t0 = performance.now();
  await sleep(seconds * 1000);
  const b = sampleTree(root);
  const secs = (performance.now() - t0) / 1000;
  let ticks = 0;
  let switches = 0;
  let most = 0;
  let mostType = '';
  const perProc = [];
  for (const [pid, e] of b) {
    const s = a.get(pid) || { ticks: 0, switches: new Map() };
    ticks += e.ticks - s.ticks;
    // Threads that ended meanwhile take their counts with them; those that started count whole.
    let own = 0;
    const threads = [];
    for (const [tid, n] of e.switches) {
      own += n - (s.switches.get(tid) || 0);
      threads.push([e.names.get(tid), (n - (s.switches.get(tid) || 0)) / secs]);
    }
    threads.sort((x, y) => y[1] - x[1]);
    switches += own;
    const perSec = own / secs;
    perProc.push({ type: e.type, msPerMin: ((e.ticks - s.ticks) * (1000 / TICK)) / (secs / 60),
      switchesPerSec: perSec,
      threads: threads.slice(0, 3).filter((t) => t[1] >= 0.5).map(([n, v]) => `${n} ${v.toFixed(1)}/s`) });
    if (perSec >= most) {
      most = perSec;
      mostType = e.type;
    }
  }
  const sum = (k) => [...b.values()].reduce((x, e) => x + e[k], 0) / 1024;
  const r = {
    name,
    run: howRun(root),
    cpuMsPerMin: (ticks * (1000 / TICK)) / (secs / 60),
    switchesPerSec: switches / secs,
    procs: b.size,
    mostPerProc: most,
    mostType,
    ownMiB: sum('own'),
    pssMiB: sum('pss'),
    load: [load0, os.loadavg()[0]],
    perProc,
  };
  console.log(`${name}: ${r.cpuMsPerMin.toFixed(0)} ms CPU/dk, ${r.switchesPerSec.toFixed(2)} geçiş/s ` +
    `(${r.procs} süreç, en çok ${r.mostPerProc.toFixed(2)}/s: ${r.mostType}), kendi belleği ` +
    `${r.ownMiB.toFixed(1)} MiB, PSS ${r.pssMiB.toFixed(1)} MiB, yük ${r.load.map((x) => x.toFixed(1)).join(' → ')}, ` +
    `kullanıcı ${r.run.user}, korumalı alanda ${r.run.sandboxed}/${r.run.renderers} sayfa süreci\n  ` +
    perProc.map((p) => `${p.type} ${p.msPerMin.toFixed(0)} ms/dk ${p.switchesPerSec.toFixed(2)}/s` +
      (p.threads.length ? ` (${p.threads.join(', ')})` : '')).join(', '));
  return r;
}

// The toolkit alone, measured the same way; with `ticking`, both its windows shown and a time
// ticking once a second in each, as the program's two windows do during a call.
async function bareStretch(bin, opts, name, ticking = false) {
  const assets = new URL('../assets/', import.meta.url).pathname;
  const tick = new URL('bare/tick.html', import.meta.url).pathname;
  const pages = ticking ? ['--show-call', tick, tick] : [`${assets}index.html`, `${assets}call.html`];
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'dovrel-idle-'));
  const child = spawn(bin, pages, {
    stdio: 'ignore',
    env: { ...process.env, XDG_CONFIG_HOME: `${dir}/config`, XDG_DATA_HOME: `${dir}/data`,
      XDG_CACHE_HOME: `${dir}/cache`, QTWEBENGINE_REMOTE_DEBUGGING: '9334' },
  });
  try {
    return await measure(name, child.pid, opts);
  } finally {
    child.kill('SIGTERM');
    await new Promise((r) => child.on('exit', r));
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// The bridge alone: the bridge host with 10 browser tabs connected and idle.
async function bridgeStretch(bin, opts) {
  const dir = fs.mkdtempSync('/tmp/dovrel-idle-bridge-');
  const origin = 'http://crm.idle.test';
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ allowed_origins: [origin] }));
  const child = spawn(bin, ['--config-dir', dir, '--listen', '127.0.0.1:0', '--page-key',
    crypto.randomBytes(32).toString('hex')], { stdio: ['ignore', 'pipe', 'ignore'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  let wsURL = '';
  for (let i = 0; i < 500 && !wsURL; i++) {
    await sleep(20);
    for (const line of out.split('\n')) {
      try {
        const j = JSON.parse(line);
        if (j.event === 'listening') wsURL = j.ws_url;
      } catch { /* not a whole line yet */ }
    }
  }
  if (!wsURL) throw new Error('bridge-host dinlemiyor');
  const tabs = [];
  try {
    for (let i = 0; i < 10; i++) {
      const ws = new WebSocket(wsURL, { origin });
      await new Promise((resolve, reject) => {
        ws.once('message', resolve);  // the greeting
        ws.once('error', reject);
      });
      tabs.push(ws);
    }
    return await measure('köprü tek başına (bridge-host, 10 boşta sekme)', child.pid, opts);
  } finally {
    for (const t of tabs) t.terminate();
    child.kill('SIGTERM');
    await new Promise((r) => child.on('exit', r));
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const ROWS = [
  ['welcome', 'dovrel, welcome page (no session)'],
  ['paired', 'dovrel, paired, the stand-in\'s panel idle'],
  ['call', 'dovrel, a call in progress (call window shown)'],
  ['bridge', 'bridge alone (bridge-host, 10 idle tabs)'],
];

// The table of one run: each state and the bare program's stretch before it, with the goals.
export function table(res) {
  const f0 = (x) => x.toLocaleString('en-US', { maximumFractionDigits: 0 });
  const lines = [
    '| State | CPU ms per minute | switches/s | processes | most switches/s of one process | own memory MiB | PSS MiB | goal met |',
    '|---|---:|---:|---:|---:|---:|---:|---|',
  ];
  for (const [key, label] of ROWS) {
    const bare = res[`bare-${key}`];
    const r = res[key];
    if (!r) continue;
    if (bare && key !== 'bridge') {
      const what = key === 'call' ? 'bare toolkit, both windows shown, a time ticking in each' : 'bare toolkit';
      lines.push(`| ${what} (before the next row) | ${f0(bare.cpuMsPerMin)} | ${bare.switchesPerSec.toFixed(2)} | ` +
        `${bare.procs} | ${bare.mostPerProc.toFixed(2)} | ${bare.ownMiB.toFixed(1)} | ${bare.pssMiB.toFixed(1)} | |`);
    }
    const base = bare ? bare.cpuMsPerMin : 0;
    const ok = key === 'call' ? r.cpuMsPerMin <= 300
      : r.cpuMsPerMin <= base + 60 && r.mostPerProc <= 1;
    lines.push(`| **${label}** | ${f0(r.cpuMsPerMin)} | ${r.switchesPerSec.toFixed(2)} | ${r.procs} | ` +
      `${r.mostPerProc.toFixed(2)} (${r.mostType}) | ${r.ownMiB.toFixed(1)} | ${r.pssMiB.toFixed(1)} | ${ok ? 'yes' : 'no'} |`);
  }
  return lines.join('\n');
}

const BEGIN = '<!-- bench/idle: begin -->';
const END = '<!-- bench/idle: end -->';

// Puts the table between its markers in the README (at the end the first time).
export function writeReadme(file, res, opts) {
  const loads = Object.values(res).flatMap((r) => r.load);
  const text = [
    BEGIN,
    `Last \`bench/idle\` run: ${(opts.at || new Date().toISOString()).slice(0, 16).replace('T', ' ')} UTC, ` +
      `${opts.settle} s settling and ${opts.measure} s measured per state, pinned to cores ` +
      `${opts.cpus || process.env.DOVREL_BENCH_CPUS || '(not pinned)'}, load average ` +
      `${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)} (the whole machine); ` +
      `run as ${[...new Set(Object.values(res).map((r) => r.run.user))].join(', ')}, ` +
      `renderers inside the sandbox ${Object.values(res).map((r) => `${r.run.sandboxed}/${r.run.renderers}`).join(', ')}.`,
    '',
    table(res),
    '',
    'Goals: every idle state at most the bare program\'s CPU of the stretch before it plus 60 ms a ' +
      'minute and at most 1 switch a second in each process; during a call at most 300 ms a minute.',
    END,
  ].join('\n');
  let readme = fs.readFileSync(file, 'utf8');
  const a = readme.indexOf(BEGIN);
  const b = readme.indexOf(END);
  if (a >= 0 && b > a) readme = readme.slice(0, a) + text + readme.slice(b + END.length);
  else readme = `${readme.trimEnd()}\n\n## Idle cost (\`bench/idle\`)\n\n${text}\n`;
  fs.writeFileSync(file, readme);
}

function parse(argv) {
  const o = { out: '', bare: '', bridgeHost: '', settle: 30, measure: 120, readme: '', only: '', from: '' };
  for (let i = 0; i < argv.length; i++) {
    const k = argv[i];
    if (k === '--out') o.out = argv[++i];
    else if (k === '--bare') o.bare = argv[++i];
    else if (k === '--bridge-host') o.bridgeHost = argv[++i];
    else if (k === '--settle') o.settle = Number(argv[++i]);
    else if (k === '--measure') o.measure = Number(argv[++i]);
    else if (k === '--readme') o.readme = argv[++i];
    else if (k === '--only') o.only = argv[++i];
    else if (k === '--from') o.from = argv[++i];
    else throw new Error(`bilinmeyen seçenek: ${k}`);
  }
  if (o.from && o.readme) return o;
  if (!o.out || !o.bare || !o.bridgeHost || !(o.settle >= 0) || !(o.measure > 0)) {
    throw new Error('kullanım: node bench/idle.mjs --out KLASÖR --bare PROGRAM --bridge-host PROGRAM ' +
      '[--settle S] [--measure S] [--readme DOSYA]');
  }
  o.out = path.resolve(o.out);
  return o;
}

const o = parse(process.argv.slice(2));
if (o.from) {
  const run = JSON.parse(fs.readFileSync(o.from, 'utf8'));
  writeReadme(o.readme, run.res, run);
  process.exit(0);
}
const opts = { settle: o.settle, seconds: o.measure };
fs.mkdirSync(o.out, { recursive: true });
const r = new Soak({ out: o.out, scale: shortForm() });
const res = {};
let status = 0;
try {
  await r.start();
  // --only call: the call alone, to look into it
  const want = (k) => !o.only || o.only.split(',').includes(k);
  if (want('welcome')) res['bare-welcome'] = await bareStretch(o.bare, opts, 'çıplak araç takımı');
  await r.firstStart();
  if (want('welcome')) res.welcome = await measure('dovrel, karşılama sayfası (oturum yok)', r.pid, opts);

  if (want('paired')) res['bare-paired'] = await bareStretch(o.bare, opts, 'çıplak araç takımı');
  await r.pair();
  await r.attach();
  r.panelCdp.close();
  r.callCdp.close();
  if (want('paired')) res.paired = await measure('dovrel, eşleşmiş, panel boşta', r.pid, opts);

  if (want('call')) {
    res['bare-call'] = await bareStretch(o.bare, opts, 'çıplak araç takımı, iki pencerede saniyede bir değişen süre', true);
  }
  await r.attach();
  const { id } = await r.ringCall('Deniz Arslan');
  await r.callClick(`[data-act=answer][data-id=${JSON.stringify(id)}]`);
  await r.panelCall(id, 'active');
  const animations = `document.getAnimations().map((a) => a.animationName || a.transitionProperty || 'script').join() || 'yok'`;
  console.log(`görüşmede canlandırmalar: panel ${await r.panelCdp.eval(animations)}, ` +
    `arama penceresi ${await r.callCdp.eval(animations)}`);
  r.panelCdp.close();
  r.callCdp.close();
  if (process.env.DOVREL_IDLE_PERF) {
    // A profile of the call's stretch, for looking into it (perf record of the main process).
    await sleep(opts.settle * 1000);
    spawn('perf', ['record', '-g', '-p', String(r.pid), '-o', path.join(o.out, 'call.perf'), '--', 'sleep', '10'],
      { stdio: 'ignore' });
  }
  res.call = await measure('dovrel, görüşme sürüyor (arama penceresi açık)', r.pid, opts);
  await r.attach();
  await r.callClick(`[data-act=hangup][data-id=${JSON.stringify(id)}]`);
  await r.panelCall(id, null);

  if (want('bridge')) {
    res['bare-bridge'] = await bareStretch(o.bare, opts, 'çıplak araç takımı');
    res.bridge = await bridgeStretch(o.bridgeHost, opts);
  }
  fs.writeFileSync(path.join(o.out, 'idle.json'),
    JSON.stringify({ at: new Date().toISOString(), settle: o.settle, measure: o.measure,
      cpus: process.env.DOVREL_BENCH_CPUS, res }, null, 2));
  console.log(table(res));
  if (o.readme) writeReadme(o.readme, res, o);
} catch (e) {
  console.error(e.stack || e.message);
  status = 1;
} finally {
  await r.stop();
  r.keepLogs();
}
process.exit(status);
