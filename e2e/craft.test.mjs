// Everyday craft in the real window, against the fake OpenAI provider:
// renaming (kept across a restart, and no automatic title afterwards),
// copying (read back from the X clipboard by another program), the keyboard
// shortcuts (real key presses through the X server with xdotool), and the
// window's size and pane split surviving a restart, a damaged window file
// ignored. Clicks, field values and keys inside the page are dispatched from
// the page (`element.click()`, the native value setter and an `input`
// event, KeyboardEvent), because WebKitGTK's WebDriver has no element click.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { App, dataDir, databaseFile, makeDataHome, repoRoot, sql } from './lib/app.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';

const KEY = 'sk-e2e-craft-0a1b2c3d4e5f';
const CHAT = '/v1/chat/completions';
const EMBEDDINGS = '/v1/embeddings';
const TITLE_SYSTEM = 'You generate short conversation titles.';
const CODE = 'def greet(name):\n\treturn f"Hello, {name}!"  \n\n# trailing spaces and a tab stay';
const REPLY = `Here it is:\n\n\`\`\`python\n${CODE}\n\`\`\`\n\nCall **greet** with a name.`;
const clipboardReader = join(repoRoot, 'build', 'tests', 'support', 'clipboard', 'clipboard_text');

const SCREENS = join(repoRoot, 'build', 'e2e-screens');

