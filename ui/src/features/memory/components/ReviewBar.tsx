import { useEffect, useState } from 'react';
import { listen } from '../../../lib/events';
import { useStoreValue } from '../../../lib/store';
import { decideAll, DISCARD_ALL_IN_CONVERSATION_CONFIRMATION, toReview } from '../state/review';
import type { MemoryPane } from '../state/memory-pane';

/**
 * Above the memories: "N to review — Keep all / Discard all" for the current
 * conversation's proposed memories. It also reloads the pane as background
 * proposals add memories, so they appear while the user looks.
 */
export function ReviewBar({
  pane,
  conversationId,
  confirm = (text) => window.confirm(text),
}: {
  pane: MemoryPane;
  conversationId: string | null;
  confirm?: (text: string) => boolean;
}) {
  const count = useStoreValue(pane.state, (s) => toReview(s.memories).length);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let proposed: number | null = null;
    try {
      return listen('memory_proposal_progress', (progress) => {
        if (progress.proposed !== proposed) void pane.reload();
        proposed = progress.proposed;
      });
    } catch {
      // Without the shell's bridge (a static preview) there is nothing to follow.
      return undefined;
    }
  }, [pane]);

  if (count === 0 || conversationId === null) return null;
  const decide = async (keep: boolean) => {
    if (!keep && !confirm(DISCARD_ALL_IN_CONVERSATION_CONFIRMATION)) return;
    setBusy(true);
    await decideAll(pane, conversationId, keep);
    setBusy(false);
  };
  const button =
    'h-7 shrink-0 rounded-md border border-line bg-panel px-2 text-xs text-ink hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60';
  return (
    <div
      role="region"
      aria-label="Memories to review"
      data-testid="memory-review-bar"
      className="flex shrink-0 items-center gap-2 border-b border-line bg-surface px-3 py-2 text-xs text-ink"
    >
      <span className="flex-1" title="Proposed from this imported conversation; switched off until you keep them">
        {count} to review
      </span>
      <button type="button" disabled={busy} onClick={() => void decide(true)} className={button}>
        Keep all
      </button>
      <button type="button" disabled={busy} onClick={() => void decide(false)} className={button}>
        Discard all
      </button>
    </div>
  );
}
