// What the Node test drivers share (the end-to-end tests, the page tests, the operator's day and
// the benchmarks): waiting for a condition, child processes read line by line, the CRM stand-in
// and headless Chromium, each a real process on 127.0.0.1, and a bridge client of the test's own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { chromium } from 'playwright-core';
import WebSocket from 'ws';

export const WAIT = 20000; // generous: the machine is shared and loaded

// The value of the environment variable `name`; `hint` says who gives it.
export function need(name, hint = ' (ctest bunu kendisi verir)') {
  const v = process.env[name];
  if (!v) throw new Error(`${name} verilmemiş${hint}`);
  return v;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Resolves when `pred` gives a truthy value (which is returned), polling every 50 ms.
export async function waitUntil(pred, what, timeout = WAIT) {
  const until = Date.now() + timeout;
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() > until) throw new Error(`beklenen olmadı: ${what}`);
    await sleep(50);
  }
}

// The lines that are JSON objects, parsed.
export function jsonLines(lines) {
  const out = [];
  for (const l of lines) {
    try {
      const v = JSON.parse(l);
      if (v && typeof v === 'object') out.push(v);
    } catch { /* a plain text line */ }
  }
  return out;
}

// A child process whose standard output is read line by line (into `lines`, which may be an
// array that outlives the child); ended with SIGTERM by its id.
export class Child {
  constructor(name, cmd, args, lines = []) {
    this.name = name;
    this.lines = lines;
    this.stderr = '';
    this.proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, sig) => resolve({ code, sig })));
    readline.createInterface({ input: this.proc.stdout }).on('line', (l) => this.lines.push(l));
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
  }

  // The standard output lines that are JSON objects.
  json() {
    return jsonLines(this.lines);
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      process.kill(this.proc.pid, 'SIGTERM');
      const t = setTimeout(() => {
        if (this.proc.exitCode === null) process.kill(this.proc.pid, 'SIGKILL');
      }, 5000);
      await this.exited;
      clearTimeout(t);
    }
  }
}

// `releaseKey`: an Ed25519 private key (PEM file) that the stand-in signs releases with instead
// of one of its own; `listen`: its address instead of a free port on 127.0.0.1.
export async function startCrmSim({ releaseKey, listen = '127.0.0.1:0' } = {}) {
  const state = tempDir('crmsim-test-');
  if (releaseKey) fs.copyFileSync(releaseKey, path.join(state, 'release-key.pem'));
  const child = new Child('crm-sim', need('CRMSIM_BIN'), ['--listen', listen, '--state-dir', state]);
  const ready = await waitUntil(() => child.json().find((j) => j.event === 'ready'),
    `crm-sim hazır satırı\n${child.stderr}`);
  const adminKey = fs.readFileSync(ready.admin_key_file, 'utf8');
  const site = ready.crm_url.replace(/\/$/, '');
  return {
    child,
    ready,
    state,
    site,                                        // http://127.0.0.1:PORT
    otherSite: ready.crm_url_other_origin.replace(/\/$/, ''), // http://localhost:PORT
    base: ready.base_url,                        // the gateway base URL
    async post(p, body, headers = {}) {
      const res = await fetch(site + p, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', ...headers },
        body: JSON.stringify(body),
      });
      return res.json();
    },
    admin(p, body) {
      return this.post(`/admin/${p}`, body, { 'X-Admin-Key': adminKey });
    },
    // A session for `user` and a fresh page code for it, as the desktop's loader gets them.
    async pageCode(user) {
      const code = (await this.admin('pair-code', { user })).data.code;
      const sess = (await this.post('/chat-gateway/embed/desktop/claim', { code })).data;
      const env = await this.post('/chat-gateway/embed/desktop/code',
        { token: sess.token, uniq_code: sess.uniq_code });
      if (env.status !== 'success') throw new Error(JSON.stringify(env));
      return env.data.code;
    },
    async stop() {
      await child.stop();
      fs.rmSync(state, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  // A new, empty profile every time (Playwright makes one for each launch).
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// A bridge client of its own (the call window's side): collects every message it receives.
export async function wsClient(url, origin) {
  const ws = new WebSocket(url, { origin });
  const got = [];
  ws.on('message', (d) => {
    try {
      got.push(JSON.parse(d.toString()));
    } catch { /* not JSON */ }
  });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (_req, res) => reject(new Error(`HTTP ${res.statusCode}`)));
  });
  return {
    ws,
    got,
    send: (m) => ws.send(JSON.stringify(m)),
    waitFor: (pred, what) => waitUntil(() => got.find(pred), what),
    close: () => ws.close(),
  };
}

export async function login(page, site, user, bridgePort) {
  await page.goto(`${site}/?port=${bridgePort}`);
  await page.getByTestId('login-user').fill(user);
  await page.getByTestId('login-pass').fill('demo1234');
  await page.getByTestId('login-submit').click();
  await page.getByTestId('desktop').waitFor({ state: 'visible', timeout: WAIT });
  await page.locator('[data-testid=bridge-state][data-state=on]').waitFor({ timeout: WAIT });
}
