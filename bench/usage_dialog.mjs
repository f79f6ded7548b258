// Opening the usage dialog over a large history: the time from the click on
// "Usage" to the three figures on screen, against one get_conversations call
// measured in the same window and run, and against a plain loop in the page
// that reads the same history one get_messages call after another (how the
// figures were once gathered). Also the dialog's own command,
// get_usage_totals, alone. The figures shown are checked against the
// history's own arithmetic to the cent. Reports medians.
//
//   scripts/with-session.sh node bench/usage_dialog.mjs [conversations] [messages-per-conversation] [rounds]
import { rmSync } from 'node:fs';

import { App, databaseFile, makeDataHome } from '../e2e/lib/app.mjs';
import { seedHistory } from '../e2e/lib/history.mjs';

const conversationCount = Number(process.argv[2] ?? 1000);
const perConversation = Number(process.argv[3] ?? 50);
const rounds = Number(process.argv[4] ?? 5);

// Messages of 20 to 400 characters, alternating user and assistant.
function history() {
  let seed = 7;
  const next = () => (seed = (seed * 1103515245 + 12345) % 2 ** 31);
  return Array.from({ length: conversationCount }, (_, c) => ({
    title: `Conversation ${c}`,
    messages: Array.from({ length: perConversation }, (_, m) => ({
      role: m % 2 === 0 ? 'user' : 'assistant',
      content: 'w'.repeat(20 + (next() % 381)),
    })),
  }));
}

function expectedFigures(conversations) {
  let input = 0;
  let output = 0;
  let requests = 0;
  for (const c of conversations)
    for (const m of c.messages) {
      const tokens = Math.ceil(m.content.length / 4);
      if (m.role === 'user') input += tokens;
      else {
        output += tokens;
        requests += 1;
      }
    }
  return [`$${((input / 1e6) * 2 + (output / 1e6) * 6).toFixed(2)}`, (input + output).toLocaleString('en-US'), String(requests)];
}

async function openUsage(app, expected, { ringStill }) {
  // The page measures; the run may outlast one WebDriver script call, so it is polled.
  await app.session.execute(
    `window.__usage = null;
     document.querySelectorAll('style.bench-ring').forEach((e) => e.remove());
     if (arguments[0]) {
       const style = document.createElement('style');
       style.className = 'bench-ring';
       style.textContent = '.animate-spin { animation: none !important; }';
       document.head.appendChild(style);
     }
     const button = [...document.querySelectorAll('header button')].find((b) => b.textContent.trim() === 'Usage');
     const figures = () => {
       const dialog = document.querySelector('[role=dialog][aria-label="API Usage"]');
       const values = dialog ? [...dialog.querySelectorAll('[data-testid=usage-value]')].map((v) => v.textContent) : [];
       return values.length === 3 ? values : null;
     };
     const started = performance.now();
     const observer = new MutationObserver(() => {
       const values = figures();
       if (!values) return;
       observer.disconnect();
       const elapsed = performance.now() - started;
       document.querySelector('[role=dialog][aria-label="API Usage"] button[aria-label=Close]').click();
       window.__usage = { elapsed, values };
     });
     observer.observe(document.body, { subtree: true, childList: true, characterData: true });
     button.click();`,
    ringStill,
  );
  const outcome = await app.waitFor('return window.__usage;', { timeout: 600_000 });
  if (JSON.stringify(outcome.values) !== JSON.stringify(expected)) {
    throw new Error(`wrong figures ${JSON.stringify(outcome.values)}, expected ${JSON.stringify(expected)}`);
  }
  await new Promise((r) => setTimeout(r, 200));
  return outcome.elapsed;
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const home = makeDataHome();
try {
  const first = await App.launch({ dataHome: home });
  await first.close();
  const conversations = history();
  seedHistory(databaseFile(home), conversations);
  const expected = expectedFigures(conversations);

  const app = await App.launch({ dataHome: home, env: { LANG: 'en_US.UTF-8' } });
  try {
    const listCall = [];
    const totalsCall = [];
    const toFigures = [];
    const sequential = [];
    // The same opening with the loading ring held still: what its repaints cost.
    const ringStill = [];
    for (let round = 0; round < rounds; round++) {
      listCall.push(
        await app.session.execute(`
          const started = performance.now();
          return window.quillo.invoke('get_conversations', {}).then(() => performance.now() - started);`),
      );
      totalsCall.push(
        await app.session.execute(`
          const started = performance.now();
          return window.quillo.invoke('get_usage_totals', {}).then(() => performance.now() - started);`),
      );
      await app.session.execute(`
        window.__sequential = null;
        const started = performance.now();
        window.quillo.invoke('get_conversations', {}).then(async (list) => {
          for (const c of list) await window.quillo.invoke('get_messages', { conversationId: c.id });
          window.__sequential = performance.now() - started;
        });`);
      sequential.push(await app.waitFor('return window.__sequential;', { timeout: 600_000 }));
      toFigures.push(await openUsage(app, expected, { ringStill: false }));
      ringStill.push(await openUsage(app, expected, { ringStill: true }));
      await new Promise((r) => setTimeout(r, 200));
    }
    console.log(
      JSON.stringify(
        {
          conversations: conversationCount,
          messages: conversationCount * perConversation,
          rounds,
          get_conversations_ms: Number(median(listCall).toFixed(1)),
          get_usage_totals_ms: Number(median(totalsCall).toFixed(1)),
          usage_figures_ms: Math.round(median(toFigures)),
          ratio: Number((median(toFigures) / median(listCall)).toFixed(1)),
          usage_figures_ring_still_ms: Math.round(median(ringStill)),
          one_after_another_loop_ms: Math.round(median(sequential)),
          figures: expected,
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
}
