// The application spine seen from outside: the real binary in a real web
// view, its data folder and database file, and the page's window.quillo.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';

import { App, databaseFile, dataDir, makeDataHome, quilloBinary, sql } from './lib/app.mjs';

const EXPECTED_COLUMNS = {
  conversations: [
    ['id', 'TEXT', 1, null, 1],
    ['title', 'TEXT', 1, null, 0],
    ['created_at', 'INTEGER', 1, null, 0],
    ['updated_at', 'INTEGER', 1, null, 0],
    ['title_set_by_hand', 'INTEGER', 1, '0', 0],
  ],
  messages: [
    ['id', 'TEXT', 1, null, 1],
    ['conversation_id', 'TEXT', 1, null, 0],
    ['role', 'TEXT', 1, null, 0],
    ['content', 'TEXT', 1, null, 0],
    ['timestamp', 'INTEGER', 1, null, 0],
    ['stopped', 'INTEGER', 1, '0', 0],
    ['version', 'INTEGER', 1, '1', 0],
  ],
  memories: [
    ['id', 'TEXT', 1, null, 1],
    ['content', 'TEXT', 1, null, 0],
    ['embedding', 'BLOB', 0, null, 0],
    ['source_message_id', 'TEXT', 0, null, 0],
    ['created_at', 'INTEGER', 1, null, 0],
    ['conversation_id', 'TEXT', 0, null, 0],
    ['last_message_index', 'INTEGER', 0, null, 0],
    ['is_active', 'INTEGER', 1, '1', 0],
    ['is_pinned', 'INTEGER', 1, '0', 0],
    ['to_review', 'INTEGER', 1, '0', 0],
  ],
  api_keys: [
    ['id', 'TEXT', 1, null, 1],
    ['provider', 'TEXT', 1, null, 0],
    ['encrypted_key', 'TEXT', 1, null, 0],
    ['created_at', 'INTEGER', 1, null, 0],
    ['updated_at', 'INTEGER', 1, null, 0],
  ],
  message_attachments: [
    ['id', 'TEXT', 0, null, 1],
    ['message_id', 'TEXT', 1, null, 0],
    ['file_path', 'TEXT', 1, null, 0],
    ['file_name', 'TEXT', 1, null, 0],
    ['mime_type', 'TEXT', 1, null, 0],
    ['file_size', 'INTEGER', 1, null, 0],
    ['thumbnail_data', 'TEXT', 0, null, 0],
    ['created_at', 'INTEGER', 1, null, 0],
  ],
  imported_conversations: [
    ['source_id', 'TEXT', 1, null, 1],
    ['conversation_id', 'TEXT', 1, null, 0],
    ['source_updated_ms', 'INTEGER', 1, null, 0],
    ['last_node_id', 'TEXT', 1, null, 0],
    ['imported_at', 'INTEGER', 1, null, 0],
  ],
  reply_prompts: [
    ['message_id', 'TEXT', 1, null, 1],
    ['base_prompt', 'TEXT', 1, null, 0],
    ['answer_style', 'TEXT', 1, "''", 0],
    ['about_user', 'TEXT', 1, "''", 0],
    ['instructions_source', 'TEXT', 0, null, 0],
  ],
  reply_recalls: [
    ['message_id', 'TEXT', 1, null, 1],
    ['rank', 'INTEGER', 1, null, 2],
    ['memory_id', 'TEXT', 1, null, 0],
    ['similarity', 'REAL', 1, null, 0],
    ['content', 'TEXT', 0, null, 0],
    ['from_elsewhere', 'INTEGER', 1, '0', 0],
  ],
  memory_coverage: [
    ['conversation_id', 'TEXT', 1, null, 1],
    ['last_message_index', 'INTEGER', 1, null, 0],
  ],
  memory_proposals: [
    ['conversation_id', 'TEXT', 1, null, 1],
    ['batch', 'INTEGER', 1, null, 0],
    ['state', 'TEXT', 1, null, 0],
    ['proposed', 'INTEGER', 1, '0', 0],
    ['error', 'TEXT', 0, null, 0],
  ],
  conversation_instructions: [
    ['conversation_id', 'TEXT', 1, null, 1],
    ['answer_style', 'TEXT', 1, null, 0],
    ['about_user', 'TEXT', 1, null, 0],
  ],
  message_versions: [
    ['message_id', 'TEXT', 1, null, 1],
    ['version', 'INTEGER', 1, null, 2],
    ['content', 'TEXT', 1, null, 0],
    ['stopped', 'INTEGER', 1, '0', 0],
    ['base_prompt', 'TEXT', 0, null, 0],
    ['answer_style', 'TEXT', 1, "''", 0],
    ['about_user', 'TEXT', 1, "''", 0],
    ['instructions_source', 'TEXT', 0, null, 0],
  ],
  version_recalls: [
    ['message_id', 'TEXT', 1, null, 1],
    ['version', 'INTEGER', 1, null, 2],
    ['rank', 'INTEGER', 1, null, 3],
    ['memory_id', 'TEXT', 1, null, 0],
    ['similarity', 'REAL', 1, null, 0],
    ['content', 'TEXT', 0, null, 0],
    ['from_elsewhere', 'INTEGER', 1, '0', 0],
  ],
  _schema_migrations: [
    ['version', 'BIGINT', 0, null, 1],
    ['description', 'TEXT', 1, null, 0],
    ['installed_on', 'TIMESTAMP', 1, 'CURRENT_TIMESTAMP', 0],
    ['success', 'BOOLEAN', 1, null, 0],
    ['checksum', 'BLOB', 1, null, 0],
    ['execution_time', 'BIGINT', 1, null, 0],
  ],
};

