// Start-up of the desktop program: time from exec to the bridge answering "/", time to the welcome
// page painted in the panel window, and the proportional memory (PSS) of the whole process tree
// with both windows and the welcome page, eight seconds after the exec. With --bare, the toolkit
// alone (bench/bare: two frameless web views with a local page each) is started in turn with
// the program, run for run, and measured the same way. Run on a desktop of its own:
// With --before, another build of the program (the one before a change) is started in turn too.
// With --hold S, once the starts are done, the program and the bare program are started once
// more side by side and left idle S seconds; then their memory is read, per process role, per
// kind of mapping and per mapped library, and the largest differences are shown.
//   tests/support/with-desktop --netns 10.77.0.1 node bench/desktop_start.mjs BUILD/dovrel [runs]
//       [--bare BUILD/bench/dovrel-bare] [--before OTHER/dovrel] [--hold S] [--json FILE]
import { spawn } from 'node:child_process';
import fs from 'node:fs';

import WebSocket from 'ws';

import { sleep } from '../tests/support/harness.mjs';
import { howRun, memoryByMapping } from './soak.mjs';

const args = process.argv.slice(2);
const bareAt = args.indexOf('--bare');
const bare = bareAt >= 0 ? args.splice(bareAt, 2)[1] : '';
const beforeAt = args.indexOf('--before');
const before = beforeAt >= 0 ? args.splice(beforeAt, 2)[1] : '';
const holdAt = args.indexOf('--hold');
const hold = holdAt >= 0 ? Number(args.splice(holdAt, 2)[1]) : 0;
const jsonAt = args.indexOf('--json');
const jsonFile = jsonAt >= 0 ? args.splice(jsonAt, 2)[1] : '';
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

function pssKiB(pids, fields = ['Pss']) {
  let sum = 0;
  for (const p of pids) {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8');
      for (const f of fields) {
        const m = new RegExp(`^${f}:\\s+(\\d+) kB`, 'm').exec(rollup);
        if (m) sum += Number(m[1]);
      }
    } catch { /* gone */ }
  }
  return sum;
}

// When the first page that `isPage` picks by its address has painted (document complete and two
// animation frames), on the wall clock.
async function paintedAt(isPage) {
  for (;;) {
    const r = await get(`http://127.0.0.1:${DEVTOOLS}/json`);
    const list = r ? await r.json() : [];
    const page = list.find((p) => isPage(p.url));
    if (page) {
      const ws = new WebSocket(page.webSocketDebuggerUrl);
      await new Promise((resolve, reject) => { ws.on('open', resolve); ws.on('error', reject); });
      const expr = `new Promise(r => { const f = () => document.readyState === 'complete'
        ? requestAnimationFrame(() => requestAnimationFrame(() => r(performance.timeOrigin + performance.now())))
        : setTimeout(f, 5); f(); })`;
      ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression: expr, awaitPromise: true } }));
      const v = await new Promise((resolve) => ws.on('message', (d) => {
        const m = JSON.parse(d);
        if (m.id === 1) resolve(m.result && m.result.result ? m.result.result.value : null);
      }));
      ws.close();
      if (typeof v === 'number') return v;  // else the page was replaced meanwhile: again
    }
    await sleep(20);
  }
}

function launch(program, dir) {
  return spawn(program.bin, program.args, {
    stdio: 'ignore',
    env: { ...process.env, XDG_CONFIG_HOME: `${dir}/config`, XDG_DATA_HOME: `${dir}/data`,
      XDG_CACHE_HOME: `${dir}/cache`, QTWEBENGINE_REMOTE_DEBUGGING: String(DEVTOOLS) },
  });
}

