// What a reply recalled, in the real window against the fake provider whose
// embeddings the test chooses: the chips under the reply name exactly the
// memories the request's system prompt carried (a pinned memory of another
// conversation among them), "Show on the canvas" brings the card into view,
// and a deleted memory is gone from the file while its messages are never
// condensed again. Controls are pressed from the page with `element.click()`
// (WebKitWebDriver has no pointer actions); the composer is filled with the
// native value setter and an `input` event; the delete confirmation is
// answered through the alert endpoints.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { App, databaseFile, makeDataHome, repoRoot } from './lib/app.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';

const KEY = 'sk-e2e-recalls-0123456789';
const CHAT = '/v1/chat/completions';
const EMBEDDINGS = '/v1/embeddings';
const QUESTION = 'When does my train leave?';
// The question's embedding is (1, 0, 0); similarities are the first components.
const TRIP = [
  ['Train leaves at 9:15 from platform 4.', [1, 0, 0]],
  ['Seat 42 in coach C.', [0.6, 0.8, 0]],
  ['Hotel Quokkablue near the station.', [0, 1, 0]],
  ['Museum Zanzibarine closed on Mondays.', [-0.5, 0, 0.866]],
];
// The sqlite3 shell waits up to 5 s for the app's own writes (a reply being
// stored) instead of failing at once.
function sql(file, statement) {
  const out = execFileSync('sqlite3', ['-json', '-cmd', '.timeout 5000', file, statement], { encoding: 'utf8' });
  return out.trim() === '' ? [] : JSON.parse(out);
}

const SCREENS = join(repoRoot, 'build', 'e2e-screens');
const SIZES = [
  [900, 650],
  [1200, 800],
  [1400, 1000],
];
const HEALTH = [
  ['Allergic to peanuts.', [0.8, 0.6, 0]], // pinned, above the floor
  ['Collects stamps.', [0, 0, 1]], // pinned, below the floor
];