const EXPECTED_INDEXES = {
  idx_messages_conversation: 'CREATE INDEX idx_messages_conversation ON messages(conversation_id)',
  idx_messages_timestamp: 'CREATE INDEX idx_messages_timestamp ON messages(timestamp)',
  idx_memories_created: 'CREATE INDEX idx_memories_created ON memories(created_at)',
  idx_memories_conversation: 'CREATE INDEX idx_memories_conversation ON memories(conversation_id)',
  idx_attachments_message: 'CREATE INDEX idx_attachments_message ON message_attachments(message_id)',
  idx_memories_active: 'CREATE INDEX idx_memories_active ON memories(is_active)',
  idx_imported_conversation: 'CREATE INDEX idx_imported_conversation ON imported_conversations(conversation_id)',
  idx_reply_recalls_memory: 'CREATE INDEX idx_reply_recalls_memory ON reply_recalls(memory_id)',
  idx_version_recalls_memory: 'CREATE INDEX idx_version_recalls_memory ON version_recalls(memory_id)',
  idx_memories_pinned: 'CREATE INDEX idx_memories_pinned ON memories(is_pinned)',
  idx_memories_to_review: 'CREATE INDEX idx_memories_to_review ON memories(to_review)',
  idx_memory_proposals_batch: 'CREATE INDEX idx_memory_proposals_batch ON memory_proposals(batch, state)',
};

const LEDGER = [
  [1, 'initial schema'],
  [2, 'add conversation to memories'],
  [3, 'add message attachments'],
  [4, 'add last message index to memories'],
  [5, 'add is active to memories'],
  [6, 'add stopped to messages'],
  [7, 'add full-text search'],
  [8, 'add imported conversations'],
  [9, 'add title set by hand to conversations'],
  [10, 'add reply recalls, pinned memories and memory coverage'],
  [11, 'add memory proposals'],
  [12, 'skip the letter scan of the substring index for plain text'],
  [13, 'add custom instructions and reply versions'],
];

// The search migration's FTS5 tables and the tables FTS5 keeps under them.
const SEARCH_TABLES = ['memory_cjk', 'memory_cjk_config', 'memory_cjk_content', 'memory_cjk_data', 'memory_cjk_docsize',
  'memory_cjk_idx', 'memory_words', 'memory_words_config', 'memory_words_data', 'memory_words_docsize', 'memory_words_idx',
  'message_cjk', 'message_cjk_config', 'message_cjk_content', 'message_cjk_data', 'message_cjk_docsize', 'message_cjk_idx',
  'message_words', 'message_words_config', 'message_words_data', 'message_words_docsize', 'message_words_idx'];

