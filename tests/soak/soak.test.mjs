// The short working day (bench/soak.mjs at a tenth of the calls and badge changes): after the
// warm-up the program's file descriptors, threads and X pixmaps stay where they were, its log has
// no error line that the driver did not cause, every call_state reached the call window and
// every call_cmd the panel (the driver checks those two at every sample). The memory slope is the
// full benchmark's business (bench/soak).
import assert from 'node:assert/strict';
import { after, test } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';

import { Soak, shortForm, table } from '../../bench/soak.mjs';

const out = process.env.DOVREL_ARTIFACTS || path.resolve('test-artifacts/soak_short');
const soak = new Soak({ out, scale: shortForm() });

after(async () => {
  await soak.stop();
  soak.allLogs().forEach((l, i) => fs.writeFileSync(path.join(out, `dovrel-${i + 1}.log`), l));
  console.log(`günlükler ve örnekler: ${out}`);
});

test('kısa iş günü: kaynaklar düz, her arama durumu ve komut yerine ulaştı', { timeout: 28 * 60000 }, async () => {
  await soak.start();
  const r = await soak.run();
  fs.writeFileSync(path.join(out, 'soak.json'), JSON.stringify(r, null, 2));
  console.log(table(r));
  const sc = r.scale;
  assert.deepEqual(r.events, { tabs: sc.tabs, refused: sc.refused, reloads: sc.reloads, syncs: sc.syncs,
    certChanged: true, restarted: true }, 'günün olayları eksiksiz oynandı');
  assert.ok(r.checked.callStates >= sc.calls * 4 && r.checked.callCmds >= sc.calls * 2,
    `denetlenen ileti sayısı az: ${JSON.stringify(r.checked)}`);
  assert.ok(r.samples.filter((s) => s.calls >= sc.warmup).length >= 3, 'ısınmadan sonra en az üç örnek');
  assert.ok(r.samples.every((s) => s.pixmaps >= 0), 'programın X istemcisi bulundu');
  for (const f of ['fdsMain', 'threadsMain', 'pixmaps']) {
    assert.ok(r.drift[f] <= 2, `${f} ısınmadan sonra ${r.drift[f]} arttı (en çok 2)\n${table(r)}`);
  }
  assert.deepEqual(r.errors, [], 'günlükte sürücünün yol açmadığı hata satırı yok');
});
