// The operator's day with the real program (see day.mjs): every step asserts what the operator
// would see; after a failed step the rest are skipped, since they build on it. Screenshots, the
// log of what happened and the program's log stay in DOVREL_ARTIFACTS.
import { after, before, describe, test } from 'node:test';
import fs from 'node:fs';
import path from 'node:path';

import { Day, STEPS } from './day.mjs';

describe("operatörün günü", () => {
  const out = process.env.DOVREL_ARTIFACTS || path.resolve('test-artifacts/day');
  const day = new Day({ mode: 'test', out });
  let failed = 0;

  before(() => day.start());

  after(async () => {
    await day.stop();
    try { fs.copyFileSync(day.programLog, path.join(out, 'dovrel.log')); } catch { /* none */ }
    console.log(`ekran görüntüleri ve günlük: ${out}`);
  });

  for (const [n, title, fn] of STEPS) {
    test(`${n}. ${title}`, async (t) => {
      if (failed) {
        t.skip(`adım ${failed} başarısız oldu`);
        return;
      }
      try {
        await day.step(n, title, () => fn(day));
      } catch (e) {
        failed = n;
        throw e;
      }
    });
  }
});
