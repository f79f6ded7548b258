// What the window shell gives the page: its files, the content security
// policy, staying on its own pages, outside links, and confirmation dialogs.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { App, makeDataHome } from './lib/app.mjs';
import { installLinkRecorder } from './lib/link_recorder.mjs';

async function waitUntil(predicate, timeout = 5000) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (predicate()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return predicate();
}

describe('the window shell', () => {
  let app;
  let home;
  let configHome;
  let opened;
  let server;
  let serverHits = [];

  before(async () => {
    home = makeDataHome();
    configHome = mkdtempSync(join(tmpdir(), 'quillo-config-'));
    opened = installLinkRecorder(home, configHome);
    server = createServer((req, res) => {
      serverHits.push(req.url);
      res.setHeader('Content-Type', 'text/html');
      res.end('<!doctype html><title>outside</title><script>window.webkit.messageHandlers.quillo.postMessage(JSON.stringify({id: 1, command: "create_conversation", args: {title: "from outside"}}))</script>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    app = await App.launch({ dataHome: home, env: { XDG_CONFIG_HOME: configHome } });
  });

  after(async () => {
    await app?.close();
    server?.close();
    rmSync(home, { recursive: true, force: true });
    rmSync(configHome, { recursive: true, force: true });
  });

  test('serves the embedded files with their types and a strict policy', async () => {
    const answer = await app.session.execute(`
      const get = (path) => fetch(path).then((r) => ({
        status: r.status,
        type: r.headers.get('content-type'),
        csp: r.headers.get('content-security-policy'),
      }));
      const script = document.querySelector('script[type=module]').getAttribute('src');
      const style = document.querySelector('link[rel=stylesheet]').getAttribute('href');
      return Promise.all([get('/index.html'), get(script), get(style), get('/icons/memory-icon.png')])
        .then((files) => ({ files, script, style, rules: document.styleSheets[0].cssRules.length }));`);
    const [page, script, style, icon] = answer.files;
    assert.match(answer.script, /^\/assets\/[^/]+\.js$/);
    assert.match(answer.style, /^\/assets\/[^/]+\.css$/);
    assert.deepEqual([page.status, page.type], [200, 'text/html']);
    assert.deepEqual([script.status, script.type], [200, 'text/javascript']);
    assert.deepEqual([style.status, style.type], [200, 'text/css']);
    assert.deepEqual([icon.status, icon.type], [200, 'image/png']);
    assert.match(page.csp, /script-src 'self'/);
    assert.match(page.csp, /frame-src 'none'/);
    assert.ok(answer.rules > 10, 'the stylesheet was applied');

    const size = await app.session.execute(`
      return new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve([image.naturalWidth, image.naturalHeight]);
        image.onerror = () => resolve('failed');
        image.src = '/icons/memory-icon.png';
      });`);
    assert.deepEqual(size, [32, 32]);

    const missing = await app.session.execute(`return fetch('/assets/missing.js').then(() => 'loaded', () => 'refused');`);
    assert.equal(missing, 'refused');
  });

  test('inline scripts do not run', async () => {
    const ran = await app.session.execute(`
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true';
      document.body.appendChild(script);
      return window.__inlineRan === true;`);
    assert.equal(ran, false);
  });

  test('the window stays on its own pages', async () => {
    const { port } = server.address();
    // Asked from the page, and as a top-level navigation request.
    await app.session.execute(`location.href = 'http://127.0.0.1:${port}/outside.html';`);
    await new Promise((r) => setTimeout(r, 1000));
    assert.equal(await app.session.execute('return location.href'), 'quillo://app/index.html');
    // Frames are not allowed either.
    await app.session.execute(`
      const frame = document.createElement('iframe');
      frame.src = 'http://127.0.0.1:${port}/frame.html';
      document.body.appendChild(frame);`);
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(serverHits, []);
    const titles = (await app.invoke('get_conversations', {})).value.map((c) => c.title);
    assert.ok(!titles.includes('from outside'));
  });

  test('links with a new-window target open in the default application when allowed', async () => {
    const links = [
      ['allowed-https', 'https://example.com/page'],
      ['allowed-mail', 'mailto:someone@example.com'],
      ['refused-ftp', 'ftp://example.com/file'],
      ['refused-dash-host', 'https://-example.com/'],
      ['refused-tel-plus', 'tel:+4412345'],
      ['same-window', 'https://example.org/same'],
    ];
    // A real pointer click (through the X server) is a user gesture, which
    // the web view requires before it asks to open a new window.
    const windows = execFileSync('xdotool', ['search', '--name', '^Quillo$'], { encoding: 'utf8' }).trim().split('\n');
    for (const [id, href] of links) {
      await app.session.execute(
        `const [id, href] = arguments;
         document.querySelectorAll('a.test-link').forEach((a) => a.remove());
         const a = document.createElement('a');
         a.className = 'test-link';
         a.id = id;
         a.href = href;
         a.textContent = id;
         if (id !== 'same-window') a.target = '_blank';
         a.style.cssText = 'position:fixed;inset:0;z-index:99999;display:block;background:#fff';
         document.body.appendChild(a);`,
        id,
        href,
      );
      execFileSync('xdotool', ['mousemove', '--window', windows[windows.length - 1], '600', '400', 'click', '1']);
      await new Promise((r) => setTimeout(r, 300));
    }
    await waitUntil(() => existsSync(opened) && readFileSync(opened, 'utf8').split('\n').filter(Boolean).length >= 2);
    await new Promise((r) => setTimeout(r, 1000));
    const seen = existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [];
    assert.deepEqual(seen.sort(), ['https://example.com/page', 'mailto:someone@example.com']);
    assert.equal(await app.session.execute('return location.href'), 'quillo://app/index.html');
  });

  test('window.confirm asks with a modal OK/Cancel dialog', async () => {
    for (const [answer, expected] of [
      ['dismiss', false],
      ['accept', true],
    ]) {
      await app.session.execute(`
        window.__confirmed = undefined;
        setTimeout(() => { window.__confirmed = window.confirm('Delete this conversation? This cannot be undone.'); }, 0);`);
      let text;
      for (let i = 0; i < 50 && text === undefined; i++) {
        try {
          text = await app.session.alertText();
        } catch {
          await new Promise((r) => setTimeout(r, 100));
        }
      }
      assert.equal(text, 'Delete this conversation? This cannot be undone.');
      if (answer === 'accept') await app.session.acceptAlert();
      else await app.session.dismissAlert();
      assert.equal(await app.session.execute('return window.__confirmed'), expected);
    }
  });
});
