import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { InterfaceSettings } from '../../../lib/bridge';
import { deferred } from '../../../test/fakeBridge';
import { INITIAL_FORM, createSupportForm, type SupportFormDeps } from './support-form';
import {
  CLOSE_AFTER_SENT_MS,
  MAX_ANSWER_BYTES,
  MAX_ERROR_TEXT_LENGTH,
  MAX_SCREENSHOT_BYTES,
  SUPPORT_TEXTS,
  SUPPORT_TIMEOUT_MS,
  shortenErrorText,
} from './support-request';

const ENDPOINT = 'https://support.example.com/api/support';
const SYSTEM = { os: 'Linux x86_64', user_agent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', app_version: '0.1.0' };

interface Sent {
  url: string;
  method: string | undefined;
  contentType: string | null;
  body: string;
}

/** A fetch that records what the form sends and answers with `respond`. */
function recordingFetch(respond: () => Response | Promise<Response>) {
  const sent: Sent[] = [];
  const fetchImpl = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    sent.push({
      url: String(input),
      method: init?.method,
      contentType: new Headers(init?.headers).get('Content-Type'),
      body: String(init?.body),
    });
    return respond();
  });
  return { sent, fetch: fetchImpl as unknown as typeof fetch };
}

function settings(overrides: Partial<InterfaceSettings> = {}): InterfaceSettings {
  return { support_endpoint: ENDPOINT, support_contact: null, key_page_url: 'https://keys.example.com', ...overrides };
}

function makeForm(deps: Partial<SupportFormDeps> & { fetch: typeof fetch }) {
  const close = vi.fn();
  const form = createSupportForm({
    close,
    loadSettings: async () => settings(),
    systemInfo: () => SYSTEM,
    log: { log: () => {}, error: () => {} },
    ...deps,
  });
  form.attach();
  return { form, close };
}

function fill(form: ReturnType<typeof createSupportForm>, fields: { name?: string; email?: string; description?: string }) {
  form.setName(fields.name ?? 'Ada');
  form.setEmail(fields.email ?? 'ada@example.com');
  form.setDescription(fields.description ?? 'The memory pane stays empty.');
}

const json = (status: number, value: unknown) =>
  new Response(JSON.stringify(value), { status, headers: { 'Content-Type': 'application/json' } });

describe('the support request body', () => {
  it('is exactly the typed fields, the type, a null screenshot and the system information', async () => {
    const net = recordingFetch(() => json(200, { id: 'r1' }));
    const { form } = makeForm({ fetch: net.fetch });
    fill(form, { name: '   ', email: ' ada@example.com', description: '  two\nlines  ' });
    form.chooseType('question');

    await form.submit();

    expect(net.sent).toHaveLength(1);
    expect(net.sent[0].url).toBe(ENDPOINT);
    expect(net.sent[0].method).toBe('POST');
    expect(net.sent[0].contentType).toBe('application/json');
    expect(net.sent[0].body).toBe(
      JSON.stringify({
        name: '   ',
        email: ' ada@example.com',
        type: 'question',
        description: '  two\nlines  ',
        screenshot: null,
        system_info: { os: SYSTEM.os, user_agent: SYSTEM.user_agent, app_version: '0.1.0' },
      }),
    );
    expect(form.store.get().sent).toBe(true);
  });

  it('carries the picked screenshot as a data URL of its type and bytes', async () => {
    const net = recordingFetch(() => json(200, {}));
    const { form } = makeForm({ fetch: net.fetch });
    fill(form, {});
    form.pickScreenshot([new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], 'shot.png', { type: 'image/png' })]);

    await form.submit();

    const body = JSON.parse(net.sent[0].body);
    expect(body.screenshot).toBe('data:image/png;base64,iVBORw==');
    expect(Object.keys(body)).toEqual(['name', 'email', 'type', 'description', 'screenshot', 'system_info']);
    expect(body.type).toBe('bug');
  });

  it.each([
    ['name', { name: '' }],
    ['e-mail', { email: '' }],
    ['description', { description: '' }],
  ])('with an empty %s nothing is sent and the form asks for all fields', async (_, empty) => {
    const net = recordingFetch(() => json(200, {}));
    const { form } = makeForm({ fetch: net.fetch });
    fill(form, empty);

    await form.submit();

    expect(net.fetch).not.toHaveBeenCalled();
    expect(form.store.get()).toMatchObject({ error: SUPPORT_TEXTS.fillAllFields, sending: false, sent: false });
  });
});

