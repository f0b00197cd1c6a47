// Start-up of the desktop program: time from exec to the bridge answering "/", time to the welcome
// page painted in the panel window, and the proportional memory (PSS) of the whole process tree
// with both windows and the welcome page. Run on a desktop of its own:
//   tests/support/with-desktop --netns 10.77.0.1 node bench/desktop_start.mjs BUILD/dovrel [runs]
import { spawn } from 'node:child_process';
import fs from 'node:fs';

import WebSocket from 'ws';

import { sleep } from '../tests/support/harness.mjs';

const bin = process.argv[2];
const runs = Number(process.argv[3] || 5);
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

async function paintedAt() {
  for (;;) {
    const r = await get(`http://127.0.0.1:${DEVTOOLS}/json`);
    const list = r ? await r.json() : [];
    const page = list.find((p) => p.url.startsWith('dovrel://localhost/?platform='));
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

const results = [];
for (let i = 0; i < runs; i++) {
  const dir = fs.mkdtempSync('/tmp/dovrel-bench-');
  const wall0 = Date.now();
  const t0 = performance.now();
  const child = spawn(bin, [], {
    stdio: 'ignore',
    env: { ...process.env, XDG_CONFIG_HOME: `${dir}/config`, XDG_DATA_HOME: `${dir}/data`,
      QTWEBENGINE_REMOTE_DEBUGGING: String(DEVTOOLS) },
  });
  while (!(await get('http://127.0.0.1:8761/'))) await sleep(2);
  const root = performance.now() - t0;
  const painted = (await paintedAt()) - wall0;
  await sleep(3000);
  const pss = pssKiB(tree(child.pid));
  const procs = tree(child.pid).length;
  child.kill('SIGTERM');
  await new Promise((r) => child.on('exit', r));
  fs.rmSync(dir, { recursive: true, force: true });
  results.push({ root, painted, pss, procs });
  console.log(`run ${i + 1}: "/" ${root.toFixed(0)} ms, painted ${painted.toFixed(0)} ms, PSS ${(pss / 1024).toFixed(1)} MiB in ${procs} processes`);
  await sleep(500);
}
const median = (k) => { const v = results.map((r) => r[k]).sort((a, b) => a - b); return v[Math.floor(v.length / 2)]; };
console.log(`median of ${runs}: "/" ${median('root').toFixed(0)} ms, welcome page painted ${median('painted').toFixed(0)} ms, PSS ${(median('pss') / 1024).toFixed(1)} MiB`);
