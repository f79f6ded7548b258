import { Check, Copy } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { copyToClipboard, errorText } from '../../lib/bridge';
import { cn } from '../../lib/utils';

/** How long "Copied" shows after a copy. */
export const COPIED_FEEDBACK_MS = 1500;

interface CopyButtonProps {
  /** The exact text to put on the clipboard (read when pressed). */
  text: () => string;
  /** The button's accessible name, e.g. "Copy code". */
  label: string;
  className?: string;
  testId?: string;
  /**
   * Draw the icon with CSS (`.copy-glyph`) instead of an SVG: inside a reply
   * nothing may be SVG, so that model text can never smuggle one in unseen.
   */
  cssGlyph?: boolean;
}

/**
 * A small icon button that puts text on the desktop's clipboard (through the
 * window, see copyToClipboard) and says "Copied" for a moment, or why it
 * could not.
 */
export function CopyButton({ text, label, className, testId, cssGlyph = false }: CopyButtonProps) {
  const [state, setState] = useState<{ kind: 'idle' | 'copied' } | { kind: 'failed'; reason: string }>({
    kind: 'idle',
  });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) clearTimeout(timer.current);
    },
    [],
  );

  const copy = async () => {
    try {
      await copyToClipboard(text());
      setState({ kind: 'copied' });
    } catch (failure) {
      setState({ kind: 'failed', reason: errorText(failure) });
    }
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      timer.current = null;
      setState({ kind: 'idle' });
    }, COPIED_FEEDBACK_MS);
  };

  const feedback = state.kind === 'copied' ? 'Copied' : state.kind === 'failed' ? 'Copy failed' : '';
  return (
    <button
      type="button"
      aria-label={label}
      title={state.kind === 'failed' ? `Copy failed: ${state.reason}` : label}
      onClick={(event) => {
        event.stopPropagation();
        void copy();
      }}
      data-testid={testId}
      data-copy-state={state.kind}
      className={cn(
        'copy-button flex h-6 shrink-0 items-center gap-1 rounded-md px-1.5 text-xs text-subtle transition-colors hover:bg-line hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring',
        className,
      )}
    >
      {cssGlyph ? (
        state.kind === 'copied' ? null : <span aria-hidden="true" className="copy-glyph" />
      ) : state.kind === 'copied' ? (
        <Check aria-hidden="true" className="h-3.5 w-3.5 text-brand" />
      ) : (
        <Copy aria-hidden="true" className="h-3.5 w-3.5" />
      )}
      <span aria-live="polite" className={feedback ? undefined : 'sr-only'}>
        {feedback}
      </span>
    </button>
  );
}