describe('the service answer', () => {
  const syntaxMessage = (text: string) => {
    try {
      JSON.parse(text);
    } catch (failure) {
      return (failure as Error).message;
    }
    throw new Error('valid JSON');
  };

  it.each<[string, () => Response | Promise<Response>, string | null]>([
    ['200 with a JSON object is accepted', () => json(200, { ok: true }), null],
    ['299 is still accepted', () => json(299, {}), null],
    ['400 with an error text shows that text', () => json(400, { error: 'Description is too short' }), 'Description is too short'],
    ['300 counts as a refusal', () => json(300, { error: 'Moved' }), 'Moved'],
    ['500 with a body that is not JSON', () => new Response('<h1>Bad Gateway</h1>', { status: 502 }), SUPPORT_TEXTS.refused],
    ['422 without an error member', () => json(422, { message: 'nope' }), SUPPORT_TEXTS.refused],
    ['429 with an error that is not text', () => json(429, { error: { code: 1 } }), SUPPORT_TEXTS.refused],
    ['400 with an empty error text', () => json(400, { error: '' }), SUPPORT_TEXTS.refused],
    ['400 with a JSON null body', () => json(400, null), SUPPORT_TEXTS.refused],
    ['an accepted answer that is not JSON fails with the parser message', () => new Response('thanks!', { status: 200 }), syntaxMessage('thanks!')],
    ['a network failure shows the web view message', () => Promise.reject(new TypeError('Load failed')), 'Load failed'],
  ])('%s', async (_, respond, error) => {
    const net = recordingFetch(respond);
    const { form } = makeForm({ fetch: net.fetch });
    fill(form, {});

    await form.submit();

    expect(form.store.get().error).toBe(error);
    expect(form.store.get().sent).toBe(error === null);
    expect(form.store.get().sending).toBe(false);
  });

  it.each([
    ['help@example.com', 'Failed to send. Please try again or email help@example.com'],
    [null, 'Failed to send. Please try again.'],
  ])('a failure without a message offers the contact address (%s)', async (contact, text) => {
    const net = recordingFetch(() => Promise.reject(new TypeError('')));
    const { form } = makeForm({ fetch: net.fetch, loadSettings: async () => settings({ support_contact: contact }) });
    fill(form, {});
    await form.submit();
    expect(form.store.get().error).toBe(text);
  });

  it('logs refusals and acceptances to the console with their lead texts', async () => {
    const log = { log: vi.fn(), error: vi.fn() };
    const refused = makeForm({ fetch: recordingFetch(() => json(503, { error: 'Down' })).fetch, log });
    fill(refused.form, {});
    await refused.form.submit();
    expect(log.error).toHaveBeenCalledWith('[SUPPORT] API Error:', 503, { error: 'Down' });
    expect(log.error).toHaveBeenCalledWith('[SUPPORT] Error:', new Error('Down'));

    const accepted = makeForm({ fetch: recordingFetch(() => json(200, { ticket: 7 })).fetch, log });
    fill(accepted.form, {});
    await accepted.form.submit();
    expect(log.log).toHaveBeenCalledWith('[SUPPORT] Success:', { ticket: 7 });
  });

  it('keeps everything typed and the screenshot after a failure, and can send again', async () => {
    let answer = json(400, { error: 'Try later' });
    const net = recordingFetch(() => answer);
    const { form } = makeForm({ fetch: net.fetch });
    fill(form, { name: 'Ada' });
    form.chooseType('feature');
    const shot = new File(['x'], 'shot.png', { type: 'image/png' });
    form.pickScreenshot([shot]);

    await form.submit();
    expect(form.store.get()).toMatchObject({ name: 'Ada', type: 'feature', screenshot: shot, error: 'Try later', sent: false });

    answer = json(200, {});
    await form.submit();
    expect(net.sent).toHaveLength(2);
    expect(net.sent[1].body).toBe(net.sent[0].body);
    expect(form.store.get()).toMatchObject({ error: null, sent: true });
  });
});

