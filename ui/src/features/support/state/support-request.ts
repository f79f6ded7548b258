// The problem report as the support service receives it, and the rules for
// reading its answer. The request goes from the web view straight to the
// service; the core takes no part in it.

export const APP_VERSION = '0.1.0';

/** 10 × 1024 × 1024: a screenshot of exactly this size is still accepted. */
export const MAX_SCREENSHOT_BYTES = 10_485_760;

/** How long the success banner shows before the dialog closes and empties itself. */
export const CLOSE_AFTER_SENT_MS = 2500;

/** The whole exchange, answer included, must end within this. */
export const SUPPORT_TIMEOUT_MS = 30_000;

/** An answer larger than this is not read: the service's reply is a small JSON object. */
export const MAX_ANSWER_BYTES = 1_048_576;

/** An error text is shown and logged at most this long (in UTF-16 units), cut before a character. */
export const MAX_ERROR_TEXT_LENGTH = 2048;

export const SUPPORT_TEXTS = {
  fillAllFields: 'Please fill in all fields',
  screenshotTooLarge: 'Screenshot must be less than 10MB',
  refused: 'Failed to send support request',
  sent: "Message sent successfully! We'll get back to you soon.",
  notConfigured: 'Support requests cannot be sent from this copy of Quillo: no support service is configured.',
  timedOut: 'The support service did not answer within 30 seconds. Please try again later.',
} as const;

/** The error text for a failure that carries no message of its own. */
export function fallbackFailureText(contact: string | null): string {
  return contact ? `Failed to send. Please try again or email ${contact}` : 'Failed to send. Please try again.';
}

export type SupportType = 'bug' | 'feature' | 'question';

export interface SystemInfo {
  os: string;
  user_agent: string;
  app_version: string;
}

/** The JSON body of the POST, member for member. */
export interface SupportRequestBody {
  name: string;
  email: string;
  type: SupportType;
  description: string;
  /** A data URL ("data:<type>;base64,<data>") or null without a screenshot. */
  screenshot: string | null;
  system_info: SystemInfo;
}

/** What the web view says about itself. */
export function webViewSystemInfo(nav: Pick<Navigator, 'platform' | 'userAgent'> = navigator): SystemInfo {
  return { os: nav.platform, user_agent: nav.userAgent, app_version: APP_VERSION };
}

export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error('The screenshot could not be read'));
    reader.readAsDataURL(file);
  });
}

/** The three fields that must hold something; spaces count as something. */
export function hasRequiredFields(fields: { name: string; email: string; description: string }): boolean {
  return fields.name !== '' && fields.email !== '' && fields.description !== '';
}

/** A picked file is refused when it is larger than the limit. */
export function isScreenshotTooLarge(file: Blob): boolean {
  return file.size > MAX_SCREENSHOT_BYTES;
}

type Log = Pick<Console, 'log' | 'error'>;

/**
 * Posts the report. Resolves with the service's JSON answer for a status in
 * the 200 range. Otherwise rejects with an Error carrying the answer's
 * `error` text, or "Failed to send support request" when it has none (an
 * answer that is not JSON counts as having none). Network failures and a 2xx
 * answer that is not JSON reject with the web view's own error.
 *
 * Bounded: the exchange ends after SUPPORT_TIMEOUT_MS with its own message;
 * an answer over MAX_ANSWER_BYTES is not read (an accepted one still counts
 * as sent, its answer as null; a refused one as having no error text).
 */
export async function postSupportRequest(
  endpoint: string,
  body: SupportRequestBody,
  fetchImpl: typeof fetch = (input, init) => fetch(input, init),
  log: Log = console,
  timeoutMs: number = SUPPORT_TIMEOUT_MS,
): Promise<unknown> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      controller.abort();
      reject(new Error(SUPPORT_TEXTS.timedOut));
    }, timeoutMs);
  });
  const exchange = async () => {
    const response = await fetchImpl(endpoint, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
    const text = await readCapped(response, MAX_ANSWER_BYTES);
    if (!response.ok) {
      let answer: unknown = {};
      try {
        answer = text === null ? {} : JSON.parse(text);
      } catch {
        answer = {};
      }
      log.error('[SUPPORT] API Error:', response.status, answer);
      throw new Error(refusalReason(answer) ?? SUPPORT_TEXTS.refused);
    }
    if (text === null) {
      log.log('[SUPPORT] Success: (an answer over 1 MB, not read)');
      return null;
    }
    const answer: unknown = JSON.parse(text);
    log.log('[SUPPORT] Success:', answer);
    return answer;
  };
  try {
    return await Promise.race([exchange(), timedOut]);
  } finally {
    clearTimeout(timer);
    controller.abort();
  }
}

/** The body as text, or null when it is larger than `maxBytes` (then left unread). */
async function readCapped(response: Response, maxBytes: number): Promise<string | null> {
  const declared = Number(response.headers.get('Content-Length') ?? NaN);
  if (Number.isFinite(declared) && declared > maxBytes) {
    void response.body?.cancel().catch(() => {});
    return null;
  }
  if (!response.body) return '';
  const reader = response.body.getReader();
  const chunks: Uint8Array[] = [];
  let total = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    total += value.byteLength;
    if (total > maxBytes) {
      void reader.cancel().catch(() => {});
      return null;
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(total);
  let offset = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, offset);
    offset += chunk.byteLength;
  }
  return new TextDecoder().decode(bytes);
}

/** `text` cut to `max` UTF-16 units, never between the halves of a surrogate pair, with "…" when cut. */
export function shortenErrorText(text: string, max: number = MAX_ERROR_TEXT_LENGTH): string {
  if (text.length <= max) return text;
  let cut = max - 1;
  const last = text.charCodeAt(cut - 1);
  if (last >= 0xd800 && last <= 0xdbff) cut -= 1;
  return `${text.slice(0, cut)}…`;
}

function refusalReason(answer: unknown): string | null {
  if (answer === null || typeof answer !== 'object') return null;
  const reason = (answer as { error?: unknown }).error;
  return typeof reason === 'string' && reason !== '' ? shortenErrorText(reason) : null;
}

/** The text for the form's error box after a failed send. */
export function failureText(failure: unknown, contact: string | null): string {
  const message = failure instanceof Error ? failure.message : typeof failure === 'string' ? failure : '';
  return message !== '' ? shortenErrorText(message) : fallbackFailureText(contact);
}
