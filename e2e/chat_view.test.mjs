// The chat view and the composer in the real window, against the fake OpenAI
// provider: typing and sending, streamed replies, failures, Stop, images,
// dictation with WebKit's mock microphone, and switching conversations
// while a reply streams.
//
// WebKitWebDriver has no element clicks or key actions, so the tests act
// from the page: text goes in through the native value setter plus an
// `input` event, keys are dispatched KeyboardEvents, buttons get el.click(),
// and picked files are set on the file input through a DataTransfer.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';

import { App, databaseFile, sql } from './lib/app.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';

const KEY = 'sk-e2e-chatview-0123456789ab';
const CHAT = '/v1/chat/completions';
const EMBEDDINGS = '/v1/embeddings';
const TRANSCRIPTIONS = '/v1/audio/transcriptions';
const RATE_LIMIT_TEXT =
  '⚠️ OpenAI Rate Limit: Too many requests. Please wait 1-2 minutes and try again. Check your usage at platform.openai.com/usage';

// Page helpers, installed once per window.
const PAGE_HELPERS = `
  window.__chat = {
    textArea: () => document.querySelector('textarea[aria-label="Message"]'),
    type(text) {
      const area = this.textArea();
      const setter = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
      setter.call(area, text);
      area.dispatchEvent(new Event('input', { bubbles: true }));
    },
    press(key, modifiers = {}) {
      this.textArea().dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...modifiers }));
    },
    rows: () => [...document.querySelectorAll('[data-testid="message-list"] li[data-role]')].map((li) => ({
      id: li.dataset.messageId,
      role: li.dataset.role,
      // The message itself, without what the app shows under a reply
      // (what it recalled, the prompt the model saw).
      text: (() => {
        const copy = li.cloneNode(true);
        copy.querySelectorAll('[data-testid="recall-strip"]').forEach((strip) => strip.remove());
        return copy.textContent;
      })(),
      images: [...li.querySelectorAll('img')].map((img) => ({ alt: img.alt, src: img.src.slice(0, 30) })),
    })),
    button: (name) => document.querySelector('button[aria-label="' + name + '"], button[title="' + name + '"]'),
    banner: () => document.querySelector('[role="alert"]')?.textContent ?? null,
    title: () => document.querySelector('[data-testid="conversation-title"]').textContent,
    // Every text the streamed placeholder has shown, in order.
    watchPlaceholder() {
      this.placeholderTexts = [];
      this.observer?.disconnect();
      this.observer = new MutationObserver(() => {
        const row = document.querySelector('li[data-message-id^="temp-assistant-"]');
        const text = row ? row.textContent : null;
        if (text !== null && text !== this.placeholderTexts[this.placeholderTexts.length - 1]) this.placeholderTexts.push(text);
      });
      this.observer.observe(document.querySelector('[data-testid="message-list"]'), { subtree: true, childList: true, characterData: true });
    },
  };
  return true;`;

function png(width, height, colour) {
  return execFileSync('convert', ['-size', `${width}x${height}`, `xc:${colour}`, 'png:-']).toString('base64');
}

