// The one DevTools client of the tests and benchmarks that drive the program's own web engine
// (its debugging port, DOVREL_DEVTOOLS): the list of its pages, a lasting connection to one page
// (calls, evaluation, and the WebSocket frames it sees), and a one-off evaluation.
import WebSocket from 'ws';

import { WAIT, waitUntil } from './harness.mjs';

// The pages on the debugging port; none while the engine is not there (yet).
export async function devtoolsPages(port) {
  try {
    const r = await fetch(`http://127.0.0.1:${port}/json`);
    return r.ok ? (await r.json()).filter((p) => p.type === 'page') : [];
  } catch {
    return [];
  }
}

// One lasting DevTools connection to a page. With `frames` it records the WebSocket frames the
// page sends and receives (JSON messages with a type "t") in `sent` and `received`. A call that
// gets no answer within `timeout` ms fails; `until` waits `wait` ms unless told otherwise.
export class Cdp {
  static async open(target, name, { frames = false, timeout = 30000, wait = WAIT } = {}) {
    const ws = new WebSocket(target.webSocketDebuggerUrl, { perMessageDeflate: false });
    await new Promise((resolve, reject) => { ws.once('open', resolve); ws.once('error', reject); });
    const c = new Cdp(ws, name, timeout, wait);
    if (frames) {
      // The frames are all the driver wants of the network: the engine keeps no bodies for it
      // (by default it buffers up to 100 MB of them, which would count in the renderer's memory).
      await c.send('Network.enable', { maxTotalBufferSize: 0, maxResourceBufferSize: 0 });
      await c.send('Runtime.enable', {});
    }
    return c;
  }

  constructor(ws, name, timeout, wait) {
    this.ws = ws;
    this.name = name;
    this.timeout = timeout;
    this.wait = wait;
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
      }, this.timeout);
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
  async until(expression, what, timeout = this.wait) {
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

// Evaluates `expression` in the first page on `port` whose URL passes `match`; gives its value,
// or undefined when there is no such page, it went away meanwhile, the expression threw or the
// page did not answer within 15 s.
export async function evaluateOnce(port, match, expression) {
  const page = (await devtoolsPages(port)).find((p) => match(p.url));
  if (!page) return undefined;
  let c;
  try {
    c = await Cdp.open(page, page.url, { timeout: 15000 });
    return await c.eval(expression);
  } catch {
    return undefined;
  } finally {
    c?.close();
  }
}
