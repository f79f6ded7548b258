// The window shell under hostile or broken conditions: very long outside
// links, a web process that dies, attempts to lead the window away from its
// page, text with lone UTF-16 surrogates, and a session bus that is not
// there.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { App, databaseFile, dataDir, makeDataHome, quilloBinary, sql } from './lib/app.mjs';
import { freePort, Session } from './lib/webdriver.mjs';
import { FakeOpenAI } from './lib/fake_openai.mjs';
import { installLinkRecorder, recordedLinks } from './lib/link_recorder.mjs';

const ENTRY = 'quillo://app/index.html';
const KEY = 'sk-e2e-shell-0a1b2c3d4e5f6789';
const CHAT = '/v1/chat/completions';
const EMBEDDINGS = '/v1/embeddings';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Every process below `root`, as [pid, command name] pairs.
function descendants(root) {
  const rows = execFileSync('ps', ['-e', '-o', 'pid=,ppid=,comm='], { encoding: 'utf8' })
    .trim()
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .map(([pid, ppid, ...name]) => [Number(pid), Number(ppid), name.join(' ')]);
  const found = [];
  const parents = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const [pid, ppid, name] of rows) {
      if (parents.has(ppid) && !parents.has(pid)) {
        parents.add(pid);
        found.push([pid, name]);
        grew = true;
      }
    }
  }
  return found;
}

// The app's web processes (ps shows the name cut to 15 characters).
function webProcesses(app) {
  return descendants(app.driver.child.pid)
    .filter(([, name]) => name.startsWith('WebKitWebProces'))
    .map(([pid]) => pid);
}

function killWebProcesses(app) {
  const pids = webProcesses(app);
  assert.ok(pids.length > 0, 'the app has a web process');
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  return pids;
}

// Polls a page script until it returns something truthy; script errors
// while the page is being replaced count as "not yet".
async function pageSoon(app, script, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      const value = await app.session.execute(script);
      if (value) return value;
    } catch (error) {
      last = error;
      // The session ended with the dead page: attach a new one to the window.
      if (error.webdriver?.error === 'invalid session id' && app instanceof AttachedApp) await app.attach().catch(() => {});
    }
    await sleep(200);
  }
  throw new Error(`timed out waiting for: ${script}${last ? `\nlast error: ${last.message}` : ''}`);
}

// WebDriver ends its session when the page's web process dies. To look at
// the same window afterwards, the app is started here with a remote
// inspector server, and WebKitWebDriver attaches to it (--target): each new
// session drives the window that is already running.
class AttachedApp extends App {
  static async launch({ env = {} } = {}) {
    const home = makeDataHome();
    const inspectorPort = await freePort();
    const child = spawn(quilloBinary, ['--automation'], {
      env: { ...process.env, XDG_DATA_HOME: home, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspectorPort}`, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
      detached: true,
    });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    const driverPort = await freePort();
    const driverProcess = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspectorPort}`], {
      stdio: 'ignore',
      detached: true,
    });
    const stopGroup = (pid) => {
      try {
        process.kill(-pid, 'SIGKILL');
      } catch {
        // Already gone.
      }
    };
    const driver = {
      base: `http://127.0.0.1:${driverPort}`,
      child, // the app itself: its web processes are found below it
      output: () => output,
      async stop() {
        stopGroup(driverProcess.pid);
        stopGroup(child.pid);
        child.stdout.destroy();
        child.stderr.destroy();
      },
    };
    const app = new AttachedApp(driver, null, home, true);
    try {
      await app.attach();
      await app.waitFor('return typeof window.quillo === "object" && document.readyState === "complete";');
      return app;
    } catch (error) {
      await driver.stop();
      error.message += `\n--- app output ---\n${output}`;
      throw error;
    }
  }

  // A new WebDriver session on the running window (the app's inspector
  // server and the driver may still be starting).
  async attach() {
    const deadline = Date.now() + 20000;
    for (;;) {
      try {
        const response = await fetch(`${this.driver.base}/session`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ capabilities: { alwaysMatch: {} } }),
        });
        const answer = await response.json();
        if (response.ok) {
          this.session = new Session(this.driver.base, answer.value.sessionId);
          return;
        }
        if (Date.now() > deadline) throw new Error(`no WebDriver session: ${JSON.stringify(answer)}`);
      } catch (error) {
        if (Date.now() > deadline) throw error;
      }
      await sleep(200);
    }
  }
}