describe('the chat view with a key', () => {
  let fake;
  let app;
  const page = (script, ...args) => app.session.execute(script, ...args);
  const rows = () => page('return window.__chat.rows();');

  async function sendByEnter(text) {
    await page('window.__chat.type(arguments[0]); window.__chat.press("Enter"); return true;', text);
  }

  async function storedMessages(conversationId) {
    return (await app.invoke('get_messages', { conversationId })).value.map((m) => [m.role, m.content]);
  }

  // The title job asks the provider 5 s after a first exchange; waiting for
  // it keeps it from taking an answer queued for a later test.
  async function waitForTitle(conversationId) {
    const deadline = Date.now() + 20000;
    for (;;) {
      const found = (await app.invoke('get_conversations', {})).value.find((c) => c.id === conversationId);
      if (found?.title === 'Stored Title') return;
      assert.ok(Date.now() < deadline, 'the title job never ran');
      await new Promise((r) => setTimeout(r, 250));
    }
  }

  // The current conversation: the marked row of the conversation menu.
  async function currentConversationId() {
    const id = await openMenuAndDo(
      'return document.querySelector("[aria-label=Conversations] li[aria-current=true]")?.dataset.conversationId ?? null;',
    );
    await page('document.querySelector("[data-testid=\\"conversation-menu-backdrop\\"]")?.click(); return true;');
    return id;
  }

  async function openMenuAndDo(script) {
    await page(`
      const pill = document.querySelector('[data-testid="conversation-title"]').closest('button');
      if (pill.getAttribute('aria-expanded') !== 'true') pill.click();
      return true;`);
    await app.waitFor('return !!document.querySelector("[aria-label=\\"Conversation menu\\"]");');
    return page(script);
  }

  const conversationIds = async () => (await app.invoke('get_conversations', {})).value.map((c) => c.id);

  // The menu's "+"; returns the new conversation's id once it is current.
  async function newConversationFromMenu() {
    const before = new Set(await conversationIds());
    await openMenuAndDo('document.querySelector("button[aria-label=\\"New conversation\\"]").click(); return true;');
    const deadline = Date.now() + 10000;
    for (;;) {
      const added = (await conversationIds()).filter((id) => !before.has(id));
      if (added.length === 1) {
        await app.waitFor('return window.__chat.title() === "New Conversation" && window.__chat.rows().length === 0;');
        return added[0];
      }
      assert.ok(Date.now() < deadline, 'no conversation was created');
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  before(async () => {
    fake = await FakeOpenAI.start();
    app = await App.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
    assert.deepEqual(await app.invoke('save_api_key', { provider: 'openai', key: KEY }), { ok: true, value: null });
    await page(PAGE_HELPERS);
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
  });
  beforeEach(async () => {
    await fake.script({
      reset: true,
      accepted_keys: [KEY],
      defaults: {
        [EMBEDDINGS]: { embedding: [0.25, 0.5, 0.75] },
        [CHAT]: { chat: '"Stored Title"' },
        [TRANSCRIPTIONS]: { transcription: 'dictated text' },
      },
    });
  });

  test('the first message creates the conversation; its reply shows chunk by chunk, then as stored', async () => {
    assert.deepEqual((await app.invoke('get_conversations', {})).value, []);
    assert.equal(await page('return document.body.textContent.includes("Start a conversation");'), true);
    const fragments = ['Hel', 'lo ', 'wor', 'ld', '!'];
    await fake.script({ queue: { [CHAT]: [{ stream: fragments, chunk_delay_ms: 250 }] } });
    await page('window.__chat.watchPlaceholder(); return true;');

    await sendByEnter('Greet me');

    // The placeholders go up as soon as the conversation exists, with the send time in their ids.
    await app.waitFor('return window.__chat.rows().length === 2;');
    const early = await rows();
    assert.equal(early.length, 2);
    assert.match(early[0].id, /^temp-\d{13}$/);
    assert.equal(early[1].id, `temp-assistant-${early[0].id.slice(5)}`);
    assert.deepEqual([early[0].role, early[0].text], ['user', 'Greet me']);
    assert.equal(await page('return window.__chat.textArea().value;'), '');
    assert.equal(await page('return window.__chat.textArea().disabled;'), true);
    assert.ok(await page('return !!window.__chat.button("Stop generation");'));

    await app.waitFor('return window.__chat.rows().every((r) => !r.id.startsWith("temp-")) && window.__chat.rows().length === 2;', {
      timeout: 15000,
    });
    const seen = await page('return window.__chat.placeholderTexts;');
    // Each fragment was drawn on its own before the stored reply replaced the
    // placeholder (Markdown drops a paragraph's trailing space).
    assert.deepEqual(
      seen.filter((text) => text !== ''),
      ['Hel', 'Hello', 'Hello wor', 'Hello world', 'Hello world!'],
    );

    const [created] = (await app.invoke('get_conversations', {})).value;
    assert.equal(created.title === 'New Conversation' || created.title === 'Stored Title', true);
    assert.deepEqual(await storedMessages(created.id), [
      ['user', 'Greet me'],
      ['assistant', 'Hello world!'],
    ]);
    const shown = await rows();
    assert.deepEqual(
      shown.map((r) => [r.role, r.text]),
      [
        ['user', 'Greet me'],
        ['assistant', 'Hello world!'],
      ],
    );
    assert.equal(await currentConversationId(), created.id);
    assert.equal(await page('return window.__chat.textArea().disabled;'), false);
    const [turn] = (await fake.requests(CHAT)).filter((r) => r.json?.stream === true);
    assert.equal(turn.json.model, 'gpt-4o-mini');
    await waitForTitle(created.id);
  });

  test('a rate-limited stream shows the rate-limit text and removes both placeholders', async () => {
    const id = await newConversationFromMenu();
    await fake.script({
      queue: { [CHAT]: [{ status: 429, error: { message: 'Rate limit reached', type: 'requests', code: 'rate_limit_exceeded' } }] },
    });
    await sendByEnter('Too fast?');
    await app.waitFor(`return window.__chat.banner() === ${JSON.stringify(RATE_LIMIT_TEXT + '✕')} || window.__chat.banner()?.startsWith(${JSON.stringify(RATE_LIMIT_TEXT)});`);
    await app.waitFor('return !window.__chat.button("Stop generation");');
    assert.deepEqual(await rows(), []);
    assert.equal(await page('return window.__chat.textArea().disabled;'), false);
    assert.deepEqual(await storedMessages(id), [['user', 'Too fast?']]);
  });

  test('Stop ends the reply: the partial text is stored marked stopped and stays so after a reload', async () => {
    const id = await newConversationFromMenu();
    const fragments = Array.from({ length: 24 }, (_, i) => `w${i} `);
    await fake.script({ queue: { [CHAT]: [{ stream: fragments, chunk_delay_ms: 150 }] } });
    await sendByEnter('Tell a long story');
    await app.waitFor('return (document.querySelector("li[data-message-id^=\\"temp-assistant-\\"]")?.textContent ?? "").includes("w3 ");');

    // The database is not held while the reply streams: reading the
    // conversation answers now, with the question stored and no reply yet.
    assert.deepEqual(await storedMessages(id), [['user', 'Tell a long story']]);

    // Clicked from the page (WebKitGTK's WebDriver has no element click).
    await page(`window.__chat.button('Stop generation').click(); return true;`);
    await app.waitFor('return !window.__chat.button("Stop generation") && !window.__chat.textArea().disabled;');
    await app.waitFor('return !!document.querySelector("li[data-role=\\"assistant\\"] [data-stopped]");');

    // The core ended the provider request and stored what had arrived.
    let stored;
    const deadline = Date.now() + 10000;
    for (;;) {
      stored = (await app.invoke('get_messages', { conversationId: id })).value;
      if (stored.length === 2 || Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(stored.length, 2);
    const partial = stored[1].content;
    assert.equal(stored[1].stopped, true);
    assert.ok(partial.startsWith('w0 w1 w2 w3'), partial);
    assert.ok(partial.length < fragments.join('').length, 'the rest was never generated into the reply');
    await new Promise((r) => setTimeout(r, 1500));
    assert.equal((await app.invoke('get_messages', { conversationId: id })).value[1].content, partial);

    // Reloading the page shows the stored partial reply, still marked.
    await page('location.reload(); return true;');
    await app.waitFor('return typeof window.quillo === "object" && document.readyState === "complete";');
    await page(PAGE_HELPERS);
    await app.waitFor('return window.__chat.rows().length === 2 && !!document.querySelector("li[data-role=\\"assistant\\"] [data-stopped]");');
    assert.ok((await rows())[1].text.startsWith(partial.trimEnd()));
    assert.equal(await currentConversationId(), id);
    await waitForTitle(id);
  });

  test('two images with a PDF between them are stored under their own names and shown as thumbnails', async () => {
    const id = await newConversationFromMenu();
    await fake.script({ queue: { [CHAT]: [{ chat: 'A red and a blue square.' }] } });
    const files = [
      { name: 'red.png', type: 'image/png', base64: png(40, 30, 'red') },
      { name: 'notes.pdf', type: 'application/pdf', base64: Buffer.from('%PDF-1.4\n%%EOF\n').toString('base64') },
      { name: 'blue.png', type: 'image/png', base64: png(20, 50, 'blue') },
    ];
    await page(
      `const dt = new DataTransfer();
       for (const f of arguments[0]) {
         const bytes = Uint8Array.from(atob(f.base64), (c) => c.charCodeAt(0));
         dt.items.add(new File([bytes], f.name, { type: f.type }));
       }
       const input = document.querySelector('[data-testid="file-picker"]');
       input.files = dt.files;
       input.dispatchEvent(new Event('change', { bubbles: true }));
       return true;`,
      files,
    );
    await app.waitFor('return document.querySelectorAll("[aria-label=\\"Attached files\\"] li").length === 3;');
    await sendByEnter('What are these?');

    await app.waitFor(
      'const r = window.__chat.rows(); return r.length === 2 && !r[0].id.startsWith("temp-") && r[0].images.length === 2;',
      { timeout: 15000 },
    );
    const [user, reply] = await rows();
    assert.deepEqual(
      user.images.map((i) => i.alt),
      ['red.png', 'blue.png'],
    );
    assert.ok(user.images.every((i) => i.src.startsWith('data:image/jpeg;base64,')));
    // The stored marker is kept in the store but not drawn next to the thumbnails.
    assert.equal(user.text, 'What are these?');
    assert.equal(reply.text, 'A red and a blue square.');

    const storedUser = (await app.invoke('get_messages', { conversationId: id })).value[0];
    assert.equal(storedUser.id, user.id);
    assert.equal(storedUser.content, 'What are these? [📎 2 image(s) attached]');
    const stored = (await app.invoke('get_attachments', { messageId: storedUser.id })).value;
    assert.deepEqual(
      stored.map((a) => [a.file_name, a.mime_type]),
      [
        ['red.png', 'image/png'],
        ['blue.png', 'image/png'],
      ],
    );
    const [vision] = (await fake.requests(CHAT)).filter((r) => Array.isArray(r.json?.messages?.at(-1)?.content));
    const parts = vision.json.messages.at(-1).content;
    assert.deepEqual(
      parts.map((p) => p.type),
      ['text', 'image_url', 'image_url'],
    );
    assert.equal(parts[1].image_url.url, `data:image/png;base64,${files[0].base64}`);
    assert.equal(parts[2].image_url.url, `data:image/png;base64,${files[2].base64}`);
    assert.equal(await page('return !!document.querySelector("[aria-label=\\"Attached files\\"]");'), false);
  });

  test('a recording from the mock microphone reaches transcribe_audio as MP4 and replaces the typed text', async () => {
    // WebKitGTK's MediaRecorder needs GStreamer's MP4 muxer and an AAC
    // encoder (gstreamer1.0-plugins-good and -bad); without them it refuses
    // to record at all.
    const recorderWorks = await page(`
      return navigator.mediaDevices.getUserMedia({ audio: true }).then((stream) => {
        try { const recorder = new MediaRecorder(stream); recorder.start(); recorder.stop(); return true; } catch { return false; } finally { stream.getTracks().forEach((track) => track.stop()); }
      });`);
    assert.ok(recorderWorks, 'MediaRecorder cannot record: set-up installs the GStreamer encoders it needs');
    await page('window.__chat.type("typed text"); return true;');
    await page('window.__chat.button("Voice input").click(); return true;');
    await app.waitFor('return !!document.querySelector("[data-testid=\\"recording-bar\\"]");');
    assert.equal(await page('return document.querySelectorAll("[data-testid=\\"audio-meter\\"] span").length;'), 30);
    await new Promise((r) => setTimeout(r, 1500));
    await page('window.__chat.button("Stop recording").click(); return true;');

    await app.waitFor('return window.__chat.textArea()?.value === "dictated text";', { timeout: 15000 });
    assert.equal(await page('return document.activeElement === window.__chat.textArea();'), true);
    const [upload] = await fake.requests(TRANSCRIPTIONS);
    const audio = upload.form.find((part) => part.name === 'file');
    const bytes = Buffer.from(audio.data_base64, 'base64');
    assert.ok(bytes.length > 100, `only ${bytes.length} bytes recorded`);
    assert.equal(bytes.subarray(4, 8).toString('latin1'), 'ftyp', 'the recording is not an MP4 container');
    assert.equal(upload.form.find((part) => part.name === 'model').text, 'whisper-1');
  });

  test('switching conversations while a reply streams keeps the chosen one on screen', async () => {
    const other = await newConversationFromMenu();
    await fake.script({ queue: { [CHAT]: [{ stream: ['Fine.'] }] } });
    await sendByEnter('Hello other');
    await app.waitFor('const r = window.__chat.rows(); return r.length === 2 && !r[1].id.startsWith("temp-");', { timeout: 15000 });
    await waitForTitle(other);

    const streaming = await newConversationFromMenu();
    const fragments = Array.from({ length: 20 }, (_, i) => `s${i} `);
    await fake.script({ queue: { [CHAT]: [{ stream: fragments, chunk_delay_ms: 150 }] } });
    await sendByEnter('Stream here');
    await app.waitFor('return (document.querySelector("li[data-message-id^=\\"temp-assistant-\\"]")?.textContent ?? "").includes("s2 ");');

    // Choose the other conversation, then record every text the list shows from then on.
    await openMenuAndDo(`
      document.querySelector('[data-conversation-id="${other}"] button').click();
      const list = document.querySelector('[data-testid="message-list"]');
      window.__listTexts = [list.textContent];
      window.__listObserver = new MutationObserver(() => window.__listTexts.push(list.textContent));
      window.__listObserver.observe(list, { subtree: true, childList: true, characterData: true });
      return true;`);

    // The other conversation loads while the reply still streams (the stream holds no lock).
    await app.waitFor(
      'const r = window.__chat.rows(); return r.length === 2 && r[0].text === "Hello other";',
      { timeout: 20000 },
    );
    const deadline = Date.now() + 20000;
    while ((await storedMessages(streaming)).length < 2) {
      assert.ok(Date.now() < deadline, 'the streamed reply was never stored');
      await new Promise((r) => setTimeout(r, 200));
    }
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await currentConversationId(), other);
    assert.deepEqual(
      (await rows()).map((r) => r.text),
      ['Hello other', 'Fine.'],
    );
    const texts = await page('window.__listObserver.disconnect(); return window.__listTexts;');
    assert.ok(texts.length > 0);
    assert.ok(texts.every((t) => !/s\d+ /.test(t) && !t.includes('Stream here')), JSON.stringify(texts.slice(0, 5)));
    assert.equal(await page('return window.__chat.textArea().disabled;'), false);
    await waitForTitle(streaming);
  });
  // Seeded straight into the database: 400 messages, short questions and
  // long answers with a table and code, so that real row heights differ
  // from the estimate used for rows not drawn yet.
  test('a long conversation opens at its newest message, keeps the text in view while scrolling up, and jumps back to the end to send', async () => {
    const id = 'long-e2e';
    const count = 400;
    const file = databaseFile(app.dataHome);
    const now = Math.floor(Date.now() / 1000);
    sql(file, `INSERT INTO conversations (id, title, created_at, updated_at) VALUES ('${id}', 'Long one', ${now - 5000}, ${now - 5000})`);
    const answer = 'Here is the plan:\\n\\n| step | owner |\\n|---|---|\\n| draft | ann |\\n| review | bo |\\n\\n```ts\\nconst total = a + b;\\nexport { total };\\n```\\n\\nDone.';
    const values = [];
    for (let i = 0; i < count; i++) {
      const content = i % 2 === 0 ? `Question ${i}` : `Answer ${i}. ${answer}`;
      values.push(`('${id}-${i}', '${id}', '${i % 2 === 0 ? 'user' : 'assistant'}', replace('${content}', '\\n', char(10)), ${now - 5000 + i})`);
    }
    sql(file, `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ${values.join(', ')}`);
    await page('window.__beforeReload = true; location.reload(); return true;');
    await app.waitFor('return !window.__beforeReload && typeof window.quillo === "object" && !!document.querySelector("[data-testid=conversation-title]");');
    await page(PAGE_HELPERS);

    await openMenuAndDo(`document.querySelector('[data-conversation-id="${id}"] button').click(); return true;`);
    // Geometry of a row against the scrolled list, in CSS pixels.
    const where = `
      const list = document.querySelector('[data-testid="message-list"]');
      const box = (rowId) => {
        const row = list.querySelector('li[data-message-id="' + rowId + '"]');
        if (!row) return null;
        const r = row.getBoundingClientRect(), v = list.getBoundingClientRect();
        return { top: r.top - v.top, bottom: r.bottom - v.top, view: v.height };
      };`;
    await app.waitFor(`${where} const b = box("${id}-${count - 1}"); return !!b && b.bottom <= b.view + 1 && b.bottom > 0;`, { timeout: 15000 });
    const opened = await page(`${where}
      return { drawn: list.querySelectorAll('li[data-role]').length, atEnd: list.scrollHeight - list.scrollTop - list.clientHeight };`);
    assert.ok(opened.drawn < 60, `only rows near the view are drawn, not ${opened.drawn}`);
    assert.ok(opened.atEnd <= 2, `opened at the end (${opened.atEnd} px left below)`);

    // Half-way up, the row at the top of the view must stay where the
    // scroll puts it while the rows drawn above it get their real heights.
    await page(`document.querySelector('[data-testid="message-list"]').scrollTop /= 2; return true;`);
    // The rows drawn by the jump are measured over the next frames, each
    // measurement moving the scroll position by what it changed above the
    // row in view: read the row once two readings agree.
    let reading;
    for (const settleBy = Date.now() + 10000; ; ) {
      await new Promise((r) => setTimeout(r, 300));
      const now = await page(`${where}
        const rows = [...list.querySelectorAll('li[data-role]')];
        const row = rows.find((li) => li.getBoundingClientRect().top >= list.getBoundingClientRect().top);
        return { id: row.dataset.messageId, top: box(row.dataset.messageId).top };`);
      if (reading && now.id === reading.id && Math.abs(now.top - reading.top) <= 1) break;
      assert.ok(Date.now() < settleBy, `the list never settled (${JSON.stringify(now)})`);
      reading = now;
    }
    for (const step of [300, 300, 300]) {
      await page(`document.querySelector('[data-testid="message-list"]').scrollTop -= ${step}; return true;`);
      await new Promise((r) => setTimeout(r, 300));
      const moved = await page(`${where} return box(arguments[0]);`, reading.id);
      assert.ok(moved, `row ${reading.id} still drawn`);
      reading.top += step;
      assert.ok(Math.abs(moved.top - reading.top) <= 2, `row ${reading.id} at ${moved.top}, expected ${reading.top}`);
    }

    // All the way up: the first message, and no longer the newest.
    const deadline = Date.now() + 20000;
    for (;;) {
      const top = await page(`${where} const list2 = list; list2.scrollTop = 0; return { first: box("${id}-0"), last: box("${id}-${count - 1}"), scrollTop: list2.scrollTop };`);
      if (top.first && top.first.top >= 0 && top.scrollTop === 0) {
        assert.equal(top.last, null, 'the newest row is no longer drawn');
        break;
      }
      assert.ok(Date.now() < deadline, 'never reached the first message');
      await new Promise((r) => setTimeout(r, 100));
    }

    // Sending from the top: the list goes to its end and the streamed reply stays in view.
    await fake.script({ queue: { [CHAT]: [{ stream: ['Streamed ', 'into ', 'a ', 'long ', 'one.'], chunk_delay_ms: 60 }] } });
    await sendByEnter('One more question');
    await app.waitFor(`${where}
      // The reply's row, streaming or already stored under its own id: the
      // stream is short, and a slow machine may first look after it ended.
      const replies = list.querySelectorAll('li[data-role="assistant"]');
      const row = replies[replies.length - 1];
      if (!row || !row.textContent.includes('long one.')) return false;
      const b = box(row.dataset.messageId);
      return b.bottom <= b.view + 1 && b.top >= 0;`, { timeout: 15000 });
    await app.waitFor(`const r = window.__chat.rows(); return r.length > 0 && r[r.length - 1].text.includes('long one.') && !r[r.length - 1].id.startsWith('temp-');`, { timeout: 15000 });
    await app.waitFor(`${where} return list.scrollHeight - list.scrollTop - list.clientHeight <= 2;`);
    const stored = await storedMessages(id);
    assert.equal(stored.length, count + 2);
    assert.deepEqual(stored.slice(-2), [['user', 'One more question'], ['assistant', 'Streamed into a long one.']]);
  });
});

describe('the chat view without a key', () => {
  let fake;
  let app;

  before(async () => {
    fake = await FakeOpenAI.start();
    app = await App.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
    await app.session.execute(PAGE_HELPERS);
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
  });

  test('sending asks for the key and opens the settings dialog', async () => {
    await app.session.execute('window.__chat.type("Hello?"); window.__chat.button("Send message (Ctrl + Enter)").click(); return true;');
    await app.waitFor('return window.__chat.banner()?.startsWith("Please configure your OpenAI API key in Settings");');
    assert.equal(
      await app.session.execute('return !!document.querySelector("[role=dialog][aria-modal=true]");'),
      true,
      'the settings dialog is not open',
    );
    assert.deepEqual(await app.session.execute('return window.__chat.rows();'), []);
    // The conversation was created for the message; nothing was stored in it.
    const [created] = (await app.invoke('get_conversations', {})).value;
    assert.equal(created.title, 'New Conversation');
    assert.deepEqual((await app.invoke('get_messages', { conversationId: created.id })).value, []);
    assert.deepEqual(await fake.requests(), []);
  });
});
