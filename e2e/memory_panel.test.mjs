// The memory pane and the memory bar in the real window, against the fake
// OpenAI provider. Memories are made through the real commands
// (generate_memory) in a first window; a second window on the same data
// folder then shows them. Controls are pressed from the page with
// `element.click()` (WebKitWebDriver has no pointer actions) and the text
// area is filled with the native value setter plus an `input` event; the
// delete confirmation is answered through the alert endpoints.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';

import { App, databaseFile, makeDataHome, sql } from './lib/app.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';

const KEY = 'sk-e2e-memory-panel-0123456789';
const CHAT = '/v1/chat/completions';
const EMBEDDINGS = '/v1/embeddings';
const MEMORIES = [
  ['First memory: the train leaves at 9:15.', [1, 0, 0]],
  ['Second memory: coach C, seat 42.', [0, 1, 0]],
  ['Third memory: hotel near the station.', [0, 0, 1]],
];

describe('memory pane', () => {
  let fake;
  let app;
  let home;
  let file;
  let conversationId;
  let timestamp = 1_700_000_000;

  function addMessages(count) {
    const rows = [];
    for (let i = 0; i < count; i++) {
      timestamp += 1;
      const role = i % 2 === 0 ? 'user' : 'assistant';
      rows.push(`('msg-${timestamp}', '${conversationId}', '${role}', 'message ${timestamp}', ${timestamp})`);
    }
    sql(file, `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ${rows.join(', ')}`);
  }

  const memoryRows = () =>
    sql(file, `SELECT id, content, is_active FROM memories WHERE conversation_id = '${conversationId}' ORDER BY rowid`);

  // The cards as drawn: memory id, canvas position, body text, look.
  const cards = () =>
    app.session.execute(`
      return [...document.querySelectorAll('.react-flow__node')].map((node) => {
        const card = node.querySelector('[data-memory-card]');
        const article = card.querySelector('article');
        const [x, y] = node.style.transform.match(/-?[\\d.]+/g).map(Number);
        return {
          id: card.dataset.memoryCard,
          x, y,
          body: card.querySelector('[data-testid="memory-body"]')?.textContent ?? null,
          active: article.dataset.active === 'true',
          background: getComputedStyle(article).backgroundColor,
          label: article.querySelector('header p').textContent,
          foot: article.querySelector('footer').textContent,
          buttons: [...article.querySelectorAll('header button')].map((b) => b.title),
        };
      });`);

  const press = (memoryId, title) =>
    app.session.execute(
      `const [id, title] = arguments;
       document.querySelector('[data-memory-card="' + id + '"] button[title="' + title + '"]').click();
       return true;`,
      memoryId,
      title,
    );

  const pressGenerate = () =>
    app.session.execute(`
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Generate Memory');
      if (!button || button.disabled) return false;
      button.click();
      return true;`);

  const notice = (kind) =>
    app.session.execute(
      `return document.querySelector('[data-notice="' + arguments[0] + '"]')?.textContent ?? null;`,
      kind,
    );
  // The error banner above the composer (the error toast shows only while a dialog covers it).
  const banner = () => app.session.execute(`return document.querySelector('[role="alert"]')?.textContent ?? null;`);

  const waitForCards = (count) =>
    app.waitFor(
      `return document.querySelectorAll('.react-flow__node').length === ${count} &&
         [...document.querySelectorAll('.react-flow__node')].every((n) => getComputedStyle(n).visibility !== 'hidden');`,
    );

  // Sends a streamed turn the way the composer does and returns the system
  // prompt that reached the provider.
  async function streamedSystemPrompt(queryEmbedding) {
    await fake.script({
      reset: true,
      accepted_keys: [KEY],
      defaults: { [EMBEDDINGS]: { embedding: [0.3, 0.3, 0.3] }, [CHAT]: { chat: 'Default answer' } },
      queue: { [EMBEDDINGS]: [{ embedding: queryEmbedding }], [CHAT]: [{ stream: ['Noted', '.'] }] },
    });
    const sent = await app.invoke('send_message_streaming', {
      conversationId,
      message: 'Which seat do I have?',
      model: 'gpt-4o-mini',
    });
    assert.equal(sent.ok, true, JSON.stringify(sent));
    const [query] = await fake.requests(EMBEDDINGS);
    assert.equal(query.json.input, 'Which seat do I have?');
    const [turn] = await fake.requests(CHAT);
    return turn.json.messages[0].content;
  }

  async function answerConfirm(accept) {
    let text;
    for (let i = 0; i < 50 && text === undefined; i++) {
      try {
        text = await app.session.alertText();
      } catch {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    assert.equal(
      text,
      'Delete this memory for good? Its text is erased and cannot be recovered. The messages it summed up stay ' +
        'covered: they will not be made into a memory again. To keep it without using it, switch it off instead.',
    );
    if (accept) await app.session.acceptAlert();
    else await app.session.dismissAlert();
  }

  before(async () => {
    fake = await FakeOpenAI.start();
    await fake.script({
      reset: true,
      accepted_keys: [KEY],
      defaults: { [EMBEDDINGS]: { embedding: [0.3, 0.3, 0.3] }, [CHAT]: { chat: 'Default answer' } },
    });
    home = makeDataHome();
    const env = { QUILLO_OPENAI_BASE_URL: fake.baseUrl };

    // First window: the key, a conversation and three memories through the real commands.
    const setup = await App.launch({ dataHome: home, env });
    file = databaseFile(home);
    try {
      assert.equal((await setup.invoke('save_api_key', { provider: 'openai', key: KEY })).ok, true);
      conversationId = (await setup.invoke('create_conversation', { title: 'Trip to Leeds' })).value.id;
      for (const [summary, embedding] of MEMORIES) {
        addMessages(2);
        await fake.script({ queue: { [CHAT]: [{ chat: summary }], [EMBEDDINGS]: [{ embedding }] } });
        const made = await setup.invoke('generate_memory', { conversationId });
        assert.equal(made.ok, true, JSON.stringify(made));
      }
    } finally {
      await setup.close();
    }
    app = await App.launch({ dataHome: home, env });
  });

  after(async () => {
    await app?.close();
    await fake?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('three memories: three cards down one column, joined e0-1 and e1-2, fitted and centred', async () => {
    await waitForCards(3);
    const rows = memoryRows();
    const drawn = await cards();
    // Stacked by their measured heights, 40 px apart, the first at (250, 100).
    const heights = await app.session.execute(`
      const zoom = Number(document.querySelector('.react-flow__viewport').style.transform.match(/scale\\(([\\d.]+)\\)/)[1]);
      return [...document.querySelectorAll('.react-flow__node')].map((n) => n.getBoundingClientRect().height / zoom);`);
    const stacked = [100];
    for (let i = 1; i < rows.length; i++) stacked.push(stacked[i - 1] + heights[i - 1] + 40);
    assert.deepEqual(
      drawn.map((c) => [c.id, c.x, c.body]),
      rows.map((row, i) => [row.id, 250, MEMORIES[i][0]]),
    );
    drawn.forEach((c, i) => assert.ok(Math.abs(c.y - stacked[i]) < 1.5, `card ${i} at y ${c.y}, expected ${stacked[i]}`));
    assert.equal(await app.session.execute(`return document.querySelector('[data-testid="memory-count"]').textContent`), '3 memories');

    const edges = await app.session.execute(`
      return [...document.querySelectorAll('.react-flow__edge')].map((edge) => {
        const path = edge.querySelector('path.react-flow__edge-path');
        const style = getComputedStyle(path);
        return [edge.dataset.id, edge.classList.contains('animated'), style.stroke, style.strokeWidth, style.strokeDasharray];
      });`);
    assert.deepEqual(edges, [
      ['e0-1', true, 'rgb(5, 150, 105)', '2px', '5px'],
      ['e1-2', true, 'rgb(5, 150, 105)', '2px', '5px'],
    ]);

    // The first fit: scale = min(W / 1.1 w, H / 1.1 h) within 0.5..2, cards centred.
    const fit = await app.session.execute(`
      const canvas = document.querySelector('.memory-canvas .react-flow').getBoundingClientRect();
      const nodes = [...document.querySelectorAll('.react-flow__node')];
      const zoom = Number(document.querySelector('.react-flow__viewport').style.transform.match(/scale\\(([\\d.]+)\\)/)[1]);
      const rects = nodes.map((n) => n.getBoundingClientRect());
      const left = Math.min(...rects.map((r) => r.left)), right = Math.max(...rects.map((r) => r.right));
      const top = Math.min(...rects.map((r) => r.top)), bottom = Math.max(...rects.map((r) => r.bottom));
      const width = (right - left) / zoom, height = (bottom - top) / zoom;
      return {
        zoom,
        expected: Math.min(2, Math.max(0.5, Math.min(canvas.width / (1.1 * width), canvas.height / (1.1 * height)))),
        dx: (left + right) / 2 - (canvas.left + canvas.width / 2),
        dy: (top + bottom) / 2 - (canvas.top + canvas.height / 2),
      };`);
    assert.ok(Math.abs(fit.zoom - fit.expected) < 0.01, JSON.stringify(fit));
    assert.ok(Math.abs(fit.dx) < 2 && Math.abs(fit.dy) < 2, JSON.stringify(fit));
  });

  test('generating from the bar: the core precondition text, then a new card and a 3 s success notice', async () => {
    await waitForCards(3);
    const view = () => app.session.execute(`return document.querySelector('.react-flow__viewport').style.transform`);
    const viewBefore = await view();

    // Six messages are covered; one more is not enough for the core.
    addMessages(1);
    assert.equal(await pressGenerate(), true);
    await app.waitFor(`return document.querySelector('[role="alert"]') !== null`);
    assert.equal(await banner(), 'Failed to generate memory: Not enough new messages to generate a memory✕');
    assert.equal(await notice('error'), null, 'the banner in view is not repeated in a toast');
    assert.equal(await notice('success'), null);
    assert.equal((await cards()).length, 3);

    // Watch the success toast with the page's clock.
    await app.session.execute(`
      window.__success = {};
      new MutationObserver(() => {
        const shown = document.querySelector('[data-notice="success"]') !== null;
        if (shown && window.__success.shown === undefined) {
          window.__success.shown = performance.now();
          window.__success.text = document.querySelector('[data-notice="success"]').textContent;
        }
        if (!shown && window.__success.shown !== undefined && window.__success.gone === undefined) window.__success.gone = performance.now();
      }).observe(document.body, { childList: true, subtree: true });
      return true;`);
    addMessages(1);
    await fake.script({ queue: { [CHAT]: [{ chat: 'Fourth memory: dinner at eight.' }], [EMBEDDINGS]: [{ embedding: [0.5, 0.5, 0] }] } });
    assert.equal(await pressGenerate(), true);
    await waitForCards(4);
    assert.equal(await banner(), null, 'the error notice is cleared when a generation starts');
    await app.waitFor('return window.__success.shown !== undefined');
    assert.equal(await app.session.execute('return window.__success.text'), '✓Memory generated successfully!');
    assert.equal((await cards())[3].body, 'Fourth memory: dinner at eight.');
    assert.equal(await view(), viewBefore, 'a reload keeps the view as it was');

    await app.waitFor('return window.__success.gone !== undefined', { timeout: 8000 });
    const shownFor = await app.session.execute('return window.__success.gone - window.__success.shown');
    // The 3 s clock starts when the notice is set, a little before the toast is drawn.
    assert.ok(shownFor >= 2500 && shownFor < 4500, `success notice shown for ${shownFor} ms`);
  });

  test('editing re-embeds the memory and the card shows the new text', async () => {
    const [first] = memoryRows();
    await fake.script({ queue: { [EMBEDDINGS]: [{ embedding: [1, 0, 0] }] } });
    await press(first.id, 'Edit');
    const edited = 'First memory: the train leaves at 9:45 from platform 2.';
    await app.session.execute(
      `const area = document.querySelector('[data-memory-card="' + arguments[0] + '"] textarea');
       if (document.activeElement !== area) throw new Error('the text area is not focused');
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, arguments[1]);
       area.dispatchEvent(new Event('input', { bubbles: true }));
       return true;`,
      first.id,
      `  ${edited}\n`,
    );
    await press(first.id, 'Save');
    await app.waitFor(
      `return document.querySelector('[data-memory-card="${first.id}"] [data-testid="memory-body"]')?.textContent === ${JSON.stringify(edited)}`,
    );
    const [embedding] = (await fake.requests(EMBEDDINGS)).slice(-1);
    assert.deepEqual(embedding.json, { model: 'text-embedding-3-small', input: edited });
    assert.equal(memoryRows()[0].content, edited);
  });

  test('switching a memory off greys it and the next streamed reply no longer recalls it', async () => {
    const second = memoryRows()[1];
    assert.match(await streamedSystemPrompt([0, 1, 0]), /\[Memory 1\]: Second memory: coach C, seat 42\.\n/);

    // Drag the card away first (mouse events dispatched from the page): the
    // reload that the switch causes puts it back at its computed place.
    const placed = (await cards()).find((c) => c.id === second.id);
    const moved = await app.session.execute(
      `const node = document.querySelector('.react-flow__node[data-id="' + arguments[0] + '"]');
       const box = node.querySelector('footer').getBoundingClientRect();
       const at = (dx, dy) => ({ bubbles: true, cancelable: true, view: window, button: 0, buttons: 1,
         clientX: box.left + 20 + dx, clientY: box.top + 5 + dy });
       node.querySelector('footer').dispatchEvent(new MouseEvent('mousedown', at(0, 0)));
       for (let i = 1; i <= 10; i++) window.dispatchEvent(new MouseEvent('mousemove', at(i * 15, i * 6)));
       window.dispatchEvent(new MouseEvent('mouseup', { ...at(150, 60), buttons: 0 }));
       return new Promise((resolve) => setTimeout(() => resolve(node.style.transform), 100));`,
      second.id,
    );
    assert.notEqual(moved, `translate(250px, ${placed.y}px)`, 'the card was dragged');

    await press(second.id, 'Deactivate');
    await app.waitFor(`return document.querySelector('[data-memory-card="${second.id}"] article')?.dataset.active === 'false'`);
    // The card's colour changes with a short transition.
    await app.waitFor(`return getComputedStyle(document.querySelector('[data-memory-card="${second.id}"] article')).backgroundColor === 'rgb(247, 247, 248)'`);
    const card = (await cards()).find((c) => c.id === second.id);
    assert.deepEqual(
      // Greyed by a grey card, not by fading its text (which would fail contrast).
      [card.background, card.label, card.foot, card.buttons],
      ['rgb(247, 247, 248)', 'Memory (Inactive)', 'Inactive - Not used', ['Where was this said?', 'Activate', 'Edit', 'Delete']],
    );
    assert.equal(memoryRows()[1].is_active, 0);
    // Back in its column (it was dragged 150 px right and 60 px down); its
    // height in the stack may have been measured since `placed` was read.
    assert.equal(card.x, 250, 'the reload put the dragged card back');
    assert.ok(Math.abs(card.y - placed.y) < 30, `the reload put the dragged card back (${card.y} vs ${placed.y})`);

    const prompt = await streamedSystemPrompt([0, 1, 0]);
    assert.ok(prompt.includes('=== RELEVANT MEMORIES FROM PAST CONVERSATIONS ==='), prompt);
    assert.ok(!prompt.includes('Second memory'), prompt);
  });

  test('cancelling a delete keeps the memory; confirming removes it', async () => {
    const third = memoryRows()[2];
    const before = memoryRows().length;
    // The click runs after the script returns, so the modal dialog does not block the driver.
    const pressLater = () =>
      app.session.execute(
        `const button = document.querySelector('[data-memory-card="' + arguments[0] + '"] button[title="Delete"]');
         setTimeout(() => button.click(), 0);
         return true;`,
        third.id,
      );

    await pressLater();
    await answerConfirm(false);
    assert.equal(memoryRows().length, before);
    assert.ok((await cards()).some((c) => c.id === third.id));

    await pressLater();
    await answerConfirm(true);
    await waitForCards(before - 1);
    assert.ok(!(await cards()).some((c) => c.id === third.id));
    assert.ok(!memoryRows().some((row) => row.id === third.id));
    assert.equal(
      await app.session.execute(`return document.querySelector('[data-testid="memory-count"]').textContent`),
      `${before - 1} memories`,
    );
  });

  // Seeded straight into the database: a list too long to draw whole.
  test('forty memories: only the cards in view are drawn, the newest at a readable scale; panning draws the others', async () => {
    const longId = 'long-memories';
    sql(file, `INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('${longId}', 'Many memories', 1, 1)`);
    const rows = Array.from({ length: 40 }, (_, i) =>
      `('${longId}-${String(i).padStart(2, '0')}', 'Long list memory ${i}', NULL, NULL, ${1_741_205_229 + i * 60}, '${longId}', ${2 * i + 1}, 1)`);
    sql(file, `INSERT INTO memories (id, content, embedding, source_message_id, created_at, conversation_id, last_message_index, is_active) VALUES ${rows.join(', ')}`);
    await app.session.execute('window.__beforeReload = true; location.reload(); return true;');
    await app.waitFor('return !window.__beforeReload && typeof window.quillo === "object" && !!document.querySelector("[data-testid=conversation-title]");');
    await app.session.execute(`
      document.querySelector('[data-testid="conversation-title"]').closest('button').click();
      return true;`);
    await app.waitFor(`return !!document.querySelector('[data-conversation-id="${longId}"] button');`);
    await app.session.execute(`document.querySelector('[data-conversation-id="${longId}"] button').click(); return true;`);
    await app.waitFor(`return document.querySelector('[data-testid="memory-count"]')?.textContent === '40 memories' &&
      document.querySelector('.memory-canvas')?.dataset.fitted === 'true' &&
      [...document.querySelectorAll('.react-flow__node')].some((n) => n.dataset.id.startsWith('${longId}'));`, { timeout: 20000 });
    await new Promise((r) => setTimeout(r, 300));

    const view = () => app.session.execute(`
      const canvas = document.querySelector('.memory-canvas .react-flow').getBoundingClientRect();
      const nodes = [...document.querySelectorAll('.react-flow__node')];
      const zoom = Number(document.querySelector('.react-flow__viewport').style.transform.match(/scale\\(([\\d.]+)\\)/)[1]);
      const inView = nodes.filter((n) => { const r = n.getBoundingClientRect(); return r.bottom > canvas.top && r.top < canvas.bottom; });
      return { zoom, drawn: nodes.map((n) => n.dataset.id), inView: inView.map((n) => n.dataset.id),
               texts: inView.map((n) => n.querySelector('[data-testid="memory-body"]')?.textContent) };`);
    const fitted = await view();
    // Not all fit at a readable scale: the newest cards are shown at it, the others above.
    assert.equal(fitted.zoom, 0.8);
    assert.ok(fitted.drawn.length < 40, `${fitted.drawn.length} cards drawn`);
    assert.ok(fitted.inView.length > 0);
    const newest = fitted.inView.map((id) => Number(id.slice(-2)));
    assert.equal(Math.max(...newest), 39, JSON.stringify(newest));
    assert.ok(Math.min(...newest) > 30, JSON.stringify(newest));
    assert.ok(fitted.texts.every((t, k) => t === `Long list memory ${newest[k]}`), JSON.stringify(fitted.texts));

    // Dragging the canvas down until the top of the column is at the top of
    // the view brings the first cards into view and draws them.
    await app.session.execute(`
      const pane = document.querySelector('.react-flow__pane');
      const box = pane.getBoundingClientRect();
      const x = box.left + box.width / 2;
      const mouse = (type, target, y) => target.dispatchEvent(new MouseEvent(type, {
        bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1 }));
      const shiftY = () => Number(document.querySelector('.react-flow__viewport').style.transform.match(/translate\\([^,]+,\\s*(-?[\\d.]+)px/)[1]);
      let remaining = -shiftY();
      while (remaining > 1) {
        const step = Math.min(remaining, box.height - 40);
        mouse('mousedown', pane, box.top + 20);
        mouse('mousemove', window, box.top + 20 + step / 2);
        mouse('mousemove', window, box.top + 20 + step);
        mouse('mouseup', window, box.top + 20 + step);
        remaining -= step;
      }
      return true;`);
    await app.waitFor(`return [...document.querySelectorAll('.react-flow__node')].some((n) => n.dataset.id === '${longId}-00' && n.style.visibility !== 'hidden');`, { timeout: 10000 })
      .catch(async (error) => {
        throw new Error(`${error.message}; after the drag: ${JSON.stringify(await view())}, ${await app.session.execute('return document.querySelector(".react-flow__viewport").style.transform;')}`);
      });
    const top = await view();
    assert.ok(top.inView.includes(`${longId}-00`), JSON.stringify(top.inView));
    assert.ok(!top.drawn.includes(`${longId}-39`), 'the last card is no longer drawn');
  });
});
