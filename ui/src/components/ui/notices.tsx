/** The error banner at the top of the composer area; its ✕ clears the error notice. */
export function ErrorBanner({ message, onDismiss }: { message: string; onDismiss: () => void }) {
  return (
    <div
      role="alert"
      className="mb-3 flex items-start justify-between gap-3 rounded-lg border border-danger/30 bg-danger-wash p-3"
    >
      <span className="min-w-0 text-sm text-danger-text [overflow-wrap:anywhere]">{message}</span>
      <button
        type="button"
        aria-label="Dismiss error"
        title="Dismiss error"
        onClick={onDismiss}
        className="flex h-6 w-6 shrink-0 items-center justify-center rounded text-xs text-danger-text hover:bg-danger/10"
      >
        ✕
      </button>
    </div>
  );
}

/**
 * The toasts. The error toast shows only while a dialog covers the banner
 * (the banner says it otherwise: the same words are never shown twice), at
 * the top centre above the dialogs, with its own ✕. The success toast sits
 * at the bottom right above the support button and clears itself.
 */
export function NoticeToasts({
  error,
  success,
  onDismissError,
}: {
  error: string | null;
  success: string | null;
  onDismissError: () => void;
}) {
  return (
    <>
      {error !== null && (
        <div
          role="status"
          data-notice="error"
          className="fixed left-1/2 top-3 z-notice flex w-max max-w-[min(24rem,calc(100vw-2rem))] -translate-x-1/2 items-start gap-2 rounded-lg border border-danger-edge/50 bg-danger-deep/90 py-2 pl-4 pr-2 text-sm text-danger-pale shadow-lg backdrop-blur"
        >
          <span aria-hidden="true" className="py-1 text-danger-pale">
            ✗
          </span>
          <span className="min-w-0 py-1 [overflow-wrap:anywhere]">{error}</span>
          <button
            type="button"
            aria-label="Close notice"
            title="Close"
            onClick={onDismissError}
            className="flex h-7 w-7 shrink-0 items-center justify-center rounded text-danger-pale hover:bg-white/10 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-danger-pale"
          >
            ✕
          </button>
        </div>
      )}
      {success !== null && (
        <div
          role="status"
          data-notice="success"
          className="fixed bottom-24 right-6 z-notice flex max-w-[min(24rem,calc(100vw-3rem))] items-start gap-2 rounded-lg border border-ok-edge/50 bg-ok-deep/90 px-4 py-3 text-sm font-medium text-ok-pale shadow-lg backdrop-blur"
        >
          <span aria-hidden="true" className="text-ok-mark">
            ✓
          </span>
          <span>{success}</span>
        </div>
      )}
    </>
  );
}