describe('sending and the automatic close', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('sends once while a request is under way', async () => {
    const answer = deferred<Response>();
    const net = recordingFetch(() => answer.promise);
    const { form } = makeForm({ fetch: net.fetch });
    fill(form, {});

    const first = form.submit();
    await vi.waitFor(() => expect(net.sent).toHaveLength(1));
    expect(form.store.get().sending).toBe(true);
    await form.submit();
    expect(net.sent).toHaveLength(1);

    answer.resolve(json(200, {}));
    await first;
    expect(form.store.get()).toMatchObject({ sending: false, sent: true });
    await form.submit(); // after acceptance the button stays disabled: nothing more is sent
    expect(net.sent).toHaveLength(1);
  });

  it('closes and empties the form 2,500 ms after acceptance', async () => {
    const net = recordingFetch(() => json(200, {}));
    // jsdom's FileReader waits on timers, which are fake here.
    const { form, close } = makeForm({ fetch: net.fetch, readAsDataUrl: async () => 'data:image/png;base64,eA==' });
    fill(form, {});
    form.chooseType('question');
    form.pickScreenshot([new File(['x'], 'shot.png', { type: 'image/png' })]);
    await form.submit();

    vi.advanceTimersByTime(CLOSE_AFTER_SENT_MS - 1);
    expect(close).not.toHaveBeenCalled();
    expect(form.store.get().sent).toBe(true);
    vi.advanceTimersByTime(1);
    expect(close).toHaveBeenCalledTimes(1);
    const { service, ...rest } = form.store.get();
    expect(rest).toEqual(INITIAL_FORM);
    expect(service).toEqual({ status: 'ready', endpoint: ENDPOINT, contact: null });
  });

  it('a form whose dialog went away closes nothing later', async () => {
    const net = recordingFetch(() => json(200, {}));
    const { form, close } = makeForm({ fetch: net.fetch });
    fill(form, {});
    await form.submit();
    form.detach();
    vi.advanceTimersByTime(10 * CLOSE_AFTER_SENT_MS);
    expect(close).not.toHaveBeenCalled();
  });
});

describe('the screenshot', () => {
  const sized = (bytes: number, name: string) => new File([new Uint8Array(bytes)], name, { type: 'image/png' });

  it('accepts 10,485,760 bytes and refuses one more, keeping the screenshot picked before', () => {
    const { form } = makeForm({ fetch: recordingFetch(() => json(200, {})).fetch });
    const limit = sized(MAX_SCREENSHOT_BYTES, 'limit.png');
    form.pickScreenshot([limit]);
    expect(form.store.get()).toMatchObject({ screenshot: limit, error: null });

    form.pickScreenshot([sized(MAX_SCREENSHOT_BYTES + 1, 'big.png')]);
    expect(form.store.get()).toMatchObject({ screenshot: limit, error: 'Screenshot must be less than 10MB' });

    const small = sized(10, 'small.png');
    form.pickScreenshot([small, sized(MAX_SCREENSHOT_BYTES + 1, 'ignored.png')]);
    expect(form.store.get()).toMatchObject({ screenshot: small, error: null });

    form.pickScreenshot([]); // the picker closed without a file
    expect(form.store.get().screenshot).toBe(small);
  });

  it('a refused first pick leaves no screenshot', () => {
    const { form } = makeForm({ fetch: recordingFetch(() => json(200, {})).fetch });
    form.pickScreenshot([sized(MAX_SCREENSHOT_BYTES + 1, 'big.png')]);
    expect(form.store.get()).toMatchObject({ screenshot: null, error: SUPPORT_TEXTS.screenshotTooLarge });
  });
});

