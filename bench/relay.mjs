// The relay a team would otherwise write: Node.js with the npm package "ws", routing the
// messages of the benchmark the way the bridge does. A page or call window announces itself
// with the page key; the page's "call_state" goes to every call window, its "shell" to every
// tab; a call window's "phone_req" and "call_cmd" go to the page. Messages are checked and
// rebuilt as the bridge does for these types (fields picked, texts cut, flags read as
// booleans). Every connection is greeted with "hello", the page with "caps".
//
//   node bench/relay.mjs --key KEY [--cert FILE --key-file FILE]
// prints {"event":"listening","port":N,"tls_port":M} and serves until it is stopped.
import { createServer as createHttp } from 'node:http';
import { createServer as createHttps } from 'node:https';
import { readFileSync } from 'node:fs';
import { WebSocketServer } from 'ws';

const args = process.argv.slice(2);
const arg = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const pageKey = arg('--key') ?? '';
const certFile = arg('--cert');
const keyFile = arg('--key-file');

let page = null;
const popups = new Set();
const tabs = new Set();
const phoneReqs = new Set(['lines', 'team', 'history']);
const cut = (s, n) => {
  if (typeof s !== 'string') return '';
  const cps = Array.from(s);
  return cps.length > n ? cps.slice(0, n).join('') : s;
};
const flag = (v) => v === true;
const send = (ws, m) => {
  if (ws.readyState === 1) ws.send(JSON.stringify(m));
};

function onConnection(ws, req) {
  const origin = req.headers.origin ?? '';
  if (origin.startsWith('https://') || origin.startsWith('http://')) tabs.add(ws);
  send(ws, { t: 'hello', v: 1, paired: false, in_call: false });
  ws.on('message', (data) => {
    let m;
    try {
      m = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (m === null || typeof m !== 'object' || Array.isArray(m)) return;
    switch (m.t) {
      case 'page':
        if (m.key !== pageKey) return;
        popups.delete(ws);
        tabs.delete(ws);
        page = ws;
        send(ws, { t: 'caps', phone_window: true, frameless: true, win_drag: true, reload: true,
                   open_url: true, keeps_session: true, notify: false });
        return;
      case 'popup':
        if (m.key !== pageKey) return;
        tabs.delete(ws);
        popups.add(ws);
        return;
    }
    if (ws === page) {
      if (m.t === 'call_state') {
        const out = { t: 'call_state', calls: Array.isArray(m.calls) ? m.calls : null,
                      muted: flag(m.muted), pc: flag(m.pc), dial: flag(m.dial),
                      error: cut(m.error, 200) };
        const text = JSON.stringify(out);
        for (const p of popups) if (p.readyState === 1) p.send(text);
      } else if (m.t === 'shell') {
        const out = { t: 'shell', status: m.status ?? null, badges: m.badges ?? null,
                      ringing: m.ringing ?? null };
        const text = JSON.stringify(out);
        for (const t of tabs) if (t.readyState === 1) t.send(text);
      }
    } else if (popups.has(ws)) {
      if (m.t === 'phone_req' && phoneReqs.has(m.what)) {
        if (page) send(page, { t: 'phone_req', what: m.what, q: cut(m.q, 40) });
      } else if (m.t === 'call_cmd' && typeof m.action === 'string') {
        if (page) send(page, { t: 'call_cmd', action: m.action, id: cut(m.id, 64) });
      }
    }
  });
  ws.on('close', () => {
    if (page === ws) page = null;
    popups.delete(ws);
    tabs.delete(ws);
  });
}

const options = { maxPayload: 65536, perMessageDeflate: false };
const plain = createHttp();
new WebSocketServer({ server: plain, path: '/ws', ...options }).on('connection', onConnection);
const listen = (srv) => new Promise((res) => srv.listen(0, '127.0.0.1', () => res(srv.address().port)));
const port = await listen(plain);
let tlsPort = 0;
if (certFile && keyFile) {
  const secure = createHttps({ cert: readFileSync(certFile), key: readFileSync(keyFile) });
  new WebSocketServer({ server: secure, path: '/ws', ...options }).on('connection', onConnection);
  tlsPort = await listen(secure);
}
console.log(JSON.stringify({ event: 'listening', port, tls_port: tlsPort }));
