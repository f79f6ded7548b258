// Importing a ChatGPT export in the real window: Settings → Data →
// "Import conversations…" with the open dialog's test path
// (QUILLO_TEST_OPEN_PATH), the conversations in the menu with the thread the
// user saw, a second import that adds nothing, then "Propose memories" against
// the fake provider: the proposals appear switched off and marked to review
// in the memory pane, one is kept and one discarded. The page is driven from
// inside (el.click()): WebKitWebDriver has no element click.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { App, databaseFile, makeDataHome, sql } from './lib/app.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';

const KEY = 'sk-e2e-proposals-0123456789abcdef';
const CHAT = '/v1/chat/completions';
const EMBEDDINGS = '/v1/embeddings';

const text = (t) => ({ content_type: 'text', parts: [t] });

function node(id, parent, children, role, content, time) {
  return {
    id,
    parent,
    children,
    message: role ? { id, author: { role }, create_time: time, content, metadata: {}, weight: 1 } : null,
  };
}

// "Branched": the answer was regenerated; the shown one is the second child.
const EXPORT = [
  {
    id: 'branched',
    title: 'Branched talk',
    create_time: 1700000000.5,
    update_time: 1700000500.25,
    current_node: 'u2',
    mapping: {
      root: node('root', null, ['u1'], null),
      u1: node('u1', 'root', ['a-old', 'a-new'], 'user', text('What is a fjord?'), 1700000001),
      'a-old': node('a-old', 'u1', [], 'assistant', text('OLD ANSWER, replaced'), 1700000002),
      'a-new': node('a-new', 'u1', ['u2'], 'assistant', text('A long narrow sea inlet.'), 1700000003),
      u2: node('u2', 'a-new', [], 'user', text('Thanks!'), null),
    },
  },
  {
    id: 'older',
    title: 'Older talk',
    create_time: 1600000000,
    update_time: 1600000100,
    current_node: 'b',
    mapping: {
      root: node('root', null, ['s'], null),
      s: node('s', 'root', ['a'], 'system', text('hidden system prompt'), null),
      a: node('a', 's', ['b'], 'user', text('Old question'), 1600000001),
      b: node('b', 'a', [], 'assistant', { content_type: 'code', language: 'python', text: 'print(1)' }, 1600000002),
    },
  },
];

