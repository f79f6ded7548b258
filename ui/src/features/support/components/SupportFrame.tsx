import { X } from 'lucide-react';
import { useId, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { dialogKeys, dialogLayerClass, useDialogFocus } from '../../../components/ui/dialog';

/**
 * The support dialog's own frame: a blurred backdrop that a click does not
 * close, and a panel whose head carries the title, the subtitle and the X.
 * Drawn into the document body, so it lies over the settings dialog whatever
 * element owns it; `nested` raises it above that dialog.
 */
export function SupportFrame({
  open,
  onClose,
  nested,
  children,
}: {
  open: boolean;
  onClose: () => void;
  nested: boolean;
  children: ReactNode;
}) {
  const titleId = useId();
  const subtitleId = useId();
  const panel = useDialogFocus(open);

  if (!open) return null;
  return createPortal(
    <div
      className={dialogLayerClass(nested)}
      onKeyDown={(event) => dialogKeys(event, panel.current, onClose)}
    >
      <div
        data-testid="support-backdrop"
        aria-hidden="true"
        className="absolute inset-0 bg-black/40 backdrop-blur-sm"
        onMouseDown={(event) => event.preventDefault()}
      />
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={subtitleId}
        tabIndex={-1}
        className="relative flex max-h-[90vh] w-full max-w-2xl flex-col overflow-hidden rounded-xl border border-support-line bg-panel shadow-2xl outline-none"
      >
        <div className="flex shrink-0 items-start justify-between border-b border-support-line bg-gradient-to-br from-support-wash to-panel p-6">
          <div>
            <h2 id={titleId} className="text-2xl font-bold text-support-ink">
              Contact Support
            </h2>
            <p id={subtitleId} className="mt-1 text-sm text-support-body">
              Report bugs, request features, or get help
            </p>
          </div>
          <button
            type="button"
            aria-label="Close"
            title="Close"
            onClick={onClose}
            className="rounded-lg p-2 text-support-muted transition-colors hover:bg-support-press focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-support-mark"
          >
            <X aria-hidden="true" size={20} />
          </button>
        </div>
        {children}
      </div>
    </div>,
    document.body,
  );
}
