// The data commands through window.quillo in the real window: attachment
// files go with their conversation, where the data lives, export and clear.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';

import { App, databaseFile, dataDir, makeDataHome, sql } from './lib/app.mjs';

function png() {
  return execFileSync('convert', ['-size', '4x4', 'xc:rgb(10,120,200)', 'png:-']).toString('base64');
}

function attachmentFiles(home) {
  const folder = join(dataDir(home), 'attachments');
  return existsSync(folder) ? readdirSync(folder).sort() : [];
}

// A conversation with one user message holding one saved image.
async function conversationWithImage(app, title) {
  const conversation = (await app.invoke('create_conversation', { title })).value;
  const messageId = `m-${Math.random().toString(16).slice(2)}`;
  sql(
    databaseFile(app.dataHome),
    `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES ('${messageId}', '${conversation.id}', 'user', 'look at ${title}', 1000)`,
  );
  const saved = await app.invoke('save_attachment', { messageId, fileName: `${title}.png`, fileDataBase64: png() });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  return { conversation, attachment: saved.value };
}

describe('data management', () => {
  test('delete, export and clear act on the database and the attachments folder', async () => {
    const home = makeDataHome();
    const app = await App.launch({ dataHome: home });
    try {
      const where = await app.invoke('get_data_dir', {});
      assert.deepEqual(where, {
        ok: true,
        value: { data_dir: dataDir(home), database_file: databaseFile(home) },
      });

      const first = await conversationWithImage(app, 'first');
      const second = await conversationWithImage(app, 'second');
      const fileOf = (a) => a.file_path.replace('attachments/', '');
      assert.deepEqual(attachmentFiles(home), [fileOf(first.attachment), fileOf(second.attachment)].sort());

      // Deleting one conversation removes its image file and only that one.
      assert.deepEqual(await app.invoke('delete_conversation', { id: first.conversation.id }), { ok: true, value: null });
      assert.deepEqual(attachmentFiles(home), [fileOf(second.attachment)]);

      // Export: one file whose content matches the database.
      const target = join(home, 'export.json');
      const exported = await app.invoke('export_all_data', { path: target });
      assert.deepEqual(exported, { ok: true, value: { path: target, conversations: 1, messages: 1 } });
      const document = JSON.parse(readFileSync(target, 'utf8'));
      assert.equal(document.format, 'quillo-export');
      assert.equal(document.version, 1);
      const [row] = sql(databaseFile(home), 'SELECT id, title, created_at, updated_at FROM conversations');
      assert.deepEqual(
        document.conversations.map(({ id, title, created_at, updated_at }) => ({ id, title, created_at, updated_at })),
        [row],
      );
      assert.deepEqual(document.conversations[0].messages[0].attachments, [
        { file_name: 'second.png', mime_type: 'image/png', file_size: second.attachment.file_size },
      ]);
      assert.deepEqual(await app.invoke('export_all_data', { path: 'export.json' }), {
        ok: false,
        error: 'The export path must be an absolute file path: "export.json"',
      });

      // Clear: an empty history and folder, the key row kept.
      sql(databaseFile(home), "INSERT INTO api_keys VALUES ('k', 'openai', 'sk-plain', 1, 1)");
      assert.deepEqual(await app.invoke('clear_all_data', {}), { ok: true, value: null });
      assert.deepEqual(await app.invoke('get_conversations', {}), { ok: true, value: [] });
      assert.deepEqual(attachmentFiles(home), []);
      assert.deepEqual(sql(databaseFile(home), 'SELECT COUNT(*) AS n FROM messages'), [{ n: 0 }]);
      assert.deepEqual(sql(databaseFile(home), 'SELECT provider FROM api_keys'), [{ provider: 'openai' }]);
    } finally {
      await app.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