test('an export imported through the file chooser shows its threads; importing it again adds nothing; proposed memories wait for review', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'quillo-import-'));
  const file = join(folder, 'conversations.json');
  writeFileSync(file, JSON.stringify(EXPORT));
  const home = makeDataHome();
  const fake = await FakeOpenAI.start();
  const app = await App.launch({ dataHome: home, env: { QUILLO_TEST_OPEN_PATH: file, QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
  const page = (script) => app.session.execute(script);
  const named = `(root, selector, label) => [...root.querySelectorAll(selector)].find((el) => el.textContent.trim() === label) ?? null`;
  const settings = `[...document.querySelectorAll('[role=dialog]')].find((d) => (d.getAttribute('aria-label') ?? document.getElementById(d.getAttribute('aria-labelledby') ?? '')?.textContent) === 'Settings')`;

  async function openDataTab() {
    await page(`(${named})(document.querySelector('header'), 'button', 'Settings').click(); return true;`);
    await app.waitFor(`return !!${settings};`);
    await page(`(${named})(${settings}, '[role=tab]', 'Data').click(); return true;`);
    await app.waitFor(`return !!(${named})(${settings}, 'button', 'Import conversations…');`);
  }
  async function closeSettings() {
    await page(`(${named})(${settings}, 'button', 'Close').click(); return true;`);
    await app.waitFor(`return !${settings};`);
  }
  async function importOnce() {
    await openDataTab();
    await page(`(${named})(${settings}, 'button', 'Import conversations…').click(); return true;`);
    const summary = await app.waitFor(`return document.querySelector('[data-testid=import-summary]')?.textContent ?? null;`);
    await closeSettings();
    return summary;
  }
  async function openConversation(title) {
    await page(`document.querySelector('[data-testid="conversation-title"]').closest('button').click(); return true;`);
    await app.waitFor(`return !!document.querySelector('[aria-label=Conversations]');`);
    await page(`(${named})(document.querySelector('[aria-label=Conversations]'), 'button', ${JSON.stringify(title)}).click(); return true;`);
  }
  // The memory cards the pane shows: text, switched on or off, marked to review.
  const cards = () =>
    page(`return [...document.querySelectorAll('[data-memory-card]')].map((card) => ({
      body: card.querySelector('[data-testid=memory-body]')?.textContent ?? '',
      active: card.querySelector('article').dataset.active === 'true',
      review: !!card.querySelector('[data-testid=memory-review]'),
    }));`);
  const pressOnCard = (body, label) =>
    app.session.execute(
      `const [body, label] = arguments;
       const card = [...document.querySelectorAll('[data-memory-card]')].find((c) => c.querySelector('[data-testid=memory-body]')?.textContent === body);
       [...card.querySelectorAll('button')].find((b) => b.textContent.trim() === label).click();
       return true;`,
      body,
      label,
    );

  try {
    const first = await importOnce();
    assert.match(first, /^Import finished\. Imported 2 conversations \(5 messages, 0 images\); 0 already imported\./);
    assert.match(first, /system messages: 1/);

    // The menu lists them newest first (by the export's update time).
    await page(`document.querySelector('[data-testid="conversation-title"]').closest('button').click(); return true;`);
    await app.waitFor(`return !!document.querySelector('[aria-label=Conversations]');`);
    const titles = await page(`return [...document.querySelectorAll('[aria-label=Conversations] li')].map((li) => li.querySelector('button').textContent.trim());`);
    assert.deepEqual(titles.slice(0, 2), ['Branched talk', 'Older talk']);

    // Open the branched one: the shown thread, not the first branch.
    await page(`(${named})(document.querySelector('[aria-label=Conversations]'), 'button', 'Branched talk').click(); return true;`);
    const shown = await app.waitFor(`
      const list = document.querySelector('[data-testid=message-list]')?.textContent ?? '';
      return list.includes('Thanks!') ? list : null;`);
    assert.ok(shown.indexOf('What is a fjord?') < shown.indexOf('A long narrow sea inlet.'));
    assert.ok(shown.indexOf('A long narrow sea inlet.') < shown.indexOf('Thanks!'));
    assert.ok(!shown.includes('OLD ANSWER'));

    const counts = () => sql(databaseFile(home), 'SELECT (SELECT count(*) FROM conversations) AS c, (SELECT count(*) FROM messages) AS m')[0];
    assert.deepEqual(counts(), { c: 2, m: 5 });

    const second = await importOnce();
    assert.match(second, /^Import finished\. Imported 0 conversations \(0 messages, 0 images\); 2 already imported\./);
    assert.deepEqual(counts(), { c: 2, m: 5 });

    // Propose memories: one stretch each, the most recently updated first.
    assert.deepEqual(await app.invoke('save_api_key', { provider: 'openai', key: KEY }), { ok: true, value: null });
    await fake.script({
      reset: true,
      accepted_keys: [KEY],
      defaults: { [EMBEDDINGS]: { embedding: [0.1, 0.2, 0.3] } },
      queue: { [CHAT]: [{ chat: 'Asked what a fjord is.' }, { chat: 'Printed one in Python.' }] },
    });
    await openDataTab();
    await app.waitFor(`return !!(${named})(${settings}, 'button', 'Propose memories');`);
    await page(`(${named})(${settings}, 'button', 'Propose memories').click(); return true;`);
    const ended = await app.waitFor(`
      const text = document.querySelector('[data-testid=proposals-status]')?.textContent ?? '';
      return text.startsWith('Proposals finished') ? text : null;`);
    assert.equal(ended, 'Proposals finished: 2 memories proposed from 2 conversations.');
    assert.match(await page(`return document.querySelector('[data-testid=proposals-review]').textContent;`), /^2 memories to review/);
    await closeSettings();

    // The branched talk is open: its proposal is switched off and to review; keep it.
    await app.waitFor(`return document.querySelectorAll('[data-memory-card]').length === 1;`);
    assert.deepEqual(await cards(), [{ body: 'Asked what a fjord is.', active: false, review: true }]);
    assert.match(await page(`return document.querySelector('[data-testid=memory-review-bar]').textContent;`), /^1 to review/);
    await pressOnCard('Asked what a fjord is.', 'Keep');
    await app.waitFor(`return document.querySelector('[data-memory-card] article')?.dataset.active === 'true';`);
    assert.deepEqual(await cards(), [{ body: 'Asked what a fjord is.', active: true, review: false }]);
    assert.equal(await page(`return !!document.querySelector('[data-testid=memory-review-bar]');`), false);

    // The older talk's proposal is discarded.
    await openConversation('Older talk');
    await app.waitFor(`return document.querySelector('[data-memory-card] [data-testid=memory-body]')?.textContent === 'Printed one in Python.';`);
    assert.deepEqual(await cards(), [{ body: 'Printed one in Python.', active: false, review: true }]);
    await pressOnCard('Printed one in Python.', 'Discard');
    await app.waitFor(`return document.querySelectorAll('[data-memory-card]').length === 0;`);
    assert.deepEqual(sql(databaseFile(home), 'SELECT content, is_active, to_review FROM memories'), [
      { content: 'Asked what a fjord is.', is_active: 1, to_review: 0 },
    ]);
  } finally {
    await app.close();
    await fake.stop();
    rmSync(home, { recursive: true, force: true });
    rmSync(folder, { recursive: true, force: true });
  }
});
