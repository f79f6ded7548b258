/** The longest name the core stores for a conversation, in characters (code points). */
export const LONGEST_NAME = 120;
export const BLANK_NAME = "A conversation's name cannot be blank";

export type NameCheck = { ok: true; name: string } | { ok: false; error: string };

// Line breaks, tabs and other control characters: a title is one line.
const CONTROLS = /[\u0000-\u001f\u007f-\u009f\u2028\u2029]/gu;

/**
 * The page's copy of the core's rule, so that a blank or too long name is
 * refused at once, before anything is sent: outer white space trimmed,
 * control characters made spaces, not blank, at most LONGEST_NAME
 * characters. The core checks again (it has the last word).
 */
export function checkConversationName(text: string): NameCheck {
  const name = text.replace(CONTROLS, ' ').trim();
  if (name === '') return { ok: false, error: BLANK_NAME };
  const length = [...name].length;
  if (length > LONGEST_NAME) {
    return { ok: false, error: `A conversation's name can be at most ${LONGEST_NAME} characters (this one has ${length})` };
  }
  return { ok: true, name };
}
