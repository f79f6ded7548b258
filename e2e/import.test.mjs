// Importing a ChatGPT export in the real window: Settings → Data →
// "Import conversations…" with the open dialog's test path
// (QUILLO_TEST_OPEN_PATH), the conversations in the menu with the thread the
// user saw, and a second import that adds nothing. The page is driven from
// inside (el.click()): WebKitWebDriver has no element click.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { App, databaseFile, makeDataHome, sql } from './lib/app.mjs';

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

test('an export imported through the file chooser shows its threads; importing it again adds nothing', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'quillo-import-'));
  const file = join(folder, 'conversations.json');
  writeFileSync(file, JSON.stringify(EXPORT));
  const home = makeDataHome();
  const app = await App.launch({ dataHome: home, env: { QUILLO_TEST_OPEN_PATH: file } });
  const page = (script) => app.session.execute(script);
  const named = `(root, selector, label) => [...root.querySelectorAll(selector)].find((el) => el.textContent.trim() === label) ?? null`;
  const settings = `[...document.querySelectorAll('[role=dialog]')].find((d) => (d.getAttribute('aria-label') ?? document.getElementById(d.getAttribute('aria-labelledby') ?? '')?.textContent) === 'Settings')`;

  async function importOnce() {
    await page(`(${named})(document.querySelector('header'), 'button', 'Settings').click(); return true;`);
    await app.waitFor(`return !!${settings};`);
    await page(`(${named})(${settings}, '[role=tab]', 'Data').click(); return true;`);
    await app.waitFor(`return !!(${named})(${settings}, 'button', 'Import conversations…');`);
    await page(`(${named})(${settings}, 'button', 'Import conversations…').click(); return true;`);
    const summary = await app.waitFor(`return document.querySelector('[data-testid=import-summary]')?.textContent ?? null;`);
    await page(`(${named})(${settings}, 'button', 'Close').click(); return true;`);
    await app.waitFor(`return !${settings};`);
    return summary;
  }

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
  } finally {
    await app.close();
    rmSync(home, { recursive: true, force: true });
    rmSync(folder, { recursive: true, force: true });
  }
});
