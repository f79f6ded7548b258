// The support form in the real window, against a local support service
// (e2e/lib/support_service.mjs) that answers the CORS preflight and records
// what the page posts. WebKitWebDriver has no clicks: the page's own
// `el.click()`, the native value setter plus an `input` event for the
// controlled fields, and a DataTransfer for the file input stand in for the
// user.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { App, dataDir, makeDataHome } from './lib/app.mjs';
import { SupportService } from './lib/support_service.mjs';

const CONTACT = 'help@example.com';
// A 1 × 1 PNG.
const PNG_BASE64 = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const SENT = "Message sent successfully! We'll get back to you soon.";

// Page-side helpers, installed once per window.
const HELPERS = `
window.__support = {
  dialog() {
    return [...document.querySelectorAll('[role="dialog"]')]
      .find((d) => d.querySelector('h2')?.textContent === 'Contact Support') ?? null;
  },
  open() {
    document.querySelector('button[aria-label="Contact Support"]').click();
    return this.dialog() !== null;
  },
  field(label) {
    const found = [...this.dialog().querySelectorAll('label')].find((l) => l.textContent === label);
    return document.getElementById(found.htmlFor);
  },
  type(label, value) {
    const el = this.field(label);
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
  },
  button(name) {
    return [...this.dialog().querySelectorAll('button')]
      .find((b) => b.getAttribute('aria-label') === name || b.textContent.trim() === name) ?? null;
  },
  submitButton() {
    return this.dialog().querySelector('button[type="submit"]');
  },
  pick(name, bytes, type) {
    const file = new File([bytes], name, { type });
    const transfer = new DataTransfer();
    transfer.items.add(file);
    const input = this.dialog().querySelector('input[type="file"]');
    input.files = transfer.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  },
  view() {
    const d = this.dialog();
    if (!d) return null;
    const chosen = [...d.querySelectorAll('button[aria-pressed="true"]')].map((b) => b.textContent.trim());
    return {
      name: this.field('Name').value,
      email: this.field('Email').value,
      description: this.field('Description').value,
      chosen,
      error: d.querySelector('[role="alert"]')?.textContent ?? null,
      banner: d.querySelector('[role="status"]')?.textContent ?? null,
      note: d.querySelector('[role="note"]')?.textContent ?? null,
      submit: this.submitButton().textContent.trim(),
      submitDisabled: this.submitButton().disabled,
      screenshot: d.querySelector('button[aria-describedby]').textContent.trim(),
    };
  },
};
return true;`;

async function view(app) {
  return app.session.execute('return window.__support.view();');
}

async function fill(app, { name, email, description, type }) {
  await app.session.execute(
    `const [name, email, description, type] = arguments;
     const s = window.__support;
     if (type) s.button(type).click();
     s.type('Name', name);
     s.type('Email', email);
     s.type('Description', description);
     return true;`,
    name,
    email,
    description,
    type ?? null,
  );
}

async function submit(app) {
  await app.session.execute('window.__support.submitButton().click(); return true;');
}

