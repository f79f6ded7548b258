// The chat view under load, in the real window against the fake provider.
//
// 1. A 20 KB reply in 2,000 fragments: time from the first fragment reaching
//    the page to the last one drawn (a frame after the reply text is
//    complete on screen), against the same stream read by a plain HTTP
//    client (first body bytes to the end, no drawing) in the same run.
// 2. Opening a conversation of 200 and of 2,000 stored messages (replies with
//    code blocks and tables): time to the newest message drawn at the end of
//    the list, from the click in the conversation menu and from the last
//    get_attachments answer; then scrolling it from end to start, frame by
//    frame (budget: 16.7 ms a frame).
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

// Click → newest message drawn at the end of the list, and the same from the
// moment the last attachment lookup answered.
async function openConversation(app, id, count) {
  await reload(app);
  await app.waitFor('return !!document.querySelector("[data-testid=conversation-title]");');
  await app.session.execute('document.querySelector("[data-testid=conversation-title]").closest("button").click(); return true;');
  await app.waitFor(`return !!document.querySelector('[data-conversation-id="${id}"] button');`);
  return app.session.execute(
    `const [id, count] = arguments;
     return new Promise((resolve) => {
       const list = document.querySelector('[data-testid="message-list"]');
       performance.clearMarks('quillo:attachments-answered');
       const started = performance.now();
       const newest = () => list.querySelector('li[data-message-id="' + id + '-' + (count - 1) + '"]');
       const check = () => {
         const row = newest();
         if (!row || !row.textContent.includes('Answer ' + (count - 1))) return false;
         const view = list.getBoundingClientRect();
         const box = row.getBoundingClientRect();
         return box.bottom <= view.bottom + 1 && box.bottom > view.top;
       };
       const observer = new MutationObserver(() => {
         if (!check()) return;
         observer.disconnect();
         requestAnimationFrame(() => {
           const drawn = performance.now();
           const mark = performance.getEntriesByName('quillo:attachments-answered').at(-1);
           resolve({ fromClick: drawn - started, fromLastAttachments: mark ? drawn - mark.startTime : null,
                     rowsInPage: list.querySelectorAll('li[data-role]').length });
         });
       });
       observer.observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
       document.querySelector('[data-conversation-id="' + id + '"] button').click();
     });`,
    id,
    count,
  );
}

// Scrolls the open conversation from its end to its start, 120 px a frame
// (a brisk wheel), and reports the frame intervals while doing so. With
// `baseline`, the list's content is first replaced by static paragraphs of
// the same total height: what scrolling alone costs in this engine and
// display (software drawing under Xvfb here), measured the same way.
async function scrollFrames(app, baseline = false) {
  return app.session.execute(
    `const baseline = arguments[0];
     return new Promise((resolve) => {
       const list = document.querySelector('[data-testid="message-list"]');
       if (baseline) {
         const rows = Math.ceil(list.scrollHeight / 130);
         const block = document.createElement('div');
         block.innerHTML = Array.from({ length: rows }, (_, i) => '<p style="height:130px;margin:0">Static row ' + i + ' with a line of plain text</p>').join('');
         list.replaceChildren(block);
       }
       list.scrollTop = list.scrollHeight;
       const intervals = [];
       let last = performance.now();
       let frames = 0;
       const step = () => {
         const now = performance.now();
         intervals.push(now - last);
         last = now;
         list.scrollTop -= 120;
         if (list.scrollTop > 0 && frames++ < 200) requestAnimationFrame(step);
         else {
           intervals.shift();
           const sorted = [...intervals].sort((a, b) => a - b);
           resolve({ frames: intervals.length, median_ms: sorted[Math.floor(sorted.length / 2)],
                     p95_ms: sorted[Math.floor(sorted.length * 0.95)],
                     over_budget: intervals.filter((t) => t > 1000 / 60 + 1).length });
         }
       };
       requestAnimationFrame(step);
     });`,
    baseline,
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
  const scroll200 = [];
  const scroll2000 = [];
  const scrollStatic = [];
  for (let round = 0; round < rounds; round++) {
    open200.push(await openConversation(app, small, 200));
    scroll200.push(await scrollFrames(app));
    open2000.push(await openConversation(app, large, 2000));
    scroll2000.push(await scrollFrames(app));
    scrollStatic.push(await scrollFrames(app, true));
  }
  const opened = (runs) => ({
    from_click_ms: Math.round(median(runs.map((r) => r.fromClick))),
    from_last_get_attachments_ms: Math.round(median(runs.map((r) => r.fromLastAttachments ?? NaN))),
    rows_in_page: runs.at(-1).rowsInPage,
  });
  const scrolled = (runs) => ({
    frames: runs.at(-1).frames,
    median_frame_ms: Number(median(runs.map((r) => r.median_ms)).toFixed(1)),
    p95_frame_ms: Number(median(runs.map((r) => r.p95_ms)).toFixed(1)),
    frames_over_budget: median(runs.map((r) => r.over_budget)),
  });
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
        open_conversation: { messages_200: opened(open200), messages_2000: opened(open2000) },
        scroll_end_to_start: {
          messages_200: scrolled(scroll200),
          messages_2000: scrolled(scroll2000),
          static_page_baseline: scrolled(scrollStatic),
          ratio_2000_to_baseline: Number(
            (median(scroll2000.map((r) => r.median_ms)) / median(scrollStatic.map((r) => r.median_ms))).toFixed(2),
          ),
        },
      },
      null,
      2,
    ),
  );
} finally {
  await app.close();
  await fake.stop();
}