const bridgeAnswers = `return typeof window.quillo === 'object' && document.readyState === 'complete' &&
  window.quillo.invoke('get_memory_count', {}).then((n) => typeof n === 'number', () => false);`;

describe('outside links of any length', () => {
  let app;
  let home;
  let configHome;
  let opened;

  before(async () => {
    home = makeDataHome();
    configHome = mkdtempSync(join(tmpdir(), 'quillo-config-'));
    opened = installLinkRecorder(home, configHome);
    app = await App.launch({ dataHome: home, env: { XDG_CONFIG_HOME: configHome } });
  });
  after(async () => {
    await app?.close();
    rmSync(home, { recursive: true, force: true });
    rmSync(configHome, { recursive: true, force: true });
  });

  test('links of 40 KB and 2 MB with a new-window target are checked without crashing the app', async () => {
    const links = [
      ['link-40k', `https://example.com/?state=${'a'.repeat(40 * 1024)}`],
      ['link-2m', `https://example.com/?state=${'b'.repeat(2 * 1024 * 1024)}`],
    ];
    // A real pointer click through the X server (xdotool): the web view asks
    // to open a new window only after a user gesture.
    const windows = execFileSync('xdotool', ['search', '--name', '^Quillo$'], { encoding: 'utf8' }).trim().split('\n');
    for (const [id, href] of links) {
      await app.session.execute(
        `const [id, href] = arguments;
         document.querySelectorAll('a.test-link').forEach((a) => a.remove());
         const a = document.createElement('a');
         a.className = 'test-link';
         a.id = id;
         a.href = href;
         a.target = '_blank';
         a.textContent = id;
         a.style.cssText = 'position:fixed;inset:0;z-index:99999;display:block;background:#fff';
         document.body.appendChild(a);
         return a.href.length;`,
        id,
        href,
      );
      execFileSync('xdotool', ['mousemove', '--window', windows[windows.length - 1], '600', '400', 'click', '1']);
      await sleep(1500);
    }
    // Both links passed the check and went to the default handler: the
    // 40 KB one is recorded; the 2 MB one is longer than a command line may
    // be, so it is either recorded or its launch fails and the app says so.
    const launchFailed = () => /Could not open a link in the default application: /.test(app.output());
    const deadline = Date.now() + 15000;
    while (!(recordedLinks(opened).length === 2 || (recordedLinks(opened).length === 1 && launchFailed()))) {
      if (Date.now() > deadline) break;
      await sleep(200);
    }
    const recorded = recordedLinks(opened);
    assert.equal(recorded[0], links[0][1]);
    assert.ok(recorded.length === 2 ? recorded[1] === links[1][1] : launchFailed(), app.output());
    // The app is still there and answering.
    assert.deepEqual(await app.invoke('get_conversations', {}), { ok: true, value: [] });
    assert.equal(await app.session.execute('return location.href'), ENTRY);
  });
});

