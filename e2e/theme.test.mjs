// The dark theme in the real window: a test settings portal on the session
// bus (tests/support/settings_portal) stands in for the desktop. The window
// follows its colour-scheme live under "System", the Light and Dark choices
// override it and are kept across a restart, and every screen is
// photographed in both looks (build/e2e-screens, or QUILLO_THEME_SCREENS) at
// 900x650, the smallest window, or at every size in QUILLO_THEME_SIZES
// ("1200x800,900x650": each size costs about 50 s, too long for every run). Clicks are dispatched from the page
// (`element.click()`), because WebKitGTK's WebDriver has no element click.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { App, dataDir, databaseFile, makeDataHome, repoRoot, sql } from './lib/app.mjs';

const portalBinary = join(repoRoot, 'build', 'tests', 'support', 'settings_portal', 'settings_portal');
const SCREENS = process.env.QUILLO_THEME_SCREENS ?? join(repoRoot, 'build', 'e2e-screens');
// The page's ground in each look (`panel` in ui/src/theme/palette.ts).
const GROUND = { light: 'rgb(255, 255, 255)', dark: 'rgb(27, 28, 31)' };
const SIZES = (process.env.QUILLO_THEME_SIZES ?? '900x650').split(',').map((size) => size.split('x').map(Number));
const CONVERSATION = 'theme-conversation';
const REPLY = [
  '## A plan in *two* steps',
  '',
  '1. Read the **file**, see [the docs](https://example.com/docs).',
  '2. Count the `words`.',
  '',
  '> Quotes keep their green rule.',
  '',
  '```python',
  'def count_words(path: str) -> int:',
  '    # one pass over the file',
  '    with open(path) as f:',
  '        return sum(len(line.split()) for line in f)',
  '',
  'print(count_words("notes.txt"), 42, True)',
  '```',
  '',
  '| Step | Cost |',
  '| --- | --- |',
  '| read | 1 |',
  '| count | 2 |',
].join('\n');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The settings portal, changed through its standard input.
class Portal {
  static async start(scheme) {
    const portal = new Portal();
    portal.process = spawn(portalBinary, [String(scheme)], { stdio: ['pipe', 'pipe', 'inherit'] });
    portal.lines = [];
    portal.waiters = [];
    let buffered = '';
    portal.process.stdout.on('data', (chunk) => {
      buffered += chunk;
      let end;
      while ((end = buffered.indexOf('\n')) >= 0) {
        portal.lines.push(buffered.slice(0, end));
        buffered = buffered.slice(end + 1);
        for (const waiter of portal.waiters.splice(0)) waiter();
      }
    });
    await portal.line('owned');
    return portal;
  }
  async line(text) {
    const deadline = Date.now() + 10000;
    while (!this.lines.includes(text)) {
      if (Date.now() > deadline) throw new Error(`the portal never said "${text}": ${this.lines.join(' | ')}`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 200);
      });
    }
    this.lines.splice(this.lines.indexOf(text), 1);
  }
  async change(scheme) {
    this.process.stdin.write(`${scheme}\n`);
    await this.line(`changed ${scheme}`);
  }
  async stop() {
    this.process.stdin.end();
    await new Promise((resolve) => this.process.once('exit', resolve));
  }
}

function windowId() {
  const ids = execFileSync('xdotool', ['search', '--name', '^Quillo$'], { encoding: 'utf8' }).trim().split('\n');
  return ids[ids.length - 1];
}

// Counts the window's colour scheme events in the page, so a test knows one
// arrived before it looks at what it did.
const PAGE_HELPERS = `
  window.__theme = { events: 0 };
  window.quillo.listen('color_scheme_changed', () => { window.__theme.events += 1; });
  window.__theme.look = () => ({
    dark: document.documentElement.getAttribute('data-look') === 'dark',
    ground: getComputedStyle(document.body).backgroundColor,
  });
  window.__theme.press = (label) => {
    const button = [...document.querySelectorAll('[data-testid="appearance-section"] button')].find((b) => b.textContent.trim() === label);
    button.click();
    return true;
  };
  return true;`;

