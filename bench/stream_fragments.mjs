// What a streamed fragment costs the page, in the real window against the
// fake provider: the same reply of many small fragments streamed into a
// conversation of 10,000 stored messages and into an empty one, rounds
// alternating, in the same run. Reports medians and the long/empty ratios of
//   - page_us_per_fragment: the page's own handling of the fragment events
//     (from the first handler of a hand-over to the end of its last one,
//     summed over the hand-overs, per fragment; drawing is not in it);
//   - first_to_last_drawn_ms: first fragment in the page to the last one's
//     text drawn;
//   - longest_frame_ms: the longest gap between two animation frames while
//     the reply streamed (how long the page froze at worst).
//
//   scripts/with-session.sh node bench/stream_fragments.mjs [rounds] [fragments] [stored-messages]
import { App, databaseFile, sql } from '../e2e/lib/app.mjs';
import { FakeOpenAI } from '../e2e/lib/fake_openai.mjs';

const rounds = Number(process.argv[2] ?? 3);
const fragmentCount = Number(process.argv[3] ?? 20000);
const storedCount = Number(process.argv[4] ?? 10000);
const KEY = 'sk-bench-0123456789abcdef';
const CHAT = '/v1/chat/completions';
const fragments = Array.from({ length: fragmentCount }, (_, i) => `w${String(i).padStart(6, '0')} `);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function seedLong(app, count) {
  const id = 'bench-long';
  const file = databaseFile(app.dataHome);
  const now = Math.floor(Date.now() / 1000);
  sql(file, `INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('${id}', 'Long', ${now - count}, ${now - 10})`);
  for (let start = 0; start < count; start += 1000) {
    const rows = [];
    for (let i = start; i < Math.min(count, start + 1000); i++) {
      const role = i % 2 === 0 ? 'user' : 'assistant';
      const content = role === 'user' ? `Question ${i}` : `Answer ${i}: a short paragraph with **bold** text and \`code\`.`;
      rows.push(`('${id}-${i}', '${id}', '${role}', '${content}', ${now - count + i})`);
    }
    sql(file, `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ${rows.join(', ')}`);
  }
  return id;
}

// Reloads the page and opens conversation `id` from the conversation menu.
async function open(app, id) {
  await app.session.execute('window.__beforeReload = true; location.reload(); return true;');
  await app.waitFor('return !window.__beforeReload && document.readyState === "complete" && !!document.querySelector("[data-testid=conversation-title]");');
  await app.session.execute('document.querySelector("[data-testid=conversation-title]").closest("button").click(); return true;');
  await app.waitFor(`return !!document.querySelector('[data-conversation-id="${id}"] button');`);
  await app.session.execute(`document.querySelector('[data-conversation-id="${id}"] button').click(); return true;`);
  await app.waitFor(
    `const id = arguments[0];
     const rows = document.querySelectorAll('[data-testid=message-list] li[data-message-id]');
     return id === 'bench-empty' ? rows.length === 0 && !!document.querySelector('[data-testid=message-list]')
                                 : [...rows].some((r) => r.dataset.messageId.startsWith(id));`.replace('arguments[0]', JSON.stringify(id)),
    { timeout: 60_000 },
  );
  await new Promise((r) => setTimeout(r, 500));
}

