import { Eye, MapPin, Pencil, Pin, PinOff, Power, ScrollText, X } from 'lucide-react';
import { useChatScreen } from '../../../app/chat-screen';
import type { Recall } from '../../../lib/bridge';
import { useStoreValue } from '../../../lib/store';
import { chipLabel, similarityLabel, type RecallsController } from '../state/recalls';

const NONE: readonly Recall[] = [];

/**
 * Under a reply that kept what it recalled: one chip per memory its system
 * prompt carried, the open chip's card, and "What the model saw". Replies
 * stored before recalls were kept draw nothing.
 */
export function RecallStrip({ messageId }: { messageId: string }) {
  const { recalls } = useChatScreen();
  const kept = useStoreValue(recalls.state, (s) => s.byMessage[messageId] ?? null);
  const open = useStoreValue(recalls.state, (s) => (s.openCard?.messageId === messageId ? s.openCard.memoryId : null));
  if (kept === null) return null;
  const list = kept.length > 0 ? kept : NONE;
  const openRecall = open === null ? undefined : list.find((recall) => recall.memory_id === open);
  return (
    <div className="ml-9 mt-1" data-testid="recall-strip" data-message-id={messageId}>
      <div className="flex flex-wrap items-center gap-1.5">
        {list.length > 0 && <span className="text-[11px] font-medium text-subtle">Recalled</span>}
        {list.map((recall) => (
          <RecallChip
            key={recall.memory_id}
            recall={recall}
            open={recall.memory_id === open}
            onClick={() => recalls.openCard(messageId, recall.memory_id)}
          />
        ))}
        <button
          type="button"
          className="inline-flex items-center gap-1 rounded px-1.5 py-0.5 text-[11px] text-subtle hover:bg-hover hover:text-ink focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand"
          onClick={() => void recalls.openPrompt(messageId)}
          data-testid="what-the-model-saw"
        >
          <ScrollText aria-hidden="true" className="h-3 w-3" />
          What the model saw
        </button>
      </div>
      {openRecall && <RecallCard recall={openRecall} recalls={recalls} />}
    </div>
  );
}

function RecallChip({ recall, open, onClick }: { recall: Recall; open: boolean; onClick: () => void }) {
  const deleted = recall.memory === null;
  const off = recall.memory !== null && !recall.memory.is_active;
  const pinned = recall.memory?.is_pinned === true;
  return (
    <button
      type="button"
      aria-expanded={open}
      title={deleted ? 'This memory has been deleted' : (recall.content ?? '')}
      onClick={onClick}
      data-recall-chip={recall.memory_id}
      data-state={deleted ? 'deleted' : off ? 'off' : 'on'}
      className={`inline-flex max-w-[16rem] items-center gap-1 rounded-full border px-2 py-0.5 text-[11px] leading-4 focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand ${
        open ? 'border-brand bg-brand/10 text-ink' : 'border-line bg-surface text-ink hover:border-brand/60'
      } ${deleted ? 'italic text-subtle line-through' : ''} ${off ? 'text-subtle' : ''}`}
    >
      {pinned && <Pin aria-label="pinned" className="h-3 w-3 shrink-0 text-brand" />}
      {recall.from_elsewhere && !pinned && <MapPin aria-label="from another conversation" className="h-3 w-3 shrink-0" />}
      <span className="truncate">{chipLabel(recall)}</span>
      <span className="shrink-0 tabular-nums text-subtle" aria-label={`similarity ${similarityLabel(recall.similarity)}`}>
        {similarityLabel(recall.similarity)}
      </span>
    </button>
  );
}

function RecallCard({ recall, recalls }: { recall: Recall; recalls: RecallsController }) {
  const editing = useStoreValue(recalls.state, (s) => (s.editing?.memoryId === recall.memory_id ? s.editing : null));
  const busy = useStoreValue(recalls.state, (s) => s.busy);
  const error = useStoreValue(recalls.state, (s) => s.error);
  const memory = recall.memory;
  const action =
    'inline-flex items-center gap-1 rounded border border-line bg-panel px-2 py-1 text-[11px] text-ink hover:bg-hover disabled:opacity-50 focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand';
  return (
    <div
      role="group"
      aria-label="Recalled memory"
      className="mt-1.5 max-w-xl rounded-lg border border-line bg-panel p-3 shadow-sm"
      data-testid="recall-card"
      data-memory-id={recall.memory_id}
    >
      <div className="flex items-start justify-between gap-2">
        <p className="text-[11px] text-subtle">
          Memory {recall.rank} · similarity {similarityLabel(recall.similarity)}
          {recall.from_elsewhere ? ' · from another conversation' : ''}
          {memory?.is_pinned ? ' · remembered everywhere' : ''}
          {memory !== null && !memory.is_active ? ' · switched off' : ''}
        </p>
        <button
          type="button"
          aria-label="Close"
          className="rounded p-0.5 text-subtle hover:bg-hover hover:text-ink focus-visible:outline focus-visible:outline-2 focus-visible:outline-brand"
          onClick={() => recalls.closeCard()}
        >
          <X aria-hidden="true" className="h-3.5 w-3.5" />
        </button>
      </div>
      {memory === null ? (
        <p className="mt-1 text-xs italic text-subtle" data-testid="recall-deleted">
          This memory has been deleted. Its text is no longer kept anywhere.
        </p>
      ) : editing ? (
        <div className="mt-1">
          <textarea
            aria-label="Memory text"
            className="h-24 w-full resize-y rounded border border-line p-2 text-xs text-ink focus:border-brand focus:outline-none"
            value={editing.text}
            onChange={(event) => recalls.setEditText(event.target.value)}
          />
          <div className="mt-1 flex gap-1.5">
            <button
              type="button"
              className={action}
              disabled={busy || editing.text.trim() === ''}
              onClick={() => void recalls.saveEdit()}
            >
              Save
            </button>
            <button type="button" className={action} disabled={busy} onClick={() => recalls.cancelEditing()}>
              Cancel
            </button>
          </div>
        </div>
      ) : (
        <>
          <p className="mt-1 max-h-40 overflow-y-auto whitespace-pre-wrap text-xs leading-relaxed text-ink [overflow-wrap:anywhere]">
            {recall.content}
          </p>
          <p className="mt-1 text-[10px] text-subtle">The text as it was sent with this reply.</p>
          <div className="mt-2 flex flex-wrap gap-1.5">
            <button type="button" className={action} onClick={() => recalls.showOnCanvas(recall)}>
              <Eye aria-hidden="true" className="h-3 w-3" />
              Show on the canvas
            </button>
            <button type="button" className={action} disabled={busy} onClick={() => void recalls.toggleActive(recall)}>
              <Power aria-hidden="true" className="h-3 w-3" />
              {memory.is_active ? 'Switch off' : 'Switch on'}
            </button>
            <button type="button" className={action} disabled={busy} onClick={() => void recalls.startEditing(recall)}>
              <Pencil aria-hidden="true" className="h-3 w-3" />
              Edit
            </button>
            <button
              type="button"
              className={action}
              disabled={busy}
              aria-pressed={memory.is_pinned}
              onClick={() => void recalls.togglePinned(recall)}
            >
              {memory.is_pinned ? (
                <PinOff aria-hidden="true" className="h-3 w-3" />
              ) : (
                <Pin aria-hidden="true" className="h-3 w-3" />
              )}
              {memory.is_pinned ? 'Stop remembering everywhere' : 'Remember everywhere'}
            </button>
          </div>
        </>
      )}
      {error && (
        <p role="alert" className="mt-1 text-[11px] text-danger-text">
          {error}
        </p>
      )}
    </div>
  );
}
