// Start-up to first answered command, against a bare WebKitGTK window with a
// static page, both launched and measured the same way through
// WebKitWebDriver in the same run; then the memory both hold once settled
// (proportional set size of the window's process and every web, network and
// helper process it started, 1.5 s after the first answer). Reports medians
// and their ratios.
//
//   dbus-run-session -- xvfb-run -a node bench/startup.mjs [rounds]
import { readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { makeDataHome, quilloBinary, repoRoot } from '../e2e/lib/app.mjs';
import { Session, startDriver } from '../e2e/lib/webdriver.mjs';

const rounds = Number(process.argv[2] ?? 5);
const bareBinary = join(repoRoot, 'build', 'bench', 'bare_window');

// Sum of the proportional set sizes (kB) of every process in the driver's
// process group but the driver itself: the browser and all it started.
function groupPss(group) {
  let total = 0;
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === group) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) !== group) continue;
      const rollup = readFileSync(`/proc/${entry}/smaps_rollup`, 'utf8');
      total += Number(rollup.match(/^Pss:\s+(\d+) kB/m)?.[1] ?? 0);
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  return total;
}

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
    await new Promise((r) => setTimeout(r, 1500));
    const pssKb = groupPss(driver.child.pid);
    if (process.env.BENCH_DEBUG) console.error(binary, elapsed, pssKb);
    await session.delete();
    return { elapsed, pssKb };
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
const times = (runs) => median(runs.map((r) => r.elapsed));
const memory = (runs) => median(runs.map((r) => r.pssKb));
const result = {
  rounds,
  bare_window_ms: Math.round(times(bare)),
  quillo_first_answer_ms: Math.round(times(quillo)),
  ratio: Number((times(quillo) / times(bare)).toFixed(2)),
  bare_window_pss_mb: Math.round(memory(bare) / 1024),
  quillo_pss_mb: Math.round(memory(quillo) / 1024),
  memory_ratio: Number((memory(quillo) / memory(bare)).toFixed(2)),
};
console.log(JSON.stringify(result, null, 2));
