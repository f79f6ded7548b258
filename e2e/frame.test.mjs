// The chat screen's frame in the real window: the conversation menu,
// choosing, creating and deleting conversations, what is current after a
// restart, the split, and the error notice. Clicks are dispatched from the
// page with `element.click()` (WebKitGTK's WebDriver has no element click);
// the app's own delete confirmation is answered by clicking its buttons.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';

import { App, databaseFile, makeDataHome, sql } from './lib/app.mjs';

const PAGE_HELPERS = `
  window.__frame = {
    title: () => document.querySelector('[data-testid="conversation-title"]')?.textContent ?? null,
    pill: () => document.querySelector('[data-testid="conversation-title"]').closest('button'),
    menu: () => document.querySelector('[role="dialog"][aria-label="Conversation menu"]'),
    rows: () => Array.from(document.querySelectorAll('[data-conversation-id]')),
    rowTitles: () => window.__frame.rows().map((row) => row.querySelector('button').textContent),
    messages: () => Array.from(document.querySelectorAll('[data-testid="message-list"] li')).map((li) => li.textContent),
    openMenu: () => { if (!window.__frame.menu()) window.__frame.pill().click(); return !!window.__frame.menu(); },
    row: (title) => window.__frame.rows().find((row) => row.querySelector('button').textContent === title),
  };
  return true;`;

async function helpers(app) {
  await app.session.execute(PAGE_HELPERS);
}

const page = (app, expression) => app.session.execute(`return ${expression};`);

async function waitForPage(app, expression, expected, timeout = 10000) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    last = await page(app, expression);
    try {
      assert.deepEqual(last, expected);
      return;
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Opens the menu and clicks the row's ✕.
async function clickDelete(app, title) {
  assert.equal(await page(app, 'window.__frame.openMenu()'), true);
  await app.session.execute(
    `window.__frame.row(arguments[0]).querySelector('button[title="Delete"]').click();
     return true;`,
    title,
  );
  await waitForPage(app, `document.querySelector('[data-testid="delete-conversation-name"]')?.textContent ?? null`, `Delete “${title}”?`);
}

// Answers the app's confirmation dialog, which names the conversation.
async function answerConfirm(app, accept) {
  assert.equal(
    await page(app, `document.querySelector('[role="dialog"][aria-modal="true"]').textContent.includes('This cannot be undone.')`),
    true,
  );
  await app.session.execute(
    `const dialog = document.querySelector('[role="dialog"][aria-modal="true"]');
     [...dialog.querySelectorAll('button')].find((b) => b.textContent === arguments[0]).click();
     return true;`,
    accept ? 'Delete' : 'Cancel',
  );
  await waitForPage(app, `document.querySelector('[data-testid="delete-conversation-name"]')`, null);
}

// A data folder whose database holds three conversations with messages, the
// most recently updated first: "Recent", "Middle", "Oldest".
async function seededHome() {
  const home = makeDataHome();
  const app = await App.launch({ dataHome: home });
  const ids = {};
  for (const title of ['Oldest', 'Middle', 'Recent']) {
    const created = await app.invoke('create_conversation', { title });
    assert.equal(created.ok, true);
    ids[title] = created.value.id;
  }
  await app.close();
  const file = databaseFile(home);
  let stamp = 1_700_000_000;
  for (const title of ['Oldest', 'Middle', 'Recent']) {
    stamp += 100;
    const id = ids[title];
    sql(
      file,
      `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES
         ('${id}-q', '${id}', 'user', '${title} question', ${stamp - 10}),
         ('${id}-a', '${id}', 'assistant', '${title} answer', ${stamp - 5});
       UPDATE conversations SET updated_at = ${stamp} WHERE id = '${id}';`,
    );
  }
  return { home, ids, file };
}

describe('the frame on an empty database', () => {
  let app;
  after(async () => app?.close());

  test('shows "New Conversation", the empty menu texts and the empty message list', async () => {
    app = await App.launch();
    await helpers(app);
    await waitForPage(app, 'window.__frame.title()', 'New Conversation');
    assert.equal(await page(app, 'window.__frame.openMenu()'), true);
    const menuText = await page(app, 'window.__frame.menu().textContent');
    assert.match(menuText, /No conversations yet/);
    assert.match(menuText, /Create one to get started/);
    assert.match(await page(app, 'document.body.textContent'), /Start a conversation/);
  });

  test('"+" creates "New Conversation", makes it current and closes the menu', async () => {
    await page(app, `document.querySelector('[aria-label="New conversation"]').click()`);
    await waitForPage(app, 'window.__frame.menu() === null', true);
    await waitForPage(app, 'window.__frame.title()', 'New Conversation');
    const rows = sql(databaseFile(app.dataHome), 'SELECT title FROM conversations');
    assert.deepEqual(rows, [{ title: 'New Conversation' }]);
    assert.equal(await page(app, 'window.__frame.openMenu()'), true);
    assert.deepEqual(await page(app, 'window.__frame.rowTitles()'), ['New Conversation']);
    assert.equal(
      await page(app, `window.__frame.rows()[0].getAttribute('aria-current')`),
      'true',
    );
  });
});

describe('choosing and deleting conversations', () => {
  let app;
  let seeded;
  after(async () => {
    await app?.close();
    if (seeded) rmSync(seeded.home, { recursive: true, force: true });
  });

  test('a start makes the most recently updated conversation current, with the split at 60/40', async () => {
    seeded = await seededHome();
    app = await App.launch({ dataHome: seeded.home });
    await helpers(app);
    await waitForPage(app, 'window.__frame.messages()', ['Recent question', 'Recent answer']);
    assert.equal(await page(app, 'window.__frame.title()'), 'Recent');
    const split = await app.session.execute(`
      const handle = document.querySelector('[role="separator"]');
      const chat = document.querySelector('[data-testid="composer"]').closest('[data-panel]') ?? handle.previousElementSibling;
      return { now: handle.getAttribute('aria-valuenow'), share: chat.getBoundingClientRect().width / window.innerWidth, handle: handle.getBoundingClientRect().width };`);
    assert.equal(split.now, '60');
    assert.ok(Math.abs(split.share - 0.6) < 0.01, `chat pane share ${split.share}`);
    assert.equal(split.handle, 4);
  });

  test('switching quickly ends on the conversation chosen last', async () => {
    assert.equal(await page(app, 'window.__frame.openMenu()'), true);
    assert.deepEqual(await page(app, 'window.__frame.rowTitles()'), ['Recent', 'Middle', 'Oldest']);
    await app.session.execute(`
      window.__frame.row('Middle').querySelector('button').click();
      window.__frame.openMenu();
      window.__frame.row('Oldest').querySelector('button').click();
      window.__frame.openMenu();
      window.__frame.row('Middle').querySelector('button').click();
      window.__frame.openMenu();
      window.__frame.row('Oldest').querySelector('button').click();
      return true;`);
    await waitForPage(app, 'window.__frame.messages()', ['Oldest question', 'Oldest answer']);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(await page(app, 'window.__frame.messages()'), ['Oldest question', 'Oldest answer']);
    assert.equal(await page(app, 'window.__frame.title()'), 'Oldest');
  });

  test('cancelling a delete keeps the conversation; confirming one that is not current keeps the current one', async () => {
    await clickDelete(app, 'Middle');
    await answerConfirm(app, false);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await page(app, 'window.__frame.rowTitles()'), ['Recent', 'Middle', 'Oldest']);
    assert.equal(sql(seeded.file, 'SELECT count(*) AS n FROM conversations')[0].n, 3);

    await clickDelete(app, 'Middle');
    await answerConfirm(app, true);
    await waitForPage(app, 'window.__frame.rowTitles()', ['Recent', 'Oldest']);
    assert.deepEqual(sql(seeded.file, `SELECT count(*) AS n FROM conversations WHERE title = 'Middle'`), [{ n: 0 }]);
    assert.equal(await page(app, 'window.__frame.title()'), 'Oldest');
    assert.deepEqual(await page(app, 'window.__frame.messages()'), ['Oldest question', 'Oldest answer']);
    assert.equal(await page(app, 'window.__frame.menu() !== null'), true, 'the menu stays open after a delete');
  });

  test('deleting the current conversation moves to the first one left; deleting the last leaves none', async () => {
    await clickDelete(app, 'Oldest');
    await answerConfirm(app, true);
    await waitForPage(app, 'window.__frame.title()', 'Recent');
    await waitForPage(app, 'window.__frame.messages()', ['Recent question', 'Recent answer']);

    await clickDelete(app, 'Recent');
    await answerConfirm(app, true);
    await waitForPage(app, 'window.__frame.title()', 'New Conversation');
    assert.deepEqual(await page(app, 'window.__frame.messages()'), []);
    assert.match(await page(app, 'window.__frame.menu().textContent'), /No conversations yet/);
    assert.deepEqual(sql(seeded.file, 'SELECT count(*) AS n FROM conversations'), [{ n: 0 }]);
  });
});

