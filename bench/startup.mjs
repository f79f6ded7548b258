// Start-up to first answered command, against a bare WebKitGTK window with a
// static page, both launched and measured the same way through
// WebKitWebDriver in the same run. Reports medians and their ratio.
//
//   dbus-run-session -- xvfb-run -a node bench/startup.mjs [rounds]
import { rmSync } from 'node:fs';
import { join } from 'node:path';

import { makeDataHome, quilloBinary, repoRoot } from '../e2e/lib/app.mjs';
import { Session, startDriver } from '../e2e/lib/webdriver.mjs';

const rounds = Number(process.argv[2] ?? 5);
const bareBinary = join(repoRoot, 'build', 'bench', 'bare_window');

async function measure(binary, script, env) {
  const driver = await startDriver({ env });
  try {
    const started = performance.now();
    const session = await Session.create(driver, { binary, args: ['--automation'] });
    for (;;) {
      try {
        if (await session.execute(script)) break;
      } catch {
        // Page or bridge not there yet.
      }
      await new Promise((r) => setTimeout(r, 5));
    }
    const elapsed = performance.now() - started;
    if (process.env.BENCH_DEBUG) console.error(binary, elapsed);
    await session.delete();
    return elapsed;
  } finally {
    await driver.stop();
  }
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const quillo = [];
const bare = [];
for (let round = 0; round < rounds; round++) {
  bare.push(await measure(bareBinary, 'return document.readyState === "complete" && document.title === "bare";', {}));
  const home = makeDataHome();
  try {
    // Each round is a first start: a new data folder, a new database.
    quillo.push(
      await measure(
        quilloBinary,
        'return window.quillo ? window.quillo.invoke("get_conversations", {}).then(() => true, () => false) : false;',
        { XDG_DATA_HOME: home },
      ),
    );
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}
const result = {
  rounds,
  bare_window_ms: Math.round(median(bare)),
  quillo_first_answer_ms: Math.round(median(quillo)),
  ratio: Number((median(quillo) / median(bare)).toFixed(2)),
};
console.log(JSON.stringify(result, null, 2));
