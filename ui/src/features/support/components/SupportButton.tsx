import { MessageCircle } from 'lucide-react';

/** The round button at the bottom right that opens the support dialog. */
export function SupportButton({ open, onClick }: { open: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      title="Contact Support"
      aria-label="Contact Support"
      aria-haspopup="dialog"
      aria-expanded={open}
      onClick={onClick}
      className="fixed bottom-6 right-6 z-support flex h-14 w-14 items-center justify-center rounded-full border border-line bg-white shadow-lg transition-shadow hover:shadow-xl"
    >
      <MessageCircle aria-hidden="true" className="h-6 w-6 text-subtle" />
    </button>
  );
}
