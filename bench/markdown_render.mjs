// Drawing a streamed reply in the real engine: WebKitGTK's MiniBrowser under
// Xvfb, driven by WebKitWebDriver, draws a ~22 KB reply (headings, lists, a
// table, several code blocks) that arrives in ~2,000 chunks; every chunk
// redraws the whole reply. Each draw is timed as render + forced style and
// layout. Reports
//   (a) median and 95th percentile per chunk once the reply is 20 KB long,
//       against a 16 ms frame;
//   (b) all chunks together against drawing the final text once (same run).
// Prints figures only.
//
//   scripts/with-session.sh node bench/markdown_render.mjs
import { Session, startDriver } from '../e2e/lib/webdriver.mjs';
import {
  buildMarkdownPage,
  miniBrowser,
  removeDirectory,
  serveDirectory,
  setScriptTimeout,
} from '../e2e/lib/markdown_page.mjs';

const TARGET_LENGTH = 22_000;
const MEASURED_FROM = 20_000;
const CHUNKS = 2_000;

// A deterministic pseudo-random sequence, so every run draws the same reply.
function sequence(seed) {
  let state = seed;
  return () => {
    state = (state * 1_103_515_245 + 12_345) % 2 ** 31;
    return state / 2 ** 31;
  };
}

const codeSamples = [
  ['typescript', 'export async function load(id: string): Promise<Item | undefined> {\n  const rows = await db.query<Item>("SELECT * FROM items WHERE id = ?", [id]);\n  // Only the first row counts.\n  return rows[0];\n}\n'],
  ['python', 'def fib(n: int) -> int:\n    """Return the n-th Fibonacci number."""\n    a, b = 0, 1\n    for _ in range(n):\n        a, b = b, a + b\n    return a\n'],
  ['bash', 'set -euo pipefail\nfor file in build/*.log; do\n  grep -c "error" "$file" || true\ndone\n'],
  ['json', '{\n  "name": "example",\n  "version": "1.2.3",\n  "dependencies": { "left-pad": "^1.3.0" },\n  "private": true\n}\n'],
  ['cpp', '#include <vector>\n\nint sum(const std::vector<int>& values) {\n  int total = 0;\n  for (int v : values) total += v;\n  return total;\n}\n'],
];

function makeReply() {
  const random = sequence(7);
  const parts = ['# Migrating the storage layer\n\nThis reply walks through the **whole migration**, with `code`, [links](https://example.com/docs) and tables.\n'];
  let section = 0;
  while (parts.join('\n').length < TARGET_LENGTH) {
    section++;
    const [language, code] = codeSamples[section % codeSamples.length];
    parts.push(`## Step ${section}: ${['Prepare', 'Convert', 'Verify', 'Clean up'][section % 4]} the data`);
    parts.push(
      `The ${section}th step changes *how rows are read*: every query goes through \`Database::query\`, ` +
        `and results are checked against the [schema notes](https://example.com/schema/${section}). ` +
        'Nothing here is ~~optional~~ skipped, and long sentences keep the paragraph realistic for a chat reply.',
    );
    parts.push(`### What to check\n\n1. The row count matches\n2. Every **foreign key** resolves\n3. Timestamps stay in UTC\n\n- one detail\n- another detail with \`inline\`\n  - nested point ${section}`);
    parts.push(`\`\`\`${language}\n${code}\`\`\``);
    if (section % 3 === 0) parts.push('> Keep a copy of the database file before running the migration.');
    if (section === 2) {
      const rows = Array.from({ length: 8 }, (_, i) => `| row ${i} | ${Math.floor(random() * 1000)} | ${i % 2 ? 'yes' : 'no'} | note ${i} |`);
      parts.push(`#### Table of results\n\n| Name | Count | Valid | Notes |\n|------|------:|:-----:|-------|\n${rows.join('\n')}`);
    }
    if (section % 4 === 0) parts.push('---');
  }
  return parts.join('\n\n') + '\n';
}

function chunksOf(text, count) {
  const random = sequence(11);
  const average = text.length / count;
  const chunks = [];
  for (let at = 0; at < text.length; ) {
    const size = Math.max(1, Math.round(average * (0.5 + random())));
    chunks.push(text.slice(at, at + size));
    at += size;
  }
  return chunks;
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
const round = (value) => Number(value.toFixed(2));

const reply = makeReply();
const chunks = chunksOf(reply, CHUNKS);
const colouredExpected = (reply.match(/^```\w/gm) ?? []).length;

const pageDir = await buildMarkdownPage();
const server = await serveDirectory(pageDir);
const driver = await startDriver();
let session;
try {
  session = await Session.create(driver, { binary: miniBrowser, args: ['--automation'] });
  await setScriptTimeout(session, 600_000);
  await session.navigate(`${server.origin}/index.html`);
  while ((await session.execute('return document.title')) !== 'markdown harness ready') {
    await new Promise((r) => setTimeout(r, 100));
  }

  // Warm up: load every grammar the reply uses, and let the engine compile.
  await session.execute('window.harness.draw(arguments[0]);', reply);
  while ((await session.execute('return window.harness.colouredBlocks()')) < colouredExpected) {
    await new Promise((r) => setTimeout(r, 100));
  }
  for (let i = 0; i < 3; i++) await session.execute('window.harness.clear(); window.harness.draw(arguments[0]);', reply);

  // The stream, in batches so that no single script call runs for minutes.
  await session.execute('window.harness.startStream(arguments[0]);', chunks);
  while (!(await session.execute('return window.harness.streamSome(100);'))) {
    // next batch
  }
  const times = await session.execute('return window.harness.streamTimes();');
  const streamedHtml = await session.execute('return window.harness.html();');

  // The final text drawn once, from an empty page, several times.
  const once = [];
  for (let i = 0; i < 7; i++) once.push(await session.execute('window.harness.clear(); return window.harness.draw(arguments[0]);', reply));
  const onceHtml = await session.execute('return window.harness.html();');

  const lengths = [];
  chunks.reduce((length, chunk) => (lengths.push(length + chunk.length), length + chunk.length), 0);
  const late = times.filter((_, i) => lengths[i] >= MEASURED_FROM);
  const total = times.reduce((sum, t) => sum + t, 0);
  const onceMedian = quantile(once, 0.5);
  console.log(
    JSON.stringify(
      {
        reply_chars: reply.length,
        chunks: chunks.length,
        code_blocks: colouredExpected,
        streamed_equals_final_draw: streamedHtml === onceHtml,
        a_per_chunk_from_20k_ms: {
          samples: late.length,
          median: round(quantile(late, 0.5)),
          p95: round(quantile(late, 0.95)),
          frame_budget: 16,
        },
        b_all_chunks_vs_once: {
          all_chunks_ms: round(total),
          final_once_median_ms: round(onceMedian),
          ratio: round(total / onceMedian),
          goal: 50,
        },
      },
      null,
      2,
    ),
  );
} finally {
  await session?.delete();
  await driver.stop();
  await server.close();
  removeDirectory(pageDir);
}
