// Streamed turns and automatic titles through the real window, against the
// fake OpenAI provider that the app reaches through QUILLO_OPENAI_BASE_URL.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { App, databaseFile, sql } from './lib/app.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';

const KEY = 'sk-e2e-chat-5c0ffee1234567';
const CHAT = '/v1/chat/completions';
const EMBEDDINGS = '/v1/embeddings';
const TITLE_SYSTEM = 'You generate short conversation titles.';
const RATE_LIMIT_TEXT =
  '⚠️ OpenAI Rate Limit: Too many requests. Please wait 1-2 minutes and try again. Check your usage at platform.openai.com/usage';

const isTitleRequest = (request) => JSON.parse(request.body).messages[0].content === TITLE_SYSTEM;

describe('message turns', () => {
  let fake;
  let app;

  // What a page listener on window.quillo.listen received since the last
  // call, as [event, payload text] pairs; the text keeps member order.
  async function takeEvents() {
    const text = await app.session.execute('const seen = window.__chatEvents; window.__chatEvents = []; return JSON.stringify(seen);');
    return JSON.parse(text);
  }

  async function newConversation(title) {
    const created = await app.invoke('create_conversation', { title });
    assert.equal(created.ok, true, JSON.stringify(created));
    return created.value.id;
  }

  before(async () => {
    fake = await FakeOpenAI.start();
    app = await App.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
    assert.deepEqual(await app.invoke('save_api_key', { provider: 'openai', key: ` ${KEY}\n` }), { ok: true, value: null });
    await app.session.execute(`
      window.__chatEvents = [];
      for (const name of ['stream_chunk', 'stream_end', 'stream_error']) {
        window.quillo.listen(name, (payload) => window.__chatEvents.push([name, JSON.stringify(payload)]));
      }
      return true;`);
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
  });
  beforeEach(async () => {
    // Title jobs of earlier tests may still ask; they get the default.
    await fake.script({
      reset: true,
      accepted_keys: [KEY],
      defaults: { [EMBEDDINGS]: { embedding: [0.25, 0.5, 0.75] }, [CHAT]: { chat: '"Stored Title"' } },
    });
    await takeEvents();
  });

  test('a page listener gets every stream_chunk in order, then stream_end, and the messages are stored', async () => {
    const id = await newConversation('New chat');
    await fake.script({ queue: { [CHAT]: [{ stream: ['Hel', 'lo', '', ' there', '!'] }] } });

    assert.deepEqual(await app.invoke('send_message_streaming', { conversationId: id, message: 'Greet me', model: 'gpt-4o' }), {
      ok: true,
      value: null,
    });

    const chunk = (text) => ['stream_chunk', JSON.stringify({ conversation_id: id, chunk: text })];
    assert.deepEqual(await takeEvents(), [
      chunk(''), // the provider's role chunk carries empty content
      chunk('Hel'),
      chunk('lo'),
      chunk(''),
      chunk(' there'),
      chunk('!'),
      ['stream_end', JSON.stringify({ conversation_id: id, full_response: 'Hello there!' })],
    ]);

    const stored = await app.invoke('get_messages', { conversationId: id });
    assert.deepEqual(
      stored.value.map((m) => [m.role, m.content]),
      [
        ['user', 'Greet me'],
        ['assistant', 'Hello there!'],
      ],
    );

    const [embedding] = await fake.requests(EMBEDDINGS);
    assert.equal(JSON.parse(embedding.body).input, 'Greet me');
    const [turn] = (await fake.requests(CHAT)).filter((r) => !isTitleRequest(r));
    assert.equal(turn.headers.authorization, `Bearer ${KEY}`);
    assert.deepEqual(JSON.parse(turn.body), {
      model: 'gpt-4o',
      messages: [
        {
          role: 'system',
          content: 'You are Quillo AI, an intelligent assistant with perfect memory. You remember everything from past conversations.',
        },
        { role: 'user', content: 'Greet me' },
      ],
      stream: true,
    });
  });

  test('a rate-limited stream sends one stream_error and stores only the user message', async () => {
    const id = await newConversation('New chat');
    await fake.script({
      queue: { [CHAT]: [{ status: 429, error: { message: 'Rate limit reached', type: 'requests', code: 'rate_limit_exceeded' } }] },
    });

    assert.deepEqual(await app.invoke('send_message_streaming', { conversationId: id, message: 'Hi', model: 'gpt-4o' }), {
      ok: false,
      error: RATE_LIMIT_TEXT,
    });
    assert.deepEqual(await takeEvents(), [['stream_error', JSON.stringify({ conversation_id: id, error: RATE_LIMIT_TEXT })]]);
    const stored = await app.invoke('get_messages', { conversationId: id });
    assert.deepEqual(
      stored.value.map((m) => [m.role, m.content]),
      [['user', 'Hi']],
    );
    assert.ok(app.output().includes('[STREAM ERROR] Stream error: Invalid status code: 429 Too Many Requests\n'));
  });

  test("a conversation's title changes after its first exchange", async () => {
    const id = await newConversation('New chat');
    await fake.script({ queue: { [CHAT]: [{ stream: ['Sure.'] }] } });
    const started = Date.now();
    assert.equal((await app.invoke('send_message_streaming', { conversationId: id, message: 'Plan my week', model: 'gpt-4o' })).ok, true);

    // The job waits 5 s, then asks for a title and stores it cleaned.
    const titleOf = async () => (await app.invoke('get_conversations', {})).value.find((c) => c.id === id)?.title;
    const deadline = Date.now() + 20000;
    while ((await titleOf()) !== 'Stored Title') {
      assert.ok(Date.now() < deadline, 'the title never changed');
      await new Promise((r) => setTimeout(r, 250));
    }
    assert.ok(Date.now() - started >= 5000, 'the title came before the job delay');
    const asked = (await fake.requests(CHAT)).filter(isTitleRequest);
    assert.ok(asked.some((r) => JSON.parse(r.body).messages[1].content.endsWith('\n\nMessage: Plan my week')));

    const output = app.output();
    assert.ok(output.includes('[AUTO-TITLE] Generating title for first exchange\n'));
    assert.ok(output.includes('[AUTO-TITLE] Generated: Stored Title\n'));
    assert.ok(!output.includes(KEY), 'the output holds the key');
    assert.ok(!output.includes(KEY.slice(3)), 'the output holds part of the key');
  });
  test('the automatic memory is made after the 20th message', async () => {
    const id = await newConversation('Long chat');
    // Eighteen earlier messages, written straight into the file (older
    // seconds, alternating roles); the streamed turn adds the 19th and 20th.
    const file = databaseFile(app.dataHome);
    const now = Math.floor(Date.now() / 1000);
    const rows = [];
    for (let i = 0; i < 18; i++) {
      const role = i % 2 === 0 ? 'user' : 'assistant';
      rows.push(`('seed-${i}', '${id}', '${role}', 'Seed message ${i} about sailing', ${now - 100 + i})`);
    }
    sql(file, `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ${rows.join(', ')}`);

    await fake.script({
      defaults: { [CHAT]: { chat: 'The user sails every weekend.' }, [EMBEDDINGS]: { embedding: [0.5, -0.25, 1.0] } },
      queue: { [CHAT]: [{ stream: ['Fair winds.'] }] },
    });
    const started = Date.now();
    const turn = await app.invoke('send_message_streaming', { conversationId: id, message: 'Any tips?', model: 'gpt-4o' });
    assert.equal(turn.ok, true, JSON.stringify(turn));
    assert.equal((await app.invoke('get_messages', { conversationId: id })).value.length, 20);

    // The job waits 10 s, then summarises messages 0..19 and stores one memory.
    let memories = [];
    const deadline = Date.now() + 30000;
    while (memories.length === 0) {
      assert.ok(Date.now() < deadline, 'no automatic memory appeared');
      await new Promise((r) => setTimeout(r, 500));
      memories = (await app.invoke('get_memories', { conversationId: id })).value;
    }
    assert.ok(Date.now() - started >= 10000, 'the memory came before the job delay');
    assert.equal(memories.length, 1);
    assert.equal(memories[0].content, 'The user sails every weekend.');
    assert.equal(memories[0].last_message_index, 19);
    assert.equal(memories[0].conversation_id, id);
    assert.equal(memories[0].is_active, true);
    // 8-byte little-endian count, then the three floats.
    const blob = Buffer.from(memories[0].embedding);
    assert.equal(blob.length, 8 + 4 * 3);
    assert.equal(blob.readBigUInt64LE(0), 3n);
    assert.deepEqual([blob.readFloatLE(8), blob.readFloatLE(12), blob.readFloatLE(16)], [0.5, -0.25, 1.0]);

    const summaries = (await fake.requests(CHAT)).filter((r) => {
      const body = JSON.parse(r.body);
      return !body.stream && !isTitleRequest(r);
    });
    assert.equal(summaries.length, 1);
    const transcript = JSON.parse(summaries[0].body).messages.map((m) => m.content).join('\n');
    assert.ok(transcript.includes('Seed message 0 about sailing'));
    assert.ok(transcript.includes('Any tips?'));
    assert.ok(app.output().includes('[AUTO-MEMORY] '), 'the job logged its outcome');
  });
});
