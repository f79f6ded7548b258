// Writes a known history straight into a database file with the sqlite3
// shell, for tests and benchmarks that need more messages than a model
// would write quickly. The file must already have its schema (start the app
// on it once) and no app may be writing to it meanwhile.
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';

const quote = (text) => `'${String(text).replaceAll("'", "''")}'`;

// `conversations`: [{ title, updatedAt, messages: [{ role, content }] }].
// Returns the same list with the ids given to each row.
export function seedHistory(databaseFile, conversations) {
  const lines = ['BEGIN;'];
  const seeded = conversations.map((conversation, c) => {
    const id = randomUUID();
    const updatedAt = conversation.updatedAt ?? 1_700_000_000 + c;
    lines.push(
      `INSERT INTO conversations (id, title, created_at, updated_at) VALUES (${quote(id)}, ${quote(conversation.title)}, ${updatedAt - 10}, ${updatedAt});`,
    );
    const messages = conversation.messages.map((message, m) => {
      const messageId = randomUUID();
      lines.push(
        `INSERT INTO messages (id, conversation_id, role, content, timestamp) VALUES (${quote(messageId)}, ${quote(id)}, ${quote(message.role)}, ${quote(message.content)}, ${updatedAt - 10 + m});`,
      );
      return { ...message, id: messageId };
    });
    return { ...conversation, id, messages };
  });
  lines.push('COMMIT;');
  execFileSync('sqlite3', [databaseFile], { input: lines.join('\n'), maxBuffer: 1 << 28 });
  return seeded;
}
