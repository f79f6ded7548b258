// The API key store through the real window: keys sealed at rest under a
// storage key in the session's Secret Service (gnome-keyring, started by
// scripts/with-session.sh), and what happens when no Secret Service answers.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { rmSync } from 'node:fs';

import { startBareSessionBus } from './lib/bare_bus.mjs';
import { App, databaseFile, makeDataHome, sql } from './lib/app.mjs';

const SEALED_PREFIX = '$quillo-sealed$v1$';

function randomKey() {
  return `sk-proj-${randomBytes(36).toString('base64url').replace(/[-_]/g, 'x')}`;
}

// Every 8-character piece of `key` that occurs in `text`.
function piecesFound(text, key, width = 8) {
  const found = [];
  for (let i = 0; i + width <= key.length; i += 1) {
    if (text.includes(key.slice(i, i + width))) found.push(key.slice(i, i + width));
  }
  return found;
}

function apiKeyRows(home) {
  return sql(databaseFile(home), 'SELECT id, provider, encrypted_key, created_at FROM api_keys ORDER BY provider');
}

describe('API key store', () => {
  test('save_api_key then get_api_key round-trips and only the sealed form is stored', async () => {
    const home = makeDataHome();
    const key = randomKey();
    try {
      const app = await App.launch({ dataHome: home });
      let output;
      try {
        const saved = await app.invoke('save_api_key', { provider: 'openai', key: ` ${key}\n` });
        assert.deepEqual(saved, { ok: true, value: null });
        assert.deepEqual(await app.invoke('get_api_key', { provider: 'openai' }), { ok: true, value: key });
        assert.deepEqual(await app.invoke('get_api_key', { provider: 'OpenAI' }), { ok: true, value: null });
        output = app.output();
      } finally {
        await app.close();
      }

      const rows = apiKeyRows(home);
      assert.equal(rows.length, 1);
      assert.ok(rows[0].encrypted_key.startsWith(SEALED_PREFIX), 'the stored value is not in the sealed form');
      assert.deepEqual(piecesFound(rows[0].encrypted_key, key), []);

      assert.ok(output.includes('[DEBUG] Saving API key for provider: openai\n'));
      assert.ok(output.includes(`[DEBUG] Key length: ${key.length} chars (after trim)\n`));
      assert.ok(output.includes('[DEBUG] API key saved successfully\n'));
      assert.deepEqual(piecesFound(output, key), [], 'the output holds a piece of the key');

      // A new process finds the storage key in the Secret Service again.
      const again = await App.launch({ dataHome: home });
      try {
        assert.deepEqual(await again.invoke('get_api_key', { provider: 'openai' }), { ok: true, value: key });
      } finally {
        await again.close();
      }
      assert.deepEqual(apiKeyRows(home), rows);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });

  test('without a Secret Service the save fails with the sealing error and writes nothing', async () => {
    const home = makeDataHome();
    const key = randomKey();
    try {
      // A sealed key saved while the Secret Service answers…
      const first = await App.launch({ dataHome: home });
      try {
        assert.deepEqual(await first.invoke('save_api_key', { provider: 'openai', key }), { ok: true, value: null });
      } finally {
        await first.close();
      }
      const before = apiKeyRows(home);

      // …then a start on a session bus where no Secret Service can be reached.
      const bus = await startBareSessionBus();
      const app = await App.launch({ dataHome: home, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
      try {
        const saved = await app.invoke('save_api_key', { provider: 'other', key });
        assert.equal(saved.ok, false);
        assert.match(saved.error, /^Failed to seal the API key: /);

        const replaced = await app.invoke('save_api_key', { provider: 'openai', key: randomKey() });
        assert.equal(replaced.ok, false);
        assert.match(replaced.error, /^Failed to seal the API key: /);

        const read = await app.invoke('get_api_key', { provider: 'openai' });
        assert.equal(read.ok, false);
        assert.match(read.error, /^Failed to unseal the API key: /);

        assert.deepEqual(await app.invoke('get_api_key', { provider: 'never-saved' }), { ok: true, value: null });

        const output = app.output();
        assert.ok(output.includes(`[ERROR] Failed to save API key: ${saved.error}\n`), output);
        assert.deepEqual(piecesFound(output, key), []);
      } finally {
        await app.close();
        bus.stop();
      }
      assert.deepEqual(apiKeyRows(home), before);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});
