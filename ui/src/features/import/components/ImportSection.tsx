import { Upload } from 'lucide-react';
import { useState } from 'react';
import type { ImportSummary } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import { createImportController, type ImportTask } from '../state/import-controller';
import { ProposalsPanel } from './ProposalsPanel';

/**
 * "Import conversations…" in Settings → Data: the system's file chooser,
 * then a progress bar with the counts and Cancel, then the summary.
 */
export function ImportSection({
  onImported,
  onMemoriesChanged,
}: {
  onImported: () => Promise<void> | void;
  onMemoriesChanged?: () => void;
}) {
  const [controller] = useState(() => createImportController(onImported));
  const task = useStoreValue(controller.state, (s) => s.task);
  const running = task.kind === 'running';

  return (
    <div className="space-y-2">
      <button
        type="button"
        disabled={task.kind === 'choosing' || running}
        onClick={() => void controller.start()}
        className="flex h-9 w-full items-center justify-center gap-2 rounded-lg border border-line bg-panel text-xs text-ink transition-colors hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60"
      >
        <Upload aria-hidden="true" className="h-3.5 w-3.5" />
        {running ? 'Importing...' : 'Import conversations…'}
      </button>
      {running && <Progress task={task} onCancel={() => void controller.cancel()} />}
      <div role="status" data-testid="import-status" className="text-xs text-subtle">
        {task.kind === 'done' && <Summary summary={task.summary} />}
        {task.kind === 'failed' && <p className="break-words">{task.text}</p>}
      </div>
      <ProposalsPanel importsSeen={task.kind === 'done' ? task : null} memoriesChanged={onMemoriesChanged} />
    </div>
  );
}

function Progress({ task, onCancel }: { task: Extract<ImportTask, { kind: 'running' }>; onCancel: () => void }) {
  const p = task.progress;
  const percent = p && p.bytesTotal > 0 ? Math.min(100, Math.round((p.bytesRead / p.bytesTotal) * 100)) : 0;
  return (
    <div className="space-y-1.5" data-testid="import-progress">
      <div className="flex items-center gap-2">
        <div
          role="progressbar"
          aria-label="Import progress"
          aria-valuemin={0}
          aria-valuemax={100}
          aria-valuenow={percent}
          className="h-2 flex-1 overflow-hidden rounded-full bg-surface"
        >
          <div className="h-full bg-ink transition-[width]" style={{ width: `${percent}%` }} />
        </div>
        <button
          type="button"
          disabled={task.cancelling}
          onClick={onCancel}
          className="h-7 shrink-0 rounded-md border border-line bg-panel px-2 text-xs text-ink hover:bg-surface focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-60"
        >
          {task.cancelling ? 'Cancelling...' : 'Cancel'}
        </button>
      </div>
      <p className="text-xs text-subtle">
        {p
          ? `${count(p.imported + p.updated, 'conversation')}, ${count(p.messages, 'message')}, ${count(p.images, 'image')} so far`
          : 'Reading the export...'}
      </p>
    </div>
  );
}

function Summary({ summary: s }: { summary: ImportSummary }) {
  const head = s.cancelled ? 'Import cancelled.' : s.stoppedBy ? 'Import stopped early.' : 'Import finished.';
  return (
    <div className="space-y-1" data-testid="import-summary">
      <p>
        {head} Imported {count(s.imported, 'conversation')}
        {s.updated > 0 ? `, added to ${count(s.updated, 'conversation')}` : ''} ({count(s.messages, 'message')},{' '}
        {count(s.images, 'image')}); {s.alreadyImported} already imported.
      </p>
      {s.stoppedBy && <p className="break-words">Stopped by: {s.stoppedBy}. Everything imported before it is kept.</p>}
      {s.leftOut.length > 0 && (
        <div>
          <p>Left out:</p>
          <ul className="list-disc pl-4" data-testid="import-left-out">
            {s.leftOut.map((item) => (
              <li key={item.reason}>
                {item.reason}: {item.count}
              </li>
            ))}
          </ul>
        </div>
      )}
      {s.repairedText > 0 && <p>{count(s.repairedText, 'damaged character')} replaced.</p>}
    </div>
  );
}

function count(n: number, word: string): string {
  return `${n} ${n === 1 ? word : `${word}s`}`;
}
