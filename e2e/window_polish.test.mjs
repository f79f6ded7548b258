// The window as a user sees it, at the three window sizes the interface is
// made for (900x650, 1200x800, 1400x1000): the page itself never scrolls,
// nothing shows a horizontal scroll bar, no control is covered by another at
// its centre, memory cards do not overlap, the composer's text never runs
// under its buttons, and Tab (real key presses through the X server, with
// xdotool) keeps the focus inside every open dialog. The window is resized
// with xdotool; clicks are dispatched from the page (`element.click()`),
// because WebKitGTK's WebDriver has no element click. A screenshot of each
// size is written to build/e2e-screens/ for a person to look at.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { App, databaseFile, repoRoot, sql } from './lib/app.mjs';
import { seedHistory } from './lib/history.mjs';

const SIZES = [
  [900, 650],
  [1200, 800],
  [1400, 1000],
];
const SCREENS = join(repoRoot, 'build', 'e2e-screens');

const WIDE_TABLE = [
  '| Name | Kind | Colour | Size | Weight | Origin | Note |',
  '|---|---|---|---|---|---|---|',
  ...Array.from({ length: 4 }, (_, i) =>
    `| Specimen ${i} | Sedimentary | Reddish brown | ${i + 10} centimetres | ${i + 2} kilograms | Northern highlands | Found near the river bend |`,
  ),
].join('\n');

const FOOTNOTE_REPLY = `Here is the table you asked for.\n\n${WIDE_TABLE}\n\nThe data comes from a survey.[^1]\n\n[^1]: Survey of the northern highlands, 2021.`;

// Memory texts of very different lengths, so that fixed spacing would overlap them.
const MEMORY_TEXTS = [
  'Short one.',
  `A long memory: ${'the user keeps notes about geology and prefers metric units in every answer; '.repeat(3)}`.slice(0, 220),
  'Medium memory: the user lives near the northern highlands and walks there at weekends.',
  `Another long one: ${'remember the survey of 2021 and the specimens found near the river bend; '.repeat(3)}`.slice(0, 200),
];

