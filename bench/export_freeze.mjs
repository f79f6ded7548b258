// Does exporting a large history freeze the window? While "Export All
// Conversations" runs over 10,000 messages, the page records the longest gap
// between animation frames; the same is recorded for an idle stretch of the
// same length just before, in the same window. Reports both and the export's
// duration.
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

    // Frame gaps: idle for `ms`, or while `run()` is under way.
    await app.session.execute(`
      window.__frames = (until) => new Promise((resolve) => {
        let last = performance.now();
        let longest = 0;
        const tick = (now) => {
          longest = Math.max(longest, now - last);
          last = now;
          if (until()) resolve(longest);
          else requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      });`);
    await app.session.execute(`
      window.__export = null;
      const status = () => document.querySelector('[data-testid=data-status]').textContent;
      const button = [...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Export All Conversations');
      const started = performance.now();
      let ended = 0;
      window.__frames(() => {
        if (!ended && status().startsWith('Exported')) ended = performance.now();
        return ended !== 0;
      }).then((longest) => { window.__export = { longest, duration: ended - started, status: status() }; });
      button.click();`);
    const exported = await app.waitFor('return window.__export;', { timeout: 300_000 });
    await app.session.execute(`
      window.__idle = null;
      const started = performance.now();
      window.__frames(() => performance.now() - started >= arguments[0]).then((longest) => { window.__idle = longest; });`, exported.duration);
    const idle = await app.waitFor('return window.__idle;', { timeout: 300_000 });
    console.log(
      JSON.stringify(
        {
          messages: conversationCount * perConversation,
          file_bytes: statSync(target).size,
          export_ms: Math.round(exported.duration),
          longest_frame_gap_during_export_ms: Math.round(exported.longest),
          longest_frame_gap_idle_ms: Math.round(idle),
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
