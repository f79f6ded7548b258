/** Longer bodies are cut to this many UTF-16 code units until expanded. */
export const PREVIEW_LENGTH = 200;

export interface CardBody {
  /** What the renderer draws. */
  text: string;
  /** Whether the "Show more" / "Show less" toggle shows at all. */
  cut: boolean;
}

/**
 * The body of a card: a text longer than 200 code units shows its first
 * 200 followed by "..." until expanded (the cut may fall inside Markdown or
 * a surrogate pair, as a plain slice does); a shorter or equal one shows whole.
 */
export function cardBody(content: string, expanded: boolean): CardBody {
  if (content.length <= PREVIEW_LENGTH) return { text: content, cut: false };
  return { text: expanded ? content : `${content.slice(0, PREVIEW_LENGTH)}...`, cut: true };
}

/**
 * The card's date ("Mar 5, 2025") and time ("03:07 PM") from `created_at`
 * seconds, in US English. Built from parts so the separator is a plain space
 * whatever the engine's locale data prefers (newer data puts a narrow
 * no-break space before the day period). `timeZone` defaults to the local one.
 */
export function cardDateTime(createdAtSeconds: number, timeZone?: string): { date: string; time: string } {
  const formats = timeZone === undefined ? localFormats() : formatsFor(timeZone);
  const when = new Date(createdAtSeconds * 1000);
  const date = partsOf(formats.date, when);
  const time = partsOf(formats.time, when);
  return {
    date: `${date.month} ${date.day}, ${date.year}`,
    time: `${time.hour}:${time.minute} ${time.dayPeriod}`,
  };
}

interface Formats {
  date: Intl.DateTimeFormat;
  time: Intl.DateTimeFormat;
}

function formatsFor(timeZone: string | undefined): Formats {
  return {
    date: new Intl.DateTimeFormat('en-US', { month: 'short', day: 'numeric', year: 'numeric', timeZone }),
    time: new Intl.DateTimeFormat('en-US', { hour: '2-digit', minute: '2-digit', hour12: true, timeZone }),
  };
}

// Making a formatter costs far more than using one, and a pane of 200
// cards would make 400; the local ones are made once, on first use.
let local: Formats | null = null;
function localFormats(): Formats {
  local ??= formatsFor(undefined);
  return local;
}

function partsOf(format: Intl.DateTimeFormat, when: Date): Record<string, string> {
  const parts: Record<string, string> = {};
  for (const part of format.formatToParts(when)) parts[part.type] = part.value;
  return parts;
}