// Checks run inside the page; each returns a list of faults (empty when fine).
const PAGE_CHECKS = `
  const rectOf = (el) => el.getBoundingClientRect();
  const visible = (el) => {
    const r = rectOf(el);
    if (r.width === 0 || r.height === 0) return false;
    for (let e = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.visibility === 'hidden' || style.display === 'none') return false;
    }
    return true;
  };
  // The centre of a control lies inside every scrolling box it is in (a
  // control scrolled out of its list is not "covered").
  const inView = (el) => {
    const r = rectOf(el);
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    if (x < 0 || y < 0 || x >= innerWidth || y >= innerHeight) return false;
    for (let e = el.parentElement; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (/(auto|scroll|hidden)/.test(style.overflow + style.overflowX + style.overflowY)) {
        const box = rectOf(e);
        if (x < box.left || x > box.right || y < box.top || y > box.bottom) return false;
      }
    }
    return true;
  };
  const describe = (el) => (el.getAttribute('aria-label') || el.getAttribute('title') || el.textContent || el.tagName).trim().slice(0, 40);
  window.__polish = {
    pageScroll() {
      const s = document.scrollingElement;
      const faults = [];
      if (s.scrollTop !== 0 || s.scrollLeft !== 0) faults.push('page scrolled to ' + s.scrollLeft + ',' + s.scrollTop);
      if (s.scrollHeight > innerHeight) faults.push('page is ' + s.scrollHeight + ' px high in a ' + innerHeight + ' px window');
      if (s.scrollWidth > innerWidth) faults.push('page is ' + s.scrollWidth + ' px wide in a ' + innerWidth + ' px window');
      return faults;
    },
    // Boxes that would show a horizontal scroll bar (wide tables scroll on purpose and are left out).
    horizontalBars() {
      const faults = [];
      for (const el of document.querySelectorAll('body *')) {
        if (!visible(el) || el.closest('.md-table-box, .md-code-area, .react-flow')) continue;
        const style = getComputedStyle(el);
        if ((style.overflowX === 'auto' || style.overflowX === 'scroll') && el.scrollWidth > el.clientWidth + 1) {
          faults.push(el.tagName + '.' + String(el.className).slice(0, 60) + ' ' + el.scrollWidth + '>' + el.clientWidth);
        }
      }
      return faults;
    },
    // Every control in view is what the pointer finds at its centre.
    coveredControls(root = document) {
      const faults = [];
      const controls = root.querySelectorAll('button, textarea, input:not([type=file]), select, a[href], [role=switch], [role=separator]');
      for (const el of controls) {
        if (!visible(el) || !inView(el)) continue;
        const r = rectOf(el);
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        if (hit && (hit === el || el.contains(hit))) continue;
        // A modal's backdrop covers the page on purpose.
        if (root === document && document.querySelector('[aria-modal=true]') && !el.closest('[aria-modal=true]')) continue;
        faults.push(describe(el) + ' is covered by ' + (hit ? hit.tagName + '.' + String(hit.className).slice(0, 50) : 'nothing'));
      }
      return faults;
    },
    // Controls and the title pill of the header lie inside it and apart.
    header() {
      const header = document.querySelector('header');
      const box = rectOf(header);
      const parts = [header.querySelector('[data-testid=conversation-title]').closest('button'), ...header.querySelectorAll('button[aria-haspopup=dialog]:not([aria-expanded][data-x])')];
      const unique = [...new Set(parts)];
      const faults = [];
      for (const part of unique) {
        const r = rectOf(part);
        if (r.left < box.left - 0.5 || r.right > box.right + 0.5) faults.push(describe(part) + ' is cut off');
      }
      for (let i = 0; i < unique.length; i++) for (let j = i + 1; j < unique.length; j++) {
        const a = rectOf(unique[i]), b = rectOf(unique[j]);
        if (a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom && b.top < a.bottom) {
          faults.push(describe(unique[i]) + ' overlaps ' + describe(unique[j]));
        }
      }
      for (const button of header.querySelectorAll('button')) {
        if (!button.getAttribute('aria-label') && !button.textContent.trim()) faults.push('a header button has no name');
        if (!button.title) faults.push(describe(button) + ' has no tooltip');
      }
      return faults;
    },
    cardOverlaps() {
      const cards = [...document.querySelectorAll('.react-flow__node')].filter(visible).map(rectOf);
      const faults = [];
      for (let i = 0; i < cards.length; i++) for (let j = i + 1; j < cards.length; j++) {
        const a = cards[i], b = cards[j];
        if (a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) faults.push('cards ' + i + ' and ' + j + ' overlap');
      }
      return faults;
    },
    // The composer: text above the toolbar, never under it; no scroll bar when empty.
    composer() {
      const area = document.querySelector('textarea[aria-label=Message]');
      const toolbar = document.querySelector('[data-testid=composer-toolbar]');
      const faults = [];
      if (rectOf(area).bottom > rectOf(toolbar).top + 0.5) faults.push('the text box runs under the toolbar');
      return faults;
    },
  };
  return true;`;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function windowId() {
  const ids = execFileSync('xdotool', ['search', '--name', '^Quillo$'], { encoding: 'utf8' }).trim().split('\n');
  return ids[ids.length - 1];
}

async function resize(app, width, height) {
  const reached = `return innerWidth === ${width} && innerHeight === ${height};`;
  for (let attempt = 0; ; attempt++) {
    execFileSync('xdotool', ['windowsize', windowId(), String(width), String(height)]);
    try {
      await app.waitFor(reached, { timeout: 8000 });
      break;
    } catch (error) {
      if (attempt === 2) throw error;
    }
  }
  await sleep(300);
}

// Real Tab presses through the X server, then where the focus is.
async function pressTabs(app, count, shift = false) {
  const id = windowId();
  execFileSync('xdotool', ['windowfocus', id]);
  for (let i = 0; i < count; i++) execFileSync('xdotool', ['key', '--delay', '20', shift ? 'shift+Tab' : 'Tab']);
  await sleep(150);
}

async function pressKey(key) {
  execFileSync('xdotool', ['windowfocus', windowId()]);
  execFileSync('xdotool', ['key', key]);
  await sleep(150);
}