describe('without a support endpoint', () => {
  it('sends nothing and says why', async () => {
    const net = recordingFetch(() => json(200, {}));
    const { form } = makeForm({ fetch: net.fetch, loadSettings: async () => settings({ support_endpoint: null }) });
    await form.loadSettings();
    expect(form.store.get().service).toEqual({ status: 'ready', endpoint: null, contact: null });
    fill(form, {});
    await form.submit();
    expect(net.fetch).not.toHaveBeenCalled();
    expect(form.store.get().error).toBe(SUPPORT_TEXTS.notConfigured);
  });

  it('asks the core again at the next opening after a failed load', async () => {
    const load = vi
      .fn<() => Promise<InterfaceSettings>>()
      .mockRejectedValueOnce('command get_interface_settings not found')
      .mockResolvedValueOnce(settings());
    const { form } = makeForm({ fetch: recordingFetch(() => json(200, {})).fetch, loadSettings: load });
    await form.loadSettings();
    expect(form.store.get().service).toEqual({ status: 'loading' });
    await form.loadSettings();
    await form.loadSettings();
    expect(load).toHaveBeenCalledTimes(2);
    expect(form.store.get().service).toMatchObject({ status: 'ready', endpoint: ENDPOINT });
  });
});

describe('answers without limits', () => {
  /** A body that never ends: 64 KB chunks for as long as it is read; counts what was pulled. */
  function endlessBody(status: number) {
    const pulled = { bytes: 0, cancelled: false };
    const chunk = new Uint8Array(65_536).fill(0x20);
    const stream = new ReadableStream<Uint8Array>({
      pull(controller) {
        pulled.bytes += chunk.byteLength;
        controller.enqueue(chunk);
      },
      cancel() {
        pulled.cancelled = true;
      },
    });
    return { pulled, response: () => new Response(stream, { status }) };
  }

  it('a service that never answers ends with the time-out text and the request is aborted', async () => {
    vi.useFakeTimers();
    try {
      let signal: AbortSignal | undefined;
      let calledAt = 0;
      const hanging = vi.fn((_: RequestInfo | URL, init?: RequestInit) => {
        signal = init?.signal ?? undefined;
        calledAt = Date.now();
        return new Promise<Response>(() => {});
      });
      const { form } = makeForm({ fetch: hanging as unknown as typeof fetch });
      fill(form, {});
      const sending = form.submit();
      for (let i = 0; i < 20 && hanging.mock.calls.length === 0; i++) await vi.advanceTimersByTimeAsync(0);
      expect(hanging).toHaveBeenCalledTimes(1);
      await vi.advanceTimersByTimeAsync(calledAt + SUPPORT_TIMEOUT_MS - 1 - Date.now());
      expect(form.store.get().sending).toBe(true);
      await vi.advanceTimersByTimeAsync(1);
      await sending;
      expect(form.store.get()).toMatchObject({ sending: false, sent: false, error: SUPPORT_TEXTS.timedOut });
      expect(signal?.aborted).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ['an endless accepted answer counts as sent, read no further than the cap', 200, null],
    ['an endless refusal has no error text', 502, SUPPORT_TEXTS.refused],
  ])('%s', async (_, status, error) => {
    const endless = endlessBody(status);
    const { form } = makeForm({ fetch: recordingFetch(endless.response).fetch });
    fill(form, {});
    await form.submit();
    expect(form.store.get()).toMatchObject({ error, sent: error === null, sending: false });
    expect(endless.pulled.bytes).toBeLessThanOrEqual(MAX_ANSWER_BYTES + 2 * 65_536);
    expect(endless.pulled.cancelled).toBe(true);
  });

  it('an answer declaring more than the cap is not read', async () => {
    const body = new ReadableStream<Uint8Array>({ pull: () => {} });
    const big = () =>
      new Response(body, { status: 500, headers: { 'Content-Length': String(400 * 1024 * 1024) } });
    const { form } = makeForm({ fetch: recordingFetch(big).fetch });
    fill(form, {});
    await form.submit();
    expect(form.store.get().error).toBe(SUPPORT_TEXTS.refused);
  });

  it('a long error text is cut for display, never inside a character', async () => {
    const long = 'a'.repeat(MAX_ERROR_TEXT_LENGTH - 2) + '😀'.repeat(5000);
    const { form } = makeForm({ fetch: recordingFetch(() => json(400, { error: long })).fetch });
    fill(form, {});
    await form.submit();
    const shown = form.store.get().error ?? '';
    expect(shown.length).toBeLessThanOrEqual(MAX_ERROR_TEXT_LENGTH);
    expect(shown.endsWith('…')).toBe(true);
    expect(shown).toBe(`${'a'.repeat(MAX_ERROR_TEXT_LENGTH - 2)}…`);
    expect(shortenErrorText('short')).toBe('short');
  });
});