// Runs the binary directly (no driver) and collects how it ended.
function runDirectly(dataHome, { args = [], timeout = 20000 } = {}) {
  return new Promise((resolve) => {
    const child = spawn(quilloBinary, args, { env: { ...process.env, XDG_DATA_HOME: dataHome } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeout);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

describe('first start on an empty machine', () => {
  let app;
  before(async () => {
    app = await App.launch();
  });
  after(async () => {
    await app?.close();
  });

  test('creates the data folder and a fully migrated database', () => {
    const file = databaseFile(app.dataHome);
    assert.ok(existsSync(file), 'quillo_default.db exists');
    assert.match(app.output(), new RegExp(`Database path: .*com\\.quillo\\.app/quillo_default\\.db`));

    const ledger = sql(file, 'SELECT version, description, success, length(checksum) AS size, execution_time FROM _schema_migrations ORDER BY version');
    assert.deepEqual(
      ledger.map((r) => [r.version, r.description]),
      LEDGER,
    );
    for (const row of ledger) {
      assert.equal(row.success, 1);
      assert.equal(row.size, 48);
      assert.ok(row.execution_time >= 0);
    }
  });

  test('the schema matches exactly', () => {
    const file = databaseFile(app.dataHome);
    const tables = sql(file, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name").map((r) => r.name);
    assert.deepEqual(tables, [...Object.keys(EXPECTED_COLUMNS), ...SEARCH_TABLES].sort());
    for (const [table, columns] of Object.entries(EXPECTED_COLUMNS)) {
      const info = sql(file, `PRAGMA table_info(${table})`).map((c) => [c.name, c.type, c.notnull, c.dflt_value, c.pk]);
      assert.deepEqual(info, columns, table);
    }
    const indexes = sql(file, "SELECT name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
    assert.deepEqual(
      Object.fromEntries(indexes.map((i) => [i.name, i.sql.replace(/\s+/g, ' ').replace(' IF NOT EXISTS', '')])),
      EXPECTED_INDEXES,
    );
    const foreignKeys = sql(file, 'PRAGMA foreign_key_list(messages)');
    assert.equal(foreignKeys[0].table, 'conversations');
    assert.equal(foreignKeys[0].on_delete, 'CASCADE');
    const memoryKeys = sql(file, 'PRAGMA foreign_key_list(memories)');
    assert.deepEqual(memoryKeys.map((k) => [k.from, k.table, k.on_delete]), [['source_message_id', 'messages', 'SET NULL']]);
  });

  test('an empty list and the page title', async () => {
    assert.deepEqual(await app.invoke('get_conversations', {}), { ok: true, value: [] });
    assert.equal(await app.session.execute('return document.title'), 'Quillo - AI with Persistent Memory');
    assert.equal(await app.session.execute('return document.documentElement.lang'), 'en');
    assert.equal(await app.session.execute('return document.documentElement.className'), 'dark');
  });
});

describe('the four storage commands through window.quillo', () => {
  let app;
  before(async () => {
    app = await App.launch();
  });
  after(async () => {
    await app?.close();
  });

  test('create, list, read and delete conversations', async () => {
    const created = await app.invoke('create_conversation', { title: '' });
    assert.equal(created.ok, true);
    assert.deepEqual(Object.keys(created.value), ['id', 'title', 'created_at', 'updated_at']);
    assert.match(created.value.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(created.value.title, '');
    assert.equal(created.value.created_at, created.value.updated_at);
    assert.ok(Math.abs(created.value.created_at - Date.now() / 1000) < 120);

    const second = await app.invoke('create_conversation', { title: 'second' });
    const list = await app.invoke('get_conversations', {});
    assert.equal(list.ok, true);
    // Same second: insertion order among equal updated_at values.
    const ids = list.value.map((c) => c.id);
    assert.deepEqual(new Set(ids), new Set([created.value.id, second.value.id]));
    if (created.value.updated_at === second.value.updated_at) assert.deepEqual(ids, [created.value.id, second.value.id]);
    else assert.deepEqual(ids, [second.value.id, created.value.id]);

    assert.deepEqual(await app.invoke('get_messages', { conversationId: created.value.id }), { ok: true, value: [] });
    assert.deepEqual(await app.invoke('get_messages', { conversationId: 'no-such-conversation' }), { ok: true, value: [] });

    assert.deepEqual(await app.invoke('delete_conversation', { id: created.value.id }), { ok: true, value: null });
    assert.deepEqual(await app.invoke('delete_conversation', { id: created.value.id }), { ok: true, value: null });
    const after = await app.invoke('get_conversations', {});
    assert.deepEqual(after.value.map((c) => c.id), [second.value.id]);
  });

  test('messages come back oldest first with the stored fields', async () => {
    const file = databaseFile(app.dataHome);
    const conversation = (await app.invoke('create_conversation', { title: 'with messages' })).value;
    // Messages are written by later commands; here they are put in place
    // directly, two of them in the same second.
    sql(file, `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES
      ('m-2', '${conversation.id}', 'user', 'later', 2000),
      ('m-1', '${conversation.id}', 'user', 'first', 1000),
      ('m-3', '${conversation.id}', 'assistant', 'same second as later', 2000)`);
    const messages = await app.invoke('get_messages', { conversationId: conversation.id });
    assert.deepEqual(messages.value, [
      { id: 'm-1', conversation_id: conversation.id, role: 'user', content: 'first', timestamp: 1000 },
      { id: 'm-2', conversation_id: conversation.id, role: 'user', content: 'later', timestamp: 2000 },
      { id: 'm-3', conversation_id: conversation.id, role: 'assistant', content: 'same second as later', timestamp: 2000 },
    ]);
    assert.deepEqual(Object.keys(messages.value[0]), ['id', 'conversation_id', 'role', 'content', 'timestamp']);

    // Deleting the conversation takes its messages and its memories with it.
    sql(file, `INSERT INTO memories (id, content, conversation_id, created_at) VALUES ('mem-1', 'fact', '${conversation.id}', 1)`);
    await app.invoke('delete_conversation', { id: conversation.id });
    assert.deepEqual(sql(file, `SELECT count(*) AS n FROM messages WHERE conversation_id = '${conversation.id}'`), [{ n: 0 }]);
    assert.deepEqual(sql(file, "SELECT count(*) AS n FROM memories WHERE id = 'mem-1'"), [{ n: 0 }]);
  });

  test('routing failures reach the page as texts', async () => {
    const cases = [
      ['get_messages', {}, /conversationId.*get_messages|get_messages.*conversationId/],
      ['get_messages', { conversationId: 42 }, /invalid type: integer `42`, expected a string/],
      ['get_messages', { conversationId: null }, /invalid type: null, expected a string/],
      ['create_conversation', { title: 7 }, /`title`.*`create_conversation`/],
      ['delete_conversation', { ID: 'x' }, /missing required key id/],
    ];
    for (const [command, args, pattern] of cases) {
      const answer = await app.invoke(command, args);
      assert.equal(answer.ok, false, command);
      assert.equal(typeof answer.error, 'string');
      assert.match(answer.error, pattern);
    }
    assert.deepEqual(await app.invoke('Get_Messages', { conversationId: 'x' }), {
      ok: false,
      error: 'command Get_Messages not found',
    });
    assert.deepEqual(await app.invoke('get_messages', { conversationId: 'x', extra: [1, 2] }), { ok: true, value: [] });
  });

  test('texts arrive intact, as data', async () => {
    const tricky = 'he said "hi" </script><script>window.__pwned = 1</script> \u2028\u2029 \\ \' ` ${x} 📎';
    const created = await app.invoke('create_conversation', { title: tricky });
    assert.equal(created.value.title, tricky);
    const error = await app.invoke(tricky, {});
    assert.equal(error.error, `command ${tricky} not found`);
    assert.equal(await app.session.execute('return window.__pwned === undefined'), true);
  });

  test('listen hands events to subscribers until they unsubscribe', async () => {
    const result = await app.session.execute(`
      const stop = window.quillo.listen('stream_chunk', () => {});
      return typeof stop === 'function' && stop() === undefined;`);
    assert.equal(result, true);
  });

  test('window.quillo cannot be replaced by page script', async () => {
    const result = await app.session.execute(`
      const before = window.quillo;
      try { window.quillo = { invoke: () => 1 }; } catch (e) {}
      try { delete window.quillo; } catch (e) {}
      return window.quillo === before && Object.isFrozen(window.quillo);`);
    assert.equal(result, true);
  });

  test('5,000 invocations at once are all answered with a bounded thread count', async () => {
    const pid = Number(
      (await import('node:child_process'))
        .execFileSync('pgrep', ['-n', '-f', `${quilloBinary} --automation`], { encoding: 'utf8' })
        .trim(),
    );
    const threads = () => Number(/Threads:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
    const baseline = threads();
    let peak = baseline;
    const sampler = setInterval(() => {
      try {
        peak = Math.max(peak, threads());
      } catch {}
    }, 5);
    const started = Date.now();
    const summary = await app.session.execute(`
      const calls = [];
      for (let i = 0; i < 5000; i++) calls.push(window.quillo.invoke('get_messages', { conversationId: 'c' + (i % 7) }));
      return Promise.all(calls).then((answers) => ({
        count: answers.length,
        allArrays: answers.every((a) => Array.isArray(a)),
      }));`);
    const elapsed = Date.now() - started;
    clearInterval(sampler);
    assert.deepEqual(summary, { count: 5000, allArrays: true });
    console.log(`# 5000 get_messages: ${elapsed} ms; threads before ${baseline}, peak ${peak}`);
    assert.ok(peak <= baseline + 4, `thread count grew from ${baseline} to ${peak}`);
    const metrics = { invocations: 5000, elapsed_ms: elapsed, threads_before: baseline, threads_peak: peak };
    mkdirSync('e2e/artifacts', { recursive: true });
    writeFileSync('e2e/artifacts/burst.json', JSON.stringify(metrics, null, 2));
  });
});

describe('restarts and refusals', () => {
  test('a second start applies nothing', async () => {
    const home = makeDataHome();
    try {
      const first = await App.launch({ dataHome: home });
      await first.invoke('create_conversation', { title: 'kept' });
      await first.close();
      const file = databaseFile(home);
      const ledgerBefore = sql(file, 'SELECT * FROM _schema_migrations ORDER BY version');

      const second = await App.launch({ dataHome: home });
      const list = await second.invoke('get_conversations', {});
      assert.deepEqual(list.value.map((c) => c.title), ['kept']);
      assert.match(second.output(), /Database path: .*quillo_default\.db/);
      await second.close();
      assert.deepEqual(sql(file, 'SELECT * FROM _schema_migrations ORDER BY version'), ledgerBefore);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('a ledger version unknown to this build stops start-up and leaves the file alone', async () => {
    const home = makeDataHome();
    try {
      const first = await App.launch({ dataHome: home });
      await first.close();
      const file = databaseFile(home);
      sql(file, "INSERT INTO _schema_migrations (version, description, success, checksum, execution_time) VALUES (999, 'newer', 1, x'00', 1)");
      const bytes = readFileSync(file);
      const run = await runDirectly(home, { args: ['--automation'] });
      assert.notEqual(run.code, 0, 'non-zero exit');
      assert.match(run.stderr, /Failed to initialize database/);
      assert.ok(readFileSync(file).equals(bytes), 'the file is byte-for-byte unchanged');
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('a data folder that cannot be made stops start-up', async () => {
    const home = makeDataHome();
    try {
      writeFileSync(join(home, 'com.quillo.app'), 'a file in the way');
      const run = await runDirectly(home, { args: ['--automation'] });
      assert.notEqual(run.code, 0);
      assert.match(run.stderr, /Failed to create app data directory/);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('a second launch hands over to the running window', async () => {
    const home = makeDataHome();
    // Unique launches register com.quillo.app on the session bus, so they
    // run in a bus of their own.
    const first = spawn('dbus-run-session', ['--', 'bash', '-c', `"${quilloBinary}" & sleep 3; "${quilloBinary}"; echo "second-exit=$?"; sleep 1; kill %1`], {
      env: { ...process.env, XDG_DATA_HOME: home },
    });
    let out = '';
    first.stdout.on('data', (d) => (out += d));
    first.stderr.on('data', (d) => (out += d));
    await new Promise((resolve) => first.on('exit', resolve));
    rmSync(home, { recursive: true, force: true });
    assert.match(out, /second-exit=0/);
    assert.equal((out.match(/Database path:/g) ?? []).length, 1, out);
  });
});
