import { Sparkles } from 'lucide-react';
import { useEffect, useState } from 'react';
import type { ProposalProgress } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import { createProposalsController } from '../state/proposals-controller';

const buttonClass =
  'h-7 shrink-0 rounded-md border border-line bg-panel px-2 text-xs text-ink hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60';

/**
 * "Propose memories" from imported conversations: the button, a progress bar
 * with counts and Cancel while they run, how the last run ended, and the
 * memories still to review with Keep all / Discard all. `importsSeen` changes
 * after each import, so that newly imported conversations are offered.
 */
export function ProposalsPanel({
  importsSeen,
  memoriesChanged,
}: {
  importsSeen: unknown;
  memoriesChanged?: () => void;
}) {
  const [controller] = useState(() => createProposalsController({ memoriesChanged }));
  useEffect(() => controller.start(), [controller]);
  // At first, and after each import (new conversations may wait for proposals).
  useEffect(() => {
    void controller.refresh();
  }, [controller, importsSeen]);
  const { progress, busy, error } = useStoreValue(controller.state, (s) => s);
  if (!progress) return null;
  const worthShowing =
    progress.running || progress.unproposed > 0 || progress.toReview > 0 || progress.message !== '' || error !== null;
  if (!worthShowing) return null;

  return (
    <div className="space-y-2 rounded-lg border border-line bg-panel p-3" data-testid="memory-proposals">
      {!progress.running && progress.unproposed > 0 && (
        <>
          <button
            type="button"
            disabled={busy}
            onClick={() => void controller.propose()}
            className="flex h-9 w-full items-center justify-center gap-2 rounded-lg border border-line bg-panel text-xs text-ink transition-colors hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60"
          >
            <Sparkles aria-hidden="true" className="h-3.5 w-3.5" />
            Propose memories
          </button>
          <p className="text-xs text-subtle">
            {count(progress.unproposed, 'imported conversation')} without proposals. Quillo summarises them in the
            background with your API key; each proposed memory starts switched off for you to keep or discard.
          </p>
        </>
      )}
      {progress.running && <Running progress={progress} busy={busy} onCancel={() => void controller.cancel()} />}
      <div role="status" data-testid="proposals-status" className="space-y-1 text-xs text-subtle">
        {!progress.running && progress.message !== '' && <p className="break-words">{ended(progress)}</p>}
        {error && <p className="break-words text-danger-text">{error}</p>}
      </div>
      {progress.toReview > 0 && (
        <div className="flex flex-wrap items-center gap-2 text-xs text-ink" data-testid="proposals-review">
          <span className="flex-1">{count(progress.toReview, 'memory', 'memories')} to review</span>
          <button type="button" disabled={busy} onClick={() => void controller.keepAll()} className={buttonClass}>
            Keep all
          </button>
          <button type="button" disabled={busy} onClick={() => void controller.discardAll()} className={buttonClass}>
            Discard all
          </button>
        </div>
      )}
    </div>
  );
}

function Running({ progress: p, busy, onCancel }: { progress: ProposalProgress; busy: boolean; onCancel: () => void }) {
  const finished = p.done + p.failed;
  const percent = p.total > 0 ? Math.min(100, Math.round((finished / p.total) * 100)) : 0;
  return (
    <div className="space-y-1.5" data-testid="proposals-progress">
      <div className="flex items-center gap-2">
        <div
          role="progressbar"
          aria-label="Memory proposals progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          className="h-2 flex-1 overflow-hidden rounded-full bg-surface"
        >
          <div className="h-full bg-ink transition-[width]" style={{ width: `${percent}%` }} />
        </div>
        <button type="button" disabled={busy} onClick={onCancel} className={buttonClass}>
          {busy ? 'Cancelling...' : 'Cancel'}
        </button>
      </div>
      <p className="text-xs text-subtle">
        Proposing memories: {finished} of {count(p.total, 'conversation')}, {count(p.proposed, 'memory', 'memories')}{' '}
        proposed{p.failed > 0 ? `, ${p.failed} failed` : ''}
      </p>
    </div>
  );
}

function ended(p: ProposalProgress): string {
  const made = `${count(p.proposed, 'memory', 'memories')} proposed from ${count(p.done, 'conversation')}`;
  const failed = p.failed > 0 ? `; ${p.failed} failed` : '';
  if (p.message === 'Done') return `Proposals finished: ${made}${failed}.`;
  if (p.message === 'Cancelled') return `Proposals cancelled: ${made}${failed}.`;
  return `${p.message}. So far: ${made}${failed}.`;
}

function count(n: number, word: string, plural = `${word}s`): string {
  return `${n} ${n === 1 ? word : plural}`;
}
