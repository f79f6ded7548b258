// A locked keyring through the real window: gnome-keyring (the session of
// scripts/with-session.sh) with its own unlock dialog, gcr-prompter, shown on
// the test's X display. The collection is locked over D-Bus; the dialog is
// answered by driving the X server with xdotool (Escape = Cancel, or the
// keyring password and Return).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { rmSync } from 'node:fs';

import { App, databaseFile, makeDataHome, sql } from './lib/app.mjs';

// The login keyring's password, as scripts/with-session.sh creates it.
const KEYRING_PASSWORD = 'quillo-test-keyring';
const LOGIN_COLLECTION = '/org/freedesktop/secrets/collection/login';

function randomKey() {
  return `sk-proj-${randomBytes(36).toString('base64url').replace(/[-_]/g, 'x')}`;
}

function lockLoginKeyring() {
  execFileSync('gdbus', [
    'call', '--session', '--dest', 'org.freedesktop.secrets', '--object-path', '/org/freedesktop/secrets',
    '--method', 'org.freedesktop.Secret.Service.Lock', `['${LOGIN_COLLECTION}']`,
  ]);
}

// D-Bus starts the prompter on demand; it needs the X display to show it.
function letPromptsShow() {
  execFileSync('dbus-update-activation-environment', [
    `DISPLAY=${process.env.DISPLAY}`, `XAUTHORITY=${process.env.XAUTHORITY ?? ''}`,
  ]);
}

function visiblePromptWindows() {
  try {
    return execFileSync('xdotool', ['search', '--onlyvisible', '--name', 'Unlock'], { encoding: 'utf8' })
      .split('\n').filter(Boolean);
  } catch {
    return []; // xdotool exits 1 when nothing matches
  }
}

async function waitForPrompt(timeout = 15000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const windows = visiblePromptWindows();
    if (windows.length > 0) return windows[0];
    if (Date.now() > deadline) throw new Error('no keyring prompt appeared');
    await new Promise((r) => setTimeout(r, 200));
  }
}

async function waitForNoPrompt(timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (visiblePromptWindows().length > 0) {
    if (Date.now() > deadline) throw new Error('the keyring prompt stayed up');
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Cancel: Escape. Unlock: the password and Return. Keys go through XTest to
// the focused prompt window.
async function answerPrompt(window, { unlock }) {
  await new Promise((r) => setTimeout(r, 500)); // the dialog takes input once drawn
  execFileSync('xdotool', ['windowfocus', '--sync', window]);
  if (unlock) {
    execFileSync('xdotool', ['type', '--delay', '30', KEYRING_PASSWORD]);
    execFileSync('xdotool', ['key', 'Return']);
  } else {
    execFileSync('xdotool', ['key', 'Escape']);
  }
  await waitForNoPrompt();
}

// Starts a command in the page without waiting for it; `settle(name)` then
// awaits its outcome.
async function startInvoke(app, name, command, args) {
  await app.session.execute(
    `const [name, command, args] = arguments;
     window.__pending = window.__pending || {};
     window.__pending[name] = window.quillo.invoke(command, args).then(
       (value) => JSON.stringify({ ok: true, value }),
       (error) => JSON.stringify({ ok: false, error }));
     return true;`,
    name, command, args,
  );
}

async function settle(app, name) {
  return JSON.parse(await app.session.execute('return window.__pending[arguments[0]];', name));
}

// Leaves the session's keyring unlocked for the tests that follow, whatever
// happened: a lookup outside the app raises the prompt, which is answered.
async function unlockForOthers() {
  const lookup = spawn('secret-tool', ['lookup', 'name', 'quillo-e2e-unlock'], { stdio: 'ignore' });
  try {
    const window = await waitForPrompt(5000);
    await answerPrompt(window, { unlock: true });
  } catch {
    // nothing was locked
  } finally {
    lookup.kill();
  }
}

function apiKeyRows(home) {
  return sql(databaseFile(home), 'SELECT id, provider, encrypted_key, created_at, updated_at FROM api_keys');
}

describe('a locked keyring', () => {
  test('the prompt holds up only the key command; Cancel says so plainly and changes nothing', async () => {
    const home = makeDataHome();
    const key = randomKey();
    let app;
    try {
      app = await App.launch({ dataHome: home });
      assert.deepEqual(await app.invoke('save_api_key', { provider: 'openai', key }), { ok: true, value: null });
      assert.equal((await app.invoke('create_conversation', { title: 'Before the lock' })).ok, true);
      const rowsBefore = apiKeyRows(home);
      assert.equal(rowsBefore.length, 1);

      letPromptsShow();
      lockLoginKeyring();

      // get_api_key waits on the unlock dialog…
      await startInvoke(app, 'read', 'get_api_key', { provider: 'openai' });
      const prompt = await waitForPrompt();
      // …while every database command answers.
      const started = Date.now();
      const listed = await app.invoke('get_conversations', {});
      assert.equal(listed.ok, true);
      assert.deepEqual(listed.value.map((c) => c.title), ['Before the lock']);
      assert.equal((await app.invoke('create_conversation', { title: 'During the prompt' })).ok, true);
      assert.ok(Date.now() - started < 5000, 'database commands waited for the prompt');
      assert.deepEqual(visiblePromptWindows(), [prompt], 'the prompt should still be up');

      await answerPrompt(prompt, { unlock: false });
      assert.deepEqual(await settle(app, 'read'), { ok: false, error: 'The keyring is locked' });

      // A save after Cancel: the same plain text, no new storage key, no row changed.
      await startInvoke(app, 'save', 'save_api_key', { provider: 'openai', key: randomKey() });
      await answerPrompt(await waitForPrompt(), { unlock: false });
      assert.deepEqual(await settle(app, 'save'), { ok: false, error: 'The keyring is locked' });
      assert.deepEqual(apiKeyRows(home), rowsBefore);
      assert.ok(app.output().includes('[ERROR] Failed to save API key: The keyring is locked\n'));

      // Unlocking at the next prompt opens the key sealed before the lock:
      // the storage key it was sealed under is still the one in the keyring.
      await startInvoke(app, 'unlocked', 'get_api_key', { provider: 'openai' });
      await answerPrompt(await waitForPrompt(), { unlock: true });
      assert.deepEqual(await settle(app, 'unlocked'), { ok: true, value: key });
    } finally {
      await app?.close();
      await unlockForOthers();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
