export type ComposerKeyAction = 'send' | 'line-break' | 'none';

export interface KeyPress {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

/**
 * What a key in the text area does: Enter sends, and so does Enter with
 * Command or Control (Shift or not); Shift+Enter alone breaks the line;
 * every other key types as usual.
 */
export function composerKeyAction({ key, shiftKey, ctrlKey, metaKey }: KeyPress): ComposerKeyAction {
  if (key !== 'Enter') return 'none';
  if (ctrlKey || metaKey) return 'send';
  return shiftKey ? 'line-break' : 'send';
}
