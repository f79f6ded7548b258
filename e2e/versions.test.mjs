// Asking again and custom instructions in the real window, against the fake
// provider: "Ask again" keeps both answers as versions of the reply, the
// next turn's request carries the version shown, the version chosen stays
// after a reload, and the settings' instructions open the system prompt
// until the conversation's own override them. Everything is done from the
// page: buttons with `element.click()` (WebKitWebDriver has no pointer
// actions), text fields with the native value setter and an `input` event.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';

import { App, databaseFile, makeDataHome, sql } from './lib/app.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';

const KEY = 'sk-e2e-versions-0123456789';
const CHAT = '/v1/chat/completions';
const EMBEDDINGS = '/v1/embeddings';

describe('versions of a reply and custom instructions', () => {
  let fake;
  let app;
  let home;
  let file;
  let conversation;

  const click = (selector) =>
    app.session.execute(
      `const element = document.querySelector(arguments[0]);
       if (!element || element.disabled) return false;
       element.click();
       return true;`,
      selector,
    );
  const typeInto = (selector, text) =>
    app.session.execute(
      `const area = document.querySelector(arguments[0]);
       const prototype = area instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
       Object.getOwnPropertyDescriptor(prototype, 'value').set.call(area, arguments[1]);
       area.dispatchEvent(new Event('input', { bubbles: true }));
       return true;`,
      selector,
      text,
    );
  const replies = () => sql(file, `SELECT id, content FROM messages WHERE conversation_id = '${conversation}' AND role = 'assistant' ORDER BY rowid`);
  const newestRow = `li[data-message-id]:last-of-type`;

  async function send(text) {
    await typeInto('textarea[aria-label="Message"]', text);
    await app.waitFor(`const b = document.querySelector('button[title^="Send message"]'); return b && !b.disabled;`);
    assert.equal(await click('button[title^="Send message"]'), true);
  }
  const systemOf = (request) => request.json.messages[0].content;

  before(async () => {
    fake = await FakeOpenAI.start();
    await fake.script({
      reset: true,
      accepted_keys: [KEY],
      defaults: { [EMBEDDINGS]: { embedding: [1, 0] }, [CHAT]: { chat: 'Title' } },
    });
    home = makeDataHome();
    const env = { QUILLO_OPENAI_BASE_URL: fake.baseUrl };
    const setup = await App.launch({ dataHome: home, env });
    try {
      assert.equal((await setup.invoke('save_api_key', { provider: 'openai', key: KEY })).ok, true);
      conversation = (await setup.invoke('create_conversation', { title: 'Colours' })).value.id;
      // Named by hand, so no title request takes a reply scripted for the test.
      assert.equal((await setup.invoke('rename_conversation', { id: conversation, title: 'Colours' })).ok, true);
    } finally {
      await setup.close();
    }
    file = databaseFile(home);
    app = await App.launch({ dataHome: home, env });
    await app.waitFor(`return document.querySelector('[data-testid="conversation-title"]')?.textContent === 'Colours'`);
  });

  after(async () => {
    await app?.close();
    await fake?.stop();
    if (home) rmSync(home, { recursive: true, force: true });
  });

  test('instructions from Settings open the system prompt; the conversation’s own win', async () => {
    await app.session.execute(`document.querySelector('button[aria-label="Settings"]').click(); return true;`);
    await app.waitFor(`return document.querySelector('[data-testid="instructions-section"] textarea') !== null`);
    await typeInto('#settings-instructions-answer_style', 'Answer in one word.');
    await typeInto('#settings-instructions-about_user', 'I paint houses.');
    assert.equal(await click('[data-testid="save-instructions"]'), true);
    await app.waitFor(`return document.querySelector('[data-testid="instructions-section"] [role="status"]')?.textContent === 'Saved'`);
    await app.session.execute(
      `document.querySelector('[role="dialog"]').dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })); return true;`,
    );

    await fake.script({ queue: { [CHAT]: [{ stream: ['Blue'] }] } });
    await send('Name a colour');
    await app.waitFor(`return document.querySelector('${newestRow}')?.textContent.includes('Blue') && document.querySelector('[data-testid="regenerate"]') !== null`, { timeout: 20000 });
    const [first] = await fake.requests(CHAT);
    assert.match(systemOf(first), /^=== THE USER'S INSTRUCTIONS ===\nHow the user wants you to answer:\nAnswer in one word\.\n\nWhat the user wants you to know about them:\nI paint houses\.\n/);

    // The conversation's own instructions, from the conversation menu.
    assert.equal(await click('[data-testid="conversation-title"]'), true);
    await app.waitFor(`return document.querySelector('[data-testid="conversation-instructions-item"]') !== null`);
    assert.equal(await click('[data-testid="conversation-instructions-item"]'), true);
    await app.waitFor(`return document.querySelector('[data-testid="use-own-instructions"]') !== null`);
    assert.equal(await click('[data-testid="use-own-instructions"]'), true);
    await app.waitFor(`return document.querySelector('#conversation-instructions-answer_style') !== null`);
    await typeInto('#conversation-instructions-answer_style', 'Answer with a full sentence.');
    await typeInto('#conversation-instructions-about_user', '');
    assert.equal(await click('[data-testid="save-conversation-instructions"]'), true);
    await app.waitFor(`return document.querySelector('[data-testid="conversation-instructions"]') === null`);
    assert.deepEqual(sql(file, `SELECT answer_style, about_user FROM conversation_instructions`), [
      { answer_style: 'Answer with a full sentence.', about_user: '' },
    ]);
  });

  test('asking again keeps both versions; the next turn carries the one shown; the choice survives a reload', async () => {
    const [reply] = replies();
    await fake.script({ queue: { [CHAT]: [{ stream: ['Green', ' it is.'] }] } });
    const before = (await fake.requests(CHAT)).length;
    assert.equal(await click('[data-testid="regenerate"]'), true);
    await app.waitFor(`return document.querySelector('[data-testid="version-label"]')?.textContent === '2/2'`, { timeout: 20000 });
    assert.deepEqual(replies(), [{ id: reply.id, content: 'Green it is.' }], 'one line per message, holding the version shown');
    const again = (await fake.requests(CHAT))[before];
    assert.deepEqual(again.json.messages.slice(1), [{ role: 'user', content: 'Name a colour' }]);
    // The conversation's own instructions won over the settings'.
    assert.match(systemOf(again), /^=== THE USER'S INSTRUCTIONS ===\nHow the user wants you to answer:\nAnswer with a full sentence\.\n=== END OF INSTRUCTIONS ===/);
    assert.doesNotMatch(systemOf(again), /I paint houses/);

    // Back to the first answer; it is what the core and the file hold now.
    assert.equal(await click('[data-testid="previous-version"]'), true);
    await app.waitFor(`return document.querySelector('[data-testid="version-label"]')?.textContent === '1/2'`);
    assert.deepEqual(replies(), [{ id: reply.id, content: 'Blue' }]);

    // After a reload the version shown is still the first.
    await app.session.execute(`location.reload(); return true;`);
    await app.waitFor(`return document.querySelector('[data-testid="version-label"]')?.textContent === '1/2'`, { timeout: 20000 });
    assert.equal(await app.session.execute(`return document.querySelector('${newestRow}').textContent.includes('Blue')`), true);

    // The next turn carries "Blue", never "Green".
    await fake.script({ queue: { [CHAT]: [{ stream: ['The sky.'] }] } });
    const sent = (await fake.requests(CHAT)).length;
    await send('Something that colour?');
    await app.waitFor(`return document.querySelector('${newestRow}')?.textContent.includes('The sky.')`, { timeout: 20000 });
    const next = (await fake.requests(CHAT))[sent];
    assert.deepEqual(
      next.json.messages.slice(1).map((m) => [m.role, m.content]),
      [
        ['user', 'Name a colour'],
        ['assistant', 'Blue'],
        ['user', 'Something that colour?'],
      ],
    );
  });
});
