// The memory commands through the real window, against the fake OpenAI
// provider that the app reaches through QUILLO_OPENAI_BASE_URL: summaries in
// the transcript's language, the stored blob, the chain of memories, every
// precondition text, and the editing commands.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';

import { App, databaseFile, sql } from './lib/app.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';

const KEY = 'sk-e2e-memory-0123456789abcdef';
const CHAT = '/v1/chat/completions';
const EMBEDDINGS = '/v1/embeddings';
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const TAIL =
  ' Focus on the key topics, decisions, and important information that should be remembered. Be specific and factual.\n\nConversation:\n';

const PROMPTS = {
  English: {
    system:
      'You are an expert assistant at extracting key information. Your mission: identify and capture ONLY actionable items, decisions made, precise numbers, and important facts from a conversation. You must ALWAYS respond in English.',
    user: [
      'CRITICAL: You MUST write ENTIRELY in ENGLISH. Do NOT use other languages.',
      '',
      'Extract the key points from this conversation in a structured and precise way:',
      '- Decisions made and their justifications',
      '- Numbers, prices, dates, and precise data mentioned',
      '- Actions to take or next steps',
      '- Technical points or important insights',
      '- Crucial facts to remember',
      '',
      'IMPORTANT: Be PRECISE, include all specific details (names, numbers, dates). Avoid generalities.',
    ].join('\n'),
  },
  Spanish: {
    system:
      'Eres un asistente experto en extraer información clave. Tu misión: identificar y capturar ÚNICAMENTE elementos accionables, decisiones tomadas, cifras precisas y hechos importantes de una conversación. SIEMPRE debes responder en español.',
    user: [
      'CRÍTICO: DEBES escribir COMPLETAMENTE en ESPAÑOL. NO uses inglés.',
      '',
      'Extrae los puntos clave de esta conversación de manera estructurada y precisa:',
      '- Decisiones tomadas y sus justificaciones',
      '- Cifras, precios, fechas y datos precisos mencionados',
      '- Acciones a realizar o próximos pasos',
      '- Puntos técnicos o insights importantes',
      '- Hechos cruciales para recordar',
      '',
      'IMPORTANTE: Sé PRECISO, incluye todos los detalles específicos (nombres, números, fechas). Evita generalidades.',
    ].join('\n'),
  },
  French: {
    system:
      "Tu es un assistant expert en extraction d'informations clés. Ta mission : identifier et capturer UNIQUEMENT les éléments actionnables, décisions prises, chiffres précis, et faits importants d'une conversation. Tu dois TOUJOURS répondre en français.",
    user: [
      "CRITIQUE : Tu DOIS écrire ENTIÈREMENT en FRANÇAIS. N'utilise PAS l'anglais.",
      '',
      'Extrais les points clés de cette conversation de manière structurée et précise :',
      '- Décisions prises et leurs justifications',
      '- Chiffres, prix, dates et données précises mentionnés',
      '- Actions à faire ou prochaines étapes',
      '- Points techniques ou insights importants',
      '- Faits cruciaux à retenir',
      '',
      'IMPORTANT : Sois PRÉCIS, inclus tous les détails spécifiques (noms, nombres, dates). Évite les généralités.',
    ].join('\n'),
  },
};

// The embedding blob: n as u64 little-endian, then the floats little-endian.
function blobHex(values) {
  const bytes = Buffer.alloc(8 + 4 * values.length);
  bytes.writeBigUInt64LE(BigInt(values.length), 0);
  values.forEach((v, i) => bytes.writeFloatLE(v, 8 + 4 * i));
  return bytes.toString('hex').toUpperCase();
}