async function screenshot(app, name) {
  mkdirSync(SCREENS, { recursive: true });
  const png = await app.session.screenshot();
  writeFileSync(join(SCREENS, `window_polish-${name}.png`), Buffer.from(png, 'base64'));
}

const page = (app, expression) => app.session.execute(`return ${expression};`);
const checks = async (app, name) => page(app, `window.__polish.${name}()`);

async function choose(app, title) {
  await page(app, `(() => { const pill = document.querySelector('[data-testid="conversation-title"]').closest('button'); if (!document.querySelector('[aria-label="Conversation menu"]')) pill.click(); return true; })()`);
  await app.waitFor(`return [...document.querySelectorAll('[data-conversation-id] button[title]')].some((b) => b.textContent === ${JSON.stringify(title)});`);
  await page(app, `[...document.querySelectorAll('[data-conversation-id] button[title]')].find((b) => b.textContent === ${JSON.stringify(title)}).click()`);
  await app.waitFor(`return document.querySelector('[data-testid="conversation-title"]').textContent === ${JSON.stringify(title)};`);
}

// Focus is inside the open dialog named `name` after Tab and Shift+Tab.
async function assertFocusStaysIn(app, selector, label) {
  await app.waitFor(`return !!document.querySelector(${JSON.stringify(selector)});`);
  await sleep(200);
  for (const [count, shift] of [[25, false], [7, true]]) {
    await pressTabs(app, count, shift);
    const where = await page(
      app,
      `(() => { const d = document.querySelector(${JSON.stringify(selector)}); const a = document.activeElement; return d && d.contains(a) ? 'inside' : (a ? a.tagName + ' ' + (a.getAttribute('aria-label') || a.textContent || '').slice(0, 30) : 'none'); })()`,
    );
    assert.equal(where, 'inside', `${label}: focus left the dialog after ${count} ${shift ? 'Shift+' : ''}Tab presses`);
  }
  // Escape still closes it: the focus never left.
  await pressKey('Escape');
  await app.waitFor(`return !document.querySelector(${JSON.stringify(selector)});`);
}

