// How soon a ringing call is on the screen: the panel page in the program's panel window rings a
// call (its call_state goes out on the panel's connection), and the call window page, hidden
// until then, sees `visibilitychange` and paints its second animation frame. Both times are read
// in the pages (the wall clock of each renderer, to the tenth of a millisecond). Between rings
// the call is rejected and the call window hides again (3 s).
//
//   node bench/ring.mjs --out DIR [--rings N] [--stress N]
// With --stress, N busy loops (stress-ng --cpu N) share the program's cores (they inherit the
// driver's CPU affinity) for the whole run.
// (under tests/support/with-desktop and with-keyring, with the day test's environment; see
// bench/README.md)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { Soak, howRun, shortForm } from './soak.mjs';

class Rings extends Soak {
  // The time from the ring to the call window's second frame, in milliseconds.
  async ring(n) {
    await this.callCdp.until(`document.visibilityState === 'hidden'`, 'arama penceresi gizli');
    await this.callCdp.eval(`window.__shown = new Promise((resolve) => {
      const seen = () => {
        if (document.visibilityState !== 'visible') return;
        document.removeEventListener('visibilitychange', seen);
        const visible = performance.timeOrigin + performance.now();
        requestAnimationFrame(() => requestAnimationFrame(() => resolve({ visible, painted: performance.timeOrigin + performance.now() })));
      };
      document.addEventListener('visibilitychange', seen);
    }); true`);
    const { at, id } = await this.ringCall('Deniz Arslan');
    const { visible, painted } = await this.callCdp.eval('window.__shown');
    await this.callClick(`[data-act=reject][data-id=${JSON.stringify(id)}]`);
    await this.panelCall(id, null);
    this.say(`  çalma ${n}: görünür ${(visible - at).toFixed(1)} ms, boyandı ${(painted - at).toFixed(1)} ms`);
    return { visible: visible - at, painted: painted - at };
  }
}

function parse(argv) {
  let out = '';
  let rings = 200;
  let stress = 0;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out') out = argv[++i];
    else if (argv[i] === '--rings') rings = Number(argv[++i]);
    else if (argv[i] === '--stress') stress = Number(argv[++i]);
    else throw new Error(`bilinmeyen seçenek: ${argv[i]}`);
  }
  if (!out || !(rings > 0)) throw new Error('kullanım: node bench/ring.mjs --out KLASÖR [--rings N] [--stress N]');
  return { out: path.resolve(out), rings, stress };
}

const { out, rings, stress } = parse(process.argv.slice(2));
fs.mkdirSync(out, { recursive: true });
const r = new Rings({ out, scale: shortForm() });
let status = 0;
try {
  await r.start();
  await r.firstStart();
  await r.pair();
  await r.attach();
  const run = howRun(r.pid);
  console.log(`kullanıcı ${run.user}, korumalı alanda ${run.sandboxed}/${run.renderers} sayfa süreci`);
  const busy = stress > 0
    ? spawn('stress-ng', ['--cpu', String(stress), '--quiet'], { stdio: 'ignore' }) : null;
  if (busy) r.children.push(busy);
  const load = [fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')];
  const times = [];
  for (let n = 1; n <= rings; n++) times.push(await r.ring(n));
  load.push(fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' '));
  busy?.kill('SIGTERM');
  fs.writeFileSync(path.join(out, 'ring.json'), JSON.stringify({ times, load, stress, run }, null, 2));
  for (const [k, what] of [['visible', 'görünür oldu (visibilitychange)'], ['painted', 'ikinci kare boyandı']]) {
    const sorted = times.map((t) => t[k]).sort((a, b) => a - b);
    const q = (p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];
    console.log(`${rings} çalma, ${what}, ms: ilk ${times[0][k].toFixed(1)}, p50 ${q(0.5).toFixed(1)}, ` +
      `p90 ${q(0.9).toFixed(1)}, p99 ${q(0.99).toFixed(1)}, en çok ${sorted.at(-1).toFixed(1)}`);
  }
  console.log(`yük ortalaması ${load.join(' → ')}`);
} catch (e) {
  console.error(e.message);
  status = 1;
} finally {
  await r.stop();
  r.keepLogs();
}
process.exit(status);
