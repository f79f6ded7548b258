// Search in the real window over a large history: start-up with that
// history against start-up with an empty database (same run, alternating),
// and keystroke to results drawn in the palette (from the dispatched key to
// the palette showing the answer for exactly that text, debounce included).
//
//   scripts/with-session.sh node bench/search_window.mjs [conversations] [messages-per-conversation] [rounds]
import { rmSync } from 'node:fs';

import { App, databaseFile, makeDataHome } from '../e2e/lib/app.mjs';
import { seedHistory } from '../e2e/lib/history.mjs';

const conversations = Number(process.argv[2] ?? 2000);
const perConversation = Number(process.argv[3] ?? 50);
const rounds = Number(process.argv[4] ?? 3);

const WORDS = ('time year people way day man thing woman life child world school state family student group country ' +
  'problem hand part place case week company system program question work government number night point home water ' +
  'room mother area money story fact month lot right study book eye job word business issue side kind head house ' +
  'service friend father power hour game line end member law car city community name president team minute idea ' +
  'kid body information back parent face others level office door health person art war history party result ' +
  'change morning reason research girl guy moment air teacher force education lighthouse quokka zanzibar').split(' ');

function text(seed, count) {
  let out = '';
  let x = seed;
  for (let i = 0; i < count; i++) {
    x = (x * 1103515245 + 12345) % 2147483648;
    out += (i ? ' ' : '') + WORDS[x % WORDS.length];
  }
  return out;
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(p * sorted.length) - 1)];
};

async function launchTime(home) {
  const started = performance.now();
  const app = await App.launch({ dataHome: home });
  await app.invoke('get_conversations', {});
  return { app, ms: performance.now() - started };
}

const emptyHome = makeDataHome();
const fullHome = makeDataHome();
try {
  for (const home of [emptyHome, fullHome]) await (await App.launch({ dataHome: home })).close();
  const seedStarted = performance.now();
  const history = [];
  for (let c = 0; c < conversations; c++) {
    history.push({
      title: `Conversation ${c} ${text(c, 3)}`,
      updatedAt: 1_700_000_000 + c,
      messages: Array.from({ length: perConversation }, (_, m) => ({
        role: m % 2 ? 'assistant' : 'user',
        content: text(c * 1000 + m, m % 2 ? 180 : 25),
      })),
    });
  }
  for (let i = 0; i < history.length; i += 200) seedHistory(databaseFile(fullHome), history.slice(i, i + 200));
  console.log(`seeded ${conversations * perConversation} messages in ${((performance.now() - seedStarted) / 1000).toFixed(1)} s`);

  const empty = [];
  const full = [];
  for (let r = 0; r < rounds; r++) {
    for (const [home, list] of [[emptyHome, empty], [fullHome, full]]) {
      const { app, ms } = await launchTime(home);
      list.push(ms);
      await app.close();
    }
  }
  const median = (l) => percentile(l, 0.5);
  console.log(`start-up to first answer: empty ${median(empty).toFixed(0)} ms, with history ${median(full).toFixed(0)} ms, ratio ${(median(full) / median(empty)).toFixed(2)} (goal <= 1.1)`);

  const app = await App.launch({ dataHome: fullHome });
  try {
    await app.session.execute(`
      window.__bench = {
        open() { document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true })); },
        input: () => document.querySelector('[data-testid="search-input"]'),
        measure(value) {
          return new Promise((resolve) => {
            const palette = document.querySelector('[data-testid="search-palette"]');
            const started = performance.now();
            const done = () => {
              if (palette.dataset.answered === 'true' && this.input().value === value) {
                observer.disconnect();
                requestAnimationFrame(() => resolve(performance.now() - started));
              }
            };
            const observer = new MutationObserver(done);
            observer.observe(palette, { attributes: true, subtree: true, childList: true });
            const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
            setter.call(this.input(), value);
            this.input().dispatchEvent(new Event('input', { bubbles: true }));
          });
        },
      };
      window.__bench.open();
      return true;`);
    await app.waitFor('return window.__bench.input() !== null;');
    const times = [];
    const queries = [];
    for (let i = 0; i < 40; i++) {
      const words = text(i * 7 + 3, 1 + (i % 3)).split(' ');
      const typed = words.join(' ');
      queries.push(i % 2 ? typed.slice(0, -1) : typed);
    }
    for (const query of queries) times.push(await app.session.execute('return window.__bench.measure(arguments[0]);', query));
    console.log(`keystroke to results drawn (60 ms typing pause included): median ${median(times).toFixed(0)} ms, p95 ${percentile(times, 0.95).toFixed(0)} ms (goal p95 <= 100 ms)`);
  } finally {
    await app.close();
  }
} finally {
  rmSync(emptyHome, { recursive: true, force: true });
  rmSync(fullHome, { recursive: true, force: true });
}