describe('the window at its three sizes', () => {
  let app;
  before(async () => {
    // A support address (never reached) so that the support form's send button is live.
    app = await App.launch({ env: { QUILLO_SUPPORT_ENDPOINT: 'http://127.0.0.1:9/api/support' } });
    const file = databaseFile(app.dataHome);
    const [, memoryConversation] = seedHistory(file, [
      {
        title: 'Footnotes and a wide table with a long title that has to be cut short',
        updatedAt: 1_700_000_100,
        messages: [
          ...Array.from({ length: 6 }, (_, i) => ({ role: i % 2 ? 'assistant' : 'user', content: `Earlier message ${i}` })),
          { role: 'user', content: 'Show me the table with a footnote.' },
          { role: 'assistant', content: FOOTNOTE_REPLY },
        ],
      },
      {
        title: 'Memories',
        updatedAt: 1_700_000_000,
        messages: [
          { role: 'user', content: 'Hello' },
          { role: 'assistant', content: 'Hi there' },
        ],
      },
    ]);
    const rows = MEMORY_TEXTS.map(
      (text, i) => `('mem-${i}', '${text.replaceAll("'", "''")}', NULL, NULL, ${1_741_205_229 + i * 60}, '${memoryConversation.id}', ${i}, 1)`,
    );
    sql(file, `INSERT INTO memories (id, content, embedding, source_message_id, created_at, conversation_id, last_message_index, is_active) VALUES ${rows.join(', ')}`);
    await app.session.execute('window.__beforeReload = true; location.reload(); return true;');
    await app.waitFor('return !window.__beforeReload && typeof window.quillo === "object" && !!document.querySelector("[data-testid=conversation-title]");');
  });
  after(async () => {
    await app?.close();
  });

  for (const [width, height] of SIZES) {
    test(`${width}x${height}: a footnote, a wide table, the header, the composer and the memory cards`, async () => {
      await resize(app, width, height);
      await page(app, 'location.reload()');
      await app.waitFor('return !!document.querySelector("[data-testid=conversation-title]") && !!window.quillo;');
      await app.session.execute(PAGE_CHECKS);

      await app.waitFor(`return document.querySelector('[data-testid="conversation-title"]').textContent.startsWith('Footnotes');`);
      await app.waitFor(`return !!document.querySelector('.md-table-box') && !!document.querySelector('[data-footnotes], .footnotes, section');`);
      await sleep(600); // the scroll to the end is smooth
      assert.deepEqual(await checks(app, 'pageScroll'), [], 'the page itself never scrolls');
      assert.deepEqual(await checks(app, 'horizontalBars'), []);
      assert.deepEqual(await checks(app, 'header'), []);
      assert.deepEqual(await checks(app, 'coveredControls'), []);
      // The wide table keeps its columns and scrolls inside its box.
      const table = await page(
        app,
        `(() => { const box = document.querySelector('.md-table-box'); const cell = box.querySelector('td:last-child'); return { scrolls: box.scrollWidth > box.clientWidth, overflow: getComputedStyle(box).overflowX, oneLine: cell.getBoundingClientRect().height < 2.2 * parseFloat(getComputedStyle(cell).lineHeight) }; })()`,
      );
      assert.deepEqual(table, { scrolls: true, overflow: 'auto', oneLine: true });

      // The composer: empty without a scroll bar; full text stays above the buttons.
      assert.equal(await page(app, `(() => { const a = document.querySelector('textarea[aria-label=Message]'); return a.scrollHeight <= a.clientHeight; })()`), true);
      await page(app, `(() => {
        const area = document.querySelector('textarea[aria-label=Message]');
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, Array.from({ length: 30 }, (_, i) => 'line ' + i).join('\\n'));
        area.dispatchEvent(new Event('input', { bubbles: true }));
        return true; })()`);
      await sleep(200);
      assert.deepEqual(await checks(app, 'composer'), []);
      assert.deepEqual(await checks(app, 'pageScroll'), []);
      assert.deepEqual(await checks(app, 'coveredControls'), []);
      await screenshot(app, `${width}x${height}-chat`);
      await page(app, `(() => { const area = document.querySelector('textarea[aria-label=Message]'); Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, ''); area.dispatchEvent(new Event('input', { bubbles: true })); return true; })()`);

      // The memory cards, fitted readable, apart, and nothing of the canvas's on them.
      await choose(app, 'Memories');
      await app.waitFor(`return document.querySelector('.memory-canvas [data-fitted]') !== null || document.querySelector('[data-fitted]') !== null;`, { timeout: 15000 });
      await sleep(300);
      assert.deepEqual(await checks(app, 'cardOverlaps'), []);
      assert.deepEqual(await checks(app, 'coveredControls'), []);
      assert.deepEqual(await checks(app, 'pageScroll'), []);
      const zoom = await page(app, `(() => { const m = getComputedStyle(document.querySelector('.react-flow__viewport')).transform.match(/matrix\\(([^,]+)/); return m ? Number(m[1]) : 1; })()`);
      assert.ok(zoom >= 0.5, `cards drawn at a readable scale (${zoom})`);
      // "Show more" on the long card pushes the next card down instead of under it.
      const expanded = await page(app, `(() => { const b = [...document.querySelectorAll('[data-memory-card] button')].find((x) => /Show more/.test(x.textContent)); if (b) b.click(); return !!b; })()`);
      if (expanded) {
        await sleep(400);
        assert.deepEqual(await checks(app, 'cardOverlaps'), [], 'after Show more');
      }
      await screenshot(app, `${width}x${height}-memories`);
    });
  }

  test('900x650 with the chat pane at its narrowest: the header fits without a scroll bar', async () => {
    await resize(app, 900, 650);
    await page(app, `(() => { const h = document.querySelector('[data-separator], [role=separator]'); h.focus(); h.dispatchEvent(new KeyboardEvent('keydown', { key: 'Home', bubbles: true })); return true; })()`);
    await sleep(300);
    const share = await page(app, `document.querySelector('header').getBoundingClientRect().width / innerWidth`);
    assert.ok(share < 0.35, `the chat pane is at its narrowest (${share})`);
    assert.deepEqual(await checks(app, 'header'), []);
    assert.deepEqual(await checks(app, 'horizontalBars'), []);
    assert.deepEqual(await checks(app, 'pageScroll'), []);
    assert.deepEqual(await checks(app, 'coveredControls'), []);
    await screenshot(app, '900x650-narrow-chat');
    await page(app, `(() => { const h = document.querySelector('[data-separator], [role=separator]'); h.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true })); return true; })()`);
    await page(app, 'location.reload()');
    await app.waitFor('return !!document.querySelector("[data-testid=conversation-title]") && !!window.quillo;');
    await app.session.execute(PAGE_CHECKS);
  });

  test('1200x800: Tab stays inside every open dialog, and Escape closes each', async () => {
    await resize(app, 1200, 800);
    const open = (label) => page(app, `(() => { document.querySelector('header button[aria-label=${JSON.stringify(label)}]').click(); return true; })()`);

    await open('Settings');
    await assertFocusStaysIn(app, '[role=dialog][aria-modal=true]', 'settings');
    await open('Usage');
    await assertFocusStaysIn(app, '[role=dialog][aria-modal=true]', 'usage');
    await page(app, `(() => { document.querySelector('button[aria-label="Contact Support"]').click(); return true; })()`);
    await app.waitFor(`return !!document.querySelector('[role=dialog][aria-modal=true]');`);
    // The support form fits the window: its send button can be scrolled to and is not covered.
    const form = await page(app, `(() => { const d = document.querySelector('[role=dialog][aria-modal=true]'); const r = d.getBoundingClientRect(); return r.top >= 0 && r.bottom <= innerHeight; })()`);
    assert.equal(form, true, 'the support dialog fits the window');
    await page(app, `(() => { const b = [...document.querySelectorAll('[role=dialog] button[type=submit]')][0]; b.scrollIntoView({ block: 'nearest' }); b.click(); return true; })()`);
    await app.waitFor(`return !!document.querySelector('[role=dialog] [data-testid=support-missing]');`);
    assert.match(await page(app, `document.querySelector('[data-testid=support-missing]').textContent`), /Name, Email, Description/);
    assert.equal(await page(app, `document.querySelectorAll('[role=dialog] [aria-invalid=true]').length`), 3);
    assert.deepEqual(await page(app, `window.__polish.coveredControls(document.querySelector('[role=dialog][aria-modal=true]'))`), []);
    await screenshot(app, '1200x800-support');
    await assertFocusStaysIn(app, '[role=dialog][aria-modal=true]', 'support');

    // The delete confirmation names the conversation; Escape answers "no".
    await page(app, `(() => { document.querySelector('[data-testid="conversation-title"]').closest('button').click(); return true; })()`);
    await app.waitFor(`return !!document.querySelector('[data-conversation-id] button[title="Delete"]');`);
    await page(app, `(() => { document.querySelector('[data-conversation-id] button[title="Delete"]').click(); return true; })()`);
    await app.waitFor(`return !!document.querySelector('[data-testid=delete-conversation-name]');`);
    assert.match(await page(app, `document.querySelector('[data-testid=delete-conversation-name]').textContent`), /Footnotes and a wide table/);
    const target = await page(app, `(() => { const r = document.querySelector('[data-conversation-id] button[title="Delete"]').getBoundingClientRect(); return r.width >= 24 && r.height >= 24; })()`);
    assert.equal(target, true, 'the delete button is a proper target');
    await screenshot(app, '1200x800-delete');
    await assertFocusStaysIn(app, '[role=dialog][aria-modal=true]', 'delete confirmation');
    assert.equal(sql(databaseFile(app.dataHome), 'SELECT count(*) AS n FROM conversations')[0].n, 2);

    // The conversation menu: arrow keys move, Escape closes.
    await app.waitFor(`return !!document.querySelector('[aria-label="Conversation menu"]');`);
    await page(app, `(() => { document.querySelector('[data-conversation-id] button[title]').focus(); return true; })()`);
    await pressKey('Down');
    assert.equal(await page(app, `document.activeElement.hasAttribute('data-menu-item') && document.activeElement.textContent`), 'Memories');
    await pressKey('Escape');
    await app.waitFor(`return !document.querySelector('[aria-label="Conversation menu"]');`);
  });
});
