/** What a keyboard shortcut asks for. */
export type ShortcutAction =
  | 'new-conversation'
  | 'search'
  | 'settings'
  | 'stop-reply'
  | 'copy-last-reply'
  | 'rename-conversation'
  | 'show-shortcuts';

export interface Shortcut {
  action: ShortcutAction;
  /** The keys as the sheet shows them, one entry per key. */
  keys: string[];
  description: string;
}

/** Every shortcut, in the order the sheet lists them. */
export const SHORTCUTS: readonly Shortcut[] = [
  { action: 'new-conversation', keys: ['Ctrl', 'N'], description: 'New conversation' },
  { action: 'search', keys: ['Ctrl', 'K'], description: 'Search conversations and memories' },
  { action: 'settings', keys: ['Ctrl', ','], description: 'Open settings' },
  { action: 'stop-reply', keys: ['Esc'], description: 'Stop the reply being written' },
  { action: 'copy-last-reply', keys: ['Ctrl', 'Shift', 'C'], description: 'Copy the last reply' },
  { action: 'rename-conversation', keys: ['F2'], description: 'Rename the current conversation' },
  { action: 'show-shortcuts', keys: ['Ctrl', '/'], description: 'Show these shortcuts' },
];

export interface KeyStroke {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export interface ShortcutContext {
  /** A dialog (settings, search, usage, support, delete, the sheet, an image) is open. */
  dialogOpen: boolean;
  /** Only the shortcut sheet is open (Ctrl+/ closes it again). */
  sheetOpen: boolean;
  /**
   * The key was pressed in a text field whose text would be lost if the
   * view changed under it (the rename field, a filter, a dialog's fields).
   * The composer is not one: its draft lives in the screen state.
   */
  typingInField: boolean;
  isStreaming: boolean;
}

function which(stroke: KeyStroke): ShortcutAction | null {
  const command = stroke.ctrlKey || stroke.metaKey;
  const key = stroke.key.length === 1 ? stroke.key.toLowerCase() : stroke.key;
  if (stroke.altKey) return null;
  if (command && !stroke.shiftKey && key === 'n') return 'new-conversation';
  if (command && !stroke.shiftKey && key === 'k') return 'search';
  if (command && !stroke.shiftKey && key === ',') return 'settings';
  if (command && stroke.shiftKey && key === 'c') return 'copy-last-reply';
  // "/" needs Shift on some layouts: either way it is Ctrl+/.
  if (command && (key === '/' || stroke.code === 'Slash')) return 'show-shortcuts';
  if (!command && !stroke.shiftKey && key === 'F2') return 'rename-conversation';
  if (!command && !stroke.shiftKey && key === 'Escape') return 'stop-reply';
  return null;
}

/**
 * The shortcut a key press asks for in this state of the screen, or null
 * when it is not one or must not act now. Ctrl+K is the search palette's own
 * (it works everywhere, as before) and is never answered here.
 */
export function shortcutFor(stroke: KeyStroke, context: ShortcutContext): ShortcutAction | null {
  const action = which(stroke);
  if (action === null || action === 'search') return null;
  if (context.typingInField) return null;
  if (action === 'show-shortcuts') return context.dialogOpen && !context.sheetOpen ? null : action;
  if (context.dialogOpen) return null;
  if (action === 'stop-reply' && !context.isStreaming) return null;
  return action;
}

/** True for a text field whose text would be lost if the view changed (anything editable but the composer). */
export function isTextEntry(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  if (target.closest('[data-testid="composer"]')) return false;
  if (target.isContentEditable) return true;
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true;
  if (target instanceof HTMLInputElement) {
    return !['button', 'checkbox', 'radio', 'range', 'color', 'file', 'submit', 'reset', 'image'].includes(target.type);
  }
  return false;
}
