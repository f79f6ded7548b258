// The end of a streamed reply, in the real window against the fake provider:
// how long after its last fragment left the provider (a local socket away
// from the core) that fragment's text is drawn, for a burst (2,000 fragments
// written as fast as the socket takes them) and for a paced stream (200
// fragments a second). During the paced stream the page's input latency is
// sampled: every 40 ms a task that types into the composer's field (the
// native value setter and an `input` event) is queued, and the time from
// queueing it to the next frame after it ran is recorded (p95), against the
// same sampling with no stream running. Clocks: the provider stamps each
// chunk with the wall clock (ms since the epoch) and the page reads
// performance.timeOrigin + performance.now(), so both sides of a figure come
// from the same machine's clock.
//
//   scripts/with-session.sh node bench/stream_end.mjs [rounds]
import { App } from '../e2e/lib/app.mjs';
import { FakeOpenAI } from '../e2e/lib/fake_openai.mjs';

const rounds = Number(process.argv[2] ?? 3);
const KEY = 'sk-bench-0123456789abcdef';
const CHAT = '/v1/chat/completions';
const burst = Array.from({ length: 2000 }, (_, i) => `word${String(i).padStart(5, '0')} `);
const paced = Array.from({ length: 600 }, (_, i) => `pace${String(i).padStart(5, '0')} `);
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => [...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

async function reload(app) {
  await app.session.execute('window.__beforeReload = true; location.reload(); return true;');
  await app.waitFor('return !window.__beforeReload && document.readyState === "complete" && !!document.querySelector("textarea[aria-label=Message]");');
  await new Promise((r) => setTimeout(r, 300));
}

// Reloads the page and opens conversation `id` from the conversation menu:
// every stream goes into the same conversation, whose title job (started by
// its first exchange only) has long finished.
async function reopen(app, id) {
  await reload(app);
  await app.session.execute('document.querySelector("[data-testid=conversation-title]").closest("button").click(); return true;');
  await app.waitFor(`return !!document.querySelector('[data-conversation-id="${id}"] button');`);
  await app.session.execute(`document.querySelector('[data-conversation-id="${id}"] button').click(); return true;`);
  await app.waitFor(`return !document.querySelector('[data-conversation-id="${id}"]');`);
  await new Promise((r) => setTimeout(r, 1000));
}

// Samples input latency in the page until `window.__sampling` is false;
// returns nothing, the samples collect in window.__inputLatencies.
const startSampling = `
  window.__inputLatencies = [];
  window.__sampling = true;
  const area = document.querySelector('textarea[aria-label=Message]');
  const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
  let typed = 0;
  const sample = () => {
    if (!window.__sampling) return;
    const queued = performance.now();
    setTimeout(() => {
      setter.call(area, 'x'.repeat(++typed % 50));
      area.dispatchEvent(new Event('input', { bubbles: true }));
      requestAnimationFrame(() => window.__inputLatencies.push(performance.now() - queued));
    }, 0);
    setTimeout(sample, 40);
  };
  sample();
  return true;`;

async function idleInputLatency(app) {
  await app.session.execute(startSampling);
  await new Promise((r) => setTimeout(r, 3000));
  return app.session.execute('window.__sampling = false; return window.__inputLatencies;');
}

// Streams `fragments`; answers the wall-clock time the last fragment's text
// was drawn and, when `sample` is set, the input latencies meanwhile.
async function streamOnce(app, fake, conversationId, fragments, chunkDelayMs, sample) {
  await fake.script({ reset: true, accepted_keys: [KEY], defaults: { '/v1/embeddings': { embedding: [0.1, 0.2] }, [CHAT]: { chat: 'Title' } } });
  await fake.script({ queue: { [CHAT]: [{ stream: fragments, chunk_delay_ms: chunkDelayMs }] } });
  await reopen(app, conversationId);
  await app.session.execute(
    `const [expected, sample] = arguments;
     window.__drawnAt = null;
     const list = document.querySelector('[data-testid="message-list"]');
     const observer = new MutationObserver(() => {
       const rows = list.querySelectorAll('li[data-role="assistant"]');
       const last = rows[rows.length - 1];
       if (!last || !last.textContent.slice(-64).includes(expected)) return;
       observer.disconnect();
       requestAnimationFrame(() => { window.__drawnAt = performance.timeOrigin + performance.now(); });
     });
     observer.observe(list, { subtree: true, childList: true, characterData: true });
     const area = document.querySelector('textarea[aria-label=Message]');
     Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, 'stream please');
     area.dispatchEvent(new Event('input', { bubbles: true }));
     area.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true }));
     return true;`,
    fragments.at(-1).trim(),
    sample,
  );
  if (sample) {
    // Sampling starts once the stream is under way (the composer is then the streaming one).
    await app.waitFor('return document.querySelectorAll("li[data-message-id^=temp-assistant]").length > 0;');
    await app.session.execute(startSampling);
  }
  const drawnAt = await app.waitFor('return window.__drawnAt;', { timeout: 120_000 }).catch(async (error) => {
    const shown = await app.session.execute('return document.body.innerText.slice(-600);');
    throw new Error(`${error.message}\n--- the page shows ---\n${shown}`);
  });
  const latencies = sample ? await app.session.execute('window.__sampling = false; return window.__inputLatencies;') : [];
  const requests = await fake.requests(CHAT);
  const streamed = requests.find((r) => r.json?.stream === true);
  const sentAt = streamed.chunks_sent_at_ms[fragments.length];
  await app.waitFor('return !document.querySelector("li[data-message-id^=temp-]");', { timeout: 60_000 });
  await new Promise((r) => setTimeout(r, 1000));
  return { endMs: drawnAt - sentAt, firstToLastSentMs: sentAt - streamed.chunks_sent_at_ms[1], latencies };
}

const fake = await FakeOpenAI.start();
const app = await App.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
try {
  await fake.script({ accepted_keys: [KEY] });
  await app.invoke('save_api_key', { provider: 'openai', key: KEY });
  const created = await app.invoke('create_conversation', { title: 'bench' });
  const id = created.value.id;
  // A first exchange, so that the conversation's title job is done with.
  await streamOnce(app, fake, id, ['warm ', 'up '], 0, false).catch(() => {});
  await new Promise((r) => setTimeout(r, 6000));
  const burstRuns = [];
  const pacedRuns = [];
  const idle = [];
  for (let round = 0; round < rounds; round++) {
    burstRuns.push(await streamOnce(app, fake, id, burst, 0, false));
    pacedRuns.push(await streamOnce(app, fake, id, paced, 5, true));
    await reload(app);
    idle.push(...(await idleInputLatency(app)));
    if (process.env.BENCH_DEBUG) console.error(JSON.stringify({ burst: burstRuns.at(-1).endMs, paced: pacedRuns.at(-1).endMs }));
  }
  const streamingLatencies = pacedRuns.flatMap((r) => r.latencies);
  console.log(
    JSON.stringify(
      {
        rounds,
        burst: {
          fragments: burst.length,
          provider_first_to_last_ms: Math.round(median(burstRuns.map((r) => r.firstToLastSentMs))),
          last_fragment_sent_to_drawn_ms: Math.round(median(burstRuns.map((r) => r.endMs))),
          each_round_ms: burstRuns.map((r) => Math.round(r.endMs)),
        },
        paced_200_per_second: {
          fragments: paced.length,
          provider_first_to_last_ms: Math.round(median(pacedRuns.map((r) => r.firstToLastSentMs))),
          last_fragment_sent_to_drawn_ms: Math.round(median(pacedRuns.map((r) => r.endMs))),
          each_round_ms: pacedRuns.map((r) => Math.round(r.endMs)),
        },
        input_latency: {
          while_streaming_p95_ms: Number(percentile(streamingLatencies, 0.95).toFixed(1)),
          while_streaming_median_ms: Number(median(streamingLatencies).toFixed(1)),
          idle_p95_ms: Number(percentile(idle, 0.95).toFixed(1)),
          samples: streamingLatencies.length,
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
