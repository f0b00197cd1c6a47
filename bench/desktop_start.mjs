// Start-up of the desktop program: time from exec to the bridge answering "/", time to the welcome
// page painted in the panel window, and the proportional memory (PSS) of the whole process tree
// with both windows and the welcome page, eight seconds after the exec. With --bare, the toolkit
// alone (bench/bare: two frameless web views with a local page each) is started in turn with
// the program, run for run, and measured the same way. Run on a desktop of its own:
// With --before, another build of the program (the one before a change) is started in turn too.
//   tests/support/with-desktop --netns 10.77.0.1 node bench/desktop_start.mjs BUILD/dovrel [runs]
//       [--bare BUILD/bench/dovrel-bare] [--before OTHER/dovrel]
import { spawn } from 'node:child_process';
import fs from 'node:fs';

import { evaluateOnce } from '../tests/support/devtools.mjs';
import { sleep } from '../tests/support/harness.mjs';

const args = process.argv.slice(2);
const bareAt = args.indexOf('--bare');
const bare = bareAt >= 0 ? args.splice(bareAt, 2)[1] : '';
const beforeAt = args.indexOf('--before');
const before = beforeAt >= 0 ? args.splice(beforeAt, 2)[1] : '';
const bin = args[0];
const runs = Number(args[1] || 5);
const SETTLE = 8000;  // from the exec to the memory reading
const DEVTOOLS = 9333;

async function get(url) {
  try {
    const r = await fetch(url);
    return r.ok ? r : null;
  } catch {
    return null;
  }
}

function tree(root) {
  const children = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(d));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => { out.push(p); for (const c of children.get(p) || []) walk(c); };
  walk(root);
  return out;
}

function pssKiB(pids) {
  let sum = 0;
  for (const p of pids) {
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8'));
      if (m) sum += Number(m[1]);
    } catch { /* gone */ }
  }
  return sum;
}

// When the first page that `isPage` picks by its address has painted (document complete and two
// animation frames), on the wall clock.
async function paintedAt(isPage) {
  const expr = `new Promise(r => { const f = () => document.readyState === 'complete'
    ? requestAnimationFrame(() => requestAnimationFrame(() => r(performance.timeOrigin + performance.now())))
    : setTimeout(f, 5); f(); })`;
  for (;;) {
    const v = await evaluateOnce(DEVTOOLS, isPage, expr);
    if (typeof v === 'number') return v;  // else no page yet, or it was replaced meanwhile: again
    await sleep(20);
  }
}

// One start of `program`: the times from its exec and its memory once settled.
async function start(program) {
  const dir = fs.mkdtempSync('/tmp/dovrel-bench-');
  const wall0 = Date.now();
  const t0 = performance.now();
  const child = spawn(program.bin, program.args, {
    stdio: 'ignore',
    env: { ...process.env, XDG_CONFIG_HOME: `${dir}/config`, XDG_DATA_HOME: `${dir}/data`,
      XDG_CACHE_HOME: `${dir}/cache`, QTWEBENGINE_REMOTE_DEBUGGING: String(DEVTOOLS) },
  });
  let root = NaN;
  if (program.bridge) {
    while (!(await get('http://127.0.0.1:8761/'))) await sleep(2);
    root = performance.now() - t0;
  }
  const painted = (await paintedAt(program.isPage)) - wall0;
  await sleep(Math.max(0, SETTLE - (Date.now() - wall0)));
  const pss = pssKiB(tree(child.pid));
  const procs = tree(child.pid).length;
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  fs.rmSync(dir, { recursive: true, force: true });
  return { root, painted, pss, procs };
}

const isWelcome = (u) => u.startsWith('dovrel://localhost/?platform=');
const programs = [{ name: 'dovrel', bin, args: [], bridge: true, isPage: isWelcome }];
if (before) programs.push({ name: 'before', bin: before, args: [], bridge: true, isPage: isWelcome });
if (bare) {
  const assets = new URL('../assets/', import.meta.url).pathname;
  programs.push({ name: 'bare', bin: bare, args: [`${assets}index.html`, `${assets}call.html`],
    bridge: false, isPage: (u) => u.startsWith('file://') && u.endsWith('/index.html') });
}
const results = new Map(programs.map((p) => [p.name, []]));
const load = [fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')];
for (let i = 0; i < runs; i++) {
  for (const program of programs) {
    const r = await start(program);
    results.get(program.name).push(r);
    console.log(`run ${i + 1} ${program.name}: "/" ${r.root.toFixed(0)} ms, painted ${r.painted.toFixed(0)} ms, ` +
      `PSS ${(r.pss / 1024).toFixed(1)} MiB in ${r.procs} processes`);
    await sleep(500);
  }
}
load.push(fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
const median = (name, k) => {
  const v = results.get(name).map((r) => r[k]).sort((a, b) => a - b);
  return v[Math.floor(v.length / 2)];
};
const range = (name, k, f) => {
  const v = results.get(name).map((r) => f(r[k]));
  return `${Math.min(...v).toFixed(0)}–${Math.max(...v).toFixed(0)}`;
};
for (const { name } of programs) {
  console.log(`${name}, median of ${runs}: "/" ${median(name, 'root').toFixed(0)} ms, first page painted ` +
    `${median(name, 'painted').toFixed(0)} ms (${range(name, 'painted', (x) => x)}), PSS ` +
    `${(median(name, 'pss') / 1024).toFixed(1)} MiB (${range(name, 'pss', (x) => x / 1024)})`);
}
for (const name of ['dovrel', 'before'].filter((n) => bare && results.has(n))) {
  // Each run's ratio to the bare program's run beside it, and the median of those.
  const ratios = (k) => results.get(name).map((r, i) => r[k] / results.get('bare')[i][k]).sort((a, b) => a - b);
  const mid = (v) => v[Math.floor(v.length / 2)];
  console.log(`${name} ÷ bare: painted ${(median(name, 'painted') / median('bare', 'painted')).toFixed(2)}× ` +
    `(run for run ${mid(ratios('painted')).toFixed(2)}×, ${ratios('painted')[0].toFixed(2)}–` +
    `${ratios('painted').at(-1).toFixed(2)}), PSS ${(median(name, 'pss') / median('bare', 'pss')).toFixed(2)}× ` +
    `(run for run ${mid(ratios('pss')).toFixed(2)}×)`);
}
console.log(`load average ${load.join(' → ')}`);
