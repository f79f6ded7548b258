// Search in the real window: Ctrl+K opens the palette, results come while
// typing, Enter opens the conversation at the message (in a list of 10,000
// rows, most of which are not drawn), a memory result shows its card, hostile
// text finds nothing without an error, and a deleted conversation's messages
// are never found again.
//
// WebKitWebDriver has no element clicks or key actions, so the test acts from
// the page: keys are dispatched KeyboardEvents, text goes in through the
// native value setter plus an `input` event, rows get el.click().
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';

import { App, databaseFile, makeDataHome, sql } from './lib/app.mjs';
import { seedHistory } from './lib/history.mjs';

const PAGE_HELPERS = `
  window.__search = {
    input: () => document.querySelector('[data-testid="search-input"]'),
    ctrlK() {
      document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'k', ctrlKey: true, bubbles: true, cancelable: true }));
    },
    type(text) {
      const field = this.input();
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      setter.call(field, text);
      field.dispatchEvent(new Event('input', { bubbles: true }));
    },
    press(key) {
      this.input().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
    },
    results: () => [...document.querySelectorAll('[role="option"]')].map((row) => ({
      kind: row.dataset.resultKind,
      id: row.dataset.resultId,
      selected: row.getAttribute('aria-selected') === 'true',
      marked: [...row.querySelectorAll('mark')].map((m) => m.textContent),
    })),
    // Whether the element lies inside its scroller's visible box.
    inView(element, scroller) {
      if (!element || !scroller) return false;
      const a = element.getBoundingClientRect();
      const b = scroller.getBoundingClientRect();
      return a.bottom > b.top && a.top < b.bottom && a.height > 0;
    },
  };
  return true;`;

const LONG = 10_000;
const TARGET_INDEX = 2_345;

describe('search palette', () => {
  test('finds, opens at the message or card, stays calm on hostile text, forgets deleted conversations', async () => {
    const home = makeDataHome();
    // First start makes the schema; then the history goes straight into the file.
    let app = await App.launch({ dataHome: home });
    await app.close();
    const messages = Array.from({ length: LONG }, (_, i) => ({
      role: i % 2 ? 'assistant' : 'user',
      content: i === TARGET_INDEX ? 'Remember the zanzibar lighthouse keeper' : `Ordinary message number ${i} about nothing`,
    }));
    const [long, current] = seedHistory(databaseFile(home), [
      { title: 'Very long talk', updatedAt: 1_700_000_000, messages },
      { title: 'Latest talk', updatedAt: 1_700_100_000, messages: [{ role: 'user', content: 'hello there' }] },
    ]);
    const memoryId = randomUUID();
    sql(
      databaseFile(home),
      `INSERT INTO memories (id, content, created_at, conversation_id, last_message_index) VALUES
       ('${randomUUID()}', 'User plans a trip to Lisbon', 1700000001, '${long.id}', 100),
       ('${memoryId}', 'User adores the quokka sanctuary', 1700000002, '${long.id}', 200)`,
    );

    app = await App.launch({ dataHome: home });
    try {
      await app.session.execute(PAGE_HELPERS);
      await app.waitFor(`return document.querySelector('[data-testid="conversation-title"]')?.textContent === 'Latest talk';`);

      // Ctrl+K opens the palette with the caret in its field.
      await app.session.execute('window.__search.ctrlK(); return true;');
      await app.waitFor('return document.activeElement === window.__search.input();');

      // Typing (no Enter) brings the message, first, with the typed word marked.
      await app.session.execute('window.__search.type("zanzib"); return true;');
      const found = await app.waitFor('const r = window.__search.results(); return r.length ? r : null;');
      assert.deepEqual(found[0], { kind: 'message', id: long.messages[TARGET_INDEX].id, selected: true, marked: ['zanzibar'] });

      // Enter: the long conversation becomes current and the message is in view, highlighted.
      await app.session.execute('window.__search.press("Enter"); return true;');
      await app.waitFor(`return document.querySelector('[data-testid="conversation-title"]').textContent === 'Very long talk';`);
      const targetId = long.messages[TARGET_INDEX].id;
      await app.waitFor(
        `const row = document.querySelector('li[data-message-id="${targetId}"]');
         return row && row.dataset.highlighted === 'true' &&
           window.__search.inView(row, document.querySelector('[data-testid="message-list"]'));`,
      );
      assert.equal(await app.session.execute('return window.__search.input();'), null, 'the palette closed');
      // Only rows near the view are drawn.
      const drawn = await app.session.execute(`return document.querySelectorAll('[data-testid="message-list"] li[data-role]').length;`);
      assert.ok(drawn < 200, `${drawn} rows drawn`);

      // A memory result shows its card on the canvas.
      await app.session.execute('window.__search.ctrlK(); return true;');
      await app.waitFor('return document.activeElement === window.__search.input();');
      await app.session.execute('window.__search.type("quokka"); return true;');
      const memoryHits = await app.waitFor(`const r = window.__search.results(); return r.length && r[0].kind === 'memory' ? r : null;`);
      assert.equal(memoryHits[0].id, memoryId);
      await app.session.execute(`document.querySelector('[role="option"][data-result-id="${memoryId}"]').click(); return true;`);
      await app.waitFor(
        `const frame = document.querySelector('.memory-canvas');
         const card = frame && [...frame.querySelectorAll('[data-memory-card]')].find((c) => c.dataset.memoryCard === '${memoryId}');
         return frame?.dataset.revealed === '${memoryId}' && window.__search.inView(card, frame);`,
        { timeout: 15000 },
      );

      // Hostile text: "No results", never a failure.
      await app.session.execute('window.__search.ctrlK(); return true;');
      await app.waitFor('return document.activeElement === window.__search.input();');
      for (const text of ['"', '(((', 'AND', 'NEAR(a b)', '*', '😀', 'x'.repeat(10_000), 'zanzibar OR']) {
        await app.session.execute('window.__search.type(arguments[0]); return true;', text);
        // The answer for exactly this text is shown.
        await app.waitFor(`return document.querySelector('[data-testid="search-palette"]')?.dataset.answered === 'true';`);
        assert.notEqual(await app.session.execute(`return document.querySelector('[data-testid="search-empty"]');`), null, text.slice(0, 20));
        assert.equal(await app.session.execute(`return document.querySelector('[data-testid="search-palette"] [role="alert"]');`), null, text.slice(0, 20));
      }
      // Escape closes.
      await app.session.execute('window.__search.press("Escape"); return true;');
      await app.waitFor('return window.__search.input() === null;');

      // A deleted conversation's messages are never found again.
      assert.deepEqual(await app.invoke('delete_conversation', { id: long.id }), { ok: true, value: null });
      const after = await app.invoke('search_history', { query: 'zanzibar lighthouse', limit: 20 });
      assert.deepEqual(after, { ok: true, value: { messages: [], memories: [] } });
      const stillThere = await app.invoke('search_history', { query: 'hello', limit: 20 });
      assert.equal(stillThere.value.messages[0].conversationId, current.id);
    } finally {
      await app.close();
    }
  });
});
