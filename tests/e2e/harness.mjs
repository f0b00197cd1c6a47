// What the end-to-end tests run besides the shared harness (tests/support/harness.mjs): the
// bridge host, a real process on 127.0.0.1, started fresh for every test file and ended after it.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import { Child, need, tempDir, waitUntil } from '../support/harness.mjs';

// The bridge without the desktop: it prints {"event":"listening","port":N,...} once its port is
// open, then every hook call as {"hook": name, "args": [...]}.
export async function startBridgeHost(config) {
  const dir = tempDir('bridgehost-e2e-');
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify(config, null, 2));
  const pageKey = crypto.randomBytes(32).toString('hex');
  const child = new Child('bridge-host', need('BRIDGE_HOST_BIN'),
    ['--config-dir', dir, '--listen', '127.0.0.1:0', '--page-key', pageKey]);
  const ready = await waitUntil(() => {
    if (child.proc.exitCode !== null) throw new Error(`bridge-host durdu: ${child.stderr}`);
    return child.json().find((j) => j.event === 'listening');
  }, `bridge-host dinliyor\n${child.stderr}`);
  return {
    child,
    port: ready.port,
    pageKey,
    wsURL: ready.ws_url,
    hooks: (name) => child.json().filter((j) => j.hook === name),
    waitHook(name, pred = () => true, what = name) {
      return waitUntil(() => this.hooks(name).find((h) => pred(h.args || [])),
        `kanca ${what}\n${child.lines.join('\n')}\n${child.stderr}`);
    },
    async stop() {
      await child.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
