import { X } from 'lucide-react';
import { useEffect, useId, useRef, type ReactNode } from 'react';
import { cn } from '../../lib/utils';

export interface DialogProps {
  open: boolean;
  /** Called by the X, by Escape and (when `closeOnBackdrop`) by a click on the backdrop. */
  onClose: () => void;
  title: ReactNode;
  /** Accessible name when `title` is not plain text. */
  label?: string;
  /** Blur what lies behind the backdrop (settings and support dialogs). */
  blur?: boolean;
  closeOnBackdrop?: boolean;
  /** Hide the X in the head. */
  hideClose?: boolean;
  /** Raise above another dialog (a dialog opened from a dialog). */
  nested?: boolean;
  /** No head row: the content draws its own headings, `title` only names the dialog and the X floats at the top right. */
  bare?: boolean;
  className?: string;
  children: ReactNode;
}

/**
 * Focus for a dialog panel: moved to the panel when the dialog opens, and
 * back to what had it when the dialog closes. Returns the panel's ref.
 */
export function useDialogFocus(open: boolean) {
  const panel = useRef<HTMLDivElement>(null);
  const returnFocus = useRef<Element | null>(null);
  useEffect(() => {
    if (!open) return;
    returnFocus.current = document.activeElement;
    // A control the dialog focused itself (autoFocus) keeps the focus.
    if (!panel.current?.contains(document.activeElement)) panel.current?.focus();
    return () => {
      const previous = returnFocus.current;
      if (previous instanceof HTMLElement && previous.isConnected) previous.focus();
    };
  }, [open]);
  return panel;
}

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]):not([type=hidden]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/**
 * Keeps Tab and Shift+Tab inside an open dialog's panel: from the last
 * control Tab goes to the first and back. Returns true when it moved the
 * focus itself.
 */
export function keepTabInside(event: { key: string; shiftKey: boolean; preventDefault(): void }, panel: HTMLElement | null) {
  if (event.key !== 'Tab' || !panel) return false;
  const stops = [...panel.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (element) => element.getClientRects().length > 0 && !element.closest('[inert]'),
  );
  if (stops.length === 0) {
    event.preventDefault();
    panel.focus();
    return true;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  const active = document.activeElement;
  const inside = active instanceof HTMLElement && stops.includes(active);
  if (event.shiftKey && (!inside || active === first)) {
    event.preventDefault();
    last.focus();
    return true;
  }
  if (!event.shiftKey && (!inside || active === last)) {
    event.preventDefault();
    first.focus();
    return true;
  }
  return false;
}

/** What an open dialog's layer does with a key: Escape closes, Tab stays inside the panel. */
export function dialogKeys(
  event: { key: string; shiftKey: boolean; preventDefault(): void; stopPropagation(): void },
  panel: HTMLElement | null,
  onClose: () => void,
) {
  if (event.key === 'Escape') {
    event.stopPropagation();
    onClose();
    return;
  }
  if (keepTabInside(event, panel)) event.stopPropagation();
}

/** The layer every dialog lies on; `nested` raises a dialog opened from another dialog above it. */
export const dialogLayerClass = (nested: boolean) =>
  cn('fixed inset-0 flex items-center justify-center p-4', nested ? 'z-dialog-nested' : 'z-dialog');

/**
 * A centred panel over a darkened backdrop. Closed dialogs are not drawn but
 * their owners keep their state, so reopening shows what was there.
 */
export function Dialog({
  open,
  onClose,
  title,
  label,
  blur = false,
  closeOnBackdrop = true,
  hideClose = false,
  nested = false,
  bare = false,
  className,
  children,
}: DialogProps) {
  const titleId = useId();
  const panel = useDialogFocus(open);

  if (!open) return null;
  return (
    <div
      className={dialogLayerClass(nested)}
      onKeyDown={(event) => dialogKeys(event, panel.current, onClose)}
    >
      <div
        data-testid="dialog-backdrop"
        aria-hidden="true"
        className={cn('absolute inset-0 bg-black/50', blur && 'backdrop-blur-sm')}
        // A press on the backdrop must not take the focus out of the dialog.
        onMouseDown={(event) => event.preventDefault()}
        onClick={closeOnBackdrop ? onClose : undefined}
      />
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={label ? undefined : titleId}
        aria-label={label}
        tabIndex={-1}
        className={cn(
          'relative flex max-h-[90vh] w-full max-w-2xl flex-col overflow-hidden rounded-xl border border-line bg-panel text-ink shadow-2xl outline-none',
          className,
        )}
      >
        {bare ? (
          <>
            <h2 id={titleId} className="sr-only">
              {title}
            </h2>
            {children}
            {!hideClose && (
              <button
                type="button"
                aria-label="Close"
                title="Close"
                onClick={onClose}
                className="absolute right-4 top-4 rounded-sm text-subtle transition-colors hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
              >
                <X aria-hidden="true" className="h-4 w-4" />
              </button>
            )}
          </>
        ) : (
          <>
            <div className="flex shrink-0 items-center justify-between border-b border-line px-6 py-4">
              <h2 id={titleId} className="text-xl font-semibold text-ink">
                {title}
              </h2>
              {!hideClose && (
                <button
                  type="button"
                  aria-label="Close"
                  title="Close"
                  onClick={onClose}
                  className="rounded-md p-1 text-subtle transition-colors hover:bg-surface hover:text-ink focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                >
                  <X aria-hidden="true" className="h-5 w-5" />
                </button>
              )}
            </div>
            {children}
          </>
        )}
      </div>
    </div>
  );
}