describe('what a reply recalled', () => {
  let fake;
  let app;
  let home;
  let file;
  let trip;
  let health;
  let timestamp = 1_700_000_000;

  function addMessages(conversationId, count) {
    const rows = [];
    for (let i = 0; i < count; i++) {
      timestamp += 1;
      const role = i % 2 === 0 ? 'user' : 'assistant';
      rows.push(`('msg-${timestamp}', '${conversationId}', '${role}', 'earlier message ${timestamp}', ${timestamp})`);
    }
    sql(file, `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ${rows.join(', ')}`);
  }

  const idOf = (content) => sql(file, `SELECT id FROM memories WHERE content = '${content.replaceAll("'", "''")}'`)[0].id;

  // Every byte of the data folder's database files.
  const fileBytes = () =>
    readdirSync(dirname(file))
      .filter((name) => name.startsWith(file.split('/').pop()))
      .map((name) => readFileSync(join(dirname(file), name)).toString('latin1'))
      .join('');

  // The streamed reply once it is stored.
  async function storedReply() {
    const deadline = Date.now() + 20000;
    for (;;) {
      const [row] = sql(file, `SELECT id FROM messages WHERE conversation_id = '${trip}' AND content = 'At 9:15.'`);
      if (row) return row;
      if (Date.now() > deadline) throw new Error('the reply was not stored');
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  const chips = (messageId) =>
    app.session.execute(
      `return [...document.querySelectorAll('[data-testid="recall-strip"][data-message-id="' + arguments[0] + '"] [data-recall-chip]')]
         .map((chip) => [chip.dataset.recallChip, chip.dataset.state]);`,
      messageId,
    );

  const clickChip = (memoryId) =>
    app.session.execute(
      `const chip = document.querySelector('[data-recall-chip="' + arguments[0] + '"]');
       chip.scrollIntoView({ block: 'center' });
       chip.click();
       return true;`,
      memoryId,
    );

  const clickInCard = (name) =>
    app.session.execute(
      `const button = [...document.querySelectorAll('[data-testid="recall-card"] button')]
         .find((b) => b.textContent.trim() === arguments[0]);
       button.click();
       return true;`,
      name,
    );

  before(async () => {
    fake = await FakeOpenAI.start();
    await fake.script({
      reset: true,
      accepted_keys: [KEY],
      defaults: { [EMBEDDINGS]: { embedding: [0, 0, 1] }, [CHAT]: { chat: 'Default answer' } },
    });
    home = makeDataHome();
    const env = { QUILLO_OPENAI_BASE_URL: fake.baseUrl };
    // First window: the key, two conversations and their memories through the real commands.
    const setup = await App.launch({ dataHome: home, env });
    file = databaseFile(home);
    try {
      assert.equal((await setup.invoke('save_api_key', { provider: 'openai', key: KEY })).ok, true);
      health = (await setup.invoke('create_conversation', { title: 'Health' })).value.id;
      trip = (await setup.invoke('create_conversation', { title: 'Trip to Leeds' })).value.id;
      for (const [conversationId, memories] of [
        [trip, TRIP],
        [health, HEALTH],
      ]) {
        for (const [summary, embedding] of memories) {
          addMessages(conversationId, 2);
          await fake.script({ queue: { [CHAT]: [{ chat: summary }], [EMBEDDINGS]: [{ embedding }] } });
          const made = await setup.invoke('generate_memory', { conversationId });
          assert.equal(made.ok, true, JSON.stringify(made));
        }
      }
      for (const [summary] of HEALTH) {
        assert.equal((await setup.invoke('set_memory_pinned', { id: idOf(summary), isPinned: true })).ok, true);
      }
    } finally {
      await setup.close();
    }
    // The trip is the conversation the window opens with.
    sql(file, `UPDATE conversations SET updated_at = 1900000000 WHERE id = '${trip}'`);
    app = await App.launch({ dataHome: home, env });
  });

  after(async () => {
    await app?.close();
    await fake?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('the chips name exactly the memories the system prompt carried', async () => {
    await app.waitFor(`return document.querySelector('[data-testid="conversation-title"]')?.textContent === 'Trip to Leeds'`);
    await fake.script({
      reset: true,
      accepted_keys: [KEY],
      defaults: { [EMBEDDINGS]: { embedding: [0, 0, 1] }, [CHAT]: { chat: 'Default answer' } },
      queue: { [EMBEDDINGS]: [{ embedding: [1, 0, 0] }], [CHAT]: [{ stream: ['At 9:15', '.'] }] },
    });
    await app.session.execute(
      `const area = document.querySelector('textarea[aria-label="Message"]');
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, arguments[0]);
       area.dispatchEvent(new Event('input', { bubbles: true }));
       return true;`,
      QUESTION,
    );
    await app.waitFor(`const b = document.querySelector('button[title^="Send message"]'); return b && !b.disabled;`);
    await app.session.execute(`document.querySelector('button[title^="Send message"]').click(); return true;`);

    const reply = await storedReply();
    await app.waitFor(
      `return document.querySelectorAll('[data-testid="recall-strip"][data-message-id="${reply.id}"] [data-recall-chip]').length === 4`,
    );

    const [request] = await fake.requests(CHAT);
    const system = request.json.messages[0];
    assert.equal(system.role, 'system');
    const carried = [...system.content.matchAll(/^\[Memory \d+\]: (.*)$/gm)].map((match) => idOf(match[1]));
    const expected = [idOf(TRIP[0][0]), idOf(TRIP[1][0]), idOf(TRIP[2][0]), idOf(HEALTH[0][0])];
    assert.deepEqual(carried, expected, 'the pinned memory above the floor reaches this conversation, the other not');
    assert.deepEqual(await chips(reply.id), expected.map((id) => [id, 'on']));

    // "What the model saw" is that prompt, byte for byte.
    await app.session.execute(
      `document.querySelector('[data-testid="recall-strip"][data-message-id="' + arguments[0] + '"] [data-testid="what-the-model-saw"]').click();
       return true;`,
      reply.id,
    );
    const shown = await app.waitFor(`return document.querySelector('[data-testid="prompt-text"]')?.textContent`);
    assert.equal(shown, system.content);
    await app.session.execute(
      `document.querySelector('[role="dialog"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
       return true;`,
    );
    await app.waitFor(`return document.querySelector('[data-testid="prompt-text"]') === null`);

  });

  test('"Show on the canvas" brings the card into view and outlines it', async () => {
    const hotel = idOf(TRIP[2][0]);
    await clickChip(hotel);
    await app.waitFor(`return document.querySelector('[data-testid="recall-card"]')?.textContent.includes('Hotel Quokkablue')`);
    await clickInCard('Show on the canvas');
    await app.waitFor(`return document.querySelector('.memory-canvas')?.dataset.revealed === '${hotel}'`);
    const placement = await app.session.execute(
      `const canvas = document.querySelector('.memory-canvas .react-flow').getBoundingClientRect();
       const card = document.querySelector('[data-memory-card="' + arguments[0] + '"]').getBoundingClientRect();
       return { inside: card.left >= canvas.left - 1 && card.right <= canvas.right + 1 &&
                        card.top >= canvas.top - 1 && card.bottom <= canvas.bottom + 1,
                outline: document.querySelector('[data-memory-card="' + arguments[0] + '"]').style.outline };`,
      hotel,
    );
    assert.deepEqual(placement, { inside: true, outline: 'rgb(245, 158, 11) solid 3px' });
  });

  test('a deleted memory is gone from the file, its chip says so, and its messages are not condensed again', async () => {
    const hotel = idOf(TRIP[2][0]);
    const museum = idOf(TRIP[3][0]);
    const before = fileBytes();
    assert.ok(before.includes('Quokkablue') && before.includes('Zanzibarine'), 'the texts are in the file before');

    // The hotel from its card on the canvas (with the confirmation), the museum (the newest) by command.
    await app.session.execute(
      `document.querySelector('[data-memory-card="' + arguments[0] + '"] button[title="Delete"]').click(); return true;`,
      hotel,
    );
    let text;
    for (let i = 0; i < 50 && text === undefined; i++) {
      try {
        text = await app.session.alertText();
      } catch {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
    assert.match(text, /^Delete this memory for good\? .*will not be made into a memory again/);
    await app.session.acceptAlert();
    assert.deepEqual(await app.invoke('delete_memory', { id: museum }), { ok: true, value: null });

    const reply = await storedReply();
    await app.waitFor(
      `return document.querySelector('[data-recall-chip="${hotel}"]')?.dataset.state === 'deleted'`,
    );
    assert.deepEqual((await chips(reply.id)).map(([, state]) => state), ['on', 'on', 'deleted', 'on']);
    const after = fileBytes();
    for (const trace of ['Quokkablue', 'quokkablue', 'Zanzibarine', 'zanzibarine']) {
      assert.ok(!after.includes(trace), `"${trace}" is still in the database file`);
    }

    // Only the streamed turn is new: the deleted memories' messages stay covered.
    await fake.script({ queue: { [CHAT]: [{ chat: 'The train question.' }], [EMBEDDINGS]: [{ embedding: [1, 0, 0] }] } });
    const made = await app.invoke('generate_memory', { conversationId: trip });
    assert.equal(made.ok, true, JSON.stringify(made));
    const summary = (await fake.requests(CHAT)).at(-1).json.messages.at(-1).content;
    assert.ok(summary.endsWith(`user: ${QUESTION}\nassistant: At 9:15.`), summary);
    assert.ok(!summary.includes('earlier message'), 'no message of a deleted memory is condensed again');
  });
  // At each window size: the open card and the "All" view neither scroll the
  // page nor stick out of their pane (screenshots in build/e2e-screens).
  test('the strip, its card and the "All" view fit at 900x650, 1200x800 and 1400x1000', async () => {
    const reply = await storedReply();
    const windowId = () => execFileSync('xdotool', ['search', '--name', '^Quillo$'], { encoding: 'utf8' }).trim().split('\n').pop();
    mkdirSync(SCREENS, { recursive: true });
    for (const [width, height] of SIZES) {
      execFileSync('xdotool', ['windowsize', windowId(), String(width), String(height)]);
      await app.waitFor(`return innerWidth === ${width} && innerHeight === ${height}`, { timeout: 8000 });
      await app.session.execute(
        `document.querySelector('[data-memory-view="conversation"]').click();
         if (!document.querySelector('[data-testid="recall-card"]')) document.querySelector('[data-recall-chip]').click();
         document.querySelector('[data-testid="recall-card"]').scrollIntoView({ block: 'end' });
         return true;`,
      );
      await new Promise((r) => setTimeout(r, 400));
      const fit = await app.session.execute(
        `const list = document.querySelector('[data-testid="message-list"]').getBoundingClientRect();
         const inside = (el) => { const r = el.getBoundingClientRect(); return r.left >= list.left - 1 && r.right <= list.right + 1; };
         return { page: document.scrollingElement.scrollTop + document.scrollingElement.scrollLeft,
                  strip: inside(document.querySelector('[data-testid="recall-strip"][data-message-id="' + arguments[0] + '"]')),
                  card: inside(document.querySelector('[data-testid="recall-card"]')) };`,
        reply.id,
      );
      assert.deepEqual(fit, { page: 0, strip: true, card: true }, `${width}x${height}`);
      writeFileSync(join(SCREENS, `recalls-${width}x${height}-card.png`), Buffer.from(await app.session.screenshot(), 'base64'));

      await app.session.execute(`document.querySelector('[data-memory-view="all"]').click(); return true;`);
      await app.waitFor(`return document.querySelectorAll('[data-memory-row]').length > 0`);
      const list = await app.session.execute(
        `const pane = document.querySelector('section[aria-label="Memories"]').getBoundingClientRect();
         const rows = [...document.querySelectorAll('[data-memory-row]')].map((row) => row.getBoundingClientRect());
         return { page: document.scrollingElement.scrollTop, inside: rows.every((r) => r.left >= pane.left - 1 && r.right <= pane.right + 1),
                  titles: [...document.querySelectorAll('[data-memory-row] .font-medium')].map((t) => t.textContent) };`,
      );
      assert.equal(list.page, 0);
      assert.equal(list.inside, true);
      assert.ok(list.titles.includes('Trip to Leeds') && list.titles.includes('Health'), JSON.stringify(list.titles));
      writeFileSync(join(SCREENS, `recalls-${width}x${height}-all.png`), Buffer.from(await app.session.screenshot(), 'base64'));
    }
  });
});
