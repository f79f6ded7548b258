import { MessageCircle } from 'lucide-react';

/**
 * The round button at the bottom right that opens the support dialog. It
 * sits over the right end of the memory pane's foot, so it never lies on
 * a memory card.
 */
export function SupportButton({ open, onClick }: { open: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      title="Contact Support"
      aria-label="Contact Support"
      aria-haspopup="dialog"
      aria-expanded={open}
      onClick={onClick}
      className="fixed bottom-1.5 right-4 z-support flex h-11 w-11 items-center justify-center rounded-full border border-line bg-panel shadow-lg transition-shadow hover:shadow-xl focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
    >
      <MessageCircle aria-hidden="true" className="h-5 w-5 text-subtle" />
    </button>
  );
}