async function screenshot(app, name) {
  mkdirSync(SCREENS, { recursive: true });
  writeFileSync(join(SCREENS, `craft-${name}.png`), Buffer.from(await app.session.screenshot(), 'base64'));
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function readClipboard() {
  return execFileSync(clipboardReader, { encoding: 'utf8', timeout: 15000 });
}

function windowId() {
  const ids = execFileSync('xdotool', ['search', '--name', '^Quillo$'], { encoding: 'utf8' }).trim().split('\n');
  return ids[ids.length - 1];
}

// A real key press through the X server, to the window.
async function pressKey(key) {
  execFileSync('xdotool', ['windowfocus', '--sync', windowId()]);
  execFileSync('xdotool', ['key', '--clearmodifiers', key]);
  await sleep(150);
}

const PAGE_HELPERS = `
  window.__craft = {
    setValue(element, text) {
      const prototype = element instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(prototype, 'value').set.call(element, text);
      element.dispatchEvent(new Event('input', { bubbles: true }));
    },
    key(element, key, modifiers = {}) {
      element.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...modifiers }));
    },
    title: () => document.querySelector('[data-testid="conversation-title"]')?.textContent ?? null,
    dialog: (name) =>
      [...document.querySelectorAll('[role="dialog"]')].find(
        (d) => (d.getAttribute('aria-label') ?? document.getElementById(d.getAttribute('aria-labelledby'))?.textContent) === name,
      ) ?? null,
  };
  return true;`;

describe('rename, copy, shortcuts and the remembered window', () => {
  let fake;
  let app;
  const home = makeDataHome();

  async function launch() {
    app = await App.launch({ dataHome: home, env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
    await app.session.execute(PAGE_HELPERS);
  }

  before(async () => {
    fake = await FakeOpenAI.start();
    await fake.script({ reset: true, accepted_keys: [KEY], defaults: { [CHAT]: { chat: '"Automatic Title"' }, [EMBEDDINGS]: { embedding: [0.25, 0.5, 0.75] } } });
    await launch();
    assert.deepEqual(await app.invoke('save_api_key', { provider: 'openai', key: KEY }), { ok: true, value: null });
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test('Ctrl+N starts a conversation; its name set by hand is stored and no automatic title replaces it', async () => {
    await pressKey('ctrl+n');
    await app.waitFor('return window.__craft.title() === "New Conversation";');
    const [created] = sql(databaseFile(home), 'SELECT id, title, title_set_by_hand FROM conversations');
    assert.deepEqual({ ...created, id: undefined }, { id: undefined, title: 'New Conversation', title_set_by_hand: 0 });

    // F2 opens the current conversation's name; a blank one is refused.
    await pressKey('F2');
    await app.waitFor('return document.activeElement?.dataset.testid === "rename-field";');
    const refused = await app.session.execute(`
      const field = document.activeElement;
      window.__craft.setValue(field, '   ');
      window.__craft.key(field, 'Enter');
      return new Promise((resolve) => setTimeout(() => resolve(document.querySelector('[data-testid="rename-error"]')?.textContent ?? null), 300));`);
    assert.equal(refused, "A conversation's name cannot be blank");
    // Escape leaves the name as it was; then the pencil edits it again.
    await pressKey('Escape');
    await app.waitFor('return !document.querySelector("[data-testid=rename-field]");');
    await app.session.execute(`document.querySelector('[data-testid="rename-conversation"]').click(); return true;`);
    await app.waitFor('return document.activeElement?.dataset.testid === "rename-field";');
    await app.session.execute(`
      const field = document.activeElement;
      window.__craft.setValue(field, '  Greeter plans  ');
      window.__craft.key(field, 'Enter');
      return true;`);
    await app.waitFor('return window.__craft.title() === "Greeter plans";');
    assert.deepEqual(sql(databaseFile(home), 'SELECT title, title_set_by_hand FROM conversations'), [
      { title: 'Greeter plans', title_set_by_hand: 1 },
    ]);

    // The first exchange, sent from the composer: no title is asked for.
    await fake.script({ queue: { [CHAT]: [{ stream: ['Here it is:\n\n```python\n', `${CODE}\n`, '```\n\nCall **greet** with a name.'] }] } });
    await app.session.execute(`
      document.querySelector('[data-testid="conversation-menu-backdrop"]')?.click();
      const area = document.querySelector('textarea[aria-label="Message"]');
      window.__craft.setValue(area, 'Write a greeter');
      window.__craft.key(area, 'Enter');
      return true;`);
    try {
      await app.waitFor(`return [...document.querySelectorAll('li[data-role="assistant"]')].some((li) => li.textContent.includes('Call greet'));`, { timeout: 20000 });
    } catch (error) {
      const rows = await app.session.execute(`return JSON.stringify([...document.querySelectorAll('li[data-role]')].map((li) => li.textContent)) + ' | ' + document.body.innerText.slice(0, 600);`);
      error.message += `\n${rows}\n${app.output()}\n${JSON.stringify(await fake.requests())}`;
      throw error;
    }
    const deadline = Date.now() + 10000;
    while (!app.output().includes('[AUTO-TITLE] Skipped: the title was set by hand\n')) {
      assert.ok(Date.now() < deadline, `no skipped title in:\n${app.output()}`);
      await sleep(100);
    }
    const titleRequests = (await fake.requests(CHAT)).filter((r) => JSON.parse(r.body).messages[0].content === TITLE_SYSTEM);
    assert.equal(titleRequests.length, 0);
    assert.equal(sql(databaseFile(home), 'SELECT title FROM conversations')[0].title, 'Greeter plans');
  });

  test('the code block\'s copy button puts exactly its code on the clipboard', async () => {
    const state = await app.session.execute(`
      const button = document.querySelector('li[data-role="assistant"] [data-testid="copy-code"]');
      button.click();
      return new Promise((resolve) => setTimeout(() => resolve(button.dataset.copyState + '|' + button.textContent), 300));`);
    assert.equal(state, 'copied|Copied');
    assert.equal(readClipboard(), CODE);
    // The "Copied" note goes again.
    await app.waitFor(`return document.querySelector('li[data-role="assistant"] [data-testid="copy-code"]').dataset.copyState === 'idle';`);
  });

  test('Ctrl+Shift+C copies the last reply as Markdown; Ctrl+/, Ctrl+, and Escape', async () => {
    await app.session.execute('document.activeElement?.blur(); return true;');
    await pressKey('ctrl+shift+c');
    await app.waitFor(`return document.body.textContent.includes('Copied the last reply');`);
    assert.equal(readClipboard(), REPLY);

    await pressKey('ctrl+slash');
    await app.waitFor(`return window.__craft.dialog('Keyboard shortcuts') !== null;`);
    const sheet = await app.session.execute(`return window.__craft.dialog('Keyboard shortcuts').textContent;`);
    for (const line of ['New conversation', 'Search conversations and memories', 'Open settings', 'Stop the reply being written', 'Copy the last reply', 'Rename the current conversation']) {
      assert.ok(sheet.includes(line), `the sheet lacks "${line}": ${sheet}`);
    }
    await pressKey('Escape');
    await app.waitFor(`return window.__craft.dialog('Keyboard shortcuts') === null;`);

    await pressKey('ctrl+comma');
    await app.waitFor(`return document.querySelector('[role="dialog"][aria-modal="true"]') !== null;`);
    await pressKey('Escape');
    await app.waitFor(`return document.querySelector('[role="dialog"][aria-modal="true"]') === null;`);
  });

  test('Escape stops a reply while it streams', async () => {
    await fake.script({ queue: { [CHAT]: [{ stream: Array.from({ length: 60 }, (_, i) => `part ${i} `), chunk_delay_ms: 100 }] } });
    await app.session.execute(`
      const area = document.querySelector('textarea[aria-label="Message"]');
      window.__craft.setValue(area, 'Tell me a long story');
      window.__craft.key(area, 'Enter');
      return true;`);
    await app.waitFor(`return [...document.querySelectorAll('li[data-role="assistant"]')].some((li) => li.textContent.includes('part 3 '));`, { timeout: 15000 });
    await pressKey('Escape');
    await app.waitFor(`return document.querySelector('[data-stopped="true"]') !== null;`, { timeout: 10000 });
    const stored = sql(databaseFile(home), "SELECT content, stopped FROM messages WHERE role = 'assistant' ORDER BY rowid");
    assert.equal(stored.length, 2);
    assert.equal(stored[1].stopped, 1);
    assert.ok(!stored[1].content.includes('part 59'), 'the whole reply arrived: Escape did not stop it');
  });

  test('the window is never smaller than 900x650, and the new controls fit there', async () => {
    execFileSync('xdotool', ['windowsize', windowId(), '700', '500']);
    await app.waitFor('return innerWidth === 900 && innerHeight === 650;');
    // A reply's copy button and a code block's, shown as keyboard focus shows them.
    await app.session.execute(`document.querySelector('li[data-role="assistant"] [data-testid="copy-message"]').focus(); return true;`);
    await screenshot(app, 'copy-900x650');
    await pressKey('ctrl+slash');
    await app.waitFor(`return window.__craft.dialog('Keyboard shortcuts') !== null;`);
    const sheetFits = await app.session.execute(`
      const r = window.__craft.dialog('Keyboard shortcuts').getBoundingClientRect();
      return r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;`);
    assert.equal(sheetFits, true);
    await screenshot(app, 'shortcuts-900x650');
    await pressKey('Escape');
    await pressKey('F2');
    await app.waitFor('return document.activeElement?.dataset.testid === "rename-field";');
    // The menu lies over the chat, not cut off by the header it opens from.
    const fieldShows = await app.session.execute(`
      const field = document.activeElement;
      const r = field.getBoundingClientRect();
      return r.top > 64 && document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === field;`);
    assert.equal(fieldShows, true);
    await screenshot(app, 'rename-900x650');
    await pressKey('Escape');
    await app.session.execute(`document.querySelector('[data-testid="conversation-menu-backdrop"]')?.click(); return true;`);
  });

  test('the window comes back at its size and split, with the name kept; a damaged file is ignored', async () => {
    execFileSync('xdotool', ['windowsize', '--sync', windowId(), '1000', '720']);
    await app.waitFor('return innerWidth === 1000 && innerHeight === 720;');
    await app.session.execute(`
      const handle = document.querySelector('[role="separator"]');
      handle.focus();
      for (let i = 0; i < 2; i++) handle.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowLeft', bubbles: true, cancelable: true }));
      return true;`);
    assert.equal(await app.session.execute(`return document.querySelector('[role="separator"]').getAttribute('aria-valuenow');`), '50');
    await sleep(700);  // the window writes its file a moment after the last change
    await app.session.delete();
    await app.driver.stop();

    const saved = JSON.parse(readFileSync(join(dataDir(home), 'window.json'), 'utf8'));
    assert.deepEqual(saved, { width: 1000, height: 720, maximized: false, chat_pane: 50 });

    await launch();
    await app.waitFor('return innerWidth === 1000 && innerHeight === 720;');
    assert.equal(await app.session.execute(`return document.querySelector('[role="separator"]').getAttribute('aria-valuenow');`), '50');
    await app.waitFor('return window.__craft.title() === "Greeter plans";');
    await app.session.delete();
    await app.driver.stop();

    writeFileSync(join(dataDir(home), 'window.json'), '{"width": 1000, "height": 7');
    await launch();
    await app.waitFor('return innerWidth === 1200 && innerHeight === 800;');
    assert.equal(await app.session.execute(`return document.querySelector('[role="separator"]').getAttribute('aria-valuenow');`), '60');
    assert.ok(app.output().includes('[WINDOW] Ignored the window file (the file is not valid JSON); the window starts at its usual size\n'), app.output());
  });
});
