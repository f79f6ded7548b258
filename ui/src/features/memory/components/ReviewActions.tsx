import { Check, X } from 'lucide-react';
import { useState } from 'react';
import type { Memory } from '../../../lib/bridge';
import { decideOne } from '../state/review';
import type { MemoryPane } from '../state/memory-pane';

/** On a proposed memory's card: the "To review" mark with Keep and Discard, always shown. */
export function ReviewActions({ memory, pane }: { memory: Memory; pane: MemoryPane }) {
  const [busy, setBusy] = useState(false);
  if (!memory.to_review) return null;
  const decide = async (keep: boolean) => {
    setBusy(true);
    // The card leaves or changes on the reload; only a failure leaves it here.
    if (!(await decideOne(pane, memory.id, keep))) setBusy(false);
  };
  return (
    <div
      className="mb-3 flex items-center gap-2 rounded-lg border border-line bg-panel px-2 py-1.5"
      data-testid="memory-review"
    >
      <span className="flex-1 text-xs font-medium text-ink">To review</span>
      <button
        type="button"
        disabled={busy}
        onClick={() => void decide(true)}
        className="nodrag flex h-7 items-center gap-1 rounded-md border border-line bg-panel px-2 text-xs text-ink hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60"
      >
        <Check aria-hidden="true" className="h-3.5 w-3.5" />
        Keep
      </button>
      <button
        type="button"
        disabled={busy}
        onClick={() => void decide(false)}
        className="nodrag flex h-7 items-center gap-1 rounded-md border border-line bg-panel px-2 text-xs text-danger-text hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60"
      >
        <X aria-hidden="true" className="h-3.5 w-3.5" />
        Discard
      </button>
    </div>
  );
}