async function waitForPosts(service, count) {
  const deadline = Date.now() + 10000;
  while (service.posts().length < count) {
    if (Date.now() > deadline) throw new Error(`expected ${count} support requests, saw ${service.posts().length}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return service.posts();
}

describe('the support form with a support service', () => {
  let service;
  let other;
  let app;

  before(async () => {
    service = await SupportService.start();
    other = await SupportService.start();
    app = await App.launch({
      env: { QUILLO_SUPPORT_ENDPOINT: service.endpoint, QUILLO_SUPPORT_CONTACT: CONTACT },
    });
    await app.session.execute(HELPERS);
  });
  after(async () => {
    await app?.close();
    await service?.stop();
    await other?.stop();
  });
  beforeEach(async () => {
    service.clear();
    await app.waitFor('return window.__support.dialog() !== null || window.__support.open();');
  });

  test('an accepted request with a screenshot: exact body, banner, automatic close, empty at the next opening', async () => {
    await fill(app, { name: '  Ada  ', email: 'ada@example.com', description: 'The memory pane\nstays empty.', type: 'Feature' });
    await app.session.execute(
      `const bytes = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
       window.__support.pick('screen.png', bytes, 'image/png');
       return true;`,
      PNG_BASE64,
    );
    assert.equal((await view(app)).screenshot, 'screen.png');

    await submit(app);
    const [post] = await waitForPosts(service, 1);
    const platform = await app.session.execute('return [navigator.platform, navigator.userAgent];');
    assert.equal(
      post.body,
      JSON.stringify({
        name: '  Ada  ',
        email: 'ada@example.com',
        type: 'feature',
        description: 'The memory pane\nstays empty.',
        screenshot: `data:image/png;base64,${PNG_BASE64}`,
        system_info: { os: platform[0], user_agent: platform[1], app_version: '0.1.0' },
      }),
    );
    assert.equal(post.headers['content-type'], 'application/json');
    assert.equal(post.headers.origin, 'quillo://app');
    // The web view asked first, as a cross-origin JSON POST needs.
    const [preflight] = service.preflights();
    assert.equal(preflight.headers['access-control-request-method'], 'POST');
    assert.match(preflight.headers['access-control-request-headers'], /content-type/i);

    await app.waitFor(`return window.__support.view()?.banner === ${JSON.stringify(SENT)};`);
    const sent = await view(app);
    assert.equal(sent.submitDisabled, true);
    assert.equal(sent.error, null);
    await app.waitFor('return window.__support.dialog() === null;', { timeout: 6000 });

    await app.session.execute('return window.__support.open();');
    const reopened = await view(app);
    assert.deepEqual(
      { ...reopened, screenshot: undefined },
      {
        name: '',
        email: '',
        description: '',
        chosen: ['Bug Report'],
        error: null,
        banner: null,
        note: null,
        submit: 'Send Message',
        submitDisabled: false,
        screenshot: undefined,
      },
    );
    assert.equal(reopened.screenshot, 'Click to upload screenshot');
    assert.equal(service.posts().length, 1);
  });

  test('a refusal with an error text shows that text and keeps what was typed', async () => {
    service.answerNext({ status: 400, json: { error: 'Description is too short' } });
    await fill(app, { name: 'Ada', email: 'ada@example.com', description: 'x' });
    await submit(app);
    await waitForPosts(service, 1);
    await app.waitFor('return window.__support.view().error === "Description is too short";');
    const shown = await view(app);
    assert.deepEqual([shown.name, shown.email, shown.description], ['Ada', 'ada@example.com', 'x']);
    assert.equal(shown.submitDisabled, false);
    assert.equal(shown.banner, null);
  });

  test('a refusal whose body is not JSON shows "Failed to send support request"', async () => {
    service.answerNext({ status: 502, text: '<html><body>Bad Gateway</body></html>', contentType: 'text/html' });
    await fill(app, { name: 'Ada', email: 'ada@example.com', description: 'It crashed' });
    await submit(app);
    await waitForPosts(service, 1);
    await app.waitFor('return window.__support.view().error === "Failed to send support request";');
  });

  test('an empty description sends nothing and asks for all fields', async () => {
    await fill(app, { name: 'Ada', email: 'ada@example.com', description: '' });
    await submit(app);
    // The alert says so and names the field at fault.
    await app.waitFor('return window.__support.view().error === "Please fill in all fieldsMissing: Description";');
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(service.requests(), []);
  });

  test("a malformed e-mail address is stopped by the web view's own check", async () => {
    // An empty description too: had our own check run, it would say "Please fill in all fields".
    await fill(app, { name: 'Ada', email: 'not an address', description: '' });
    // A good pick clears the error box left by earlier tests.
    await app.session.execute(
      `window.__support.pick('clear.png', new Uint8Array(4), 'image/png'); return true;`,
    );
    assert.equal((await view(app)).error, null);
    const checked = await app.session.execute(
      `const email = window.__support.field('Email');
       window.__support.submitButton().click();
       return { typeMismatch: email.validity.typeMismatch, message: email.validationMessage };`,
    );
    assert.equal(checked.typeMismatch, true);
    assert.notEqual(checked.message, '');
    await new Promise((r) => setTimeout(r, 300));
    // Our own check ("Please fill in all fields") never ran.
    assert.equal((await view(app)).error, null);
    assert.deepEqual(service.requests(), []);
  });

  test('screenshots of 10,485,760 bytes are taken and one byte more is refused, keeping the earlier one', async () => {
    const after = await app.session.execute(
      `const s = window.__support;
       s.pick('limit.png', new Uint8Array(10485760), 'image/png');
       const first = s.view();
       s.pick('big.png', new Uint8Array(10485761), 'image/png');
       return [first, s.view()];`,
    );
    assert.equal(after[0].screenshot, 'limit.png');
    assert.equal(after[0].error, null);
    assert.equal(after[1].screenshot, 'limit.png');
    assert.equal(after[1].error, 'Screenshot must be less than 10MB');
  });

  test('the page may connect to the support origin and to no other', async () => {
    const outcome = await app.session.execute(
      `const [allowed, refused] = arguments;
       const attempt = (url) => fetch(url, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
         .then((r) => 'status ' + r.status, (e) => 'failed: ' + e.name);
       return Promise.all([attempt(allowed), attempt(refused)]);`,
      service.endpoint,
      other.endpoint,
    );
    assert.equal(outcome[0], 'status 200');
    assert.equal(outcome[1], 'failed: TypeError');
    assert.deepEqual(other.requests(), []);
  });

  test('closing with the X keeps what was typed', async () => {
    await fill(app, { name: 'Kept', email: 'kept@example.com', description: 'Still here', type: 'Question' });
    await app.session.execute('window.__support.button("Close").click(); return true;');
    assert.equal(await app.session.execute('return window.__support.dialog();'), null);
    await app.session.execute('return window.__support.open();');
    const shown = await view(app);
    assert.deepEqual(
      [shown.name, shown.email, shown.description, shown.chosen],
      ['Kept', 'kept@example.com', 'Still here', ['Question']],
    );
  });
});

describe('the support form without a support endpoint', () => {
  test('says so before anything is typed and offers the contact address from interface.json', async () => {
    const home = makeDataHome();
    mkdirSync(dataDir(home), { recursive: true });
    writeFileSync(
      join(dataDir(home), 'interface.json'),
      JSON.stringify({ support_endpoint: 'ftp://support.example.com/api/support', support_contact: CONTACT }),
    );
    const app = await App.launch({ dataHome: home });
    try {
      assert.deepEqual(await app.invoke('get_interface_settings', {}), {
        ok: true,
        value: { support_endpoint: null, support_contact: CONTACT, key_page_url: 'https://platform.openai.com/api-keys' },
      });
      assert.match(app.output(), /\[SETTINGS\] Ignoring interface\.json: support_endpoint: not an http:\/\/ or https:\/\/ address/);

      await app.session.execute(HELPERS);
      await app.session.execute('return window.__support.open();');
      await app.waitFor('return window.__support.view().note !== null;');
      const shown = await view(app);
      assert.equal(
        shown.note,
        `Support requests cannot be sent from this copy of Quillo: no support service is configured.Please write to ${CONTACT} instead.`,
      );
      assert.equal(shown.submitDisabled, true);
      assert.equal(
        await app.session.execute('return window.__support.dialog().querySelector(\'[role="note"] a\').getAttribute("href");'),
        `mailto:${CONTACT}`,
      );
    } finally {
      await app.close();
      rmSync(home, { recursive: true, force: true });
    }
  });
});
