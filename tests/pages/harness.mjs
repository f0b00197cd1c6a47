// What the call window page tests run: the page itself from assets/, served on 127.0.0.1 with a
// recording stand-in of the shell's window-control module; a real bridge host; headless Chromium;
// and the panel page's side of the bridge played by the test over a WebSocket.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import WebSocket from 'ws';

import { startBridgeHost } from '../support/bridge_host.mjs';
import { WAIT, launchBrowser, waitUntil, wsClient } from '../support/harness.mjs';

export { WAIT, launchBrowser, waitUntil };

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '..', '..');

// Where screenshots go: the build folder's test artefacts.
export const artifactsDir = process.env.DOVREL_ARTIFACTS ||
  path.join(repoRoot, 'build', 'test-artifacts', 'pages');

// The shell's window-control module as the page sees it, recording every call it gets.
const WINDOW_STANDIN = `
const calls = [];
window.__shellCalls = calls;
export const win = {
  hide() { calls.push('hide'); },
  minimize() { calls.push('minimize'); },
  toggleMaximize() { calls.push('toggleMaximize'); },
  close() { calls.push('close'); },
};
`;

// Serves /call.html from the assets folder and the stand-in at /_shell/window.js; nothing else.
export async function startPageServer() {
  const callHtml = path.join(repoRoot, 'assets', 'call.html');
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (url.pathname === '/call.html') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(fs.readFileSync(callHtml));
    } else if (url.pathname === '/_shell/window.js') {
      res.writeHead(200, { 'Content-Type': 'text/javascript; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end(WINDOW_STANDIN);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('yok');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () => new Promise((resolve) => server.close(resolve)),
  };
}

// The bridge host with no allowed origins: like the real call window, the page is not a
// recognised site; the page key alone makes it a call window.
export function startBridge() {
  return startBridgeHost({ allowed_origins: [] });
}

// The panel page's side: announces itself with the page key, sends call states and phone data,
// and collects what the call windows send it through the bridge.
export async function connectPanel(bridge, origin) {
  const { ws, got, send } = await wsClient(bridge.wsURL, origin);
  send({ t: 'page', key: bridge.pageKey });
  await waitUntil(() => got.find((m) => m.t === 'caps'), 'caps for the panel');
  return {
    got,
    send,
    mark: () => got.length,
    // Messages received since `from` (an index into `got`), optionally filtered.
    since: (from, pred = () => true) => got.slice(from).filter(pred),
    waitFor: (pred, what, from = 0) => waitUntil(() => got.slice(from).find(pred), what),
    state(calls = [], extra = {}) {
      send({ t: 'call_state', calls, muted: false, pc: true, dial: true, error: '', ...extra });
    },
    data(what, data, error = '') {
      send({ t: 'phone_data', what, data, error });
    },
    close: () => new Promise((resolve) => {
      if (ws.readyState === WebSocket.CLOSED) return resolve();
      ws.once('close', resolve);
      ws.close();
    }),
  };
}

// The browser's own line for a WebSocket connection that could not be made: expected while a
// test keeps the bridge away on purpose, and only then.
export const failedConnect = /^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/ws' failed/;

// Opens the call page in a fresh context. Every console error and uncaught exception is kept in
// `errors`; `allow` names console texts that the test expects.
// `init` runs in the page before its own scripts (page.addInitScript).
export async function openCallPage(browser, url, { clock = null, context = null, allow = [], init = null } = {}) {
  const ctx = context || await browser.newContext({
    viewport: { width: 420, height: 720 },
    locale: 'tr-TR',
    timezoneId: 'Europe/Istanbul',
  });
  const page = await ctx.newPage();
  const errors = [];
  const sockets = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    if (allow.some((re) => re.test(m.text()))) return;
    errors.push(`konsol: ${m.text()}`);
  });
  page.on('pageerror', (e) => errors.push(`hata: ${e.message}`));
  let ended = 0;
  page.on('websocket', (w) => {
    sockets.push(w.url());
    let done = false;
    const end = () => {
      if (!done) ended += 1;
      done = true;
    };
    w.on('close', end);
    w.on('socketerror', end);
  });
  if (clock) await page.clock.install(clock);
  if (init) await page.addInitScript(init);
  await page.goto(url);
  // closed(): how many of the page's WebSocket connections have ended or failed.
  return { ctx, page, errors, sockets, closed: () => ended, ownsContext: !context };
}

export function callURL(origin, { key, ws, top = '0' }) {
  const parts = [];
  if (key !== undefined) parts.push(`key=${key}`);
  if (ws !== undefined) parts.push(`ws=${ws}`);
  if (top !== undefined) parts.push(`top=${top}`);
  return `${origin}/call.html#${parts.join('&')}`;
}

export async function screenshot(page, name) {
  fs.mkdirSync(artifactsDir, { recursive: true });
  await page.mouse.move(0, 0); // no hover highlight in the picture
  await page.locator('#root').screenshot({ path: path.join(artifactsDir, `${name}.png`), animations: 'disabled' });
}
