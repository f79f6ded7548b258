// The chat view under load, in the real window against the fake provider.
//
// 1. A 20 KB reply in 2,000 fragments: time from the first fragment reaching
//    the page to the last one drawn (a frame after the reply text is
//    complete on screen), against the same stream read by a plain HTTP
//    client (first body bytes to the end, no drawing) in the same run.
// 2. Opening a conversation of 200 and of 2,000 stored messages (replies with
//    code blocks and tables): time from the click in the conversation menu
//    to the newest message drawn.
//
//   scripts/with-session.sh node bench/chat_stream.mjs [rounds]
import { App, databaseFile, sql } from '../e2e/lib/app.mjs';
import { FakeOpenAI } from '../e2e/lib/fake_openai.mjs';

const rounds = Number(process.argv[2] ?? 3);
const KEY = 'sk-bench-0123456789abcdef';
const CHAT = '/v1/chat/completions';
const fragments = Array.from({ length: 2000 }, (_, i) => `word${String(i).padStart(5, '0')} `);
const reply = fragments.join('');
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

// Reloads the page and waits until the new one runs (the old one is marked).
async function reload(app) {
  await app.session.execute('window.__beforeReload = true; location.reload(); return true;');
  await app.waitFor('return !window.__beforeReload && document.readyState === "complete" && typeof window.quillo === "object";');
}

async function plainClient(fake) {
  await fake.script({ queue: { [CHAT]: [{ stream: fragments }] } });
  const response = await fetch(`${fake.baseUrl}/chat/completions`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${KEY}` },
    body: JSON.stringify({ model: 'gpt-4o-mini', stream: true, messages: [{ role: 'user', content: 'hi' }] }),
  });
  let first = null;
  let text = '';
  const decoder = new TextDecoder();
  for await (const piece of response.body) {
    first ??= performance.now();
    text += decoder.decode(piece, { stream: true });
  }
  const elapsed = performance.now() - first;
  if (!text.includes(fragments.at(-1).trim())) throw new Error('plain client missed the end of the stream');
  return elapsed;
}

async function appPath(app, fake) {
  await fake.script({ queue: { [CHAT]: [{ stream: fragments }] } });
  await reload(app);
  await app.waitFor('return !!document.querySelector("textarea[aria-label=Message]") && !!document.querySelector("[data-testid=message-list]");');
  return app.session.execute(
    `const expected = arguments[0];
     return new Promise((resolve) => {
       let first = null;
       let lastArrived = null;
       const stop = window.quillo.listen('stream_chunk', (p) => {
         if (p.chunk !== '' && first === null) first = performance.now();
         lastArrived = performance.now();
       });
       const list = document.querySelector('[data-testid="message-list"]');
       const observer = new MutationObserver(() => {
         const rows = list.querySelectorAll('li[data-role="assistant"]');
         const last = rows[rows.length - 1];
         if (last && last.textContent.includes(expected)) {
           observer.disconnect();
           requestAnimationFrame(() => { stop(); resolve([performance.now() - first, lastArrived - first]); });
         }
       });
       observer.observe(list, { subtree: true, childList: true, characterData: true });
       const area = document.querySelector('textarea[aria-label=Message]');
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, 'stream please');
       area.dispatchEvent(new Event('input', { bubbles: true }));
       area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
     });`,
    // The last fragment's word is unique; Markdown drops the trailing space.
    fragments.at(-1).trim(),
  );
}

function seedConversation(app, title, count) {
  const id = `bench-${count}`;
  const file = databaseFile(app.dataHome);
  const now = Math.floor(Date.now() / 1000);
  sql(file, `INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('${id}', '${title}', ${now - count}, ${now - 100000})`);
  const body =
    'Here is the plan:\\n\\n| step | owner | due |\\n|---|---|---|\\n| draft | ann | mon |\\n| review | bo | tue |\\n\\n```ts\\nexport function add(a: number, b: number) {\\n  return a + b;\\n}\\n```\\n\\nDone.';
  for (let start = 0; start < count; start += 500) {
    const rows = [];
    for (let i = start; i < Math.min(count, start + 500); i++) {
      const role = i % 2 === 0 ? 'user' : 'assistant';
      const content = role === 'user' ? `Question ${i}` : `Answer ${i}. ${body}`;
      rows.push(`('${id}-${i}', '${id}', '${role}', replace('${content}', '\\n', char(10)), ${now - count + i})`);
    }
    sql(file, `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ${rows.join(', ')}`);
  }
  return id;
}

async function openConversation(app, id, count) {
  await reload(app);
  await app.waitFor('return !!document.querySelector("[data-testid=conversation-title]");');
  await app.session.execute('document.querySelector("[data-testid=conversation-title]").closest("button").click(); return true;');
  await app.waitFor(`return !!document.querySelector('[data-conversation-id="${id}"] button');`);
  return app.session.execute(
    `const [id, count] = arguments;
     return new Promise((resolve) => {
       const list = document.querySelector('[data-testid="message-list"]');
       const started = performance.now();
       const observer = new MutationObserver(() => {
         if (list.querySelectorAll('li[data-role]').length === count && list.textContent.includes('Answer ' + (count - 1))) {
           observer.disconnect();
           requestAnimationFrame(() => resolve(performance.now() - started));
         }
       });
       observer.observe(list, { subtree: true, childList: true });
       document.querySelector('[data-conversation-id="' + id + '"] button').click();
     });`,
    id,
    count,
  );
}

const fake = await FakeOpenAI.start();
const app = await App.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
try {
  await fake.script({ accepted_keys: [KEY], defaults: { '/v1/embeddings': { embedding: [0.1, 0.2] }, [CHAT]: { chat: 'Title' } } });
  await app.invoke('save_api_key', { provider: 'openai', key: KEY });
  const plain = [];
  const drawn = [];
  const arrived = [];
  // One conversation for every round: only its first exchange starts a
  // title job, which would otherwise take a stream queued for a later round.
  await app.invoke('create_conversation', { title: 'bench' });
  for (let round = 0; round < rounds; round++) {
    plain.push(await plainClient(fake));
    const [drawnMs, arrivedMs] = await appPath(app, fake);
    drawn.push(drawnMs);
    arrived.push(arrivedMs);
    if (round === 0) await new Promise((r) => setTimeout(r, 6000));
  }
  // Let title jobs of the streamed turns finish before seeding.
  await new Promise((r) => setTimeout(r, 6000));
  if (process.env.BENCH_STREAM_ONLY) {
    console.log(JSON.stringify({ plain, drawn, arrived }));
    process.exit(0);
  }
  const small = seedConversation(app, 'Two hundred', 200);
  const large = seedConversation(app, 'Two thousand', 2000);
  const open200 = [];
  const open2000 = [];
  for (let round = 0; round < rounds; round++) {
    open200.push(await openConversation(app, small, 200));
    open2000.push(await openConversation(app, large, 2000));
  }
  console.log(
    JSON.stringify(
      {
        rounds,
        stream: {
          fragments: fragments.length,
          reply_bytes: reply.length,
          plain_client_ms: Math.round(median(plain)),
          app_first_chunk_to_last_drawn_ms: Math.round(median(drawn)),
          app_first_to_last_chunk_event_ms: Math.round(median(arrived)),
          ratio: Number((median(drawn) / median(plain)).toFixed(2)),
        },
        open_conversation_ms: { messages_200: Math.round(median(open200)), messages_2000: Math.round(median(open2000)) },
      },
      null,
      2,
    ),
  );
} finally {
  await app.close();
  await fake.stop();
}