describe('the dark theme', () => {
  let portal;
  let app;
  const home = makeDataHome();

  async function launch() {
    app = await App.launch({ dataHome: home });
    await app.session.execute(PAGE_HELPERS);
  }
  const look = () => app.session.execute('return window.__theme.look();');
  async function expectLook(name) {
    await app.waitFor(`const l = window.__theme.look(); return l.dark === ${name === 'dark'} && l.ground === ${JSON.stringify(GROUND[name])};`);
  }
  async function openSettings() {
    await app.session.execute(`document.querySelector('header button[aria-label="Settings"]').click(); return true;`);
    await app.waitFor('return !!document.querySelector("[data-testid=appearance-section]");');
  }
  // Escape, as the user closes a dialog (the focus is inside it).
  async function closeDialogs() {
    await app.waitFor(`document.activeElement?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
      return !document.querySelector('[role=dialog]');`);
  }
  const storedAppearance = () => {
    try {
      return JSON.parse(readFileSync(join(dataDir(home), 'preferences.json'), 'utf8')).appearance;
    } catch {
      return undefined; // not written yet
    }
  };
  async function expectStored(choice) {
    const deadline = Date.now() + 5000;
    while (storedAppearance() !== choice) {
      if (Date.now() > deadline) assert.equal(storedAppearance(), choice);
      await sleep(50);
    }
  }

  before(async () => {
    portal = await Portal.start(0);
    // A first start makes the database; then a conversation with a rich
    // reply and three memories go in, as if the user had chatted.
    await launch();
    await app.close();
    const db = databaseFile(home);
    sql(db, `INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('${CONVERSATION}', 'Counting words', 1700000000, 1700000000)`);
    sql(db, `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES
      ('m1', '${CONVERSATION}', 'user', 'How do I count the words in a file?', 1700000001),
      ('m2', '${CONVERSATION}', 'assistant', '${REPLY.replaceAll("'", "''")}', 1700000002)`);
    const memories = ['Counts words in text files with Python.', 'Prefers short plans.', 'Keeps notes in notes.txt.'];
    sql(db, `INSERT INTO memories (id, content, embedding, source_message_id, created_at, conversation_id, last_message_index, is_active) VALUES ${memories
      .map((text, i) => `('mem-${i}', '${text}', NULL, NULL, ${1700000003 + i}, '${CONVERSATION}', 1, ${i === 2 ? 0 : 1})`)
      .join(', ')}`);
    await launch();
  });
  after(async () => {
    await app?.close();
    await portal?.stop();
    rmSync(home, { recursive: true, force: true });
  });

  test('"System" follows the portal live; Light and Dark override it and are stored', async () => {
    await expectLook('light');
    assert.deepEqual(await app.session.execute('return window.quilloAppearance;'), { choice: 'system', systemDark: false });

    await portal.change(1);
    await expectLook('dark');
    await portal.change(0);
    await expectLook('light');
    await portal.change(1);
    await expectLook('dark');

    await openSettings();
    await app.session.execute('return window.__theme.press("Light");');
    await expectLook('light');
    await expectStored('light');
    // The desktop goes light and dark again: the page hears it and stays light.
    let events = await app.session.execute('return window.__theme.events;');
    await portal.change(0);
    await portal.change(1);
    await app.waitFor(`return window.__theme.events === ${events + 2};`);
    assert.deepEqual(await look(), { dark: false, ground: GROUND.light });

    await app.session.execute('return window.__theme.press("Dark");');
    await expectLook('dark');
    await expectStored('dark');
    events = await app.session.execute('return window.__theme.events;');
    await portal.change(0);
    await app.waitFor(`return window.__theme.events === ${events + 1};`);
    assert.deepEqual(await look(), { dark: true, ground: GROUND.dark });

    // Back to System: the desktop's current scheme (light now) at once.
    await app.session.execute('return window.__theme.press("System");');
    await expectLook('light');
    await expectStored('system');
    await closeDialogs();
  });

  test('a stored Dark choice is the first look of the next start, whatever the desktop says', async () => {
    await openSettings();
    await app.session.execute('return window.__theme.press("Dark");');
    await expectLook('dark');
    await expectStored('dark');
    await app.close();
    await launch();
    // The shell's script set the class before the page's own code ran.
    assert.deepEqual(await app.session.execute('return window.quilloAppearance;'), { choice: 'dark', systemDark: false });
    assert.deepEqual(await look(), { dark: true, ground: GROUND.dark });
    await openSettings();
    assert.equal(
      await app.session.execute(`return document.querySelector('[data-testid="appearance-section"] [aria-pressed="true"]').textContent.trim();`),
      'Dark',
    );
    await app.session.execute('return window.__theme.press("System");');
    await expectLook('light');
    await closeDialogs();
  });

  test(`every screen in both looks at ${SIZES.map((size) => size.join('x')).join(', ')}`, async () => {
    mkdirSync(SCREENS, { recursive: true });
    const shots = [];
    async function shoot(name) {
      // Nothing scrolls the page itself, in any look.
      assert.deepEqual(
        await app.session.execute('return [document.scrollingElement.scrollTop, document.scrollingElement.scrollLeft];'),
        [0, 0],
        name,
      );
      // What the page drew is on screen (two frames; dialogs fade in).
      await app.session.execute('return new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => r(true), 250))));');
      const file = join(SCREENS, `theme-${name}.png`);
      writeFileSync(file, Buffer.from(await app.session.screenshot(), 'base64'));
      shots.push(file);
    }
    const click = (selector) => app.session.execute(`document.querySelector(${JSON.stringify(selector)}).click(); return true;`);

    // Show the seeded conversation (the newest) with its memories on the canvas.
    await app.waitFor(`return document.querySelector('[data-testid="conversation-title"]')?.textContent === 'Counting words';`);
    for (const [width, height] of SIZES) {
      execFileSync('xdotool', ['windowsize', windowId(), String(width), String(height)]);
      await app.waitFor(`return innerWidth === ${width} && innerHeight === ${height};`, { timeout: 8000 });
      for (const scheme of ['light', 'dark']) {
        await portal.change(scheme === 'dark' ? 1 : 0);
        await expectLook(scheme);
        const size = `${width}x${height}-${scheme}`;
        await app.waitFor(`return !!document.querySelector('.md-code-area .token.keyword') &&
          document.querySelector('.memory-canvas')?.dataset.fitted === 'true';`, { timeout: 15000 });
        await sleep(300);
        await shoot(`chat-${size}`);

        await click('header button[aria-label="Settings"]');
        await app.waitFor('return !!document.querySelector("[data-testid=appearance-section]");');
        await shoot(`settings-${size}`);
        await closeDialogs();

        await click('[data-testid="search-button"]');
        await app.waitFor('return !!document.querySelector("[role=dialog] input");');
        await app.session.execute(`
          const field = document.querySelector('[role=dialog] input');
          Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, 'words');
          field.dispatchEvent(new Event('input', { bubbles: true }));
          return true;`);
        await app.waitFor('return !!document.querySelector("[role=dialog] mark");', { timeout: 8000 });
        await shoot(`search-${size}`);
        await closeDialogs();

        await click('header button[aria-label="Usage"]');
        await app.waitFor('return [...document.querySelectorAll("[role=dialog]")].some((d) => d.textContent.includes("API Usage"));');
        await sleep(200);
        await shoot(`usage-${size}`);
        await closeDialogs();

        await click('[data-testid="conversation-title"]');
        await app.waitFor(`return !!document.querySelector('button[aria-label="Delete Counting words"]');`);
        await shoot(`menu-${size}`);
        await click('button[aria-label="Delete Counting words"]');
        await app.waitFor('return [...document.querySelectorAll("[role=dialog]")].some((d) => d.textContent.includes("Delete conversation"));');
        await shoot(`dialog-${size}`);
        await app.session.execute(`[...document.querySelectorAll('[role=dialog] button')].find((b) => b.textContent.trim() === 'Cancel').click(); return true;`);
        await app.waitFor('return ![...document.querySelectorAll("[role=dialog]")].some((d) => d.textContent.includes("Delete conversation"));');
        await app.session.execute(`document.querySelector('[data-testid="conversation-menu-backdrop"]')?.click(); return true;`);
        await app.waitFor(`return !document.querySelector('[aria-label="Conversation menu"]');`);
      }
    }
    console.log(`theme screenshots:\n${shots.join('\n')}`);
    // The conversation is still there: the dialogs were only looked at.
    assert.equal(sql(databaseFile(home), `SELECT count(*) AS n FROM conversations WHERE id = '${CONVERSATION}'`)[0].n, 1);
  });
});
