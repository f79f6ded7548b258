import { Fragment } from 'react';
import { useChatScreen, useScreen } from '../../../app/chat-screen';
import { Dialog } from '../../../components/ui/dialog';
import { SHORTCUTS } from '../state/shortcuts';

/** Ctrl+/: every keyboard shortcut with what it does. */
export function ShortcutSheet() {
  const { screen } = useChatScreen();
  const open = useScreen((s) => s.shortcutsOpen);
  return (
    <Dialog open={open} onClose={() => screen.set({ shortcutsOpen: false })} title="Keyboard shortcuts" className="max-w-md">
      <dl className="grid grid-cols-[auto_1fr] items-center gap-x-6 gap-y-3 overflow-y-auto px-6 py-5 text-sm" data-testid="shortcut-sheet">
        {SHORTCUTS.map((shortcut) => (
          <Fragment key={shortcut.action}>
            <dt className="flex items-center gap-1 whitespace-nowrap">
              {shortcut.keys.map((key, index) => (
                <Fragment key={key}>
                  {index > 0 && (
                    <span aria-hidden="true" className="text-xs text-subtle">
                      +
                    </span>
                  )}
                  <kbd className="rounded border border-line bg-surface px-1.5 py-0.5 font-mono text-xs text-ink">{key}</kbd>
                </Fragment>
              ))}
            </dt>
            <dd className="text-ink">{shortcut.description}</dd>
          </Fragment>
        ))}
      </dl>
      <p className="border-t border-line px-6 py-3 text-xs text-subtle">
        Shortcuts wait while you type in a field whose text they would lose; the message box keeps its draft.
      </p>
    </Dialog>
  );
}
