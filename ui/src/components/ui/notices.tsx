/** The error banner at the top of the composer area; its ✕ clears the error notice. */
export function ErrorBanner({ message, onDismiss }: { message: string; onDismiss: () => void }) {
  return (
    <div
      role="alert"
      className="mb-3 flex items-start justify-between gap-3 rounded-lg border border-danger/20 bg-danger/10 p-3"
    >
      <span className="text-sm text-danger-light">{message}</span>
      <button
        type="button"
        aria-label="Dismiss error"
        title="Dismiss error"
        onClick={onDismiss}
        className="text-xs text-danger-light hover:text-danger"
      >
        ✕
      </button>
    </div>
  );
}

/** The toasts at the bottom right; the success toast lies over the error toast. */
export function NoticeToasts({ error, success }: { error: string | null; success: string | null }) {
  return (
    <>
      {error !== null && (
        <div
          role="status"
          data-notice="error"
          className="fixed bottom-4 right-4 z-notice flex max-w-sm items-start gap-2 rounded-lg border border-danger-edge/50 bg-danger-deep/90 px-4 py-3 text-sm text-danger-pale shadow-lg backdrop-blur"
        >
          <span aria-hidden="true" className="text-danger-light">
            ✗
          </span>
          <span>{error}</span>
        </div>
      )}
      {success !== null && (
        <div
          role="status"
          data-notice="success"
          className="fixed bottom-4 right-4 z-notice flex max-w-sm items-start gap-2 rounded-lg border border-ok-edge/50 bg-ok-deep/90 px-4 py-3 text-sm font-medium text-ok-pale shadow-lg backdrop-blur"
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