// One start of `program`: the times from its exec and its memory once settled.
async function start(program) {
  const dir = fs.mkdtempSync('/tmp/dovrel-bench-');
  const wall0 = Date.now();
  const t0 = performance.now();
  const child = launch(program, dir);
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

// The role of a process of the engine's tree: the program's own (main) or the engine's --type.
function role(pid, root) {
  if (pid === root) return 'main';
  let cmd = '';
  try {
    cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  } catch { /* gone */ }
  return (/--type=([a-z-]+)/.exec(cmd) || [null, 'other'])[1];
}

// The memory of the tree of `root`: totals, and by role the kinds of own memory and the files.
function memoryOf(root) {
  const pids = tree(root);
  const roles = {};
  for (const pid of pids) {
    const r = role(pid, root);
    const m = memoryByMapping(pid);
    const into = roles[r] || (roles[r] = { procs: 0, kinds: {}, files: {} });
    into.procs++;
    for (const [k, v] of Object.entries(m.kinds)) into.kinds[k] = (into.kinds[k] || 0) + v;
    for (const [k, v] of Object.entries(m.files)) into.files[k] = (into.files[k] || 0) + v;
  }
  return { own: pssKiB(pids, ['Pss_Anon', 'Pss_Shmem']) / 1024, pss: pssKiB(pids) / 1024,
    procs: pids.length, run: howRun(root), roles };
}

// The largest differences between two maps of MiB, as "name +x.x".
function largest(a, b, n) {
  const keys = new Set([...Object.keys(a || {}), ...Object.keys(b || {})]);
  return [...keys].map((k) => [k, (a?.[k] || 0) - (b?.[k] || 0)])
    .filter(([, d]) => Math.abs(d) >= 0.05).sort((x, y) => Math.abs(y[1]) - Math.abs(x[1])).slice(0, n)
    .map(([k, d]) => `${k} ${d >= 0 ? '+' : ''}${d.toFixed(1)}`).join(', ');
}

const out = { results: Object.fromEntries(results), load };
if (hold > 0 && bare) {
  // Both idle side by side for the whole stretch (their CPU is near nothing then); the program
  // first, so that the bare program's start does not fall into its first paint.
  const held = [];
  for (const program of [programs[0], programs.at(-1)]) {
    const dir = fs.mkdtempSync('/tmp/dovrel-bench-');
    held.push({ program, dir, child: launch(program, dir) });
    await sleep(8000);
  }
  await sleep(hold * 1000 - 8000);
  const mem = Object.fromEntries(held.map((h) => [h.program.name, memoryOf(h.child.pid)]));
  for (const h of held) {
    h.child.kill('SIGTERM');
    await new Promise((r) => h.child.on('exit', r));
    fs.rmSync(h.dir, { recursive: true, force: true });
  }
  const [p, b] = [mem[programs[0].name], mem.bare];
  console.log(`after ${hold} s idle: own memory ${p.own.toFixed(1)} against bare ${b.own.toFixed(1)} MiB ` +
    `(${(p.own / b.own).toFixed(2)}×), PSS ${p.pss.toFixed(1)} against ${b.pss.toFixed(1)} MiB ` +
    `(${(p.pss / b.pss).toFixed(2)}×); ${p.procs} and ${b.procs} processes; run as ${p.run.user}, ` +
    `renderers inside the sandbox ${p.run.sandboxed}/${p.run.renderers} and ${b.run.sandboxed}/${b.run.renderers}`);
  for (const r of new Set([...Object.keys(p.roles), ...Object.keys(b.roles)])) {
    const own = (x) => Object.values(x?.kinds || {}).reduce((s, v) => s + v, 0);
    console.log(`  ${r} (${p.roles[r]?.procs || 0} and ${b.roles[r]?.procs || 0}): own ${own(p.roles[r]).toFixed(1)} ` +
      `against ${own(b.roles[r]).toFixed(1)} MiB; by kind ${largest(p.roles[r]?.kinds, b.roles[r]?.kinds, 5)}; ` +
      `files' PSS ${largest(p.roles[r]?.files, b.roles[r]?.files, 8)}`);
  }
  out.memory = mem;
}
if (jsonFile) fs.writeFileSync(jsonFile, JSON.stringify(out, null, 2));
