// Does exporting a large history freeze the window? While "Export All
// Conversations" runs over 10,000 messages, the page records the longest gap
// in a chain of zero-delay timers (its own thread) and the longest round trip
// of a command that takes no lock (get_data_dir: the window's main thread and
// the core's workers). The same is recorded for an idle stretch of the same
// length right after, in the same window. (Animation frames are no measure
// here: under Xvfb they are throttled even when idle.)
//
//   scripts/with-session.sh node bench/export_freeze.mjs [conversations] [messages-per-conversation]
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { App, databaseFile, makeDataHome } from '../e2e/lib/app.mjs';
import { seedHistory } from '../e2e/lib/history.mjs';

const conversationCount = Number(process.argv[2] ?? 100);
const perConversation = Number(process.argv[3] ?? 100);

const home = makeDataHome();
const outFolder = mkdtempSync(join(tmpdir(), 'quillo-export-bench-'));
const target = join(outFolder, 'export.json');
try {
  const first = await App.launch({ dataHome: home });
  await first.close();
  seedHistory(
    databaseFile(home),
    Array.from({ length: conversationCount }, (_, c) => ({
      title: `Conversation ${c}`,
      messages: Array.from({ length: perConversation }, (_, m) => ({
        role: m % 2 === 0 ? 'user' : 'assistant',
        content: `Message ${m} of conversation ${c}. `.repeat(12),
      })),
    })),
  );

  const app = await App.launch({ dataHome: home, env: { QUILLO_TEST_SAVE_PATH: target } });
  try {
    await app.session.execute(`
      [...document.querySelectorAll('header button')].find((b) => b.textContent.trim() === 'Settings').click();`);
    await app.waitFor(`return [...document.querySelectorAll('[role=tab]')].some((t) => t.textContent === 'Data');`);
    await app.session.execute(`[...document.querySelectorAll('[role=tab]')].find((t) => t.textContent === 'Data').click();`);
    await app.waitFor(`return document.querySelector('[data-testid=storage-location]')?.textContent.startsWith('/');`);

    // Longest timer gap and longest round trip until `until()` holds.
    await app.session.execute(`
      window.__watch = (until) => {
        let timerGap = 0;
        let roundTrip = 0;
        const timers = new Promise((resolve) => {
          let last = performance.now();
          const tick = () => {
            const now = performance.now();
            timerGap = Math.max(timerGap, now - last);
            last = now;
            if (until()) resolve();
            else setTimeout(tick, 0);
          };
          setTimeout(tick, 0);
        });
        const pings = (async () => {
          while (!until()) {
            const started = performance.now();
            await window.quillo.invoke('get_data_dir', {});
            roundTrip = Math.max(roundTrip, performance.now() - started);
          }
        })();
        return Promise.all([timers, pings]).then(() => ({ timerGap, roundTrip }));
      };`);
    await app.session.execute(`
      window.__export = null;
      const status = () => document.querySelector('[data-testid=data-status]').textContent;
      const button = [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Export All Conversations');
      const started = performance.now();
      let ended = 0;
      window.__watch(() => {
        if (!ended && status().startsWith('Exported')) ended = performance.now();
        return ended !== 0;
      }).then((worst) => { window.__export = { ...worst, duration: ended - started, status: status() }; });
      button.click();`);
    const exported = await app.waitFor('return window.__export;', { timeout: 300_000 });
    await app.session.execute(`
      window.__idle = null;
      const started = performance.now();
      window.__watch(() => performance.now() - started >= arguments[0]).then((worst) => { window.__idle = worst; });`, exported.duration);
    const idle = await app.waitFor('return window.__idle;', { timeout: 300_000 });
    console.log(
      JSON.stringify(
        {
          messages: conversationCount * perConversation,
          file_bytes: statSync(target).size,
          export_ms: Math.round(exported.duration),
          during_export: { longest_timer_gap_ms: Math.round(exported.timerGap), longest_round_trip_ms: Math.round(exported.roundTrip) },
          idle: { longest_timer_gap_ms: Math.round(idle.timerGap), longest_round_trip_ms: Math.round(idle.roundTrip) },
          status: exported.status,
        },
        null,
        2,
      ),
    );
  } finally {
    await app.close();
  }
} finally {
  rmSync(home, { recursive: true, force: true });
  rmSync(outFolder, { recursive: true, force: true });
}