describe('a crashed web process', () => {
  let fake;
  let app;

  before(async () => {
    fake = await FakeOpenAI.start();
    app = await AttachedApp.launch({ env: { QUILLO_OPENAI_BASE_URL: fake.baseUrl } });
    assert.deepEqual(await app.invoke('save_api_key', { provider: 'openai', key: KEY }), { ok: true, value: null });
  });
  after(async () => {
    await app?.close();
    await fake?.stop();
  });

  test('the page comes back by itself and shows the conversations', async () => {
    const created = await app.invoke('create_conversation', { title: 'Kept across a crash' });
    assert.equal(created.ok, true);
    const before = killWebProcesses(app);

    await pageSoon(app, bridgeAnswers);
    assert.equal(await app.session.execute('return location.href'), ENTRY);
    const listed = await app.invoke('get_conversations', {});
    assert.deepEqual(
      listed.value.map((c) => c.title),
      ['Kept across a crash'],
    );
    // The interface loaded afresh, so it lists what was created behind its back.
    await pageSoon(app, `return document.body.innerText.includes('Kept across a crash');`);
    assert.match(app.output(), /The page's web process crashed; loading the app page again/);
    const after = webProcesses(app);
    assert.ok(after.length > 0 && after.every((pid) => !before.includes(pid)), 'a new web process shows the page');
  });

  test("answers and events meant for the dead page never reach the new one", async () => {
    const { value: conversation } = await app.invoke('create_conversation', { title: 'Streaming when it crashed' });
    // A streamed reply slow enough to outlive the page that asked for it.
    const pieces = Array.from({ length: 12 }, (_, i) => `piece ${i}. `);
    await fake.script({
      reset: true,
      accepted_keys: [KEY],
      defaults: { [EMBEDDINGS]: { embedding: [0.25, 0.5, 0.75] }, [CHAT]: { chat: '"A Title"' } },
      queue: { [CHAT]: [{ stream: pieces, chunk_delay_ms: 400 }] },
    });
    await app.session.execute(
      `const [id] = arguments;
       window.quillo.invoke('send_message_streaming', { conversationId: id, message: 'Tell me slowly', model: 'gpt-4o' });
       return true;`,
      conversation.id,
    );
    const deadline = Date.now() + 10000;
    while ((await fake.requests(CHAT)).length === 0 && Date.now() < deadline) await sleep(100);
    assert.equal((await fake.requests(CHAT)).length, 1, 'the stream started');
    await sleep(800);
    killWebProcesses(app);

    // The new page listens for stream events and sends many invocations
    // while the stream still runs: their ids are the ones the
    // dead page used, so a stale answer would settle one of them with the
    // streaming command's null.
    await pageSoon(app, `return typeof window.quillo === 'object' && document.readyState === 'complete';`);
    await app.session.execute(`
      window.__staleEvents = [];
      for (const name of ['stream_chunk', 'stream_end', 'stream_error']) {
        window.quillo.listen(name, (payload) => window.__staleEvents.push(name));
      }
      window.__answers = [];
      for (let i = 0; i < 60; i++) {
        window.quillo.invoke('get_memory_count', {}).then(
          (value) => window.__answers.push({ ok: true, value }),
          (error) => window.__answers.push({ ok: false, error }));
      }
      return true;`);
    const answers = await pageSoon(
      app,
      'return window.__answers.length === 60 && JSON.stringify(window.__answers);',
      30000,
    );
    assert.deepEqual(JSON.parse(answers), Array.from({ length: 60 }, () => ({ ok: true, value: 0 })));
    // The stream did go on after the reload (its reply is stored once it
    // ends; the answers above did not wait for it), yet the new page saw
    // none of its events.
    const storedRows = () => sql(databaseFile(app.dataHome), `SELECT role, content FROM messages WHERE conversation_id = '${conversation.id}' ORDER BY rowid`);
    let stored = storedRows();
    for (const until = Date.now() + 20000; stored.length < 2 && Date.now() < until; stored = storedRows()) await sleep(200);
    assert.deepEqual(stored.map((m) => m.role), ['user', 'assistant']);
    assert.equal(stored[1].content, pieces.join(''));
    assert.deepEqual(await app.session.execute('return window.__staleEvents'), []);
  });
});

describe('the window keeps its page', () => {
  let app;

  before(async () => {
    app = await App.launch();
  });
  after(async () => {
    await app?.close();
  });

  test('no navigation replaces the entry page', async () => {
    const attempts = [
      ['about:blank', `location.href = 'about:blank';`],
      ['a missing app path', `location.href = 'quillo://app/no/such/page.html';`],
      ['another app file', `location.href = '/icons/memory-icon.png';`],
      ['a data address', `location.href = 'data:text/html,<script>document.title = "taken"</script>';`],
      [
        'a same-window link to a missing app path',
        `const a = document.createElement('a'); a.href = '/missing.html'; document.body.appendChild(a); a.click();`,
      ],
      ['a form', `const f = document.createElement('form'); f.action = '/missing'; document.body.appendChild(f); f.submit();`],
    ];
    for (const [what, script] of attempts) {
      // A mark on this document: still there afterwards means it was never replaced.
      await app.session.execute(`window.__mark = arguments[0]; ${script} return true;`, what);
      await sleep(1000);
      const state = await app.session.execute(
        `return { href: location.href, mark: window.__mark, title: document.title, app: !!document.getElementById('root') };`,
      );
      assert.deepEqual(state, { href: ENTRY, mark: what, title: 'Quillo - AI with Persistent Memory', app: true }, what);
      assert.deepEqual(await app.invoke('get_memory_count', {}), { ok: true, value: 0 }, what);
    }
  });

  test('a reload of the entry page is still allowed and gets a working bridge', async () => {
    await app.session.execute(`window.__mark = 'old'; location.reload(); return true;`);
    await pageSoon(app, `return window.__mark === undefined && document.readyState === 'complete';`);
    assert.deepEqual(await app.invoke('get_memory_count', {}), { ok: true, value: 0 });
  });

  test("page scripts cannot reach the core's message handler directly", async () => {
    // Only the bridge's own script world sees it; the page talks through window.quillo.
    assert.equal(
      await app.session.execute(
        'return typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillo);',
      ),
      'undefined',
    );
  });
});

describe('lone UTF-16 surrogates', () => {
  let app;

  before(async () => {
    app = await App.launch();
  });
  after(async () => {
    await app?.close();
  });

  test('every invocation settles; lone surrogates arrive as U+FFFD', async () => {
    // The strings are made in the page: a lone surrogate cannot cross
    // WebDriver's JSON intact.
    const text = await app.session.execute(`
      const settle = (promise) => promise.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
      return Promise.all([
        settle(window.quillo.invoke('create_conversation', { title: 'Trip \\ud83d' })),
        settle(window.quillo.invoke('create_conversation', { title: 'Ends low \\udc00 and \\\\ud83d stays text', ['x\\ud800']: 1 })),
        settle(window.quillo.invoke('get_conversations\\ud83d', {})),
      ]).then((answers) => JSON.stringify(answers));`);
    const [trip, low, unknown] = JSON.parse(text);
    assert.equal(trip.ok, true, JSON.stringify(trip));
    assert.equal(trip.value.title, 'Trip \ufffd');
    assert.equal(low.ok, true, JSON.stringify(low));
    assert.equal(low.value.title, 'Ends low \ufffd and \\ud83d stays text');
    assert.deepEqual(unknown, { ok: false, error: 'command get_conversations\ufffd not found' });
    const titles = sql(databaseFile(app.dataHome), 'SELECT title FROM conversations ORDER BY rowid').map((r) => r.title);
    assert.deepEqual(titles, ['Trip \ufffd', 'Ends low \ufffd and \\ud83d stays text']);
  });
});

describe('no session bus', () => {
  test('the app stops with one clear line and leaves the database alone', async () => {
    const home = makeDataHome();
    try {
      // An existing file that is not even a database: opening it would fail
      // with a different message, so the stop must come first.
      mkdirSync(dataDir(home), { recursive: true });
      const file = databaseFile(home);
      writeFileSync(file, 'not touched');
      const result = await new Promise((resolve) => {
        const child = spawn(quilloBinary, [], {
          env: { ...process.env, XDG_DATA_HOME: home, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent' },
          stdio: ['ignore', 'pipe', 'pipe'],
        });
        let stdout = '';
        let stderr = '';
        child.stdout.on('data', (d) => (stdout += d));
        child.stderr.on('data', (d) => (stderr += d));
        const timer = setTimeout(() => child.kill('SIGKILL'), 20000);
        child.on('exit', (code, signal) => {
          clearTimeout(timer);
          resolve({ code, signal, stdout, stderr });
        });
      });
      assert.deepEqual([result.code, result.signal], [1, null], result.stderr);
      assert.equal(result.stdout, '');
      const lines = result.stderr.split('\n').filter(Boolean);
      assert.equal(lines.length, 1, result.stderr);
      assert.match(lines[0], /^Quillo cannot start: no D-Bus session bus is reachable at unix:path=\/nonexistent: /);
      assert.equal(readFileSync(file, 'utf8'), 'not touched');
      assert.deepEqual(readdirSync(dataDir(home)), ['quillo_default.db']);
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});