describe('failures while loading', () => {
  let app;
  let seeded;
  after(async () => {
    await app?.close();
    if (seeded) rmSync(seeded.home, { recursive: true, force: true });
  });

  test('a message whose attachments cannot be read is still shown', async () => {
    seeded = await seededHome();
    // Every get_attachments call now fails inside the core.
    sql(seeded.file, 'ALTER TABLE message_attachments RENAME TO message_attachments_gone');
    app = await App.launch({ dataHome: seeded.home });
    await helpers(app);
    assert.match(
      JSON.stringify(await app.invoke('get_attachments', { messageId: `${seeded.ids.Recent}-q` })),
      /no such table/,
    );
    await waitForPage(app, 'window.__frame.messages()', ['Recent question', 'Recent answer']);
    assert.equal(await page(app, `document.querySelector('[role="alert"]')`), null);
  });

  test('a failed conversation load shows the banner (and no toast repeating it) until the banner\'s ✕', async () => {
    await app.close();
    app = undefined;
    sql(seeded.file, 'ALTER TABLE messages RENAME TO messages_gone');
    app = await App.launch({ dataHome: seeded.home });
    await helpers(app);
    await waitForPage(
      app,
      `[document.querySelector('[role="alert"]')?.textContent ?? null, document.querySelector('[data-notice="error"]')?.textContent ?? null]`,
      ['Failed to load conversation✕', null],
    );
    await page(app, `document.querySelector('[role="alert"] button[aria-label="Dismiss error"]').click()`);
    await waitForPage(
      app,
      `[document.querySelector('[role="alert"]'), document.querySelector('[data-notice="error"]')]`,
      [null, null],
    );
  });
});
