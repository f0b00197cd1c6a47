// Runs the bridge benchmarks against three servers and prints one table:
//   the bridge (tools/bridge-host) over ws and wss,
//   the Node.js relay on the npm package "ws" (bench/relay.mjs) over ws and wss,
//   the raw TCP relay (dovrel-load tcp-relay), the limit of the loopback.
// Each server runs in a fresh process for its pass, so its idle memory is its own.
//
//   node bench/run.mjs --build DIR [--quick] [--markdown FILE] [--only NAME,...]
//                      [--servers bridge,node,tcp]
// --only picks measurements of the load client (see bench/load/main.cpp), --servers the
// servers measured; the table leaves the others' figures empty.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync, openSync, existsSync } from 'node:fs';
import { tmpdir, cpus } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

import { sleep } from '../tests/support/harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const arg = (n) => (args.includes(n) ? args[args.indexOf(n) + 1] : undefined);
const build = arg('--build') ?? join(here, '..', 'build-bench');
const quick = args.includes('--quick');
const markdownOut = arg('--markdown');
const only = arg('--only');
const servers = (arg('--servers') ?? 'bridge,node,tcp').split(',');

const hostBin = join(build, 'tools', 'bridge-host', 'bridge-host');
const loadBin = join(build, 'bench', 'dovrel-load');
for (const b of [hostBin, loadBin]) {
  if (!existsSync(b)) {
    console.error(`bulunamadı: ${b}`);
    process.exit(1);
  }
}

const work = mkdtempSync(join(tmpdir(), 'dovrel-bench-'));
const pageKey = 'b'.repeat(64);
const certFile = join(work, 'local.crt');
const keyFile = join(work, 'local.key');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256',
  '-nodes', '-days', '2', '-subj', '/CN=local.example.test',
  '-addext', 'subjectAltName=DNS:local.example.test', '-keyout', keyFile, '-out', certFile],
  { stdio: 'ignore' });
const configDir = join(work, 'config');
execFileSync('mkdir', ['-p', configDir]);
writeFileSync(join(configDir, 'config.json'),
  JSON.stringify({ listen: '127.0.0.1:0', allowed_origins: ['bench.example.com'] }, null, 2));

// Starts a server whose standard output goes to a file; waits for its "listening" line.
async function start(name, cmd, argv) {
  const out = join(work, `${name}.out`);
  const fd = openSync(out, 'w');
  const proc = spawn(cmd, argv, { stdio: ['ignore', fd, 'ignore'] });
  for (let i = 0; i < 300; i++) {
    const text = existsSync(out) ? readFileSync(out, 'utf8') : '';
    const line = text.split('\n').find((l) => l.includes('"listening"'));
    if (line) return { proc, info: JSON.parse(line) };
    if (proc.exitCode !== null) break;
    await sleep(50);
  }
  proc.kill('SIGKILL');
  throw new Error(`${name} başlamadı`);
}

async function stop(proc) {
  if (proc.exitCode !== null) return;
  const done = new Promise((r) => proc.once('exit', r));
  proc.kill('SIGTERM');
  const t = setTimeout(() => proc.kill('SIGKILL'), 10000);
  await done;
  clearTimeout(t);
}