async function streamOnce(app, fake) {
  await fake.script({ queue: { [CHAT]: [{ stream: fragments }] } });
  await app.session.execute(
    `const expected = arguments[0];
     window.__streamed = null;
     let first = null;
     let count = 0;
     let handling = 0;
     let batchStart = null;
     let longestFrame = 0;
     let lastFrame = null;
     let streaming = true;
     const frame = (now) => {
       if (lastFrame !== null && first !== null) longestFrame = Math.max(longestFrame, now - lastFrame);
       lastFrame = now;
       if (streaming) requestAnimationFrame(frame);
     };
     requestAnimationFrame(frame);
     // Subscribed before the send, so this handler runs first in every
     // hand-over; the microtask runs once the last handler has returned.
     const stop = window.quillo.listen('stream_chunk', (p) => {
       const now = performance.now();
       if (!p || p.chunk === '') return;
       first ??= now;
       count++;
       if (batchStart === null) {
         batchStart = now;
         queueMicrotask(() => { handling += performance.now() - batchStart; batchStart = null; });
       }
     });
     const list = document.querySelector('[data-testid="message-list"]');
     const observer = new MutationObserver(() => {
       const rows = list.querySelectorAll('li[data-role="assistant"]');
       const last = rows[rows.length - 1];
       if (!last || !last.textContent.slice(-64).includes(expected)) return;
       observer.disconnect();
       requestAnimationFrame(() => {
         streaming = false;
         stop();
         window.__streamed = { drawn: performance.now() - first, count, handling, longestFrame };
       });
     });
     observer.observe(list, { subtree: true, childList: true, characterData: true });
     const area = document.querySelector('textarea[aria-label=Message]');
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, 'stream please');
     area.dispatchEvent(new Event('input', { bubbles: true }));
     area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
     return true;`,
    fragments.at(-1).trim(),
  );
  const outcome = await app.waitFor('return window.__streamed;', { timeout: 600_000 });
  // The stored turn replaces the placeholders and the composer is free again.
  await app.waitFor(
    'return !document.querySelector("li[data-message-id^=temp-]") && !document.querySelector("textarea[aria-label=Message]").disabled;',
    { timeout: 120_000 },
  );
  if (outcome.count !== fragments.length) throw new Error(`the page saw ${outcome.count} of ${fragments.length} fragments`);
  return outcome;
}

const fake = await FakeOpenAI.start();
const app = await App.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
try {
  await fake.script({ accepted_keys: [KEY], defaults: { '/v1/embeddings': { embedding: [0.1, 0.2] }, [CHAT]: { chat: 'Title' } } });
  await app.invoke('save_api_key', { provider: 'openai', key: KEY });
  const long = seedLong(app, storedCount);
  const now = Math.floor(Date.now() / 1000);
  sql(databaseFile(app.dataHome), `INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('bench-empty', 'Empty', ${now}, ${now})`);
  const runs = { empty: [], long: [] };
  for (let round = 0; round < rounds; round++) {
    for (const [name, id] of [['empty', 'bench-empty'], ['long', long]]) {
      await open(app, id);
      runs[name].push(await streamOnce(app, fake));
      // The empty conversation stays empty: its turn is deleted again.
      if (name === 'empty') sql(databaseFile(app.dataHome), "DELETE FROM messages WHERE conversation_id = 'bench-empty'");
      if (process.env.BENCH_DEBUG) console.error(name, JSON.stringify(runs[name].at(-1)));
    }
  }
  const summary = (list) => ({
    page_us_per_fragment: Number(((median(list.map((r) => r.handling)) / fragments.length) * 1000).toFixed(2)),
    first_to_last_drawn_ms: Math.round(median(list.map((r) => r.drawn))),
    longest_frame_ms: Math.round(median(list.map((r) => r.longestFrame))),
  });
  const empty = summary(runs.empty);
  const longRuns = summary(runs.long);
  console.log(
    JSON.stringify(
      {
        rounds,
        fragments: fragments.length,
        stored_messages: storedCount,
        empty_conversation: empty,
        long_conversation: longRuns,
        ratio_page_per_fragment: Number((longRuns.page_us_per_fragment / empty.page_us_per_fragment).toFixed(2)),
        ratio_first_to_last_drawn: Number((longRuns.first_to_last_drawn_ms / empty.first_to_last_drawn_ms).toFixed(2)),
        ratio_longest_frame: Number((longRuns.longest_frame_ms / empty.longest_frame_ms).toFixed(2)),
      },
      null,
      2,
    ),
  );
} finally {
  await app.close();
  await fake.stop();
}
