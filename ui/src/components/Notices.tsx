/** The error banner at the top of the composer area; its ✕ clears the error notice. */
export function ErrorBanner({ message, onDismiss }: { message: string; onDismiss: () => void }) {
  return (
    <div
      role="alert"
      className="mb-3 flex items-start justify-between gap-3 rounded-lg border border-[#ef4444]/20 bg-[#ef4444]/10 p-3"
    >
      <span className="text-sm text-[#f87171]">{message}</span>
      <button
        type="button"
        aria-label="Dismiss error"
        onClick={onDismiss}
        className="text-xs text-[#f87171] hover:text-[#ef4444]"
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
          className="fixed bottom-4 right-4 z-[100] flex max-w-sm items-start gap-2 rounded-lg border border-[#b91c1c]/50 bg-[#7f1d1d]/90 px-4 py-3 text-sm text-[#fecaca] shadow-lg backdrop-blur"
        >
          <span aria-hidden="true" className="text-[#f87171]">
            ✗
          </span>
          <span>{error}</span>
        </div>
      )}
      {success !== null && (
        <div
          role="status"
          data-notice="success"
          className="fixed bottom-4 right-4 z-[101] flex max-w-sm items-start gap-2 rounded-lg border border-[#047857]/50 bg-[#064e3b]/90 px-4 py-3 text-sm font-medium text-[#a7f3d0] shadow-lg backdrop-blur"
        >
          <span aria-hidden="true" className="text-[#34d399]">
            ✓
          </span>
          <span>{success}</span>
        </div>
      )}
    </>
  );
}
