// The bridge host (tools/bridge-host) as the page and end-to-end tests run it: a real process on
// 127.0.0.1 with a private settings folder and a page key of the test's own. It prints
// {"event":"listening","port":N,...} once its port is open, then every hook call as
// {"hook": name, "args": [...]}. It can be stopped and started again on the same port, as a page
// sees a restarting program.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { Child, jsonLines, need, tempDir, waitUntil } from './harness.mjs';

// Starts the host with `config` as its config.json.
export async function startBridgeHost(config) {
  const dir = tempDir('bridgehost-');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
  const pageKey = crypto.randomBytes(32).toString('hex');
  const b = {
    pageKey,
    port: 0,
    wsURL: '',
    lines: [], // the standard output of every start, in turn
    child: null,
    get stderr() { return this.child ? this.child.stderr : ''; },
    async start() {
      const from = this.lines.length;
      const child = new Child('bridge-host', need('BRIDGE_HOST_BIN'),
        ['--config-dir', dir, '--listen', `127.0.0.1:${this.port}`, '--page-key', pageKey], this.lines);
      this.child = child;
      const ready = await waitUntil(() => {
        if (child.proc.exitCode !== null) throw new Error(`bridge-host durdu: ${child.stderr}`);
        return jsonLines(this.lines.slice(from)).find((j) => j.event === 'listening');
      }, `bridge-host dinliyor\n${child.stderr}`);
      this.port = ready.port;
      this.wsURL = ready.ws_url;
    },
    async stop() {
      await this.child?.stop();
    },
    // The arguments of every call of hook `name` printed so far, or of those after `from` (an
    // index into `lines`).
    mark() { return this.lines.length; },
    hooks(name, from = 0) {
      return jsonLines(this.lines.slice(from)).filter((j) => j.hook === name).map((j) => j.args || []);
    },
    // The arguments of the first call of `name` (after `from`) that pass `pred`, once there is one.
    waitHook(name, pred = () => true, from = 0, what = name) {
      return waitUntil(() => this.hooks(name, from).find(pred),
        `kanca ${what}\n${this.lines.slice(from).join('\n')}\n${this.stderr.slice(-2000)}`);
    },
    async dispose() {
      await this.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
  await b.start();
  return b;
}