describe('memory commands', () => {
  let fake;
  let app;
  let file;
  let timestamp = 1000;

  async function conversation(title = 'memories') {
    return (await app.invoke('create_conversation', { title })).value.id;
  }

  // Messages alternate user/assistant; every one gets its own second.
  function addMessages(conversationId, contents, firstRole = 'user') {
    const roles = firstRole === 'user' ? ['user', 'assistant'] : ['assistant', 'user'];
    const rows = contents.map((content, i) => {
      timestamp += 1;
      const id = `msg-${conversationId.slice(0, 8)}-${timestamp}`;
      return `('${id}', '${conversationId}', '${roles[i % 2]}', '${content.replaceAll("'", "''")}', ${timestamp})`;
    });
    sql(file, `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ${rows.join(', ')}`);
  }

  function answer(summary, embedding = [0.5, -1, 0.25]) {
    return fake.script({ queue: { [CHAT]: [{ chat: summary }], [EMBEDDINGS]: [{ embedding }] } });
  }

  const generate = (conversationId) => app.invoke('generate_memory', { conversationId });

  before(async () => {
    fake = await FakeOpenAI.start();
    app = await App.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
    file = databaseFile(app.dataHome);
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
  });
  beforeEach(async () => {
    await fake.script({ reset: true, accepted_keys: [KEY] });
  });

  test('without a saved key the provider commands say so before anything else', async () => {
    const id = await conversation();
    addMessages(id, ['one', 'two']);
    assert.deepEqual(await generate(id), { ok: false, error: 'No API key configured' });
    assert.deepEqual(await app.invoke('update_memory', { id: 'any', content: 'text' }), {
      ok: false,
      error: 'No API key configured',
    });
    assert.deepEqual(await fake.requests(), []);

    assert.deepEqual(await app.invoke('save_api_key', { provider: 'openai', key: KEY }), { ok: true, value: null });
  });

  test('generate_memory sends the exact prompts for English, French and Spanish transcripts', async () => {
    const cases = [
      ['English', ['Book the 9:15 train to Leeds.', 'Booked: coach C, seat 42.']],
      ['French', ['We stayed at Costa de la Luz in June.', 'Lovely! How was the weather?']],
      ['French', ['Je pense prendre le train.', 'Bonne idée.']],
      ['Spanish', ['Hola, ¿qué tal?', 'Muy bien, gracias.']],
    ];
    for (const [language, messages] of cases) {
      await fake.script({ reset: true, accepted_keys: [KEY] });
      const id = await conversation(language);
      addMessages(id, messages);
      const summary = `Summary in ${language}`;
      await answer(summary);

      const made = await generate(id);
      assert.equal(made.ok, true, JSON.stringify(made));
      const [chat] = await fake.requests(CHAT);
      assert.equal(chat.headers.authorization, `Bearer ${KEY}`);
      assert.equal(
        chat.body,
        JSON.stringify({
          model: 'gpt-4o-mini',
          messages: [
            { role: 'system', content: PROMPTS[language].system },
            {
              role: 'user',
              content: `${PROMPTS[language].user}${TAIL}user: ${messages[0]}\nassistant: ${messages[1]}`,
            },
          ],
        }),
        `${language}: ${messages[0]}`,
      );
      const [embedding] = await fake.requests(EMBEDDINGS);
      assert.equal(embedding.body, JSON.stringify({ model: 'text-embedding-3-small', input: summary }));

      const memory = made.value;
      assert.deepEqual(Object.keys(memory), [
        'id', 'content', 'embedding', 'source_message_id', 'conversation_id', 'created_at', 'last_message_index', 'is_active',
        'to_review',
      ]);
      assert.match(memory.id, UUID);
      assert.equal(memory.content, summary);
      assert.equal(memory.source_message_id, null);
      assert.equal(memory.conversation_id, id);
      assert.equal(memory.last_message_index, 1);
      assert.equal(memory.is_active, true);
      assert.equal(memory.to_review, false);
      assert.equal(memory.embedding.length, 8 + 4 * 3);
      assert.deepEqual(sql(file, `SELECT hex(embedding) AS hex, length(embedding) AS size FROM memories WHERE id = '${memory.id}'`), [
        { hex: blobHex([0.5, -1, 0.25]), size: 20 },
      ]);
    }

    const output = app.output();
    assert.ok(!output.includes(KEY), 'the output holds the key');
    assert.ok(output.includes('[DEBUG] Full mode: no previous memory, processing all 2 messages\n'));
    assert.ok(output.includes('[DEBUG] Summary generated: Summary in Spanish...\n'));
    assert.ok(output.includes('[DEBUG] Embedding generated (3 dimensions)\n'));
  });

  test('runs follow the chain of memories and answer each precondition text', async () => {
    const empty = await conversation();
    assert.deepEqual(await generate(empty), { ok: false, error: 'Not enough messages to generate a memory' });
    const single = await conversation();
    addMessages(single, ['alone']);
    assert.deepEqual(await generate(single), { ok: false, error: 'Not enough messages to generate a memory' });

    const id = await conversation();
    addMessages(id, ['m0', 'm1']);
    await answer('first');
    const first = await generate(id);
    assert.equal(first.value.last_message_index, 1);

    addMessages(id, ['m2', 'm3']);
    await answer('second');
    const second = await generate(id);
    assert.equal(second.value.last_message_index, 3);
    const chats = await fake.requests(CHAT);
    assert.ok(chats[1].json.messages[1].content.endsWith(`${TAIL}user: m2\nassistant: m3`));
    const output = app.output();
    assert.ok(output.includes(`[DEBUG] Generating memory for conversation: ${id}\n`));
    assert.ok(output.includes('[DEBUG] Incremental mode: processing messages from index 2 to 3\n'));
    assert.ok(output.includes('[DEBUG] Memory will cover up to message index: 3\n'));
    assert.ok(output.includes(`[DEBUG] Memory saved with ID: ${second.value.id} (covers messages 0-3)\n`));

    assert.deepEqual(await generate(id), { ok: false, error: 'No new messages since last memory' });
    addMessages(id, ['m4']);
    assert.deepEqual(await generate(id), { ok: false, error: 'Not enough new messages to generate a memory' });
    assert.equal((await fake.requests(CHAT)).length, 2, 'failed preconditions send nothing');

    // Deleting the newest memory leaves its stretch covered: m2 and m3 are
    // not condensed again, m4 alone is not enough.
    assert.deepEqual(await app.invoke('delete_memory', { id: second.value.id }), { ok: true, value: null });
    assert.deepEqual(await generate(id), { ok: false, error: 'Not enough new messages to generate a memory' });
    addMessages(id, ['m5'], 'assistant');
    await answer('second again');
    const again = await generate(id);
    assert.equal(again.value.last_message_index, 5);
    const [, , third] = await fake.requests(CHAT);
    assert.ok(third.json.messages[1].content.endsWith(`${TAIL}user: m4\nassistant: m5`));

    // A refused summary stores nothing.
    addMessages(id, ['m6', 'm7'], 'assistant');
    await fake.script({
      queue: { [CHAT]: [{ status: 500, error: { message: 'The server had an error.', type: 'server_error' } }] },
    });
    const failed = await generate(id);
    assert.equal(failed.ok, false);
    assert.match(failed.error, /^Failed to generate summary: /);
    assert.deepEqual((await app.invoke('get_memories', { conversationId: id })).value.map((m) => m.content), [
      'first',
      'second again',
    ]);
  });

  test('update, toggle, delete, list and count behave as the memory panel expects', async () => {
    const id = await conversation();
    const other = await conversation();
    addMessages(id, ['a', 'b']);
    addMessages(other, ['c', 'd']);
    await answer('Tea with milk');
    const tea = (await generate(id)).value;
    await answer('Elsewhere');
    await generate(other);
    const before = (await app.invoke('get_memory_count', {})).value;
    assert.ok(before >= 2);

    // Set, not flip: false twice stays false; an unknown id is accepted.
    for (const isActive of [false, false]) {
      assert.deepEqual(await app.invoke('toggle_memory_active', { id: tea.id, isActive }), { ok: true, value: null });
    }
    assert.deepEqual(await app.invoke('toggle_memory_active', { id: 'nobody', isActive: true }), { ok: true, value: null });
    let listed = (await app.invoke('get_memories', { conversationId: id })).value;
    assert.deepEqual(listed, [{ ...tea, is_active: false }]);

    await fake.script({ queue: { [EMBEDDINGS]: [{ embedding: [1, 0] }] } });
    const content = ' Tea without milk\n';
    assert.deepEqual(await app.invoke('update_memory', { id: tea.id, content }), { ok: true, value: null });
    const [embedding] = (await fake.requests(EMBEDDINGS)).slice(-1);
    assert.equal(embedding.body, JSON.stringify({ model: 'text-embedding-3-small', input: content }));
    listed = (await app.invoke('get_memories', { conversationId: id })).value;
    assert.equal(listed.length, 1);
    assert.deepEqual(listed[0], { ...tea, content, embedding: [...Buffer.from(blobHex([1, 0]), 'hex')], is_active: false });
    const output = app.output();
    assert.ok(output.includes(`[MEMORY-UPDATE] Updating memory ${tea.id} with new content\n`));
    assert.ok(output.includes('[MEMORY-UPDATE] Generated new embedding (2 dimensions)\n'));
    assert.ok(output.includes('[MEMORY-UPDATE] Memory updated successfully with new embedding\n'));

    await fake.script({
      queue: { [EMBEDDINGS]: [{ status: 400, error: { message: 'Invalid input.', type: 'invalid_request_error' } }] },
    });
    assert.deepEqual(await app.invoke('update_memory', { id: tea.id, content: 'changed' }), {
      ok: false,
      error: 'Failed to generate embedding: Invalid input.',
    });
    assert.deepEqual((await app.invoke('get_memories', { conversationId: id })).value, listed);

    assert.deepEqual(await app.invoke('delete_memory', { id: tea.id }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('delete_memory', { id: tea.id }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('get_memories', { conversationId: id }), { ok: true, value: [] });
    assert.deepEqual(await app.invoke('get_memory_count', {}), { ok: true, value: before - 1 });
  });
});
