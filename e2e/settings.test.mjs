// The settings and usage dialogs in the real window. The page is driven
// from inside (el.click(), the native value setter plus an `input` event);
// the "Get Key" link gets a real pointer click through the X server
// (xdotool), because the web view opens new windows only on a user gesture.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { execFileSync } from 'node:child_process';

import { App, dataDir, databaseFile, makeDataHome, sql } from './lib/app.mjs';
import { seedHistory } from './lib/history.mjs';

const CLEAR_CONFIRMATION =
  'Delete all conversations, messages, memories and attachments? Your API key stays. This cannot be undone.';

// Small helpers the tests call from page scripts as window.__t.
const PAGE_HELPERS = `
  const named = (root, selector, label) =>
    [...root.querySelectorAll(selector)].find((el) => el.textContent.trim() === label) ?? null;
  const dialogName = (d) =>
    d.getAttribute('aria-label') ?? document.getElementById(d.getAttribute('aria-labelledby') ?? '')?.textContent ?? '';
  window.__t = {
    named,
    headerButton: (label) => named(document.querySelector('header'), 'button', label),
    dialog: (name) => [...document.querySelectorAll('[role=dialog]')].find((d) => dialogName(d) === name) ?? null,
    type(input, value) {
      const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
      setter.call(input, value);
      input.dispatchEvent(new Event('input', { bubbles: true }));
    },
  };
  return true;`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function installHelpers(app) {
  await app.session.execute(PAGE_HELPERS);
}

async function clickHeader(app, label) {
  await app.session.execute(`window.__t.headerButton(arguments[0]).click();`, label);
}

async function settingsOpen(app) {
  return app.session.execute(`return window.__t.dialog('Settings') !== null;`);
}

// The shown settings dialog as the user sees it.
async function settingsView(app) {
  return app.session.execute(`
    const d = window.__t.dialog('Settings');
    if (!d) return null;
    const input = d.querySelector('#api-key-openai');
    return {
      tabs: [...d.querySelectorAll('[role=tab]')].map((t) => t.textContent.trim() + (t.getAttribute('aria-selected') === 'true' ? '*' : '')),
      foot: [...d.querySelectorAll('button')].map((b) => b.textContent.trim()).filter((t) => ['Close', 'Save Keys', 'Saving...'].includes(t)),
      key: input ? { type: input.type, value: input.value } : null,
    };`);
}

async function closeSettings(app) {
  await app.session.execute(`window.__t.named(window.__t.dialog('Settings'), 'button', 'Close').click();`);
  await app.waitFor(`return window.__t.dialog('Settings') === null;`);
}

async function waitForKeyField(app, value) {
  await app.waitFor(
    `const input = window.__t.dialog('Settings')?.querySelector('#api-key-openai');
     return input !== null && input !== undefined && input.value === arguments[0];`.replace('arguments[0]', JSON.stringify(value)),
  );
}

async function showTab(app, label) {
  await app.session.execute(`window.__t.named(window.__t.dialog('Settings'), '[role=tab]', arguments[0]).click();`, label);
}

function randomKey() {
  return `sk-proj-${randomBytes(30).toString('hex')}`;
}

// Every 8-character piece of `key` found in the database file or its journal.
function keyPiecesOnDisk(home, key) {
  const found = [];
  for (const file of [databaseFile(home), `${databaseFile(home)}-wal`, `${databaseFile(home)}-journal`]) {
    if (!existsSync(file)) continue;
    const bytes = readFileSync(file).toString('latin1');
    for (let i = 0; i + 8 <= key.length; i++) if (bytes.includes(key.slice(i, i + 8))) found.push(key.slice(i, i + 8));
  }
  return found;
}