function load(url, pid) {
  const argv = ['run', '--url', url, '--key', pageKey, '--pid', String(pid)];
  if (quick) argv.push('--quick');
  if (only) argv.push('--only', only);
  return new Promise((resolve, reject) => {
    const p = spawn(loadBin, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    p.stdout.on('data', (d) => (text += d));
    p.on('exit', (code) => {
      if (code !== 0) return reject(new Error(`dovrel-load ${url}: çıkış ${code}`));
      const figures = {};
      for (const l of text.split('\n').filter(Boolean)) {
        const f = JSON.parse(l);
        figures[f.metric] = f.value;
      }
      resolve(figures);
    });
  });
}

async function pass(name, server, startFn, urlFn) {
  if (!servers.includes(server)) return {};
  process.stderr.write(`ölçülüyor: ${name}\n`);
  const { proc, info } = await startFn();
  try {
    return await load(urlFn(info), proc.pid);
  } finally {
    await stop(proc);
  }
}

// (--quiet: the host prints no line for each hook call and shell operation, which the program
// itself does not do either)
const host = () => start('bridge-host', hostBin, ['--config-dir', configDir, '--listen',
  '127.0.0.1:0', '--page-key', pageKey, '--cert', certFile, '--key', keyFile, '--quiet']);
const relay = () => start('relay', process.execPath, [join(here, 'relay.mjs'), '--key', pageKey,
  '--cert', certFile, '--key-file', keyFile]);
const tcp = () => start('tcp-relay', loadBin, ['tcp-relay']);

const results = {};
try {
  results.bridgeWs = await pass('bridge ws', 'bridge', host, (i) => `ws://127.0.0.1:${i.port}/ws`);
  results.bridgeWss = await pass('bridge wss', 'bridge', host, (i) => `wss://127.0.0.1:${i.port}/ws`);
  results.nodeWs = await pass('node ws', 'node', relay, (i) => `ws://127.0.0.1:${i.port}/ws`);
  results.nodeWss = await pass('node wss', 'node', relay, (i) => `wss://127.0.0.1:${i.tls_port}/ws`);
  results.tcp = await pass('raw tcp', 'tcp', tcp, (i) => `tcp://127.0.0.1:${i.port}`);
} finally {
  rmSync(work, { recursive: true, force: true });
}

// Rows: a figure, the transport it was measured on, and whether smaller is better.
const rows = [
  ['call_state latency p50, 0 tabs', 'lat0_p50', 'µs', true],
  ['call_state latency p99, 0 tabs', 'lat0_p99', 'µs', true],
  ['call_state latency p50, 200 tabs', 'lat200_p50', 'µs', true],
  ['call_state latency p99, 200 tabs', 'lat200_p99', 'µs', true],
  ['shell to 200 tabs, last one, p50', 'bcast200_p50', 'µs', true],
  ['shell to 200 tabs, last one, p99', 'bcast200_p99', 'µs', true],
  ['call_state to 1 call window', 'tput1', 'msg/s', false],
  ['call_state to 10 call windows', 'tput10', 'msg/s', false],
  ['call_state to 50 call windows', 'tput50', 'msg/s', false],
  ['phone_req from 50 call windows', 'phone_req50', 'msg/s', false],
  ['connections accepted', 'conn_per_s', '1/s', false],
  ['RSS with 50 idle tabs (a desk)', 'rss_50', 'MiB', true],
  ['memory of one of those 50 tabs', 'tab_kib_50', 'KiB', true],
  ['RSS idle', 'rss_idle', 'MiB', true],
  ['threads idle', 'threads_idle', '', true],
  ['RSS with 1,000 idle connections', 'rss_1000', 'MiB', true],
  ['threads with 1,000 idle connections', 'threads_1000', '', true],
  ['RSS after they closed', 'rss_after', 'MiB', true],
  ['RSS after 1,000 more opened and closed', 'rss_after2', 'MiB', true],
  ['RSS with 10,000 idle connections (ws only)', 'rss_10000', 'MiB', true],
  ['threads with 10,000 idle connections (ws only)', 'threads_10000', '', true],
];

const fmt = (v) => {
  if (v === undefined || Number.isNaN(v)) return '—';
  if (v >= 1000) return Math.round(v).toLocaleString('en-US');
  if (v >= 100) return v.toFixed(0);
  return v.toFixed(1);
};
const ratio = (a, b) => (a === undefined || b === undefined || b === 0 ? '—' : (a / b).toFixed(2));

const header = ['Figure', 'Unit', 'Transport', 'Bridge', 'Node ws relay', 'Raw TCP', 'Bridge ÷ Node',
  'Bridge ÷ TCP'];
const table = [];
for (const [label, key, unit] of rows) {
  for (const [tr, b, n] of [['ws', results.bridgeWs, results.nodeWs],
    ['wss', results.bridgeWss, results.nodeWss]]) {
    table.push([label, unit, tr, fmt(b[key]), fmt(n[key]), fmt(results.tcp[key]),
      ratio(b[key], n[key]), ratio(b[key], results.tcp[key])]);
  }
}

const cpu = cpus();
const machine = `${cpu.length} cores (${cpu[0]?.model?.trim() ?? 'unknown CPU'}), ` +
  `Node ${process.version}${quick ? ', quick run (a tenth of the samples)' : ''}`;
const md = [
  `Machine: ${machine}`,
  '',
  `| ${header.join(' | ')} |`,
  `|${header.map((_, i) => (i < 3 ? '---' : '---:')).join('|')}|`,
  ...table.map((r) => `| ${r.join(' | ')} |`),
].join('\n');
console.log(md);
if (markdownOut) writeFileSync(markdownOut, md + '\n');