// A default handler for web links that only writes down what it was asked to open.
function installLinkRecorder(home, configHome) {
  const opened = join(home, 'opened.txt');
  const script = join(home, 'record-link.sh');
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(script, 0o755);
  mkdirSync(join(home, 'applications'), { recursive: true });
  writeFileSync(
    join(home, 'applications', 'link-recorder.desktop'),
    `[Desktop Entry]\nType=Application\nName=Link recorder\nExec=${script} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  mkdirSync(configHome, { recursive: true });
  writeFileSync(
    join(configHome, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=link-recorder.desktop\nx-scheme-handler/https=link-recorder.desktop\n',
  );
  return opened;
}

// A fresh data folder whose database holds `conversations` (see seedHistory).
async function launchWithHistory(conversations, env = {}) {
  const home = makeDataHome();
  const first = await App.launch({ dataHome: home });
  await first.close();
  const seeded = seedHistory(databaseFile(home), conversations);
  const app = await App.launch({ dataHome: home, env });
  await installHelpers(app);
  return { app, home, seeded };
}

async function usageFigures(app) {
  await clickHeader(app, 'Usage');
  const text = await app.waitFor(`
    const d = window.__t.dialog('API Usage');
    const values = d ? [...d.querySelectorAll('[data-testid=usage-value]')].map((v) => v.textContent) : [];
    return values.length === 3 ? JSON.stringify(values) : false;`);
  await app.session.execute(`window.__t.dialog('API Usage').querySelector('button[aria-label=Close]').click();`);
  await app.waitFor(`return window.__t.dialog('API Usage') === null;`);
  return JSON.parse(text);
}

describe('settings dialog and API key', () => {
  let app;
  let home;
  let configHome;
  let opened;

  before(async () => {
    home = makeDataHome();
    configHome = mkdtempSync(join(tmpdir(), 'quillo-config-'));
    opened = installLinkRecorder(home, configHome);
    app = await App.launch({ dataHome: home, env: { XDG_CONFIG_HOME: configHome } });
    await installHelpers(app);
  });
  after(async () => {
    await app?.close();
    rmSync(home, { recursive: true, force: true });
    rmSync(configHome, { recursive: true, force: true });
  });

  test('"API Keys" opens a bare key dialog; "Settings" opens the tab list on Preferences', async () => {
    await clickHeader(app, 'API Keys');
    await app.waitFor(`return window.__t.dialog('Settings') !== null;`);
    assert.deepEqual(await settingsView(app), { tabs: [], foot: ['Close', 'Save Keys'], key: { type: 'password', value: '' } });
    await closeSettings(app);

    await clickHeader(app, 'Settings');
    await app.waitFor(`return window.__t.dialog('Settings') !== null;`);
    assert.deepEqual(await settingsView(app), {
      tabs: ['API Keys', 'Preferences*', 'Data', 'About'],
      foot: ['Close'],
      key: null,
    });
    await showTab(app, 'API Keys');
    assert.deepEqual(await settingsView(app), {
      tabs: ['API Keys*', 'Preferences', 'Data', 'About'],
      foot: ['Close', 'Save Keys'],
      key: { type: 'password', value: '' },
    });
    await closeSettings(app);
  });

  test('a key typed and saved is sealed in the store and shown masked at the next opening', async () => {
    const key = randomKey();
    await clickHeader(app, 'API Keys');
    await waitForKeyField(app, '');
    await app.session.execute(
      `window.__t.type(window.__t.dialog('Settings').querySelector('#api-key-openai'), arguments[0]);`,
      `  ${key} `,
    );
    await app.session.execute(`window.__t.named(window.__t.dialog('Settings'), 'button', 'Save Keys').click();`);
    // The dialog closes by itself shortly after the save.
    await app.waitFor(`return window.__t.dialog('Settings') === null;`, { timeout: 5000 });

    assert.deepEqual(await app.invoke('get_api_key', { provider: 'openai' }), { ok: true, value: key });
    assert.deepEqual(keyPiecesOnDisk(home, key), [], 'a piece of the key is in the database file in clear');
    const rows = sql(databaseFile(home), "SELECT encrypted_key FROM api_keys WHERE provider = 'openai'");
    assert.equal(rows.length, 1);
    assert.notEqual(rows[0].encrypted_key, key);

    await clickHeader(app, 'API Keys');
    await waitForKeyField(app, key);
    assert.deepEqual((await settingsView(app)).key, { type: 'password', value: key });
    await closeSettings(app);
  });

  test('typing a key and closing without saving shows the stored key again', async () => {
    const stored = (await app.invoke('get_api_key', { provider: 'openai' })).value;
    assert.equal(typeof stored, 'string');
    for (const how of ['Close', 'backdrop']) {
      await clickHeader(app, 'API Keys');
      await waitForKeyField(app, stored);
      await app.session.execute(
        `window.__t.type(window.__t.dialog('Settings').querySelector('#api-key-openai'), 'sk-typed-but-not-saved');`,
      );
      if (how === 'Close') await closeSettings(app);
      else {
        await app.session.execute(`document.querySelector('[data-testid=dialog-backdrop]').click();`);
        await app.waitFor(`return window.__t.dialog('Settings') === null;`);
      }
      await clickHeader(app, 'API Keys');
      await waitForKeyField(app, stored);
      await closeSettings(app);
      assert.deepEqual(await app.invoke('get_api_key', { provider: 'openai' }), { ok: true, value: stored });
    }
  });

  test('"Get Key" opens the provider\'s key page in the default browser, and the window stays', async () => {
    await clickHeader(app, 'API Keys');
    await app.waitFor(`return window.__t.dialog('Settings') !== null;`);
    // Stretch the real link over the window so a pointer click lands on it.
    await app.session.execute(`
      const link = window.__t.named(window.__t.dialog('Settings'), 'a', 'Get Key');
      link.style.cssText = 'position:fixed;inset:0;z-index:99999;display:block;background:#fff';`);
    const windows = execFileSync('xdotool', ['search', '--name', '^Quillo$'], { encoding: 'utf8' }).trim().split('\n');
    execFileSync('xdotool', ['mousemove', '--window', windows[windows.length - 1], '600', '400', 'click', '1']);
    const deadline = Date.now() + 5000;
    while (!existsSync(opened) && Date.now() < deadline) await sleep(100);
    assert.deepEqual(readFileSync(opened, 'utf8').split('\n').filter(Boolean), ['https://platform.openai.com/api-keys']);
    assert.equal(await app.session.execute('return location.href'), 'quillo://app/index.html');
    await app.session.execute(`window.__t.named(window.__t.dialog('Settings'), 'a', 'Get Key').style.cssText = '';`);
    await closeSettings(app);
  });
  test('the shell\'s save dialog answers the path typed into it, and null when dismissed', async () => {
    const target = join(home, 'typed-export.json');
    for (const [keys, expected] of [
      [['ctrl+a', { type: target }, 'Return'], target],
      [['Escape'], null],
    ]) {
      // The previous dialog's window may linger for a moment after it
      // answered; wait until it is gone so the search below finds the new one.
      for (let i = 0; i < 50; i++) {
        try {
          execFileSync('xdotool', ['search', '--name', '^Export All Conversations$'], { stdio: 'ignore' });
          await sleep(100);
        } catch {
          break;
        }
      }
      await app.session.execute(`
        window.__chosen = undefined;
        window.quillo.invoke('choose_export_path').then(
          (value) => { window.__chosen = JSON.stringify({ ok: true, value }); },
          (error) => { window.__chosen = JSON.stringify({ ok: false, error }); });`);
      // The dialog is a real window; keys go to it through the X server.
      let dialog = '';
      for (let i = 0; i < 100 && !dialog; i++) {
        try {
          dialog = execFileSync('xdotool', ['search', '--name', '^Export All Conversations$'], { encoding: 'utf8' }).trim().split('\n').pop();
        } catch {
          await sleep(100);
        }
      }
      assert.ok(dialog, 'no save dialog showed');
      await sleep(1000);
      for (const key of keys) {
        if (typeof key === 'string') execFileSync('xdotool', ['key', '--window', dialog, key]);
        else execFileSync('xdotool', ['type', '--window', dialog, '--delay', '20', key.type]);
        await sleep(200);
      }
      assert.deepEqual(JSON.parse(await app.waitFor('return window.__chosen;')), { ok: true, value: expected });
    }
  });
});

describe('usage dialog', () => {
  test('shows the estimate for a known history', async () => {
    // Input: 10 → 3 and five emoji (10 UTF-16 units) → 3. Output: 9 → 3,
    // 400,000 → 100,000, an empty reply → 0 (still a request). System rows count nowhere.
    const { app, home } = await launchWithHistory([
      {
        title: 'Short',
        messages: [
          { role: 'user', content: 'abcdefghij' },
          { role: 'assistant', content: 'abcdefghi' },
        ],
      },
      {
        title: 'Long',
        messages: [
          { role: 'system', content: 'x'.repeat(4000) },
          { role: 'user', content: '😀😀😀😀😀' },
          { role: 'assistant', content: 'y'.repeat(400_000) },
          { role: 'assistant', content: '' },
        ],
      },
      { title: 'Empty', messages: [] },
    ], { LANG: 'en_US.UTF-8' });
    try {
      // The web view's locale comes from LANG; en-US groups digits with commas.
      assert.equal(await app.session.execute('return navigator.language'), 'en-US');
      // 6 × $2 + 100,003 × $6 per million = $0.600030.
      assert.deepEqual(await usageFigures(app), ['$0.60', '100,009', '3']);
      // Recomputed at each opening.
      seedHistory(databaseFile(home), [{ title: 'More', messages: [{ role: 'assistant', content: 'z'.repeat(4_000_000) }] }]);
      assert.deepEqual(await usageFigures(app), ['$6.60', '1,100,009', '4']);
    } finally {
      await app.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
});

// A 1 × 1 PNG.
const PIXEL_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const DATA_HISTORY = [
  {
    title: 'Trip "to" Lisbon',
    updatedAt: 1_765_800_060,
    messages: [
      { role: 'user', content: 'What should I pack? 🧳' },
      { role: 'assistant', content: "Light layers, and 'comfortable' shoes.\nNew line." },
    ],
  },
  { title: 'Older', updatedAt: 1_765_700_000, messages: [{ role: 'user', content: 'Hello' }] },
];

// Adds an attachment the way the composer does, and a memory row, to the first conversation.
async function addAttachmentAndMemory(app, home, seeded) {
  const saved = await app.invoke('save_attachment', {
    messageId: seeded[0].messages[0].id,
    fileName: 'suitcase.png',
    fileDataBase64: PIXEL_PNG,
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  sql(
    databaseFile(home),
    `INSERT INTO memories (id, content, embedding, source_message_id, created_at, conversation_id, last_message_index, is_active)
     VALUES ('8c2d1b0a-4e63-4f9a-8b5c-7d8e9f0a1b23', 'Travelling to Lisbon in spring.', x'0100000000000000cdcccc3d', NULL, 1765800070, '${seeded[0].id}', 2, 0);`,
  );
}

async function openDataTab(app) {
  await clickHeader(app, 'Settings');
  await app.waitFor(`return window.__t.dialog('Settings') !== null;`);
  await showTab(app, 'Data');
}

async function clickDataButton(app, label) {
  await app.session.execute(`window.__t.named(window.__t.dialog('Settings'), 'button', arguments[0]).click();`, label);
}

const dataStatus = (app) => app.session.execute(`return document.querySelector('[data-testid=data-status]').textContent;`);

// What the export must hold, read from the database with the sqlite3 shell.
function expectedExport(home) {
  const file = databaseFile(home);
  return sql(file, 'SELECT id, title, created_at, updated_at FROM conversations ORDER BY updated_at DESC, rowid').map((c) => ({
    ...c,
    messages: sql(file, `SELECT id, role, content, timestamp FROM messages WHERE conversation_id = '${c.id}' ORDER BY timestamp, rowid`).map(
      (m) => ({
        ...m,
        attachments: sql(file, `SELECT file_name, mime_type, file_size FROM message_attachments WHERE message_id = '${m.id}' ORDER BY created_at, rowid`),
      }),
    ),
    memories: sql(
      file,
      `SELECT id, content, created_at, is_active, last_message_index FROM memories WHERE conversation_id = '${c.id}' ORDER BY created_at, rowid`,
    ).map((m) => ({ ...m, is_active: m.is_active === 1 })),
  }));
}

async function answerConfirm(app, accept) {
  let text;
  for (let i = 0; i < 100 && text === undefined; i++) {
    try {
      text = await app.session.alertText();
    } catch {
      await sleep(100);
    }
  }
  if (accept) await app.session.acceptAlert();
  else await app.session.dismissAlert();
  return text;
}

describe('data tab', () => {
  test('shows the data folder in use, and Export writes a file whose content matches the database', async () => {
    const outFolder = mkdtempSync(join(tmpdir(), 'quillo-export-'));
    const target = join(outFolder, 'quillo-export.json');
    const { app, home, seeded } = await launchWithHistory(DATA_HISTORY, { QUILLO_TEST_SAVE_PATH: target });
    try {
      await addAttachmentAndMemory(app, home, seeded);
      await openDataTab(app);
      await app.waitFor(
        `return document.querySelector('[data-testid=storage-location]').textContent === ${JSON.stringify(dataDir(home))};`,
      );

      await clickDataButton(app, 'Export All Conversations');
      await app.waitFor(`return document.querySelector('[data-testid=data-status]').textContent.startsWith('Exported');`);
      assert.equal(await dataStatus(app), `Exported 2 conversations and 3 messages to ${target}`);

      const exported = JSON.parse(readFileSync(target, 'utf8'));
      assert.equal(exported.format, 'quillo-export');
      assert.equal(exported.version, 1);
      assert.equal(typeof exported.exported_at, 'number');
      assert.deepEqual(exported.conversations, expectedExport(home));
      // The fixture is really in there: the attachment's name and the inactive memory, no embedding.
      assert.equal(exported.conversations[0].messages[0].attachments[0].file_name, 'suitcase.png');
      assert.deepEqual(Object.keys(exported.conversations[0].memories[0]).sort(), [
        'content',
        'created_at',
        'id',
        'is_active',
        'last_message_index',
      ]);
      assert.equal(exported.conversations[0].memories[0].is_active, false);
      await closeSettings(app);
    } finally {
      await app.close();
      rmSync(home, { recursive: true, force: true });
      rmSync(outFolder, { recursive: true, force: true });
    }
  });

  test('a cancelled save dialog exports nothing; Clear All Data asks, then leaves an empty database and the empty screen', async () => {
    const { app, home, seeded } = await launchWithHistory(DATA_HISTORY, { QUILLO_TEST_SAVE_PATH: '', LANG: 'en_US.UTF-8' });
    const key = randomKey();
    try {
      assert.deepEqual(await app.invoke('save_api_key', { provider: 'openai', key }), { ok: true, value: null });
      await addAttachmentAndMemory(app, home, seeded);
      const attachmentsFolder = join(dataDir(home), 'attachments');
      const filesBefore = execFileSync('ls', ['-A', attachmentsFolder], { encoding: 'utf8' }).split('\n').filter(Boolean);
      assert.equal(filesBefore.length, 1);
      await app.waitFor(`return document.querySelector('[data-testid=conversation-title]').textContent === 'Trip "to" Lisbon';`);

      await openDataTab(app);
      await clickDataButton(app, 'Export All Conversations');
      await app.waitFor(`return window.__t.named(window.__t.dialog('Settings'), 'button', 'Export All Conversations') !== null;`);
      assert.equal(await dataStatus(app), '');

      const counts = () =>
        sql(
          databaseFile(home),
          `SELECT (SELECT count(*) FROM conversations) AS conversations, (SELECT count(*) FROM messages) AS messages,
                  (SELECT count(*) FROM memories) AS memories, (SELECT count(*) FROM message_attachments) AS attachments,
                  (SELECT count(*) FROM api_keys) AS keys`,
        )[0];
      const before = counts();
      assert.deepEqual(before, { conversations: 2, messages: 3, memories: 1, attachments: 1, keys: 1 });

      // Cancel first: nothing goes. The click runs after this script returns, because the confirmation blocks the page.
      await app.session.execute(`setTimeout(() => window.__t.named(window.__t.dialog('Settings'), 'button', 'Clear All Data').click(), 0);`);
      assert.equal(await answerConfirm(app, false), CLEAR_CONFIRMATION);
      await sleep(300);
      assert.deepEqual(counts(), before);

      await app.session.execute(`setTimeout(() => window.__t.named(window.__t.dialog('Settings'), 'button', 'Clear All Data').click(), 0);`);
      assert.equal(await answerConfirm(app, true), CLEAR_CONFIRMATION);
      await app.waitFor(`return document.querySelector('[data-testid=data-status]').textContent === 'All conversations, memories and attachments were deleted.';`);
      assert.deepEqual(counts(), { conversations: 0, messages: 0, memories: 0, attachments: 0, keys: 1 });
      assert.deepEqual(execFileSync('ls', ['-A', attachmentsFolder], { encoding: 'utf8' }).split('\n').filter(Boolean), []);
      assert.deepEqual(await app.invoke('get_api_key', { provider: 'openai' }), { ok: true, value: key });

      // The screen shows the empty state.
      await closeSettings(app);
      const screenState = await app.session.execute(`
        const pill = document.querySelector('[data-testid=conversation-title]');
        const shown = document.querySelector('[data-testid=message-list]')?.textContent ?? '';
        pill.closest('button').click();
        return new Promise((resolve) => setTimeout(() => resolve({
          title: pill.textContent,
          shown,
          menu: document.querySelector('[role=dialog][aria-label="Conversation menu"]')?.textContent ?? null,
        }), 200));`);
      assert.equal(screenState.title, 'New Conversation');
      for (const { content } of [...DATA_HISTORY[0].messages, ...DATA_HISTORY[1].messages]) {
        assert.ok(!screenState.shown.includes(content.slice(0, 12)), `the message list still shows ${content}`);
      }
      assert.match(screenState.menu, /No conversations yet/);
      await app.session.execute(`document.querySelector('[data-testid=conversation-title]').closest('button').click();`);
      assert.deepEqual(await usageFigures(app), ['$0.00', '0', '0']);
    } finally {
      await app.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
